// The recorder page offscreen over an in-memory recorder: its views in both
// languages (PNGs), copies both ways through real widget input with the files
// compared, a device that does not open, the format question, the
// registration-settings flow, and the failures the user must be told about.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../../tests/LanguageScope.h"
#include "../../../tests/QtTestApp.h"
#include "shared/ProgressCtrlEx.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/recorder/registrator_tab.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace rec = velkor::recorder;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;

constexpr auto kLimit = std::chrono::seconds(60);  // generous: the machine may be busy
constexpr std::size_t kChunk = 504;

// An in-memory recorder: its card, its clock and the faults a test asks for.
struct FakeCard {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> files;  // in card order
    std::uint64_t capacity_sectors = 2048 * 64;              // 64 MB
    rec::directory_status status = rec::directory_status::ok;
    std::uint16_t refusal = 0;  // with the status refused
    bool open_ok = true;
    bool clock_refused = false;
    rec::recorder_time clock{2026, 12, 13, 10, 20, 30};
    // Faults: a transfer of this name fails after its first chunk.
    std::map<std::string, std::string> fail_upload, fail_download;
    bool format_ok = true;
    bool apply_ok = true;
    // The format reaches the card (it is emptied) but is never confirmed.
    bool format_unconfirmed = false;
    // Uploads of these names reach the card whole, but their close is never
    // answered (the reason given).
    std::map<std::string, std::string> unconfirmed_upload;
    // Why a listing with the status failed failed, as the link says.
    std::string list_reason;
    // A held transfer or format waits at its first step until released, or
    // stopped unless it ignores the stop (as an exchange waiting out a road's
    // reply limit does). It gives up after the test's limit (gave_up).
    bool hold = false;
    bool held = false;
    bool ignore_stop = false;
    bool gave_up = false;
    std::atomic<int> formats_done{0};
    std::condition_variable gate;
    std::vector<std::string> log;  // the exchanges, in order
    std::atomic<int> clock_reads{0};
    std::atomic<int> directory_reads{0};

    void Put(const std::string& name, const std::string& data) {
        std::lock_guard lock(mutex);
        for (auto& f : files)
            if (f.first == name) {
                f.second = data;
                return;
            }
        files.emplace_back(name, data);
    }
    std::string Get(const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& f : files)
            if (f.first == name)
                return f.second;
        return "<none>";
    }
    bool Has(const std::string& name) { return Get(name) != "<none>"; }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex);
        return log;
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        gate.notify_all();
    }
    bool Held() {
        std::lock_guard lock(mutex);
        return held;
    }
    // Waits while the test holds the exchange; false when stopped meanwhile.
    bool Pass(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
        held = hold;
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (hold && (ignore_stop || !stop.stop_requested())) {
            if (std::chrono::steady_clock::now() > end) {
                gave_up = true;
                break;
            }
            gate.wait_for(lock, std::chrono::milliseconds(20));
        }
        held = false;
        return !stop.stop_requested();
    }
};

class FakeLink : public rec::IRecorderLink {
public:
    explicit FakeLink(std::shared_ptr<FakeCard> card) : card_(std::move(card)) {}

    bool Open() override { return open_ = card_->open_ok; }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }

    std::optional<rec::recorder_time> ReadClock() override {
        ++card_->clock_reads;
        std::lock_guard lock(card_->mutex);
        if (card_->clock_refused)
            return std::nullopt;
        return card_->clock;
    }
    std::optional<rec::recorder_time> SetClockFromPc() override {
        std::lock_guard lock(card_->mutex);
        card_->log.push_back("set clock");
        card_->clock = {2030, 1, 2, 3, 4, 5};
        return card_->clock;
    }
    rec::card_directory ReadDirectory() override {
        ++card_->directory_reads;
        std::lock_guard lock(card_->mutex);
        card_->log.push_back("dir");
        rec::card_directory d;
        d.status = card_->status;
        d.refusal = card_->refusal;
        if (d.status == rec::directory_status::failed)
            d.reason = card_->list_reason;
        d.capacity_sectors = card_->capacity_sectors;
        if (d.status == rec::directory_status::ok)
            for (const auto& [name, data] : card_->files)
                d.files.push_back(
                    {name, static_cast<std::uint32_t>(data.size()), {2026, 12, 1, 8, 0, 0}});
        return d;
    }
    rec::transfer_result Download(const fs::path& folder, const std::string& card_name,
                                  rec::ITransferProgress* progress, std::stop_token stop) override {
        std::unique_lock lock(card_->mutex);
        card_->log.push_back("download " + card_name);
        const auto it = std::find_if(card_->files.begin(), card_->files.end(),
                                     [&](const auto& f) { return f.first == card_name; });
        if (it == card_->files.end())
            return {rec::transfer_status::refused, 0, "no such file on the card"};
        const std::string data = it->second;
        const auto fail = card_->fail_download.find(card_name);
        // Into a temporary file first: the user's file is replaced only whole.
        const fs::path part = folder / (card_name + ".part");
        std::ofstream out(part, std::ios::binary);
        if (progress)
            progress->Begin();
        std::uint64_t done = 0;
        do {
            const std::size_t n = std::min(kChunk, data.size() - done);
            out.write(data.data() + done, static_cast<std::streamsize>(n));
            done += n;
            if (progress)
                progress->Step(card_name, std::max<std::uint64_t>(done, 1));
            if (!card_->Pass(lock, stop) || fail != card_->fail_download.end()) {
                out.close();
                fs::remove(part);
                if (progress)
                    progress->End();
                if (stop.stop_requested())
                    return {rec::transfer_status::cancelled, done, "stopped"};
                return {rec::transfer_status::failed, done, fail->second};
            }
        } while (done < data.size());
        out.close();
        fs::rename(part, folder / card_name);
        if (progress)
            progress->End();
        return {rec::transfer_status::ok, done, {}};
    }
    rec::transfer_result Upload(const fs::path& local, const std::string& card_name,
                                rec::ITransferProgress* progress, std::stop_token stop) override {
        std::unique_lock lock(card_->mutex);
        card_->log.push_back("upload " + card_name);
        std::ifstream in(local, std::ios::binary);
        if (!in)
            return {rec::transfer_status::local_error, 0, "cannot read " + local.string()};
        const std::string data{std::istreambuf_iterator<char>(in), {}};
        const auto fail = card_->fail_upload.find(card_name);
        if (progress)
            progress->Begin();
        std::uint64_t done = 0;
        do {
            done += std::min(kChunk, data.size() - done);
            if (progress)
                progress->Step(card_name, std::max<std::uint64_t>(done, 1));
            if (!card_->Pass(lock, stop) || fail != card_->fail_upload.end()) {
                if (progress)
                    progress->End();
                if (stop.stop_requested())
                    return {rec::transfer_status::cancelled, done, "stopped"};
                return {rec::transfer_status::refused, done, fail->second};
            }
        } while (done < data.size());
        if (progress)
            progress->End();
        const auto unconfirmed = card_->unconfirmed_upload.find(card_name);
        const bool confirmed = unconfirmed == card_->unconfirmed_upload.end();
        const std::string why = confirmed ? std::string() : unconfirmed->second;
        lock.unlock();
        card_->Put(card_name, data);
        if (!confirmed)
            return {rec::transfer_status::unconfirmed, done, why};
        return {rec::transfer_status::ok, done, {}};
    }
    rec::transfer_result Delete(const std::string& card_name) override {
        std::lock_guard lock(card_->mutex);
        card_->log.push_back("delete " + card_name);
        std::erase_if(card_->files, [&](const auto& f) { return f.first == card_name; });
        return {rec::transfer_status::ok, 0, {}};
    }
    rec::transfer_result Format(std::stop_token stop) override {
        std::unique_lock lock(card_->mutex);
        card_->log.push_back("format");
        const bool passed = card_->Pass(lock, stop);
        ++card_->formats_done;
        if (!passed)
            return {rec::transfer_status::cancelled, 0, "left"};
        if (!card_->format_ok)
            return {rec::transfer_status::failed, 0, "time-out"};
        card_->files.clear();
        if (card_->format_unconfirmed)
            return {rec::transfer_status::unconfirmed, 0, "no poll answered"};
        return {rec::transfer_status::ok, 0, {}};
    }
    rec::transfer_result Apply() override {
        std::lock_guard lock(card_->mutex);
        card_->log.push_back("apply");
        return card_->apply_ok ? rec::transfer_result{rec::transfer_status::ok, 0, {}}
                               : rec::transfer_result{rec::transfer_status::refused, 0, "status 2"};
    }

