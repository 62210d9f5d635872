// The sensor-profile dialog of a standalone recorder: the recorder's 15
// profiles in three groups, the profile chosen per group and the active group
// shown by row colour, a context menu to choose them or fill a row from the
// sensor database, and Save, which writes the profiles and the choice back.
// Every exchange runs on this thread under the wait cursor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velkor/devicemanager/qt/anchored_dialog.h"
#include "velkor/devicemanager/recorder/profile/profile_list.h"

class QLabel;
class QPushButton;
class QTableWidget;

class CSRChoiseProfDlg : public CAnchoredDialog, public CLocalized {
public:
    static constexpr int kDialogId = 19000;
    static constexpr int kLabelId = 19001;
    static constexpr int kListId = 19002;
    static constexpr int kSaveId = 19003;
    static constexpr int kCancelId = 19004;
    static constexpr int kStatusId = 19005;  // what could not be read or written
    static constexpr int kPathSiteId = 5000;
    // Escape and the close box end the dialog with this; Save and Cancel with 0.
    static constexpr int kCancelCode = 2;

    // `config_folder` answers the configuration folder that holds
    // "sensors.cfg"; without it the path control is asked for "DirConfig".
    CSRChoiseProfDlg(int device_type, int dsp, velkor::recorder::IRecorderExchanges& exchanges,
                     std::function<std::string()> config_folder = {}, QWidget* parent = nullptr);

    int DeviceType() const { return deviceType_; }
    int Dsp() const { return dsp_; }

    QTableWidget* List() const { return list_; }
    QPushButton* SaveButton() const { return save_; }
    QPushButton* CancelButton() const { return cancel_; }
    QLabel* StatusLabel() const { return status_; }
    velkor::recorder::profile_list& Model() { return model_; }
    const velkor::recorder::save_result& LastSave() const { return lastSave_; }

    // The list row of profile row r (group rows sit above each group), and back
    // (-1 for a group row).
    static int ListRow(int profile_row);
    static int ProfileRow(int list_row);
    // The selected profile rows, in order.
    std::vector<int> SelectedRows() const;

    void reject() override;

protected:
    bool OnInitDialog() override;

private:
    void AddColumns();
    void ShowRow(int row);
    void ShowColours();
    void ShowStatus();
    std::string ConfigFolder();
    void OnContextMenu(const QPoint& global);
    void OnCommand(int id);
    void OnSave();
    void ReportWriteError();

    int deviceType_;
    int dsp_;
    velkor::recorder::IRecorderExchanges& exchanges_;
    std::function<std::string()> configFolder_;
    velkor::recorder::profile_list model_;
    velkor::recorder::save_result lastSave_;
    velkor::recorder::command_result lastCommand_ = velkor::recorder::command_result::ignored;
    QString fillRefused_;  // why the last sensor did not fill its row

    QLabel* label_ = nullptr;
    QTableWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
