/*
 * Tests PickFolder, which takes a title and a path buffer, shows a folder dialog and returns
 * whether a folder was confirmed. Each test installs a ScopedFolderDialogHook whose callback
 * receives the QFileDialog, reads its state and then ends it with accept, done or reject. The
 * fixture builds a temporary tree of folders and one file. Paths are compared after
 * QDir::cleanPath so that separators match what the dialog reports.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QLabel>

#include <filesystem>
#include <fstream>

#include "QtTestApp.h"
#include "velkor/devicemanager/controls/PickFolder.h"
#include "velkor/testing/TempDir.h"

namespace fs = std::filesystem;

namespace {

class PickFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        // The tree holds a nested folder to start in, a folder whose Cyrillic name contains a
        // space, and a regular file, records/note.txt, which serves as the "a file" case.
        fs::create_directories(fs::path(root_.Path()) / "records" / "today");
        fs::create_directories(fs::path(root_.Path()) / "другая папка");
        std::ofstream(fs::path(root_.Path()) / "records" / "note.txt") << "x";
    }
    // Joins the relative path to the temporary root and cleans it, so the result compares equal to
    // the paths the dialog returns.
    std::string Path(const char* relative) const {
        return QDir::cleanPath(QString::fromStdString((fs::path(root_.Path()) / relative).string()))
            .toStdString();
    }
    velkor::testing::TempDir root_;
};

QString StatusOf(QFileDialog& dialog) {
    auto* status = dialog.findChild<QLabel*>(QStringLiteral("folderStatus"));
    return status ? status->text() : QStringLiteral("<none>");
}

}  // namespace

TEST_F(PickFolderTest, OpensOnTheFolderGivenAndReturnsTheOneConfirmed) {
    const std::string start = Path("records/today");
    const std::string wanted = Path("другая папка");
    QString title, shownFirst, statusFirst, statusAfter;
    // These start at the values the assertions reject, so a hook that never runs fails the test.
    bool dirsOnly = false, hasOwner = true;
    ScopedFolderDialogHook hook([&](QFileDialog& d) {
        title = d.windowTitle();
        dirsOnly =
            d.fileMode() == QFileDialog::Directory && d.testOption(QFileDialog::ShowDirsOnly);
        hasOwner = d.parentWidget() != nullptr;
        shownFirst = d.selectedFiles().value(0);
        statusFirst = StatusOf(d);
        d.setDirectory(QString::fromStdString(root_.Path()));
        d.selectFile(QString::fromStdString(wanted));
        // The label is read again after this signal, so statusAfter records what the label shows
        // in response to currentChanged.
        emit d.currentChanged(QString::fromStdString(wanted));
        statusAfter = StatusOf(d);
        static_cast<QDialog&>(d).accept();
    });
    std::string folder = start;
    EXPECT_TRUE(PickFolder("Выберите папку", folder));
    EXPECT_EQ(folder, wanted);
    EXPECT_EQ(title, QString::fromUtf8("Выберите папку"));
    EXPECT_TRUE(dirsOnly);
    EXPECT_FALSE(hasOwner);
    EXPECT_EQ(QDir::cleanPath(shownFirst).toStdString(), start);
    EXPECT_EQ(statusFirst.toStdString(), start);
    EXPECT_EQ(statusAfter.toStdString(), wanted);
}

TEST_F(PickFolderTest, AnythingButAConfirmedFolderLeavesTheBufferAlone) {
    struct Case {
        const char* name;
        const char* selected;  // relative to the temporary folder; null: cancel
    };
    for (const Case& c : {Case{"cancelled", nullptr}, Case{"a file", "records/note.txt"},
                          Case{"nothing there", "records/missing"}}) {
        SCOPED_TRACE(c.name);
        ScopedFolderDialogHook hook([&](QFileDialog& d) {
            if (!c.selected) {
                d.reject();
                return;
            }
            d.selectFile(QString::fromStdString(Path(c.selected)));
            // Past the dialog's own checks, as a confirmed odd answer would be.
            static_cast<QDialog&>(d).done(QDialog::Accepted);
        });
        std::string folder = Path("records");
        EXPECT_FALSE(PickFolder("t", folder));
        EXPECT_EQ(folder, Path("records"));
    }
}

TEST_F(PickFolderTest, AnEmptyOrMissingStartOpensAtTheTop) {
    // The three starts are an empty path, a missing folder and a name holding a control character;
    // each must open at the filesystem root with an empty status and leave the buffer unchanged.
    for (std::string start : {std::string(), Path("records/gone"),
                              std::string("\x01"
                                          "bad")}) {
        QString opened, status;
        ScopedFolderDialogHook hook([&](QFileDialog& d) {
            opened = d.directory().absolutePath();
            status = StatusOf(d);
            d.reject();
        });
        std::string folder = start;
        EXPECT_FALSE(PickFolder("t", folder));
        EXPECT_EQ(folder, start);
        EXPECT_EQ(opened, QDir::rootPath()) << start;
        EXPECT_TRUE(status.isEmpty()) << start;
    }
}