private:
    std::shared_ptr<FakeCard> card_;
    bool open_ = false;
};

QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

template <class W>
W* Control(QWidget& page, int id) {
    for (W* w : page.findChildren<W*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    return nullptr;
}

template <class Pred>
bool WaitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void WriteFile(const fs::path& file, const std::string& data) {
    std::ofstream(file, std::ios::binary) << data;
}

std::string Pattern(std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) & 0xFF);
    return data;
}

class RecorderPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        ::setenv("VELKOR_RUNTIME_DIR", (runtime_ / "run").c_str(), 1);
        card_->Put("INFO.ADC", "info");
        card_->Put("REC0001.DAT", Pattern(3000, 1));
        pc_ = runtime_ / "pc";
        fs::create_directories(pc_);
    }
    void TearDown() override {
        delete tabs_;
        ::unsetenv("VELKOR_RUNTIME_DIR");
    }

    rec::page_services Services() {
        rec::page_services s;
        s.make_link = [card = card_](int, int) { return std::make_unique<FakeLink>(card); };
        s.ask = [this](const std::string& caption, const std::string& text) {
            questions_.push_back(caption + "|" + text);
            if (on_ask_)
                on_ask_();
            return answer_;
        };
        s.report = [](const std::string&) {};
        s.calibration = [this](int, int) { return channels_; };
        s.pick_folder = [](const std::string&, std::string&) { return false; };
        s.open_folder = [](const std::string&) { return true; };
        s.profile_dialog = [this](int type, int dsp) { profile_.push_back({type, dsp}); };
        s.settings_dialog = [this](const rec::settings_request& r) {
            requests_.push_back(r);
            return settings_ ? settings_(r) : rec::settings_outcome::cancelled;
        };
        return s;
    }

    // The page inside a tab control (it reports busy there), shown and
    // activated with its first directory read done.
    CStandaloneRegistratorTab& Open(int type = 14, rec::page_services s = {}, int dsp = 0) {
        if (!s.make_link)
            s = Services();
        tabs_ = new CTabs;
        tabs_->busy_to_dialog = [this](bool busy) { busy_.push_back(busy); };
        page_ = new CStandaloneRegistratorTab(std::move(s));
        tabs_->InsertPage(page_, 0, false);
        page_->SetFolder(pc_.string());
        page_->SetDevice(type, dsp);
        tabs_->resize(480, 370);
        tabs_->show();
        page_->InitDialog();
        page_->Activate();
        EXPECT_TRUE(Idle());
        return *page_;
    }

    bool Idle() {
        return WaitFor([&] { return !page_->WorkerRunning() && !page_->Copying(); });
    }

    void Click(int id) {
        QAbstractButton* b = Control<QAbstractButton>(*page_, id);
        ASSERT_NE(b, nullptr) << id;
        ASSERT_TRUE(b->isEnabled()) << id;
        QTest::mouseClick(b, Qt::LeftButton);
    }

    // Selects the rows of `list` whose text contains one of `names`, with
    // Ctrl-clicks as a user does.
    void Select(QListWidget* list, const std::vector<std::string>& names) {
        for (int i = 0; i < list->count(); ++i) {
            const std::string text = list->item(i)->text().toStdString();
            for (const auto& n : names)
                if (text.find(n) != std::string::npos) {
                    list->scrollToItem(list->item(i));
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                                      list->visualItemRect(list->item(i)).center());
                }
        }
    }

    std::vector<std::string> Reports() const { return page_->Reports(); }

    TempDir temp_;
    fs::path runtime_ = temp_.Path();
    fs::path pc_;
    std::shared_ptr<FakeCard> card_ = std::make_shared<FakeCard>();
    CTabs* tabs_ = nullptr;
    CStandaloneRegistratorTab* page_ = nullptr;
    bool answer_ = true;
    std::function<void()> on_ask_;
    std::vector<std::string> questions_;
    std::vector<bool> busy_;
    std::vector<std::pair<int, int>> profile_;
    std::vector<rec::settings_request> requests_;
    std::function<rec::settings_outcome(const rec::settings_request&)> settings_;
    std::optional<std::vector<rec::calibration_channel>> channels_ =
        std::vector<rec::calibration_channel>{{"ch1", "V", 1.0F, 0.0F, 1.0F}};
};

