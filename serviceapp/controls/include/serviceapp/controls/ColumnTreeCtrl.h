// A tree with a header of columns: every row shows one cell per column, the
// first beside the tree's lines, buttons and check box, the others under their
// headings with grid lines between them. A three-state box painted in the first
// heading checks or unchecks all rows at once and shows whether all, some or
// none are checked; its state follows the rows and is never set by a click
// itself (a click on a checked box unchecks every row, on any other state
// checks every row).
//
// Rows are QTreeWidgetItems of the inner tree. Their cells can be given as one
// text with each cell followed by a tab, as a dialog's code writes them.
#pragma once

#include <QHeaderView>
#include <QTreeWidget>
#include <QWidget>

#include <array>

class CColumnTreeCtrl;

// The column header; it paints the check-all box in its first section and
// reports clicks on it.
class CCheckBoxedHeaderCtrl : public QHeaderView {
    Q_OBJECT
public:
    explicit CCheckBoxedHeaderCtrl(CColumnTreeCtrl& host, QWidget* parent = nullptr);

    // The check-all box in the header's viewport coordinates.
    QRect CheckBoxRect() const;

signals:
    void checkAllClicked();

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    CColumnTreeCtrl& host_;
    bool pressedOnBox_ = false;
};

// The tree inside the control.
class CCustomTreeChildCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CCustomTreeChildCtrl(CColumnTreeCtrl& host, QWidget* parent = nullptr);

    // Whether a point of the viewport lies on an item's own area: its check box,
    // expand button, or (without full-row selection) the first cell's text with
    // a small margin; with full-row selection, anywhere right of the indent.
    bool IsOnItemArea(const QPoint& viewportPoint) const;

signals:
    void rightClicked(const QPoint& globalPos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

private:
    CColumnTreeCtrl& host_;
};

struct ColumnTreeHitInfo {
    enum Flags { Nowhere = 0, OnButtonOrIndent = 1, OnItem = 2 };
    QPoint point;
    int flags = Nowhere;
    QTreeWidgetItem* item = nullptr;
    int column = 0;
};

class CColumnTreeCtrl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxColumns = 16;
    static constexpr int kMinFirstColumnWidth = 100;
    // Inner left margin of the cells after the first.
    static constexpr int kTextIndent = 9;
    enum Format { FormatLeft = 0, FormatRight = 1, FormatCenter = 2 };

    explicit CColumnTreeCtrl(QWidget* parent = nullptr);
    ~CColumnTreeCtrl() override;

    // Inserts a column before `index` (appended when beyond the last); the
    // index it got, or -1 when the control already has kMaxColumns columns or
    // the index is negative.
    int InsertColumn(int index, const QString& heading, int format, int width);
    int ColumnCount() const;
    int ColumnWidth(int column) const;
    int ColumnFormat(int column) const;

    // A new row under `parent` (null: at the root), after its last row; the
    // cells are the tab-separated fields of `cells`.
    QTreeWidgetItem* InsertItem(const QString& cells, QTreeWidgetItem* parent = nullptr);
    // Cell `column` of a row; empty for a null row or a column it lacks.
    QString GetItemText(const QTreeWidgetItem* item, int column) const;
    // Tabs in `text` become spaces: they would shift the cells that follow.
    void SetItemText(QTreeWidgetItem* item, int column, const QString& text);
    // The row's cells joined, each followed by a tab.
    QString GetItemCells(const QTreeWidgetItem* item) const;
    // The successor in depth-first pre-order over the whole tree, expanded or
    // not; the first row for null.
    QTreeWidgetItem* NextTreeItem(QTreeWidgetItem* item) const;

    // The row and column under a point of this widget. A point on a column
    // border belongs to the column on its left; right of the last column hits
    // nothing.
    ColumnTreeHitInfo HitTest(const QPoint& point) const;

    void SetFullRowSelect(bool on);
    bool FullRowSelect() const { return fullRowSelect_; }

    CCheckBoxedHeaderCtrl& GetHeaderCtrl() { return *header_; }
    CCustomTreeChildCtrl& GetTreeCtrl() { return *tree_; }
    const CCustomTreeChildCtrl& GetTreeCtrl() const { return *tree_; }

    // The check-all box: unchecked with no checked row, checked when every row
    // is checked, partially checked otherwise.
    Qt::CheckState CheckAllState() const;

signals:
    // A row's check box or the current row changed (the row may be null).
    void itemStateChanged(QTreeWidgetItem* item);
    // A right click on the tree, at a global position; it selects nothing.
    void rightClicked(const QPoint& globalPos);

private:
    void OnCheckAllClicked();
    void OnSectionResized(int logicalIndex, int oldSize, int newSize);
    void MarkCheckStateDirty();

    CCustomTreeChildCtrl* tree_ = nullptr;
    CCheckBoxedHeaderCtrl* header_ = nullptr;
    std::array<int, kMaxColumns> formats_{};
    bool fullRowSelect_ = true;
    bool refusingWidth_ = false;
    mutable bool checkStateDirty_ = true;
    mutable Qt::CheckState checkState_ = Qt::Unchecked;
};
