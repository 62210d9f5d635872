// A window of plain records for the main window's controller: what it was
// told to show, and answers to its questions that a test sets beforehand.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeServiceFacade.h"
#include "serviceapp/controls/AutoScaleXY.h"
#include "serviceapp/mainwindow/ServiceWorkView.h"

namespace serviceapp_test {

// Writes each call it gets as "<verb> <name>" into a vector that the FakeView owns, and "delete
// <name>" from its destructor; a test therefore sees a window's close and its destruction in the
// order they happened. The referenced vector must outlive every child.
struct FakeChild : IChildWindow {
    FakeChild(std::vector<std::string>& events, std::string name)
        : events(events), name(std::move(name)) {}
    ~FakeChild() override { events.push_back("delete " + name); }
    void Show() override { events.push_back("show " + name); }
    void Close() override { events.push_back("close " + name); }
    std::vector<std::string>& events;
    std::string name;
};

// Serves both as the service view and as its own layout window: LayoutWindow returns *this, so the
// scaling code reads and moves the rectangles in rects.
class FakeView : public IServiceWorkView, public IScaleWindow {
public:
    // One tree row; parent 0 marks a top-level row, and children holds the row ids in insertion
    // order, which NextTreeRow follows.
    struct Row {
        TreeRow parent = 0;
        std::vector<std::string> cells;
        LineDevice key{};
        bool checked = false;
        bool expanded = false;
        std::vector<TreeRow> children;
    };

    // ---- IScaleWindow: every control at a rectangle of its own ----
    void GetClientSize(int& w, int& h) override {
        w = width;
        h = height;
    }
    // A control that the test put no rectangle for is reported as absent, not as an empty
    // rectangle.
    bool GetControlRect(ScaleHandle c, ScaleRect& r) override {
        const auto it = rects.find(static_cast<int>(c));
        if (it == rects.end())
            return false;
        r = it->second;
        return true;
    }
    // Only controls already in rects are moved; an unknown handle is not added.
    bool MoveControl(ScaleHandle c, const ScaleRect& r) override {
        const auto it = rects.find(static_cast<int>(c));
        if (it == rects.end())
            return false;
        it->second = r;
        return true;
    }