TEST_F(RecorderPageTest, ViewsInBothLanguages) {
    struct Case {
        language lang;
        const char* suffix;
        const char* empty;
        const char* unsupported;
        const char* gauge;
    };
    for (const Case& c : {Case{language::neutral, "en", "Disc is empty",
                               "The format is not supported", "Size : 64, Used: 0, Empty: 64 (MB)"},
                          Case{language::russian, "ru", "Диск пуст", "Формат не поддерживается",
                               "Разм: 64, Исп: 0, Св: 64 (МБ)"}}) {
        LanguageScope scope(c.lang);
        card_->status = rec::directory_status::ok;
        WriteFile(pc_ / "measurement_2015.txt", Pattern(5000, 2));
        Open();
        EXPECT_EQ(page_->Bar(16019)->Text().toStdString(), c.gauge);
        EXPECT_EQ(page_->CardList()->count(), 2);
        EXPECT_TRUE(WaitFor([&] { return card_->clock_reads > 0; }));
        EXPECT_TRUE(WaitFor(
            [&] { return Control<QDateEdit>(*page_, 16016)->date() == QDate(2026, 12, 13); }));
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(
            tabs_->grab().save(ScreenshotPath(QString("recorder_page_idle_%1.png").arg(c.suffix))));

        // The transfer view while a copy is held at its first step.
        card_->hold = true;
        Select(page_->PcList(), {"measurement_2015.txt"});
        Click(16014);
        ASSERT_TRUE(WaitFor([&] { return card_->Held() && page_->Bar(16026)->isVisible(); }));
        ASSERT_TRUE(WaitFor([&] { return !page_->Bar(16027)->Text().isEmpty(); }));
        EXPECT_FALSE(page_->PcList()->isVisible());
        EXPECT_EQ(page_->Bar(16027)->Text().toStdString(), "measure~.txt  ---  10.08 %");
        EXPECT_EQ(page_->Bar(16026)->Text().toStdString(), "10.08 %");
        EXPECT_FALSE(page_->ClockRunning());
        EXPECT_TRUE(tabs_->grab().save(
            ScreenshotPath(QString("recorder_page_transfer_%1.png").arg(c.suffix))));
        card_->Release();
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(page_->PcList()->isVisible());
        EXPECT_FALSE(page_->Bar(16026)->isVisible());
        EXPECT_TRUE(page_->ClockRunning());

        card_->status = rec::directory_status::empty_card;
        Click(16011);
        ASSERT_TRUE(Idle());
        EXPECT_EQ(page_->Bar(16019)->Text().toStdString(), c.empty);
        EXPECT_EQ(page_->CardList()->count(), 0);
        EXPECT_TRUE(tabs_->grab().save(
            ScreenshotPath(QString("recorder_page_empty_%1.png").arg(c.suffix))));

        card_->status = rec::directory_status::unsupported_format;
        Click(16011);
        ASSERT_TRUE(Idle());
        EXPECT_EQ(page_->Bar(16019)->Text().toStdString(), c.unsupported);
        EXPECT_TRUE(tabs_->grab().save(
            ScreenshotPath(QString("recorder_page_unsupported_%1.png").arg(c.suffix))));
        delete tabs_;
        tabs_ = nullptr;
        std::erase_if(card_->files, [](const auto& f) { return f.first == "measure~.txt"; });
    }
}

TEST_F(RecorderPageTest, CopiesBothWaysThroughTheWidgets) {
    WriteFile(pc_ / "recording.data", Pattern(5000, 3));
    WriteFile(pc_ / "empty.txt", "");
    WriteFile(pc_ / "other.bin", Pattern(10, 4));
    card_->Put("CALIBR.CFG", "ch\r\n");
    card_->Put("CONFIG.PAR", std::string(80, '\x01'));
    Open(14);

    Select(page_->PcList(), {"recording.data", "empty.txt"});
    EXPECT_TRUE(Control<QToolButton>(*page_, 16014)->isEnabled());
    EXPECT_FALSE(Control<QToolButton>(*page_, 16015)->isEnabled());
    Click(16014);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("recordi~.da~"), Pattern(5000, 3));
    EXPECT_EQ(card_->Get("empty.txt"), "");
    EXPECT_FALSE(card_->Has("other.bin"));
    EXPECT_TRUE(WaitFor([&] { return busy_.size() >= 2; }));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    EXPECT_TRUE(Reports().empty());
    // The new files are listed; the PC selection is gone.
    EXPECT_EQ(page_->CardList()->count(), 6);
    EXPECT_TRUE(page_->PcList()->selectedItems().isEmpty());

    // Back to another folder: one data file selected, the settings files follow.
    const fs::path back = runtime_ / "back";
    fs::create_directories(back);
    page_->SetFolder(back.string());
    Select(page_->CardList(), {"recordi~.da~"});
    EXPECT_TRUE(Control<QToolButton>(*page_, 16015)->isEnabled());
    Click(16015);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadFile((back / "recordi~.da~").string()), Pattern(5000, 3));
    EXPECT_EQ(ReadFile((back / "CALIBR.CFG").string()), "ch\r\n");
    EXPECT_EQ(ReadFile((back / "CONFIG.PAR").string()), std::string(80, '\x01'));
    EXPECT_FALSE(fs::exists(back / "REC0001.DAT"));
    EXPECT_FALSE(fs::exists(back / "INFO.ADC"));
    EXPECT_EQ(page_->PcList()->count(), 3);  // the list shows what arrived
    EXPECT_TRUE(page_->CardList()->selectedItems().isEmpty());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(RecorderPageTest, ADeviceThatDoesNotOpenHasEveryButtonDisabledAndNoClock) {
    card_->open_ok = false;
    Open(14);
    for (QAbstractButton* b : page_->findChildren<QAbstractButton*>())
        EXPECT_FALSE(b->isEnabled()) << velkor::qt::control_id(b);
    EXPECT_FALSE(page_->ClockRunning());
    EXPECT_FALSE(page_->WorkerRunning());
    QCoreApplication::processEvents();
    EXPECT_EQ(card_->clock_reads, 0);
    EXPECT_EQ(card_->directory_reads, 0);
    // Never read: no time, not the fields' own first date.
    EXPECT_EQ(Control<QDateEdit>(*page_, 16016)->text(), "--.--.----");
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->text(), "--:--:--");
}

TEST_F(RecorderPageTest, MissingDialogsAndLinkLeaveTheirButtonsDisabled) {
    rec::page_services s = Services();
    s.profile_dialog = nullptr;
    s.settings_dialog = nullptr;
    Open(12, s);
    EXPECT_FALSE(Control<QPushButton>(*page_, 16025)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(*page_, 16007)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(*page_, 16011)->isEnabled());

    // The properties dialog's own page starts closed until a link is set.
    CTab* made = CPropertiesDlg::MakeRealPage(velkor::properties::page_kind::standalone_recorder);
    ASSERT_NE(dynamic_cast<CStandaloneRegistratorTab*>(made), nullptr);
    static_cast<CStandaloneRegistratorTab*>(made)->SetDevice(14, 0);
    EXPECT_FALSE(static_cast<CStandaloneRegistratorTab*>(made)->Opened());
    delete made;
}

