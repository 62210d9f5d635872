// The page of one bus-sensor configuration page (dialog 8000): the page's
// description over a two-column list with one in-place editor per parameter.
// Edits go into the configuration's value area at once and mark the
// parameter; leaving the page drops them, Save hands them to the server.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

#include "velkor/devicemanager/properties/editors_list.h"
#include "velkor/devicemanager/properties/nxxx_pages.h"
#include "velkor/devicemanager/properties/tab.h"
#include "velkor/devicemanager/views/devices_views.h"

class QLabel;

// The parameter list (control 104): label column and value column; row r
// holds the editor with control id r + 1.
class CParamsList : public CEditorsList {
public:
    explicit CParamsList(QWidget* parent = nullptr);

    void AddRow(std::shared_ptr<velkor::properties::config_param> param, bool editable);
    // The row's label with the parameter's mark; with `notify` the page hears
    // whether anything is modified. The parameter's own mark.
    bool UpdateLabel(int row, bool notify);
    // The editors show the values again; the page hears whether anything is
    // modified.
    void Refresh();
    // Puts row's editor into the row's value cell; hidden for a row above the
    // top row.
    void PlaceEditor(int row, QWidget* editor);

    QWidget* Editor(int row) const;
    const velkor::properties::config_param* Param(int row) const;
    // A text typed or chosen in row's editor, as the edit handlers take it.
    void OnEdit(int row);

    std::function<void(bool)> on_modified;

private:
    bool AnyModified() const;
    void PlaceEditors() override;

    std::vector<std::shared_ptr<velkor::properties::config_param>> params_;
    std::vector<QPointer<QWidget>> editors_;
};

class CNxxxTab : public CTab {
public:
    static constexpr int kDialogId = 8000;
    CNxxxTab();

    void Fill(std::shared_ptr<velkor::properties::config_page> page, bool editable);
    void Leave() override;

    const std::shared_ptr<velkor::properties::config_page>& ConfigPage() const { return page_; }
    CParamsList* List() const { return list_; }
    QLabel* Description() const { return description_; }

protected:
    bool OnInitDialog() override;

private:
    QLabel* description_ = nullptr;
    CParamsList* list_ = nullptr;
    std::shared_ptr<velkor::properties::config_page> page_;
};
