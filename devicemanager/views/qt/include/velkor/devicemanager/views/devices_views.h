// The device manager's two views of the registry: the short view (a tree) and
// the detailed view (a flat list of eight columns whose rows are indented like
// a tree), on two reusable bases with the context-menu signal.
//
// The registry changes on the crawler thread. on_added/on_removed run there
// (under the registry's lock), build a record that names the object by id and
// queue it; the view takes the queue on the UI thread, in order, a bounded
// batch per event-loop turn so that a big crawl never stalls the window.
//
// Gray and marked (bold/glow) rows follow a draw state cached in the item at
// insert and update, so painting never waits for the registry's lock while a
// crawl holds it; rows of bus sensors with an active flag refresh their state
// from the registry once a second.
#pragma once

#include <QFont>
#include <QHash>
#include <QIcon>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QTreeWidget>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <string>
#include <vector>

#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/views/rows.h"

class QMenu;

namespace velkor {
class factory;
class object;
}  // namespace velkor

namespace velkor::views {

// Item data roles both views use.
enum role : int {
    role_id = Qt::UserRole + 1,  // QString: the object's id
    role_indent,                 // int: list rows only
    role_kind,                   // int
    role_parent_id,              // QString
    role_channel_index,          // int
    role_live,                   // bool: state refreshed once a second
    role_icon,                   // int: the icon index shown
};

// The ten icons of both views, drawn here at `size` pixels (the views ask for
// 16 x 16 and 18 x 21 scaled by the DPI). -1 and indexes out of range give an
// empty icon.
QIcon view_icon(int index, QSize size);

}  // namespace velkor::views

// A tree control with the context-menu signal: a right click, Shift+F10 or the
// Menu key over an item selects it, asks for a menu and shows the one given.
class CTreeCtrlEx : public QTreeWidget {
    Q_OBJECT
public:
    explicit CTreeCtrlEx(QWidget* parent = nullptr, DpiCache::Source dpi = {});

    DpiCache& Dpi() { return dpi_; }

signals:
    // Connected directly; the slot leaves a menu (owned by the slot's side) in
    // *menu or nothing.
    void context_menu(QMenu** menu);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    virtual void InitControl() {}

    DpiCache dpi_;
};

// A flat list control of columns without a header, its rows indented like a
// tree, with the column-fitting rules and the context-menu signal (shown
// without changing the selection).
class CListCtrlEx : public QTreeWidget {
    Q_OBJECT
public:
    explicit CListCtrlEx(QWidget* parent = nullptr, DpiCache::Source dpi = {});
    ~CListCtrlEx() override;

    int AddColumn(const QString& text, Qt::Alignment align);
    int FitColumn(int column, const QString& text);
    // Appends a row below `parent_row` (-1: none) and returns its index.
    int InsertRow(int parent_row, int icon, const QStringList& texts);
    void DeleteRowWithChildren(int row);
    void ProportionalColumns();
    void SetRowIcon(int row, int icon);

    int RowCount() const { return topLevelItemCount(); }
    int RowIndent(int row) const;
    QString RowText(int row, int column) const;
    int RowIcon(int row) const;

    // Columns are fitted again on every size change while set.
    bool auto_fit() const { return autoFit_; }
    void set_auto_fit(bool on) { autoFit_ = on; }

    DpiCache& Dpi() { return dpi_; }
    velkor::views::column_fitter& Columns() { return *fitter_; }

signals:
    void context_menu(QMenu** menu);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A drag on a shown header holds the auto-fit until the button is let go.
    bool eventFilter(QObject* watched, QEvent* event) override;
    virtual void InitControl() {}
    virtual QSize IconSize() const { return {18, 21}; }
    void SetRowIconItem(QTreeWidgetItem* item, int icon);
    // A row not yet in the list (parent_indent 0: none).
    QTreeWidgetItem* MakeRow(int parent_indent, int icon, const QStringList& texts);
    // Appends a row (parent_indent 0: none) and returns it.
    QTreeWidgetItem* AppendRow(int parent_indent, int icon, const QStringList& texts);
    // Called for every row DeleteRowWithChildren deletes, before it goes.
    virtual void RowDeleting(QTreeWidgetItem*) {}
    void MakeIcons();
    // Writes the texts of a row by the fill rule (a row with a parent stops at
    // the first refused text).
    void WriteRowTexts(QTreeWidgetItem* item, bool has_parent, const QStringList& texts);

    DpiCache dpi_;

private:
    bool autoFit_ = true;
    std::unique_ptr<velkor::views::column_fitter> fitter_;
    std::vector<QIcon> icons_;
    QHash<QString, int> widths_;
    QFont widthsFont_;
};