TEST_F(RecorderPageTest, ProfileButtonOnlyOnType12ClosesTheDeviceAroundItsDialog) {
    Open(12);
    QPushButton* profiles = Control<QPushButton>(*page_, 16025);
    EXPECT_FALSE(profiles->isHidden());
    Click(16025);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(profile_, (std::vector<std::pair<int, int>>{{12, 0}}));
    EXPECT_TRUE(page_->Opened());
    delete tabs_;
    tabs_ = nullptr;
    Open(14);
    EXPECT_TRUE(Control<QPushButton>(*page_, 16025)->isHidden());
}

TEST_F(RecorderPageTest, CancellingTheFormatQuestionStillReadsTheDirectory) {
    Open(14);
    const int reads = card_->directory_reads;
    answer_ = false;
    Click(16012);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0],
              "Formatting the memory card|Please, do you really want to format the memory card?");
    EXPECT_EQ(card_->directory_reads, reads + 1);
    for (const auto& entry : card_->Log())
        EXPECT_NE(entry, "format");
    EXPECT_TRUE(card_->Has("REC0001.DAT"));
}

TEST_F(RecorderPageTest, FormatRunsOffTheWindowAndWritesTheFreshSettingsFiles) {
    Open(14);
    card_->hold = true;
    Click(16012);  // returns while the recorder formats
    ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
    EXPECT_TRUE(page_->WorkerRunning());
    EXPECT_FALSE(page_->ClockRunning());
    card_->Release();
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Reports().empty());
    std::vector<std::string> log = card_->Log();
    log.erase(log.begin(), std::find(log.begin(), log.end(), "format"));
    EXPECT_EQ(log, (std::vector<std::string>{"format", "apply", "upload CALIBR.CFG",
                                             "upload CONFIG.PAR", "dir"}));
    EXPECT_EQ(card_->Get("CONFIG.PAR"), std::string(80, '\0'));
    EXPECT_EQ(card_->Get("CALIBR.CFG"), "ch1\r\nV\r\n1\r\n0\r\n1\r\n");
    EXPECT_TRUE(page_->ClockRunning());
}

// A format keeps the dialog busy as a copy does. Closing the page meanwhile
// ends the format's wait and says so, and never waits for the recorder:
// an exchange that waits out its reply limit whatever the stop says is left
// to end by itself, and nothing is sent after it.
TEST_F(RecorderPageTest, AFormatKeepsTheDialogBusyAndClosingThePageEndsItsWait) {
    {
        Open(14);
        card_->hold = true;
        Click(16012);
        ASSERT_TRUE(WaitFor([&] { return card_->Held() && !busy_.empty(); }));
        EXPECT_EQ(busy_, (std::vector<bool>{true}));
        EXPECT_TRUE(page_->Formatting());
        Click(16012);  // the card is being formatted: no second format is asked for
        EXPECT_EQ(questions_.size(), 1u);
        card_->Release();
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(WaitFor([&] { return busy_.size() == 2; }));
        EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
        EXPECT_FALSE(page_->Formatting());
        delete tabs_;
        tabs_ = nullptr;
    }
    for (const bool ignore_stop : {false, true}) {
        SCOPED_TRACE(ignore_stop ? "the exchange ignores the stop" : "the exchange stops");
        card_->Put("REC0001.DAT", "data");
        card_->formats_done = 0;
        {
            std::lock_guard lock(card_->mutex);
            card_->log.clear();
            card_->ignore_stop = ignore_stop;
        }
        Open(14);
        card_->hold = true;
        Click(16012);
        ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
        ::testing::internal::CaptureStderr();
        delete tabs_;
        tabs_ = nullptr;
        const bool still_held = card_->Held();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("the page was closed during a format"), std::string::npos) << said;
        EXPECT_EQ(still_held, ignore_stop);
        card_->Release();
        ASSERT_TRUE(WaitFor([&] { return card_->formats_done == 1; }));
        EXPECT_FALSE(card_->gave_up);
        // Only the first directory read and the format reached the card.
        EXPECT_EQ(card_->Log(), (std::vector<std::string>{"dir", "format"}));
    }
}

TEST_F(RecorderPageTest, FailuresOfFormatAndCalibrationAreReportedNotHidden) {
    struct Case {
        bool format_ok;
        bool server;
        std::vector<std::string> expected_uploads;
        std::string report;
    };
    const Case cases[] = {
        {false, true, {}, "The memory card was not formatted: time-out"},
        {true, false, {"upload CONFIG.PAR"}, "The calibration file was not written"},
    };
    for (const Case& c : cases) {
        card_->format_ok = c.format_ok;
        if (!c.server)
            channels_ = std::vector<rec::calibration_channel>{
                {"ch1", "V", 1.0F, rec::kNoServerValue, 1.0F}};
        Open(14);
        Click(16012);
        ASSERT_TRUE(Idle());
        std::vector<std::string> uploads;
        for (const auto& e : card_->Log())
            if (e.rfind("upload", 0) == 0)
                uploads.push_back(e);
        EXPECT_EQ(uploads, c.expected_uploads);
        ASSERT_EQ(Reports().size(), 1u);
        EXPECT_EQ(Reports()[0].rfind(c.report, 0), 0u) << Reports()[0];
        EXPECT_TRUE(page_->Opened());
        delete tabs_;
        tabs_ = nullptr;
        std::lock_guard lock(card_->mutex);
        card_->log.clear();
    }
}

TEST_F(RecorderPageTest, AFailingUploadShowsItsReasonStopsTheCopyAndKeepsTheOldFile) {
    WriteFile(pc_ / "a.dat", Pattern(2000, 5));
    WriteFile(pc_ / "b.dat", Pattern(2000, 6));
    card_->Put("a.dat", "old contents");
    card_->fail_upload["a.dat"] = "the recorder refused chunk 1 (status 3)";
    Open(14);
    Select(page_->PcList(), {"a.dat", "b.dat"});
    Click(16014);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The file a.dat was not copied to the recorder: the recorder refused chunk 1 "
              "(status 3)\nThe copy stopped there: the files after it were not copied.");
    EXPECT_EQ(card_->Get("a.dat"), "old contents");
    EXPECT_FALSE(card_->Has("b.dat"));
    EXPECT_TRUE(WaitFor([&] { return busy_.size() >= 2; }));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(page_->Bar(16026)->isVisible());
}

