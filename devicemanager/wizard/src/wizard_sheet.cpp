/*
 * Builds the set-up wizard from a copied CWizardSubject, so no page touches the registry object
 * after construction. The sheet adds its two pages only for a standard device whose connection
 * type is not 10; otherwise it has no pages and offers only Cancel. Each page fills itself and
 * sets the wizard's buttons when it becomes current, through OnPageChanged. wizard_launcher
 * accepts requests from any thread, moves them to its own thread by id, copies the subject under
 * the registry lock, and then runs the sheet modally or keeps it shown.
 */
#include "velkor/devicemanager/wizard/wizard_sheet.h"

#include <QCommandLinkButton>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/qt/device_pictures.h"
#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/ui/string_table.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// "%s" of a string-table text replaced by `value` (never used as a format).
std::string with_value(std::string text, const std::string& value) {
    // Only the first "%s" is replaced; a text without one comes back unchanged.
    if (const auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

// The connection type of the device, from the driver library; 10 means the
// device cannot be opened (or is not a device).
int connection_type(const CWizardSubject& s) {
    if (!s.std_device)
        return 10;
    // A local device carrying just type, dsp and serial is enough to ask the driver library; no
    // registry object is involved.
    velkor::std::device probe;
    probe.type = s.type;
    probe.dsp = s.dsp;
    probe.serial = s.serial;
    return probe.connection_type();
}

}  // namespace

CWizardSubject CWizardSubject::Of(const velkor::object* obj) {
    CWizardSubject s;
    // Without a standard device, the subject keeps its defaults: std_device false, an empty name
    // and -1 for every number.
    if (const velkor::std::device* dev = velkor::std::device_of(obj)) {
        s.std_device = true;
        s.name = velkor::std::shown_name(*obj);
        s.type = dev->type;
        s.dsp = dev->dsp;
        s.serial = dev->serial;
    }
    return s;
}

int DevicePictureId(int type) {
    // Types without a picture of their own, including a subject's -1, fall back to 174.
    switch (type) {
        case 10:
            return 177;
        case 12:
            return 178;
        case 14:
            return 176;
        case 15:
            return 175;
        case 16:
            return 179;
        case 17:
            return 180;
        case 19:
            return 181;
        default:
            return 174;
    }
}

QPixmap DevicePicture(int picture_id) {
    // At scale 1.0 the screen's DPI is ignored; the window icon uses this form.
    return velkor::qt::device_picture(picture_id, velkor::qt::device_picture_size, 1.0);
}

CStartPage::CStartPage(const CWizardSubject& subject, QWidget* parent)
    : QWizardPage(parent), subject_(subject) {
    setObjectName("page_12000");
    setTitle(q(with_value(Text(velkor::strings::id::how_to_use), subject_.name)));

    picture_ = new QLabel(this);
    picture_->setObjectName("control_2001");
    // The label is fixed to the picture size scaled for x and y DPI before any picture is set, so
    // the layout keeps its place.
    DpiCache dpi;
    picture_->setFixedSize(dpi.ScaleX(velkor::qt::device_picture_size),
                           dpi.ScaleY(velkor::qt::device_picture_size));
    auto* type_caption = new QLabel(q(Text(velkor::strings::id::device_type)), this);
    type_caption->setObjectName("control_2003");
    category_label_ = new QLabel(this);
    category_label_->setObjectName("control_2004");
    auto* version_caption = new QLabel(q(Text(velkor::strings::id::version)), this);
    version_caption->setObjectName("control_2005");
    serial_label_ = new QLabel(this);
    serial_label_->setObjectName("control_2006");
    configure_ = new QCommandLinkButton(q(Text(velkor::strings::id::configure_device)),
                                        q(Text(velkor::strings::id::configure_device_note)), this);
    configure_->setObjectName("control_12001");
    replace_ = new QCommandLinkButton(q(Text(velkor::strings::id::replace_device)),
                                      q(Text(velkor::strings::id::replace_device_note)), this);
    replace_->setObjectName("control_12003");

    auto* grid = new QGridLayout;
    // The picture spans both text rows in column 0, and column 2 takes the spare width.
    grid->addWidget(picture_, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(type_caption, 0, 1);
    grid->addWidget(category_label_, 0, 2);
    grid->addWidget(version_caption, 1, 1);
    grid->addWidget(serial_label_, 1, 2);
    grid->setColumnStretch(2, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(12);
    layout->addWidget(configure_);
    layout->addWidget(replace_);
    layout->addStretch(1);
}

void CStartPage::OnSetActive(QWizard& sheet) {
    velkor::std::device probe;
    probe.type = subject_.type;
    // Computed on each activation rather than at construction, so PictureId and Category give 0
    // and empty until the page has been shown.
    category_ = probe.category();
    picture_id_ = DevicePictureId(subject_.type);
    // This overload draws the picture for the label's own DPI.
    picture_->setPixmap(velkor::qt::device_picture(picture_id_, *picture_));
    category_label_->setText(q(velkor::strings::shown_category(category_)));
    serial_label_->setText(QString::number(subject_.serial));
    // The command links carry no action, so nothing leads forward from this page.
    sheet.setButtonLayout({QWizard::Stretch, QWizard::CancelButton});
}

CReusePage::CReusePage(const CWizardSubject& subject, QWidget* parent)
    : QWizardPage(parent), subject_(subject) {
    setObjectName("page_13000");
    setTitle(q(Text(velkor::strings::id::what)));
}

void CReusePage::OnSetActive(QWizard& sheet) {
    if (subject_.std_device)
        sheet.setButtonLayout({QWizard::Stretch, QWizard::BackButton, QWizard::CancelButton});
}

CWizardSheet::CWizardSheet(velkor::object* obj, QWidget* parent)
    : CWizardSheet(CWizardSubject::Of(obj), parent) {}

CWizardSheet::CWizardSheet(const CWizardSubject& subject, QWidget* parent)
    : QWizard(parent), subject_(subject) {
    setObjectName("wizard_153");
    setWindowTitle(q(Text(velkor::strings::id::setup_wizard)));
    setWindowIcon(QIcon(DevicePicture(174)));
    setWizardStyle(QWizard::ModernStyle);
    setButtonText(QWizard::BackButton, q(Text(velkor::strings::id::wizard_back)));
    setButtonText(QWizard::CancelButton, q(Text(velkor::strings::id::cancel)));
    // Starts with only Cancel; each page sets its own buttons when it becomes current.
    setButtonLayout({QWizard::Stretch, QWizard::CancelButton});
    // A device that cannot be opened, or one that is not standard, leaves StartPage and ReusePage
    // null.
    if (subject_.std_device && connection_type(subject_) != 10) {
        start_ = new CStartPage(subject_);
        reuse_ = new CReusePage(subject_);
        addPage(start_);
        addPage(reuse_);
    }
    connect(this, &QWizard::currentIdChanged, this, &CWizardSheet::OnPageChanged);
}

void CWizardSheet::OnPageChanged(int id) {
    QWizardPage* page = this->page(id);
    // The null checks stop an id with no page (such as -1) from matching the null start_ and
    // reuse_ of a sheet without pages.
    if (page != nullptr && page == start_)
        start_->OnSetActive(*this);
    else if (page != nullptr && page == reuse_)
        reuse_->OnSetActive(*this);
}

void RunSetupWizard(velkor::object* obj) {
    CWizardSheet sheet(obj);
    sheet.exec();
}

namespace velkor {

wizard_launcher::wizard_launcher(::std::shared_ptr<factory> registry, QObject* parent)
    : QObject(parent), registry_(::std::move(registry)), relay_(::std::make_shared<relay>()) {
    // The slot holds the relay rather than the launcher itself, so it reaches the launcher only
    // through a target this destructor can clear.
    relay_->target = this;
    // A null registry leaves the launcher unconnected.
    if (registry_) {
        // The slot may run on any thread, also while this object goes away:
        // it reaches the launcher only through the relay, under its mutex.
        connection_ = registry_->wizard_requested().connect([r = relay_](object* obj) {
            const ::std::lock_guard held(r->mutex);
            if (r->target != nullptr)
                r->target->request(obj);
        });
    }
}

wizard_launcher::~wizard_launcher() {
    // Disconnecting stops new slot calls. Clearing the target under the mutex then waits for any
    // call still running and makes later ones do nothing.
    connection_.disconnect();
    const ::std::lock_guard held(relay_->mutex);
    relay_->target = nullptr;
}

void wizard_launcher::request(object* obj) {
    if (obj == nullptr)
        return;
    // The id, not the pointer: the object may be purged before the call arrives.
    QMetaObject::invokeMethod(
        this, [this, id = obj->id()] { open(id); }, Qt::QueuedConnection);
}

void wizard_launcher::open(const ::std::string& id) {
    CWizardSubject subject;
    {
        // The lock is held only for the lookup and copy; if the object is already gone, the
        // request is dropped.
        const auto held = registry_->lock();
        const object* obj = registry_->find(id);
        if (obj == nullptr)
            return;
        subject = CWizardSubject::Of(obj);
    }
    // The registry is free again before the driver library is asked anything
    // and before the modal loop runs.
    auto sheet = ::std::make_unique<CWizardSheet>(subject);
    // Listeners get the sheet before exec blocks or show returns.
    emit opened(sheet.get());
    if (modal_) {
        sheet->exec();
    } else {
        // The new sheet replaces, and so destroys, any sheet kept from an earlier request.
        current_ = ::std::move(sheet);
        current_->show();
    }
}

}  // namespace velkor
