// The main window's toolbar: Save, sensor database, detailed/short,
// Properties, Refresh and Help, separated, with tooltips from the string
// table, and a busy bar at its right end while an autosave is pending.
#pragma once

#include <QHash>
#include <QToolBar>

#include "velkor/devicemanager/ui/dpi_cache.h"

class QProgressBar;

class CMainToolBar : public QToolBar {
    Q_OBJECT
public:
    // Command ids of the buttons.
    enum : int {
        id_save = 141,
        id_sensors = 142,
        id_detailed = 143,
        id_properties = 32775,
        id_refresh = 145,
        id_help = 57670,
    };

    explicit CMainToolBar(QWidget* parent = nullptr, DpiCache::Source dpi = {});

    // The button of a command id, or null.
    QAction* action(int id) const;
    // Items by position: 0 is Save, 1 the separator behind it.
    void set_item_visible(int index, bool visible);
    // The tooltips again in the string table's current language.
    void retranslate();

    void ShowProgress();
    void HideProgress();
    bool progress_shown() const { return progress_ != nullptr; }
    QProgressBar* progress() const { return progress_; }

    DpiCache& Dpi() { return dpi_; }

signals:
    void command(int id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static constexpr int progress_width = 150;  // at 96 DPI

    DpiCache dpi_;
    QHash<int, QAction*> actions_;
    QProgressBar* progress_ = nullptr;
};
