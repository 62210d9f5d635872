// The equipment set-up wizard: two pages that ask what a newly found standard
// device is for (configure it, or let it replace an old one). The pages only
// show information; their choices carry no action.
#pragma once

#include <QPixmap>
#include <QWizard>
#include <QWizardPage>

#include <boost/signals2/connection.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "velkor/devicemanager/ui/localized.h"

class QCommandLinkButton;
class QLabel;

namespace velkor {
class factory;
class object;
}  // namespace velkor

// What the wizard shows of its object, copied once so that the windows never
// touch an object that a purge may free.
struct CWizardSubject {
    bool std_device = false;  // kind 1 with its payload
    std::string name;
    int type = -1;
    int dsp = -1;
    int serial = -1;

    // Reads `obj` (may be null). The caller keeps it alive, holding the
    // registry's lock where another thread may change the registry.
    static CWizardSubject Of(const velkor::object* obj);
};

// The picture of a device type (bitmaps 174 to 181 of the start page), and
// the picture itself at 96 DPI (64 x 64; velkor::qt::device_picture draws it
// for a widget's DPI).
int DevicePictureId(int type);
QPixmap DevicePicture(int picture_id);

class CStartPage : public QWizardPage, public CLocalized {
public:
    explicit CStartPage(const CWizardSubject& subject, QWidget* parent = nullptr);

    // Fills the page from the device and leaves only Cancel to the user.
    void OnSetActive(QWizard& sheet);

    int PictureId() const { return picture_id_; }
    const std::string& Category() const { return category_; }

private:
    CWizardSubject subject_;
    QLabel* picture_;         // 2001
    QLabel* category_label_;  // 2004
    QLabel* serial_label_;    // 2006
    QCommandLinkButton* configure_;
    QCommandLinkButton* replace_;
    int picture_id_ = 0;
    std::string category_;
};

class CReusePage : public QWizardPage, public CLocalized {
public:
    explicit CReusePage(const CWizardSubject& subject, QWidget* parent = nullptr);

    // Leaves Back and Cancel to the user.
    void OnSetActive(QWizard& sheet);

private:
    CWizardSubject subject_;
};

class CWizardSheet : public QWizard, public CLocalized {
public:
    // `obj` must stay alive during construction only (see CWizardSubject::Of).
    explicit CWizardSheet(velkor::object* obj, QWidget* parent = nullptr);
    explicit CWizardSheet(const CWizardSubject& subject, QWidget* parent = nullptr);

    const CWizardSubject& Subject() const { return subject_; }
    // Null when the sheet has no pages.
    CStartPage* StartPage() const { return start_; }
    CReusePage* ReusePage() const { return reuse_; }

private:
    void OnPageChanged(int id);

    CWizardSubject subject_;
    CStartPage* start_ = nullptr;
    CReusePage* reuse_ = nullptr;
};

// Builds the wizard for `obj` without a parent, runs it modally, destroys it.
// UI thread only; `obj` must be alive at the call.
void RunSetupWizard(velkor::object* obj);

namespace velkor {

// The registry's wizard_requested signal on the UI thread. The signal may come
// from any thread, and a purge may free the object before the UI thread gets
// to it: the request carries the object's id, which is looked up in the
// registry when it arrives. Connects itself to the registry's signal.
class wizard_launcher : public QObject {
    Q_OBJECT
public:
    explicit wizard_launcher(::std::shared_ptr<factory> registry, QObject* parent = nullptr);
    ~wizard_launcher() override;

    // Any thread: queues the wizard for `obj` to this object's thread.
    void request(object* obj);

    // False shows the wizard without a modal loop and keeps it (until the
    // next one or this object goes), so that tests are not blocked by exec().
    void set_modal(bool modal) { modal_ = modal; }
    CWizardSheet* current() const { return current_.get(); }

signals:
    // On the UI thread, right before the wizard runs.
    void opened(CWizardSheet* sheet);

private:
    struct relay {
        ::std::mutex mutex;
        wizard_launcher* target = nullptr;
    };

    void open(const ::std::string& id);

    ::std::shared_ptr<factory> registry_;
    ::std::shared_ptr<relay> relay_;
    boost::signals2::scoped_connection connection_;
    bool modal_ = true;
    ::std::unique_ptr<CWizardSheet> current_;
};

}  // namespace velkor
