// The calibration page (dialog 15000, configuration page type 273): the
// page's description, a table of calibration points (measured and reference
// value per point) and the grid control drawing them as a curve.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "velkor/devicemanager/controls/Grid.h"
#include "velkor/devicemanager/properties/editors_list.h"
#include "velkor/devicemanager/properties/nxxx_pages.h"
#include "velkor/devicemanager/properties/tab.h"
#include "velkor/devicemanager/views/devices_views.h"

class QLabel;
class QLineEdit;

// The points table (control 104): point name, measured value, reference
// value; row r holds the edits with ids 2r + 1 and 2r + 2. Only parameters of
// type 18 get a row.
class CTable : public CEditorsList {
public:
    explicit CTable(QWidget* parent = nullptr);

    void AddRow(std::shared_ptr<velkor::properties::config_param> param, bool editable);
    void Refresh();

    QLineEdit* Editor(int row, int column) const;
    const velkor::properties::config_param* Param(int row) const;
    void OnEdit(int row);

    std::function<void(bool)> on_modified;
    std::function<void()> on_points_changed;

private:
    bool AnyModified() const;
    // The edits into their cells; hidden for rows above the top row.
    void PlaceEditors() override;

    std::vector<std::shared_ptr<velkor::properties::config_param>> params_;
    std::vector<QPointer<QLineEdit>> editors_;  // two per row
};

// The grid area (control 15001): the hosted control reaches past its top and
// left edges, so the control's own margins lie outside.
class CGridHolder : public QWidget {
public:
    explicit CGridHolder(QWidget* parent = nullptr);
    CGrid& Grid() { return grid_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CGrid grid_;
};

class CCalibrationTab : public CTab {
public:
    static constexpr int kDialogId = 15000;
    CCalibrationTab();

    void Fill(std::shared_ptr<velkor::properties::config_page> page, bool editable);
    void Leave() override;
    void DrawCurve();

    const std::shared_ptr<velkor::properties::config_page>& ConfigPage() const { return page_; }
    CTable* Table() const { return table_; }
    CGridHolder* Holder() const { return holder_; }
    QLabel* Description() const { return description_; }

protected:
    bool OnInitDialog() override;

private:
    QLabel* description_ = nullptr;
    CTable* table_ = nullptr;
    CGridHolder* holder_ = nullptr;
    std::shared_ptr<velkor::properties::config_page> page_;
};