TEST_F(RecorderPageTest, AFailingDownloadIsReportedAndThePcFileStays) {
    LanguageScope scope(language::russian);
    card_->Put("REC0002.DAT", Pattern(1500, 7));
    card_->fail_download["REC0001.DAT"] = "нет ответа";
    WriteFile(pc_ / "REC0001.DAT", "the user's file");
    Open(12);
    Select(page_->CardList(), {"REC0001.DAT", "REC0002.DAT"});
    Click(16015);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "Файл REC0001.DAT не скопирован на компьютер: нет ответа\n"
              "Копирование остановлено на нём: следующие файлы не скопированы.");
    EXPECT_EQ(ReadFile((pc_ / "REC0001.DAT").string()), "the user's file");
    EXPECT_FALSE(fs::exists(pc_ / "REC0002.DAT"));
}

TEST_F(RecorderPageTest, DeletionsOnBothSides) {
    WriteFile(pc_ / "keep.txt", "k");
    WriteFile(pc_ / "gone.txt", "g");
    WriteFile(pc_ / "vanishes.txt", "v");
    Open(14);
    // A file that cannot be deleted is reported; the others still go.
    on_ask_ = [&] { fs::remove(pc_ / "vanishes.txt"); };
    Select(page_->PcList(), {"vanishes.txt", "gone.txt"});
    Click(16010);
    on_ask_ = nullptr;
    EXPECT_FALSE(fs::exists(pc_ / "gone.txt"));
    EXPECT_TRUE(fs::exists(pc_ / "keep.txt"));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].rfind("The file vanishes.txt could not be deleted: ", 0), 0u);
    EXPECT_EQ(page_->PcList()->count(), 1);

    Select(page_->CardList(), {"REC0001.DAT"});
    Click(16013);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(questions_.back(),
              "Confirmation of deletion|Please, do you really want to delete these files?");
    EXPECT_FALSE(card_->Has("REC0001.DAT"));
    EXPECT_EQ(page_->CardList()->count(), 1);
}

// A card name may hold " (": the line of "KEEP (1).TXT" must act on that
// file, not on "KEEP", whose name its text also seems to give.
TEST_F(RecorderPageTest, TheSelectedLinesOwnFileIsCopiedAndDeleted) {
    card_->Put("KEEP", "the file to keep");
    card_->Put("KEEP (1).TXT", "the copy to go");
    Open(14);
    Select(page_->CardList(), {"KEEP (1).TXT"});
    ASSERT_EQ(page_->CardList()->selectedItems().size(), 1);
    EXPECT_EQ(page_->CardList()->selectedItems()[0]->text().toStdString(),
              "01.12.2026 ( 08:00:00 ) KEEP (1).TXT ( 0.01 Kb )");
    Click(16015);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Reports().empty()) << Reports().front();
    EXPECT_EQ(ReadFile((pc_ / "KEEP (1).TXT").string()), "the copy to go");
    EXPECT_FALSE(fs::exists(pc_ / "KEEP"));

    Select(page_->CardList(), {"KEEP (1).TXT"});
    Click(16013);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("KEEP"), "the file to keep");
    EXPECT_FALSE(card_->Has("KEEP (1).TXT"));
}

TEST_F(RecorderPageTest, RegistrationSettingsFlow) {
    card_->Put("config.par", std::string(80, '\x05'));
    card_->Put("dac.dat", "old table");
    Open(14);
    fs::path private_dir;
    settings_ = [&](const rec::settings_request& r) {
        private_dir = r.settings_file.parent_path();
        EXPECT_EQ(ReadFile(r.settings_file.string()), std::string(80, '\x05'));
        EXPECT_FALSE(fs::exists(r.generator_file));
        EXPECT_EQ(r.generator_file.parent_path(), private_dir);
        EXPECT_EQ(private_dir.parent_path(), runtime_ / "run");
        WriteFile(r.settings_file, std::string(80, '\x06'));
        WriteFile(r.generator_file, "new table");
        return rec::settings_outcome::saved;
    };
    Click(16007);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_TRUE(requests_[0].settings_read);
    EXPECT_EQ(requests_[0].type, 14);
    EXPECT_EQ(requests_[0].free_kb, 64 * 1024);
    EXPECT_EQ(card_->Get("config.par"), std::string(80, '\x06'));
    EXPECT_EQ(card_->Get("DAC.DAT"), "new table");
    EXPECT_FALSE(card_->Has("dac.dat"));
    EXPECT_EQ(card_->Get("CALIBR.CFG"), "ch1\r\nV\r\n1\r\n0\r\n1\r\n");
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(fs::exists(private_dir));  // the temporary files are gone
    EXPECT_TRUE(page_->Opened());
}

// The dialog gets the card's free space only where the recorder gave the
// card's size: an empty card's is unknown, not 0.
TEST_F(RecorderPageTest, TheFreeSpaceOfACardWithoutASizeIsUnknown) {
    card_->Put("config.par", std::string(80, '\x05'));
    struct Case {
        rec::directory_status status;
        std::uint64_t capacity;
        int free_kb;
    } cases[] = {
        {rec::directory_status::ok, 2048 * 64, 64 * 1024 - 1024},  // 1 MB in files
        {rec::directory_status::empty_card, 0, -1},
        {rec::directory_status::failed, 0, -1},
        {rec::directory_status::ok, 0, -1},
    };
    card_->Put("big.dat", std::string(1 << 20, 'b'));
    for (const auto& c : cases) {
        card_->status = c.status;
        card_->capacity_sectors = c.capacity;
        requests_.clear();
        Open(14);
        Click(16007);
        ASSERT_TRUE(Idle());
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0].free_kb, c.free_kb) << static_cast<int>(c.status);
        delete tabs_;
        tabs_ = nullptr;
    }
}

