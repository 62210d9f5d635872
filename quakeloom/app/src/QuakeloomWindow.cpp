#include "app/QuakeloomWindow.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// "description|pattern|description|pattern|" as a Qt filter.
QString QtFilter(const std::string& filter) {
    // Example: "Text|*.txt|All|*.*|" splits into four parts with the trailing empty one skipped;
    // the even parts become "Text;;All", and an unpaired last part is dropped.
    const QStringList parts = QString::fromStdString(filter).split('|', Qt::SkipEmptyParts);
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i];
    return filters.join(";;");
}

}  // namespace

CQuakeloomWindow::CQuakeloomWindow(seismic::Language language, const std::string& commandLine,
                                   QWidget* parent)
    : CDialogKivWidget(parent), controller_(std::make_unique<CQuakeloomDlg>(*this, language)) {
    controller_->SetCommandLine(commandLine);
    SetController(controller_.get());
    Build();
}

CQuakeloomWindow::~CQuakeloomWindow() {
    // Runs in the destructor body, before members such as controller_ are destroyed.
    Shutdown();
}

void CQuakeloomWindow::Initialise() {
    controller_->OnInitDialog();
}

QWidget* CQuakeloomWindow::Item(int id) const {
    auto it = items_.find(id);
    // Null for an unknown id; SetItemText then changes nothing, since qobject_cast of null is
    // null.
    return it == items_.end() ? nullptr : it->second;
}

void CQuakeloomWindow::Build() {
    using D = CQuakeloomDlg;
    auto* layout = new QVBoxLayout(this);
    const auto pathEdit = [this](int id) {
        auto* edit = new QLineEdit(this);
        // Paths are shown only: the controller sets them through SetItemText, and they change
        // through the browse buttons.
        edit->setReadOnly(true);
        edit->setEnabled(false);
        edit->setMinimumWidth(380);
        items_[id] = edit;
        return edit;
    };
    const auto browseButton = [this](int id, std::function<void()> onClick) {
        auto* button = new QPushButton(this);
        button->setFixedWidth(36);
        // Not auto-default, so Enter in the dialog does not press a browse button.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, std::move(onClick));
        items_[id] = button;
        return button;
    };
    const auto group = [this, layout](int id) {
        auto* box = new QGroupBox(this);
        items_[id] = box;
        layout->addWidget(box);
        auto* grid = new QGridLayout(box);
        // Column 1, the path column, takes the spare width.
        grid->setColumnStretch(1, 1);
        return grid;
    };

    // A group without a button lets its path span all three columns.
    group(D::kGroupStations)->addWidget(pathEdit(D::kStationFile), 0, 0, 1, 3);
    group(D::kGroupRegion)->addWidget(pathEdit(D::kRegionFile), 0, 0, 1, 3);
    auto* hypocenter = group(D::kGroupHypocenter);
    hypocenter->addWidget(pathEdit(D::kHypocenterFile), 0, 0, 1, 2);
    hypocenter->addWidget(
        browseButton(D::kChooseHypocenter, [this] { controller_->OnChooseHypocenter(); }), 0, 2);

    auto* signalGrid = group(D::kGroupSignals);
    const int rows[][3] = {{D::kNoiseLabel, D::kNoiseFolder, D::kChooseNoise},
                           {D::kPLabel, D::kPFolder, D::kChooseP},
                           {D::kSLabel, D::kSFolder, D::kChooseS}};
    // Each row is label, folder edit, button; the button id is captured by value, so each button
    // passes its own id to OnChooseFolder.
    for (int r = 0; r < 3; ++r) {
        auto* label = new QLabel(this);
        items_[rows[r][0]] = label;
        signalGrid->addWidget(label, r, 0);
        signalGrid->addWidget(pathEdit(rows[r][1]), r, 1);
        const int button = rows[r][2];
        signalGrid->addWidget(
            browseButton(button, [this, button] { controller_->OnChooseFolder(button); }), r, 2);
    }
    // The folder edits of the signals share the row with their labels.
    for (int id : {D::kNoiseFolder, D::kPFolder, D::kSFolder})
        items_[id]->setMinimumWidth(280);

    auto* output = group(D::kGroupOutput);
    output->addWidget(pathEdit(D::kOutputFolder), 0, 0, 1, 2);
    output->addWidget(
        browseButton(D::kChooseOutput, [this] { controller_->OnChooseFolder(D::kChooseOutput); }),
        0, 2);

    auto* calculate = new QPushButton(this);
    calculate->setAutoDefault(false);
    calculate->setMinimumWidth(120);
    connect(calculate, &QPushButton::clicked, this, [this] { controller_->OnCalculate(); });
    items_[D::kCalculate] = calculate;
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(calculate);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

void CQuakeloomWindow::SetItemText(int item, const std::string& text) {
    const QString t = QString::fromStdString(text);
    // The title is no widget in items_ and is handled first.
    if (item == CQuakeloomDlg::kTitle) {
        setWindowTitle(t);
        return;
    }
    QWidget* w = Item(item);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(t);
        // The tooltip carries the whole path, and the cursor at 0 shows its start when it is wider
        // than the edit.
        edit->setToolTip(t);
        edit->setCursorPosition(0);
    } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
        box->setTitle(t);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(t);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setText(t);
    }
}

std::optional<std::string> CQuakeloomWindow::ChooseOpenFile(const std::string& filter,
                                                            const std::string& defaultExtension,
                                                            const std::string& initialPath) {
    QFileDialog dialog(this, QString(), QString::fromStdString(initialPath), QtFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile also accepts a name that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);  // a new file is created with the defaults
    dialog.setDefaultSuffix(QString::fromStdString(defaultExtension));
    dialog.setOption(QFileDialog::ReadOnly, false);
    // Cancelling or choosing nothing gives no file.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

std::string CQuakeloomWindow::BrowseFolder(const std::string& title, const std::string& start) {
    // Qt returns an empty string when the user cancels.
    return QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title),
                                             QString::fromStdString(start))
        .toStdString();
}

void CQuakeloomWindow::SetBusy(bool busy) {
    // Override cursors stack, so each SetBusy(true) needs its own SetBusy(false).
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}
