/*
 * Controls the OPC dialog through the IOpcDlgView interface and reads all of its data from the
 * COpcWork bridge. OnInitDialog stores the minimum size, sets the title and columns, builds the
 * tree and starts a one-second timer. Each tree item id is the index of its entry in items_. A
 * tree click refills shown_ with the tags at and below the clicked path. Each timer tick updates
 * the title and the value, time and quality cells of those rows.
 */
#include "serviceapp/opc/OpcDlg.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "buscore/records/DeviceTypeNames.h"

COpcDlg::COpcDlg(IOpcDlgView& view, COpcWork* bridge) : view_(view), bridge_(bridge) {}

// These become the minimum window size that OnSizing enforces.
void COpcDlg::OnInitDialog(int width, int height) {
    minWidth_ = width;
    minHeight_ = height;
    ShowServerState();
    view_.SetColumns({"Название", "Мастер", "Адрес", "Регистр", "Значение", "Время", "Качество"},
                     100);
    FillTree();
    // Each tick goes to OnTimer. OnDestroy stops the timer.
    view_.StartTimer(kRefreshTimer, 1000);
}

void COpcDlg::OnTimer(int id) {
    if (id != kRefreshTimer)
        return;
    ShowServerState();
    RefreshValues();
}

void COpcDlg::ShowServerState() {
    std::string title = "Работа с OPC-сервером";
    // With no bridge the problem is empty, so the plain title is used.
    if (const std::string problem = bridge_ ? bridge_->EndpointProblem() : std::string();
        !problem.empty())
        title += " - недоступен другим программам: " + problem;
    // The view is told only when the text differs, so an unchanged state does not reset the title
    // every second.
    if (title != title_) {
        title_ = title;
        view_.SetTitle(title);
    }
}

void COpcDlg::OnClose() {
    view_.PostClosedToParent();
}

void COpcDlg::OnDestroy() {
    view_.StopTimer(kRefreshTimer);
}

void COpcDlg::OnSizing(Rect& rect) const {
    if (rect.right - rect.left < minWidth_)
        rect.right = rect.left + minWidth_;
    if (rect.bottom - rect.top < minHeight_)
        rect.bottom = rect.top + minHeight_;
}

int COpcDlg::AddItem(int parent, const std::string& text, const std::string& fullName) {
    items_.push_back({parent, text, fullName});
    // The id is the entry's index in items_, which is how GetItemPath maps a tree id back to its
    // full name.
    const int id = static_cast<int>(items_.size()) - 1;
    view_.AddTreeItem(id, parent, text);
    return id;
}

void COpcDlg::FillTree() {
    // Clearing both lists together keeps the tree ids equal to the items_ indices, starting again
    // from 0 for the root.
    view_.ClearTree();
    items_.clear();
    const int root = AddItem(kNoItem, kOpcProgId, std::string());
    AddTreeChildren(root, std::string(), 0);
    view_.ExpandTreeItem(root);
}

void COpcDlg::AddTreeChildren(int item, const std::string& parentFullName, int depth) {
    // A node listed as its own ancestor would never end.
    if (depth > 512)
        return;
    std::vector<OpcTagInfo> children;
    bridge_->CollectChildren(parentFullName, &children);
    for (const OpcTagInfo& child : children) {
        const int id = AddItem(item, child.name, child.fullName);
        // Tags are leaves. A child whose full name equals its parent's would recurse into itself.
        if (!child.isTag && child.fullName != parentFullName)
            AddTreeChildren(id, child.fullName, depth + 1);
        view_.ExpandTreeItem(id);
    }
}

std::string COpcDlg::GetItemPath(int item) const {
    // The root is id 0 and has an empty full name, so clicking it collects from the top of the
    // address space.
    if (item <= kNoItem || item >= static_cast<int>(items_.size()))
        return {};
    return items_[item].fullName;
}

std::string COpcDlg::MasterText(const DeviceIdentity& master) {
    // For example, serial 3 gives "COM3". Other devices get the type name plus the serial in hex,
    // so 255 becomes "ff".
    if (master.type == DeviceTypes::SerialPort)
        return "COM" + std::to_string(master.serial);
    char serial[32];
    std::snprintf(serial, sizeof serial, " №%" PRIx64, master.serial);
    return DeviceTypeNames::NameOr(master.type) + serial;
}

void COpcDlg::OnTreeClick(int item) {
    // A click that matches no item still clears the table.
    shown_.clear();
    if (item > kNoItem && item < static_cast<int>(items_.size())) {
        const std::string path = GetItemPath(item);
        std::vector<OpcTagInfo> below;
        bridge_->CollectSubtree(path, &below);
        for (OpcTagInfo& t : below) {
            if (t.isTag)
                shown_.push_back(std::move(t));
        }
        OpcTagInfo found;
        bridge_->FindTag(path, &found);
        if (found.isTag)
            shown_.push_back(found);
    }
    view_.ClearRows();
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const OpcTagInfo& t = shown_[i];
        const int row = static_cast<int>(i);
        view_.InsertRow(row, t.name);
        view_.SetCell(row, 1, MasterText(t.master));
        view_.SetCell(row, 2, std::to_string(t.address));
        char reg[16];
        // For example, register 4096 shows as "0x1000".
        std::snprintf(reg, sizeof reg, "0x%x", static_cast<unsigned>(t.reg));
        view_.SetCell(row, 3, reg);
    }
    // The value columns are filled at once rather than on the next tick.
    RefreshValues();
}

void COpcDlg::RefreshValues() {
    // Row i shows shown_[i]. Columns 4 to 6 are the only ones that change between clicks.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const int row = static_cast<int>(i);
        std::string value, time, quality;
        bridge_->FormatTagValue(shown_[i], &value);
        bridge_->FormatTagTime(shown_[i], &time);
        bridge_->FormatTagQuality(shown_[i], &quality);
        view_.SetCell(row, 4, value);
        view_.SetCell(row, 5, time);
        view_.SetCell(row, 6, quality);
    }
}