TEST_F(RecorderPageTest, RegistrationSettingsNeverWriteWhatWasNotReadOrSaved) {
    struct Case {
        bool config_on_card;
        rec::settings_outcome outcome;
        bool expect_read;
        std::vector<std::string> expected_writes;
        std::size_t reports;
    };
    const Case cases[] = {
        // A failed save: nothing reaches the recorder.
        {true, rec::settings_outcome::failed, true, {}, 1},
        // Cancel writes nothing, whether the settings were read or not: no
        // config.par read at opening, no apply, no DAC.DAT, no calibration.
        {false, rec::settings_outcome::cancelled, false, {}, 0},
        {true, rec::settings_outcome::cancelled, true, {}, 0},
    };
    for (const Case& c : cases) {
        card_->files.clear();
        card_->Put("DAC.DAT", "table");
        if (c.config_on_card)
            card_->Put("config.par", std::string(80, '\x05'));
        requests_.clear();
        fs::path private_dir;
        settings_ = [&](const rec::settings_request& r) {
            private_dir = r.settings_file.parent_path();
            // What the dialog left in its files goes nowhere unless saved.
            WriteFile(r.settings_file, std::string(80, '\x09'));
            WriteFile(r.generator_file, "left by the dialog");
            return c.outcome;
        };
        Open(14);
        {
            std::lock_guard lock(card_->mutex);
            card_->log.clear();
        }
        Click(16007);
        ASSERT_TRUE(Idle());
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0].settings_read, c.expect_read);
        std::vector<std::string> writes;
        for (const auto& e : card_->Log())
            if (e.rfind("upload", 0) == 0 || e == "apply" || e.rfind("delete", 0) == 0)
                writes.push_back(e);
        EXPECT_EQ(writes, c.expected_writes);
        EXPECT_EQ(card_->Get("DAC.DAT"), "table");
        EXPECT_EQ(Reports().size(), c.reports);
        EXPECT_FALSE(fs::exists(private_dir));
        delete tabs_;
        tabs_ = nullptr;
    }
}

// A download's temporary file that a killed run left behind goes when the
// page opens the folder again; a user's file of a like name stays.
TEST_F(RecorderPageTest, DownloadsLeftByAKilledRunAreRemovedAtTheStart) {
    WriteFile(pc_ / ".REC0001.DAT.download-q1W2e3", Pattern(2000, 9));
    WriteFile(pc_ / ".bashrc.backup", "the user's");
    Open(14);
    EXPECT_FALSE(fs::exists(pc_ / ".REC0001.DAT.download-q1W2e3"));
    EXPECT_EQ(ReadFile((pc_ / ".bashrc.backup").string()), "the user's");
    ASSERT_EQ(page_->PcList()->count(), 1);
    EXPECT_EQ(page_->PcList()->item(0)->text(), ".bashrc.backup");
}

// A card without config.par has no settings to lose: the dialog gets an
// empty record to start from (and so can save), where config.par that could
// not be read gives it nothing it could take for the recorder's settings.
TEST_F(RecorderPageTest, ACardWithoutItsSettingsFileCanBeSetUp) {
    struct Case {
        bool on_card;
        bool missing;
        std::string given;  // what the settings file holds for the dialog
        std::string on_card_after;
    };
    const Case cases[] = {
        {false, true, std::string(80, '\0'), std::string(80, '\x07')},
        {true, false, "<missing>", std::string(80, '\x05')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_card ? "unreadable" : "not on the card");
        std::erase_if(card_->files, [](const auto& f) { return f.first == "config.par"; });
        card_->fail_download.clear();
        if (c.on_card) {
            card_->Put("config.par", std::string(80, '\x05'));
            card_->fail_download["config.par"] = "no answer";
        }
        std::string given;
        settings_ = [&](const rec::settings_request& r) {
            EXPECT_FALSE(r.settings_read);
            EXPECT_EQ(r.settings_missing, c.missing);
            // As the dialog does: only settings it could read can be saved.
            if (!fs::exists(r.settings_file)) {
                given = "<missing>";
                return rec::settings_outcome::cancelled;
            }
            given = ReadFile(r.settings_file.string());
            WriteFile(r.settings_file, std::string(80, '\x07'));
            return rec::settings_outcome::saved;
        };
        Open(14);
        Click(16007);
        ASSERT_TRUE(Idle());
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(card_->Get("config.par"), c.on_card_after);
        delete tabs_;
        tabs_ = nullptr;
    }
}

TEST_F(RecorderPageTest, ChosenFolderIsListedAndOpened) {
    const fs::path other = runtime_ / "other";
    fs::create_directories(other / "sub");
    WriteFile(other / "b.dat", "b");
    WriteFile(other / "a.dat", "a");
    rec::page_services s = Services();
    std::vector<std::string> opened;
    s.pick_folder = [&](const std::string& title, std::string& folder) {
        EXPECT_EQ(title, "Selecting folder with files of signal... ");
        folder = other.string();
        return true;
    };
    s.open_folder = [&](const std::string& folder) {
        opened.push_back(folder);
        return opened.size() == 1;  // the second time the desktop has no opener
    };
    Open(14, s);
    Click(16008);
    EXPECT_EQ(page_->Folder(), other.string() + "/");
    ASSERT_EQ(page_->PcList()->count(), 2);  // sorted, folders left out
    EXPECT_EQ(page_->PcList()->item(0)->text(), "a.dat");
    Click(16009);
    Click(16009);
    EXPECT_EQ(opened, (std::vector<std::string>{other.string() + "/", other.string() + "/"}));
    EXPECT_EQ(Reports(), (std::vector<std::string>{"The folder could not be opened."}));
}

TEST_F(RecorderPageTest, SetClockShowsTheRecordersAnswer) {
    Open(14);
    Click(16005);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Control<QDateEdit>(*page_, 16016)->date(), QDate(2030, 1, 2));
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->time(), QTime(3, 4, 5));
    page_->Deactivate();
    EXPECT_FALSE(page_->ClockRunning());
}

// A listing that fails (the module unplugged) is no empty card: the list
// and the gauge keep what they showed, and the user is told, also after an
// action that lists the card again.
TEST_F(RecorderPageTest, AListingThatFailsKeepsWhatWasShownAndSaysSo) {
    WriteFile(pc_ / "a.dat", "a");
    Open(14);
    ASSERT_EQ(page_->CardList()->count(), 2);
    const QString gauge = page_->Bar(16019)->Text();
    card_->status = rec::directory_status::failed;
    Click(16011);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(page_->CardList()->count(), 2);
    EXPECT_EQ(page_->Bar(16019)->Text(), gauge);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The list of the card's files could not be read from the recorder: the list and "
              "the card's space show what was read before");

    Select(page_->PcList(), {"a.dat"});
    Click(16014);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("a.dat"), "a");  // no size to check against: sent
    EXPECT_EQ(page_->CardList()->count(), 2);
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Reports()[1], Reports()[0]);
}

