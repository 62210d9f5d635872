// End to end: an edit in a bus sensor's configuration page reaches the
// simulated sensor on a line, through the stand-in server (a process of its
// own) and the bus core; Cancel sends nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include "QtTestApp.h"
#include "SensorLine.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/properties/nxxx_tab.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace {

using devicemanager_test::kSensorAddress;
using devicemanager_test::SensorPeriods;
using velkor::object;
using velkor::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr int kStartMs = 180000;  // generous: the machine may be busy
constexpr unsigned kCom = 734;
constexpr char kPeriod[] = "Период опроса, мс";

class NxxxPagesLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        prefix_ = "dmnxline" + std::to_string(getpid()) + "-";
        // The server's child and this process meet under the same names.
        setenv("VELKOR_SHM_PREFIX", prefix_.c_str(), 1);
        setenv("VELKOR_PORTS_DIR", ports_.Path().c_str(), 1);
        setenv("VELKOR_RUNTIME_DIR", runtime_.Path().c_str(), 1);

        ASSERT_NO_FATAL_FAILURE(
            devicemanager_test::ServeSensorLine(line_, pty_, kCom, ports_.Path()));

        server_ = std::make_unique<ChildProcess>(
            NXXX_SERVER,
            std::vector<std::string>{"--com", std::to_string(kCom), "--addresses", "2"},
            std::vector<std::string>{"VELKOR_SHM_PREFIX=" + prefix_,
                                     "VELKOR_PORTS_DIR=" + ports_.Path(),
                                     "VELKOR_RUNTIME_DIR=" + runtime_.Path()});
        ASSERT_TRUE(server_->Started());
        ASSERT_TRUE(server_->ReadUntil("published", kStartMs)) << server_->Output();
    }
    void TearDown() override {
        dialog_.reset();
        crawler_.reset();
        registry_.reset();
        if (server_)
            server_->Stop(SIGTERM);
        server_.reset();
        if (pty_)
            pty_->Stop();
        const std::string block =
            "/" + prefix_ + "velkor-" + std::to_string(geteuid()) + "-MyDataN000";
        shm_unlink(block.c_str());
        shm_unlink((block + ".lock").c_str());
    }

    // The sensor as the device manager finds it.
    object::ptr Sensor() {
        crawler_ = std::make_unique<velkor::nxxx::crawler>(registry_);
        crawler_->crawl();
        const auto held = registry_->lock();
        for (const auto& [id, obj] : registry_->root()->children())
            if (obj->kind() == object::kind_nxxx_device && id.ends_with(" 72")) {
                obj->nxxx_device()->set_answer_limit(60s);
                return obj;
            }
        return nullptr;
    }

    void Open() {
        object::ptr sensor = Sensor();
        ASSERT_NE(sensor, nullptr);
        auto services = CPropertiesDlg::RealServices();
        services.apply_wait = 60s;
        dialog_ = std::make_unique<CPropertiesDlg>(std::move(sensor), nullptr, services);
        dialog_->show();
        VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kStartMs);
        QApplication::processEvents();
    }

    // The period editors of the channel pages, in page order; `tabs` gets
    // their tabs.
    std::vector<QLineEdit*> PeriodEditors(std::vector<int>* tabs = nullptr) {
        std::vector<QLineEdit*> editors;
        for (int i = 0; i < dialog_->Tabs()->count(); ++i) {
            auto* page = dynamic_cast<CNxxxTab*>(dialog_->Tabs()->Page(i));
            if (page == nullptr)
                continue;
            CParamsList* list = page->List();
            for (int r = 0; r < list->RowCount(); ++r)
                if (list->RowText(r, 0).startsWith(QString(kPeriod) + ":")) {
                    editors.push_back(qobject_cast<QLineEdit*>(list->Editor(r)));
                    if (tabs)
                        tabs->push_back(i);
                }
        }
        return editors;
    }

    // OK, and the save it runs on the worker.
    void Save() {
        dialog_->OnOK();
        VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kStartMs);
    }

    static void Type(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QApplication::processEvents();
    }

    velkor::testing::TempDir ports_;
    velkor::testing::TempDir runtime_;
    std::string prefix_;
    velkor::sim::SimLine line_;
    std::unique_ptr<velkor::sim::PtyLineServer> pty_;
    std::unique_ptr<ChildProcess> server_;
    std::shared_ptr<velkor::factory> registry_ = std::make_shared<velkor::factory>();
    std::unique_ptr<velkor::nxxx::crawler> crawler_;
    std::unique_ptr<CPropertiesDlg> dialog_;
};

TEST_F(NxxxPagesLineTest, AnEditInThePageReachesTheSensorAndCancelSendsNothing) {
    ASSERT_EQ(SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 1000}));

    Open();
    std::vector<int> tabs;
    auto editors = PeriodEditors(&tabs);
    ASSERT_EQ(editors.size(), 2u);
    EXPECT_EQ(editors[1]->text(), "1000");
    dialog_->Tabs()->SelectPage(tabs[1]);
    Type(editors[1], "250");
    ASSERT_TRUE(dialog_->OkButton()->isEnabled());
    Save();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << dialog_->ErrorLabel()->text().toStdString();
    EXPECT_EQ(SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 250}));

    // Opened again, the page reads what the sensor holds; Cancel sends nothing.
    dialog_.reset();
    Open();
    editors = PeriodEditors();
    ASSERT_EQ(editors.size(), 2u);
    EXPECT_EQ(editors[1]->text(), "250");
    Type(editors[0], "500");
    dialog_->reject();
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    EXPECT_EQ(SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 250}));
}

// The apply request carries no result of the write itself: a write the sensor
// refused must not be taken as saved. The dialog names the setting, stays
// open with the edit, and a later OK sends it again.
TEST_F(NxxxPagesLineTest, AWriteTheSensorRefusedIsNamedAndSentAgainByTheNextOk) {
    Open();
    std::vector<int> tabs;
    auto editors = PeriodEditors(&tabs);
    ASSERT_EQ(editors.size(), 2u);
    dialog_->Tabs()->SelectPage(tabs[1]);
    Type(editors[1], "250");

    velkor::sim::DeviceFaults refuse;
    refuse.exceptions[16] = 4;  // every register write refused
    ASSERT_TRUE(line_.SetDeviceFaults(kSensorAddress, refuse));
    Save();
    EXPECT_NE(dialog_->result(), QDialog::Accepted);
    ASSERT_TRUE(dialog_->ErrorLabel()->isVisible());
    const QString error = dialog_->ErrorLabel()->text();
    EXPECT_TRUE(error.contains(kPeriod)) << error.toStdString();
    EXPECT_TRUE(error.contains("1000")) << error.toStdString();
    EXPECT_EQ(SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 1000}));
    EXPECT_EQ(editors[1]->text(), "250");

    ASSERT_TRUE(line_.SetDeviceFaults(kSensorAddress, {}));
    Save();
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << dialog_->ErrorLabel()->text().toStdString();
    EXPECT_EQ(SensorPeriods(line_), (std::vector<std::uint16_t>{1000, 250}));
}

}  // namespace