    // ---- IServiceWorkView ----
    void SetWindowTitle(const std::string& t) override { title = t; }
    void SetItemText(int item, const std::string& t) override { texts[item] = t; }
    void EnableItem(int item, bool on) override { enabled[item] = on; }
    void SetTimer(int id, int ms) override { timers[id] = ms; }
    // Erased rather than zeroed, so timers.count(id) tells whether a timer is running.
    void KillTimer(int id) override { timers.erase(id); }
    void EndDialog() override { ended = true; }
    IScaleWindow& LayoutWindow() override { return *this; }
    // Appends "caption: text" to questions, runs whileAsking once so a test can act as the timers
    // would while a modal box shows, then returns std::nullopt if WithdrawQuestion came during
    // that run, else the preset answer.
    std::optional<bool> AskYesNo(const std::string& caption, const std::string& text) override {
        questions.push_back(caption + ": " + text);
        // Cleared first so that a withdrawal from an earlier question does not cancel this one.
        withdrawn = false;
        asking = true;
        // What happens while the box shows (the timers run meanwhile).
        if (whileAsking) {
            // Moved out and cleared before the call, so a question asked from inside the callback
            // finds whileAsking empty and does not run it again.
            const auto run = std::move(whileAsking);
            whileAsking = {};
            run();
        }
        asking = false;
        if (withdrawn)
            return std::nullopt;
        return answer;
    }
    // A withdrawal counts only while AskYesNo is running; outside it the call is ignored.
    void WithdrawQuestion() override {
        if (asking)
            withdrawn = true;
    }
    void ShowMessage(const std::string& caption, const std::string& text) override {
        messages.push_back(caption + ": " + text);
    }
    std::optional<std::string> ChooseOpenFile(const std::string& extension,
                                              const std::vector<std::string>& filters) override {
        // Recorded as the extension followed by each filter after a '|': extension "x" with
        // filters {"a","b"} gives "x|a|b".
        std::string question = extension;
        for (const auto& f : filters)
            question += "|" + f;
        fileQuestions.push_back(question);
        return fileAnswer;
    }
    void OpenFolder(const std::string& folder) override { openedFolders.push_back(folder); }
    std::optional<std::string> ChooseFolder(const std::string& t,
                                            const std::string& current) override {
        folderQuestions.push_back(t + ": " + current);
        return folderAnswer;
    }
    void InsertTreeColumn(int index, const std::string& heading, int format, int width) override {
        treeColumns.push_back(std::to_string(index) + " " + heading + " " + std::to_string(format) +
                              " " + std::to_string(width));
    }
    // Splits cells on tabs, so each cell must end with a tab; any text after the last tab is not
    // kept.
    TreeRow InsertTreeRow(TreeRow parent, const std::string& cells) override {
        Row row;
        row.parent = parent;
        std::string cell;
        for (char c : cells) {
            if (c == '\t') {
                row.cells.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        // Pads or cuts the row to seven cells, so cells.at(column) holds for columns 0 to 6.
        row.cells.resize(7);
        // Ids start at 1, which keeps 0 free to mean "no row".
        const TreeRow id = ++lastRow;
        rows[id] = row;
        (parent ? rows[parent].children : roots).push_back(id);
        return id;
    }
    // lastRow is kept, so rows inserted after this get new ids and old ids make the .at accessors
    // throw.
    void DeleteAllTreeRows() override {
        rows.clear();
        roots.clear();
    }
    // Walks the tree depth first: 0 gives the first root, a row with children gives its first
    // child, and otherwise it climbs the parents until one has a next sibling. For roots A
    // (children B, C) and D, the walk goes A, B, C, D, then 0.
    TreeRow NextTreeRow(TreeRow row) override {
        if (row == 0)
            return roots.empty() ? 0 : roots.front();
        if (!rows[row].children.empty())
            return rows[row].children.front();
        for (TreeRow at = row; at != 0; at = rows[at].parent) {
            const auto& siblings = rows[at].parent ? rows[rows[at].parent].children : roots;
            const auto it = std::find(siblings.begin(), siblings.end(), at);
            if (it + 1 != siblings.end())
                return *(it + 1);
        }
        return 0;
    }
    std::string GetTreeCell(TreeRow row, int column) override {
        // An unknown row reads as an empty string, while a column outside 0 to 6 throws.
        return rows.count(row) ? rows[row].cells.at(static_cast<std::size_t>(column)) : "";
    }
    void SetTreeCell(TreeRow row, int column, const std::string& text) override {
        rows.at(row).cells.at(static_cast<std::size_t>(column)) = text;
    }
    void SetTreeRowKey(TreeRow row, const LineDevice& key) override { rows.at(row).key = key; }
    LineDevice GetTreeRowKey(TreeRow row) override { return rows.at(row).key; }
    bool IsTreeRowChecked(TreeRow row) override { return rows.at(row).checked; }
    void SetTreeRowChecked(TreeRow row, bool on) override { rows.at(row).checked = on; }
    void ExpandTreeRow(TreeRow row) override { rows.at(row).expanded = true; }
    TreeRow SelectedTreeRow() override { return selectedRow; }
    // Records the offered items and returns the choice that the test set in menuChoice beforehand;
    // 0 by default.
    int TrackPopupMenu(const std::vector<std::pair<int, std::string>>& items) override {
        menus.push_back(items);
        return menuChoice;
    }
    void InsertErrorColumn(int index, const std::string& heading, int width) override {
        errorColumns.push_back(std::to_string(index) + " " + heading + " " + std::to_string(width));
    }
    void DeleteAllErrorRows() override { errorRows.clear(); }
    // Each cell is followed by '|': {"1","E"} becomes "1|E|".
    void AppendErrorRow(const std::vector<std::string>& cells) override {
        std::string row;
        for (const auto& c : cells)
            row += c + "|";
        errorRows.push_back(row);
    }
    // index must be at most log.size().
    void InsertLogLine(std::size_t index, const std::string& line) override {
        log.insert(log.begin() + static_cast<std::ptrdiff_t>(index), line);
    }
    // count must be at most log.size().
    void RemoveFirstLogLines(std::size_t count) override {
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(count));
    }
    void SelectLogLine(std::size_t index) override { selectedLog = index; }
    void SetProgressRange(int lower, int upper) override { progressRange = {lower, upper}; }
    void SetProgressPos(int pos) override { progressPos = pos; }
    void SetProgressText(const std::string& t) override { progressText = t; }
    void CreateStatusBar() override { statusBar = true; }
    void SetStatusText(const std::string& t) override { statusText = t; }
    void CheckMenuItem(int id, bool on) override { marks[id] = on; }
    // Sets every item in the inclusive range, with only id true; an id outside the range leaves
    // all of them false.
    void CheckMenuRadioItem(int first, int last, int id) override {
        for (int i = first; i <= last; ++i)
            marks[i] = i == id;
    }
    void EnableMenuPopup(int position, bool on) override { popups[position] = on; }
    void SetWindowListItems(const std::vector<std::pair<int, std::string>>& items) override {
        windowItems = items;
    }
    std::unique_ptr<IChildWindow> CreateDiagnosticWindow(std::uint16_t mode,
                                                         const DeviceIdentity& m) override {
        // The name is the mode, a slash and the identity as Id formats it, e.g. "15/8:26";
        // FakeChild records its show, close and delete under that name.
        const std::string name = std::to_string(mode) + "/" + FakeServiceFacade::Id(m);
        events.push_back("create " + name);
        return std::make_unique<FakeChild>(events, name);
    }
    std::unique_ptr<IChildWindow> CreateOpcWindow(COpcWork* bridge) override {
        // A null bridge is recorded as an event of its own, so a test can tell whether the window
        // got one.
        events.push_back(bridge ? "create opc" : "create opc without bridge");
        return std::make_unique<FakeChild>(events, "opc");
    }

    // Rows in tree order: depth, cells.
    std::vector<std::string> Tree() {
        std::vector<std::string> out;
        for (TreeRow r = NextTreeRow(0); r != 0; r = NextTreeRow(r)) {
            std::string line = rows[r].parent ? "  " : "";
            line += rows[r].checked ? "[x] " : "[ ] ";
            for (const auto& c : rows[r].cells)
                line += c + "|";
            out.push_back(line);
        }
        return out;
    }
    // The row whose key is `key`; 0 when none.
    TreeRow FindRow(const LineDevice& key) {
        for (TreeRow r = NextTreeRow(0); r != 0; r = NextTreeRow(r))
            if (rows[r].key == key)
                return r;
        return 0;
    }
    // Matches on column 2, the serial cell as the controller formats it, e.g. "0x1a2b".
    TreeRow FindRow(const std::string& serialCell) {
        for (TreeRow r = NextTreeRow(0); r != 0; r = NextTreeRow(r))
            if (rows[r].cells[2] == serialCell)
                return r;
        return 0;
    }

    // The client size that the test's control rectangles are laid out for.
    int width = 724;
    int height = 570;
    std::map<int, ScaleRect> rects;
    std::string title;
    std::map<int, std::string> texts;
    std::map<int, bool> enabled;
    std::map<int, int> timers;
    bool ended = false;
    bool answer = false;
    std::vector<std::string> questions;
    // Runs once while the next question shows; whether it was taken back.
    std::function<void()> whileAsking;
    bool asking = false;
    bool withdrawn = false;
    std::vector<std::string> messages;
    std::vector<std::string> folderQuestions;
    std::optional<std::string> folderAnswer;
    std::vector<std::string> treeColumns, errorColumns;
    std::map<TreeRow, Row> rows;
    std::vector<TreeRow> roots;
    TreeRow lastRow = 0;
    std::vector<std::string> log;
    // The largest size_t stands for no line selected yet.
    std::size_t selectedLog = ~std::size_t{0};
    // -1 values mean the controller has not set a range or position yet.
    std::pair<int, int> progressRange{-1, -1};
    int progressPos = -1;
    std::string progressText, statusText;
    bool statusBar = false;
    std::map<int, bool> marks, popups;
    std::vector<std::pair<int, std::string>> windowItems;
    std::vector<std::string> events;
    TreeRow selectedRow = 0;
    std::vector<std::vector<std::pair<int, std::string>>> menus;
    int menuChoice = 0;
    std::vector<std::string> fileQuestions;
    std::optional<std::string> fileAnswer;
    std::vector<std::string> openedFolders;
    std::vector<std::string> errorRows;
};

}  // namespace serviceapp_test