namespace velkor::views {
class inbox;
}

// The short view.
class CDevicesTree : public CTreeCtrlEx {
    Q_OBJECT
public:
    explicit CDevicesTree(std::shared_ptr<velkor::factory> registry, QWidget* parent = nullptr,
                          DpiCache::Source dpi = {});
    ~CDevicesTree() override;

    // Slots of the registry's added/removed, from any thread, the registry's
    // lock held by the caller.
    void on_added(velkor::object* obj);
    void on_removed(velkor::object* obj);
    // Connects both to the registry; the connections end with the view (under
    // the registry's lock, so no slot is running into a view being destroyed).
    void connect_registry();
    void disconnect_registry();

    std::string selected_id() const;
    // Selects without emitting selection_changed; "" clears the selection.
    void select_id(const std::string& id);
    QTreeWidgetItem* find_item(const std::string& id) const;
    // Std channel: icon 5 when disabled, else 4 or 3 by mode; every object:
    // its draw state again.
    void update_object(const std::string& id);

    void start_blink(const std::string& id);
    void stop_blink(int restore_icon);
    std::string blink_id() const { return blinkId_; }
    bool blink_phase() const { return blinkPhase_; }
    // One tick of the 500 ms blink timer (tests call it directly).
    void blink_tick();
    // One tick of the 1 s state timer of the live rows.
    void refresh_live();

    void sort_all();
    // Takes the queued records now (tests and the benchmark).
    void take_pending();

signals:
    void selection_changed(QString id);
    void activated(QString id);

protected:
    bool event(QEvent* e) override;
    void InitControl() override;

private:
    void take(bool bounded);
    void flush();
    void insert(const velkor::views::tree_record& r);
    void remove(const std::string& id);
    void forget(QTreeWidgetItem* item);
    void apply_state(QTreeWidgetItem* item, const velkor::views::draw_state& s);
    void set_icon(QTreeWidgetItem* item, int icon);
    void sort_children(QTreeWidgetItem* parent);

    std::shared_ptr<velkor::factory> registry_;
    std::shared_ptr<velkor::views::inbox> inbox_;
    std::vector<boost::signals2::connection> connections_;
    QHash<QString, QTreeWidgetItem*> items_;
    QSet<QString> live_;
    std::vector<QIcon> icons_;
    // Items made this turn, by parent, not yet in the tree.
    std::vector<std::pair<QTreeWidgetItem*, QList<QTreeWidgetItem*>>> pending_;
    std::string blinkId_;
    bool blinkPhase_ = false;
    bool selecting_ = false;
    QTimer blinkTimer_;
    QTimer liveTimer_;
};

// The detailed view.
class CDevicesList : public CListCtrlEx {
    Q_OBJECT
public:
    explicit CDevicesList(std::shared_ptr<velkor::factory> registry, QWidget* parent = nullptr,
                          DpiCache::Source dpi = {});
    ~CDevicesList() override;

    void on_added(velkor::object* obj);
    void on_removed(velkor::object* obj);
    void connect_registry();
    void disconnect_registry();

    std::string selected_id() const;
    void select_id(const std::string& id);
    // The row of the object, -2 when absent.
    int find_row(const std::string& id) const;
    std::string row_id(int row) const;
    // As the tree's, and the eight texts written again.
    void update_object(const std::string& id);

    // The row is followed by its object: a sort or a removal above it does
    // not make another row blink. -1 when none (or the row went).
    void set_blink_row(int row);
    int blink_row() const;
    void start_blink();
    void stop_blink(int restore_icon);
    bool blink_phase() const { return blinkPhase_; }
    void blink_tick();
    void refresh_live();

    void sort_all();
    void take_pending();

signals:
    void selection_changed(QString id);
    void activated(QString id);

protected:
    bool event(QEvent* e) override;
    void InitControl() override;

private:
    void take(bool bounded);
    void flush();
    void insert(const velkor::views::list_record& r);
    void remove(const std::string& id);
    void apply_state(QTreeWidgetItem* item, const velkor::views::draw_state& s);
    void RowDeleting(QTreeWidgetItem* item) override;

    std::shared_ptr<velkor::factory> registry_;
    std::shared_ptr<velkor::views::inbox> inbox_;
    std::vector<boost::signals2::connection> connections_;
    QHash<QString, QTreeWidgetItem*> items_;
    QSet<QString> live_;
    // Rows made this turn, not yet in the list.
    QList<QTreeWidgetItem*> pending_;
    std::string blinkId_;
    bool blinkPhase_ = false;
    bool selecting_ = false;
    QTimer blinkTimer_;
    QTimer liveTimer_;
};