// A recorder that refuses its listing (busy formatting a card the page
// stopped waiting for, say) has no empty card: the list and the gauge keep
// what they showed and the refusal is said with its status, at every
// listing; nor is a clock it does not give shown as a time.
TEST_F(RecorderPageTest, ARefusedListingIsSaidAndNoClockIsShownWhenTheRecorderGivesNone) {
    Open(14);
    ASSERT_EQ(page_->CardList()->count(), 2);
    const QString gauge = page_->Bar(16019)->Text();
    EXPECT_EQ(Control<QDateEdit>(*page_, 16016)->text(), "13.12.2026");
    card_->status = rec::directory_status::refused;
    card_->refusal = 4;
    card_->clock_refused = true;
    for (int update = 0; update < 2; ++update) {
        Click(16011);
        ASSERT_TRUE(Idle());
        EXPECT_EQ(page_->CardList()->count(), 2);
        EXPECT_EQ(page_->Bar(16019)->Text(), gauge);
        ASSERT_EQ(Reports().size(), update + 1u);
        EXPECT_EQ(Reports().back(),
                  "The recorder refused to list the card's files (status 4): the list and the "
                  "card's space show what was read before");
    }
    ASSERT_TRUE(WaitFor([&] { return Control<QDateEdit>(*page_, 16016)->text() == "--.--.----"; }))
        << Control<QDateEdit>(*page_, 16016)->text().toStdString();
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->text(), "--:--:--");
    // Given again, the clock shows, midnight too.
    card_->clock = {2026, 12, 14, 0, 0, 0};
    card_->clock_refused = false;
    ASSERT_TRUE(WaitFor([&] { return Control<QDateEdit>(*page_, 16016)->text() == "14.12.2026"; }));
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->text(), "00:00:00");
}

// A page just opened on a recorder that refuses or fails its listing has
// read nothing before: it says that nothing is listed yet, not that the list
// shows what was read before; once a listing came, a later failure says that.
TEST_F(RecorderPageTest, AListingThatFailsAsThePageOpensSaysNothingIsListedYet) {
    card_->status = rec::directory_status::refused;
    card_->refusal = 4;
    Open(14);
    EXPECT_EQ(page_->CardList()->count(), 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The recorder refused to list the card's files (status 4): nothing is listed yet");
    card_->status = rec::directory_status::failed;
    Click(16011);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Reports()[1],
              "The list of the card's files could not be read from the recorder: nothing is "
              "listed yet");
    card_->status = rec::directory_status::ok;
    Click(16011);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(page_->CardList()->count(), 2);
    card_->status = rec::directory_status::failed;
    Click(16011);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(Reports().size(), 3u);
    EXPECT_EQ(Reports()[2],
              "The list of the card's files could not be read from the recorder: the list and "
              "the card's space show what was read before");
}

// A file larger than the card's free space is not sent: the user learns
// that the card is full at once, not after the whole transfer.
TEST_F(RecorderPageTest, AFileTheCardCannotHoldIsNotSent) {
    card_->capacity_sectors = 2048 * 3;  // 3 MB
    WriteFile(pc_ / "a.dat", Pattern(1 << 20, 1));
    WriteFile(pc_ / "b.dat", Pattern(5 << 19, 2));
    WriteFile(pc_ / "c.dat", Pattern(10, 3));
    Open(14);
    Select(page_->PcList(), {"a.dat", "b.dat", "c.dat"});
    Click(16014);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("a.dat"), Pattern(1 << 20, 1));
    EXPECT_FALSE(card_->Has("b.dat"));
    EXPECT_FALSE(card_->Has("c.dat"));
    const auto log = card_->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "upload b.dat"), 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The file b.dat was not copied to the recorder: the card is full (the file needs "
              "2.50 MB, the card has 2.00 MB free)\nThe copy stopped there: the files after it "
              "were not copied.");
    EXPECT_TRUE(WaitFor([&] { return busy_.size() >= 2; }));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
}

// The dialog closing during a copy or a format stops it (StopWork): the copy
// at its next step, the format's wait at its next poll; the page reports
// not busy and says what was stopped. An idle page has nothing to stop.
TEST_F(RecorderPageTest, StopWorkEndsACopyOrAFormatsWaitAndSaysWhat) {
    WriteFile(pc_ / "big.dat", Pattern(50000, 8));
    Open(14);
    page_->SetStopWait(60000);
    EXPECT_FALSE(page_->StopWork());

    card_->hold = true;
    Select(page_->PcList(), {"big.dat"});
    Click(16014);
    ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
    EXPECT_TRUE(page_->StopWork());
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(WaitFor([&] { return busy_.size() >= 2; }));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(card_->Has("big.dat"));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], "The file big.dat was not copied to the recorder: stopped");

    card_->hold = true;
    Click(16012);
    ASSERT_TRUE(WaitFor([&] { return card_->Held() && page_->Formatting(); }));
    EXPECT_TRUE(page_->StopWork());
    ASSERT_TRUE(WaitFor([&] { return !page_->Formatting() && busy_.size() >= 4; }));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Reports()[1],
              "The wait for the end of the format was given up: the recorder may still be "
              "formatting its card");
    EXPECT_EQ(card_->Get("REC0001.DAT"), Pattern(3000, 1)) << "nothing sent after the stop";
}

