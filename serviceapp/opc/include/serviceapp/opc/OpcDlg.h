// The OPC tag window's controller: the published tree on the left under one
// root item, and on the right the tags below the clicked item with their
// master, bus address and register, their value, time and quality refreshed
// once a second. Closing the window tells the main window, which ends OPC
// server mode and destroys the window.
#pragma once

#include <string>
#include <vector>

#include "serviceapp/opc/OpcWork.h"

class IOpcDlgView {
public:
    virtual ~IOpcDlgView() = default;
    virtual void SetTitle(const std::string& text) = 0;
    virtual void SetColumns(const std::vector<std::string>& headings, int width) = 0;
    virtual void ClearTree() = 0;
    // Item ids count from 0 (the root) in the order of adding; parent -1 is the top level.
    virtual void AddTreeItem(int item, int parent, const std::string& text) = 0;
    virtual void ExpandTreeItem(int item) = 0;
    virtual void ClearRows() = 0;
    virtual void InsertRow(int row, const std::string& firstColumn) = 0;
    virtual void SetCell(int row, int column, const std::string& text) = 0;
    virtual void StartTimer(int id, int ms) = 0;
    virtual void StopTimer(int id) = 0;
    // Message 0x040B to the main window, which closes and deletes this window.
    virtual void PostClosedToParent() = 0;
};

class COpcDlg {
public:
    static constexpr int kRefreshTimer = 1;
    static constexpr int kNoItem = -1;

    struct Rect {
        int left = 0, top = 0, right = 0, bottom = 0;
    };

    COpcDlg(IOpcDlgView& view, COpcWork* bridge);

    // `width` and `height`: the window's size now, its minimum from here on.
    void OnInitDialog(int width, int height);
    void OnTimer(int id);
    void OnTreeClick(int item);
    void OnClose();
    void OnDestroy();
    // A dragged rectangle keeps at least the initial size.
    void OnSizing(Rect& rect) const;

    void FillTree();
    void RefreshValues();
    // The clicked item's record: the full name it was added with (its key,
    // kept beside its text); the root item's is empty.
    std::string GetItemPath(int item) const;
    const std::vector<OpcTagInfo>& ShownTags() const { return shown_; }

    // Column 1 of a tag: the master's model name and " №" + its serial in hex;
    // a serial port by its name, COM and its number in decimal.
    static std::string MasterText(const DeviceIdentity& master);

private:
    struct TreeItem {
        int parent;
        std::string text;
        std::string fullName;
    };
    void AddTreeChildren(int item, const std::string& parentFullName, int depth);
    int AddItem(int parent, const std::string& text, const std::string& fullName);
    // The title, with what keeps other programs from the server.
    void ShowServerState();

    IOpcDlgView& view_;
    COpcWork* const bridge_;
    std::vector<TreeItem> items_;
    std::vector<OpcTagInfo> shown_;
    int minWidth_ = 0;
    int minHeight_ = 0;
    std::string title_;
};
