/*
 * Tests the main window and its dialog base through Qt Test, with a shared QApplication and an
 * example network written to a temporary folder before each test. TestWindow records messages and
 * answers folder browsers with a preset string, so no modal box stops a test. Each window test
 * builds a window, calls Initialise, shows it, waits for the parameter file to reach the fields,
 * then clicks buttons or keys and checks fields, written files and recorded messages. The last two
 * tests use CDialogKivWidget directly to check its minimum size and how wide a long message
 * becomes.
 */
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include "velkor/testing/QtWait.h"

#include <gtest/gtest.h>

#include "DialogTestSupport.h"
#include "app/QuakeloomWindow.h"
#include "seismic/ExampleNetwork.h"

namespace {

namespace fs = std::filesystem;
using D = CQuakeloomDlg;

// Creates the application once and keeps it for the whole run; argc and argv are static because
// QApplication holds on to them for its lifetime.
QApplication& App() {
    static int argc = 1;
    static char name[] = "quakeloom_gui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The window with its modal boxes answered by the test.
class TestWindow : public CQuakeloomWindow {
public:
    using CQuakeloomWindow::CQuakeloomWindow;
    // Records "caption: text" instead of opening a box, so a test can check that no error was
    // reported by expecting messages to be empty.
    void ShowMessage(const std::string& caption, const std::string& text) override {
        messages.push_back(caption + ": " + text);
    }
    // Returns whatever the test put in folder, whatever caption and start folder are asked for.
    std::string BrowseFolder(const std::string&, const std::string&) override { return folder; }

    std::vector<std::string> messages;
    std::string folder;
};

class QuakeloomWindowTest : public ::testing::Test {
protected:
    // Writes the example network at 10 Hz under the temporary folder, fills layout_ with its paths
    // and points VELKOR_PATHS_INI at its paths file; a failed write ends the test before any
    // window is built.
    void SetUp() override {
        App();
        seismic::ExampleOptions options;
        options.frequency = 10;
        std::string error;
        ASSERT_TRUE(seismic::WriteExampleNetwork(env_.tmp / "example", options, layout_, error))
            << error;
        env_.env.Set("VELKOR_PATHS_INI", layout_.pathsIni);
    }
    // Item(id) must name a line edit, since the cast is unchecked.
    QString Text(TestWindow& w, int id) { return static_cast<QLineEdit*>(w.Item(id))->text(); }
    // Every caption fits its widget, and no two widgets of one parent overlap.
    void ExpectTidyLayout(QWidget& window) {
        const auto widgets = window.findChildren<QWidget*>();
        for (QWidget* w : widgets) {
            if (!w->isVisible())
                continue;
            const QFontMetrics fm(w->font());
            QString text;
            // Buttons and group boxes lose 8 and 16 pixels of room for their frame, so a 100-pixel
            // button fails with a 95-pixel caption (95 > 92); widgets with no caption measure
            // empty text and always pass.
            int room = w->width();
            if (auto* l = qobject_cast<QLabel*>(w)) {
                text = l->text();
            } else if (auto* b = qobject_cast<QPushButton*>(w)) {
                text = b->text();
                room -= 8;
            } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
                text = g->title();
                room -= 16;
            }
            EXPECT_LE(fm.horizontalAdvance(text), room) << text.toStdString();
            for (QWidget* other : widgets) {
                // Overlap is only checked when w is a visible group box, against its visible
                // siblings.
                if (other == w || other->parentWidget() != w->parentWidget() ||
                    !other->isVisible() || qobject_cast<QGroupBox*>(w) == nullptr)
                    continue;
                EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                    << w->metaObject()->className() << " / " << other->metaObject()->className();
            }
        }
    }

    test::DialogEnvironment env_;
    seismic::ExampleLayout layout_;
};

TEST_F(QuakeloomWindowTest, ShowsTheExampleAndSavesAScreenshot) {
    // Each language gets its own window, closed by EndDialog before the next is built.
    for (auto language : {seismic::Language::Russian, seismic::Language::Neutral}) {
        TestWindow window(language, "");
        window.Initialise();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The parameter file is applied at the first tick after the start line.
        VELKOR_QT_WAIT_EQ(Text(window, D::kNoiseFolder), QString::fromStdString(layout_.noise),
                          kVelkorQtWaitMs);
        // By now the parameter file has been applied, so the other fields are filled too.
        EXPECT_EQ(Text(window, D::kStationFile),
                  QString::fromStdString(layout_.config + "SSXYZ.xml"));
        EXPECT_EQ(Text(window, D::kOutputFolder), QString::fromStdString(layout_.output));
        // The output folder can only be changed through its browse button, not typed.
        EXPECT_FALSE(window.Item(D::kOutputFolder)->isEnabled());
        ExpectTidyLayout(window);

        // QUAKELOOM_SCREENSHOT_DIR comes from the build; mkpath creates it if absent.
        const QString dir = QUAKELOOM_SCREENSHOT_DIR;
        QDir().mkpath(dir);
        const QString file =
            dir + (language == seismic::Language::Russian ? "/quakeloom.png" : "/quakeloom-en.png");
        EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
        if (language == seismic::Language::Russian) {
            EXPECT_EQ(window.windowTitle(), "Конфигуратор сейсмосигналов");
            EXPECT_EQ(static_cast<QPushButton*>(window.Item(D::kCalculate))->text(), "Рассчитать");
        }
        window.EndDialog();
    }
}

TEST_F(QuakeloomWindowTest, CalculateWritesTheStationsSignals) {
    TestWindow window(seismic::Language::Russian, "");
    window.Initialise();
    window.show();
    // Waiting for the P folder makes the click below work on the applied parameters.
    VELKOR_QT_WAIT_EQ(Text(window, D::kPFolder), QString::fromStdString(layout_.pPhase),
                      kVelkorQtWaitMs);
    QTest::mouseClick(static_cast<QPushButton*>(window.Item(D::kCalculate)), Qt::LeftButton);
    EXPECT_TRUE(window.messages.empty());
    // Calculate writes the report and one folder per station with its signal files.
    EXPECT_TRUE(fs::exists(layout_.output + "Параметры.txt"));
    EXPECT_TRUE(fs::exists(layout_.output + "Усть-Камчатск (Сейсмостанция 5)/sig0001.anp"));

    // Cancelling the output folder's browser keeps the folder; the block too.
    QTest::mouseClick(static_cast<QPushButton*>(window.Item(D::kChooseOutput)), Qt::LeftButton);
    EXPECT_EQ(Text(window, D::kOutputFolder), QString::fromStdString(layout_.output));
    // The controller's parameter block holds the same path as the field.
    EXPECT_EQ(QuakeloomParams::Get(window.Controller().Params().outputFolder), layout_.output);
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(QuakeloomWindowTest, EscapeKeepsItOpenAndTheCloseBoxSavesTheParameters) {
    TestWindow window(seismic::Language::Russian, "");
    window.Initialise();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Neither Escape nor Return closes the window.
    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(window.isVisible());

    window.folder = env_.tmp / "elsewhere";
    // The browser returns the preset folder, which becomes the S folder.
    QTest::mouseClick(static_cast<QPushButton*>(window.Item(D::kChooseS)), Qt::LeftButton);
    window.close();
    EXPECT_FALSE(window.isVisible());
    QuakeloomParams saved{};
    // Closing saves the parameter block as its raw bytes, so the file must be exactly one
    // QuakeloomParams long before it is copied back.
    const std::string bytes = velkor::testing::ReadFile(layout_.config + "quakeloom00.cfg");
    ASSERT_EQ(bytes.size(), sizeof saved);
    std::memcpy(&saved, bytes.data(), sizeof saved);
    // The stored folder ends with a slash added to the browsed path.
    EXPECT_EQ(QuakeloomParams::Get(saved.sFolder), env_.tmp / "elsewhere/");
}

TEST_F(QuakeloomWindowTest, AHiddenProgramNeverShowsItsWindow) {
    TestWindow window(seismic::Language::Russian, "-hide");
    window.Initialise();
    // With "-hide" the window stays hidden even after show().
    window.show();
    EXPECT_FALSE(window.isVisible());
    // The zero-delay timer fires inside the event loop that Exec starts, and OnClose ends that
    // loop.
    QTimer::singleShot(0, &window, [&] { window.Controller().OnClose(); });
    EXPECT_EQ(window.Exec(), QDialog::Rejected);  // runs hidden until closed
}

// A resizable dialog on the base cannot be made smaller than 320 x 256 pixels.
TEST(DialogKivWidget, AResizableDialogKeepsItsMinimumSize) {
    App();
    CDialogKivWidget dialog;
    dialog.resize(100, 80);
    // Each side is raised to its minimum on its own: 500 x 90 becomes 500 x 256.
    EXPECT_EQ(dialog.size(), QSize(320, 256));
    dialog.resize(500, 90);
    EXPECT_EQ(dialog.size(), QSize(500, 256));
    dialog.resize(450, 300);
    EXPECT_EQ(dialog.size(), QSize(450, 300));
}

// A message naming a long path (a station name too long for a file) wraps
// within the screen instead of running off it.
TEST(DialogKivWidget, AMessageWithALongPathStaysWithinTheScreen) {
    App();
    CDialogKivWidget dialog;
    // The path is over 440 characters, with no spaces in its long parts to break at.
    const std::string path = "/home/user/results/" + std::string(300, 'x') + " (Сейсмостанция 1)/" +
                             std::string(120, 'y') + ".anp";
    int width = 0;
    // The timer fires inside the message box's modal loop; it records the box width and closes the
    // box so ShowMessage returns. A failed ASSERT here only leaves the lambda, so width stays 0
    // and the check below fails.
    QTimer::singleShot(0, &dialog, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        width = box->frameGeometry().width();
        box->close();
    });
    dialog.ShowMessage("Конфигуратор сейсмосигналов",
                       "Не удалось записать файлов: 1.\n" + path + ": File name too long");
    ASSERT_GT(width, 0);
    EXPECT_LE(width, dialog.screen()->availableGeometry().width());
}

}  // namespace