// A stopped step that still waits for an answer (the recorder, or the data
// server through which a network module's recorder is reached, stopped
// answering) holds the dialog no longer than a second: the page reports not
// busy, says what was left and who gave no answer, and what the step finds
// when it ends at last is not said again.
TEST_F(RecorderPageTest, AStoppedStepWithoutAnAnswerIsLeftWithinASecondNamingWhoIsSilent) {
    struct Case {
        const char* what;
        int type;  // 12 copies no settings files along
        int dsp;   // from 67: a network module, reached through the data server
        int button;
        std::string said;
    };
    const std::string recorder = "the recorder gave no answer within a second";
    const std::string server =
        "the data server KivServer, through which the recorder is reached, gave no answer "
        "within a second";
    const Case cases[] = {
        {"an upload", 14, 0, 16014,
         "The file big.dat was not copied to the recorder: the copy was stopped without waiting "
         "for the end of its last step (" +
             recorder + "), the file on the card may be incomplete"},
        {"a download", 12, 67, 16015,
         "The file REC0001.DAT was not copied to the computer: the copy was stopped without "
         "waiting for the end of its last step (" +
             server + "), the file on the computer is unchanged"},
        // The recorder answers no poll while it formats: it is busy, and the
        // data server through which it is reached is not blamed.
        {"a format", 14, 67, 16012,
         "The wait for the end of the format was given up: the recorder answers no command "
         "while it formats its card, and its last poll was still waiting for an answer: the "
         "recorder may still be formatting the card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(pc_ / "big.dat", Pattern(50000, 8));
        Open(c.type, {}, c.dsp);
        busy_.clear();
        if (c.button == 16014)
            Select(page_->PcList(), {"big.dat"});
        if (c.button == 16015)
            Select(page_->CardList(), {"REC0001.DAT"});
        card_->hold = true;
        card_->ignore_stop = true;
        Click(c.button);
        ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
        EXPECT_TRUE(page_->StopWork());
        ASSERT_TRUE(WaitFor([&] { return busy_.size() >= 2; }));
        EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
        EXPECT_TRUE(card_->Held()) << "not waited for";
        ASSERT_EQ(Reports().size(), 1u);
        EXPECT_EQ(Reports()[0], c.said);
        // The step ends at last: nothing more is said.
        card_->Release();
        ASSERT_TRUE(WaitFor([&] { return !page_->WorkerRunning(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(Reports().size(), 1u);
        EXPECT_FALSE(card_->gave_up);
        delete tabs_;
        tabs_ = nullptr;
        card_->ignore_stop = false;
    }
}

// Two files of one copy never share a card name: recording.data and
// recording.datx would both be recordi~.da~, and the second would replace
// the first on the card. The second gets a name of its own, and the user
// is told which.
TEST_F(RecorderPageTest, TheFilesOfOneCopyNeverShareACardName) {
    WriteFile(pc_ / "recording.data", Pattern(300000, 1));
    WriteFile(pc_ / "recording.datx", Pattern(200000, 2));
    WriteFile(pc_ / "recordings.dat", Pattern(1000, 3));
    Open(14);
    Select(page_->PcList(), {"recording"});
    Click(16014);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("recordi~.da~"), Pattern(300000, 1));
    EXPECT_EQ(card_->Get("record~1.da~"), Pattern(200000, 2));
    EXPECT_EQ(card_->Get("recordi~.dat"), Pattern(1000, 3));
    EXPECT_EQ(page_->CardList()->count(), 5);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The file recording.datx was copied to the card as record~1.da~: its short name "
              "recordi~.da~ is that of recording.data, copied with it");
}

// What reached the recorder but was never confirmed is said as such, not
// as not done: a settings file whose close was not answered may be on the
// card whole, and a format the recorder never confirmed may have erased the
// card. After such a format a listing that fails leaves no list of files
// that may be gone.
TEST_F(RecorderPageTest, WhatReachedTheRecorderButWasNotConfirmedIsSaidSo) {
    card_->Put("config.par", std::string(80, '\x05'));
    card_->unconfirmed_upload["config.par"] =
        "Every byte of the file went to the recorder and "
        "the file was closed, but the recorder did not "
        "confirm it (no answer in time)";
    settings_ = [&](const rec::settings_request& r) {
        WriteFile(r.settings_file, std::string(80, '\x06'));
        return rec::settings_outcome::saved;
    };
    Open(14);
    Click(16007);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(card_->Get("config.par"), std::string(80, '\x06'));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The copy of the file config.par to the recorder was not confirmed: Every byte of "
              "the file went to the recorder and the file was closed, but the recorder did not "
              "confirm it (no answer in time). Update shows whether the card holds it.");
    delete tabs_;
    tabs_ = nullptr;

    card_->format_unconfirmed = true;
    Open(14);
    ASSERT_EQ(page_->CardList()->count(), 4);
    {
        std::lock_guard lock(card_->mutex);
        card_->log.clear();
    }
    card_->status = rec::directory_status::failed;
    card_->list_reason =
        "The recorder did not answer (the device is not open here or the "
        "connection to it was lost)";
    Click(16012);
    ASSERT_TRUE(Idle());
    for (const auto& e : card_->Log())
        EXPECT_TRUE(e != "apply" && e.rfind("upload", 0) != 0) << e;
    EXPECT_EQ(page_->CardList()->count(), 0);
    EXPECT_EQ(page_->Bar(16019)->Text().toStdString(), "Refresh information about the disk!");
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "The format of the memory card was not confirmed: no poll answered. The card may "
              "already be erased.\nThe list of the card's files could not be read from the "
              "recorder after the format: The recorder did not answer (the device is not open "
              "here or the connection to it was lost). The list is left empty, since the card "
              "may be erased. Update reads it again.");
    // A listing that fails elsewhere keeps the list, and says why.
    card_->status = rec::directory_status::ok;
    card_->Put("A.DAT", "a");
    Click(16011);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(page_->CardList()->count(), 1);
    card_->status = rec::directory_status::failed;
    card_->list_reason = "The recorder is in use by another program";
    Click(16011);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(page_->CardList()->count(), 1);
    EXPECT_EQ(Reports().back(),
              "The list of the card's files could not be read from the recorder: The recorder is "
              "in use by another program. The list and the card's space show what was read "
              "before.");
}

// The clock fields show a time only while it is the recorder's: none before
// it is first read, and none once the recorder has not been read for a
// while (it is busy with a format, a copy or another program).
TEST_F(RecorderPageTest, TheClockShowsNoTimeItHasNotReadLately) {
    rec::page_services s = Services();
    tabs_ = new CTabs;
    page_ = new CStandaloneRegistratorTab(std::move(s));
    tabs_->InsertPage(page_, 0, false);
    page_->SetFolder(pc_.string());
    page_->SetDevice(14, 0);
    tabs_->show();
    page_->InitDialog();
    EXPECT_EQ(Control<QDateEdit>(*page_, 16016)->text(), "--.--.----");
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->text(), "--:--:--");
    page_->Activate();
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(WaitFor([&] { return Control<QDateEdit>(*page_, 16016)->text() == "13.12.2026"; }));
    card_->hold = true;
    Click(16012);
    ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
    ASSERT_TRUE(WaitFor([&] { return Control<QDateEdit>(*page_, 16016)->text() == "--.--.----"; }));
    EXPECT_EQ(Control<QTimeEdit>(*page_, 16017)->text(), "--:--:--");
    card_->Release();
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(WaitFor([&] { return Control<QDateEdit>(*page_, 16016)->text() == "13.12.2026"; }));
}

TEST_F(RecorderPageTest, ClosingThePageStopsAHeldTransfer) {
    WriteFile(pc_ / "big.dat", Pattern(50000, 8));
    Open(14);
    card_->hold = true;
    Select(page_->PcList(), {"big.dat"});
    Click(16014);
    ASSERT_TRUE(WaitFor([&] { return card_->Held(); }));
    delete tabs_;  // joins the worker, which the stop ends
    tabs_ = nullptr;
    EXPECT_FALSE(card_->Has("big.dat"));
}

}  // namespace
