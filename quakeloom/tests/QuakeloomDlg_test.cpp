#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DialogTestSupport.h"
#include "controls/LogControl.h"
#include "dialogbase/WindowMessages.h"
#include "seismic/ExampleNetwork.h"
#include "seismic/QuakeloomDlg.h"
#include "seismic/SeismicFiles.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/text.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/FileSizeLimit.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

class FakeQuakeloomView : public test::FakeView, public IQuakeloomView {
public:
    void SetItemText(int item, const std::string& text) override {
        items[item] = text;
        ++itemSets[item];
    }
    std::optional<std::string> ChooseOpenFile(const std::string& filter, const std::string& ext,
                                              const std::string& initial) override {
        lastFilter = filter + "|" + ext + "|" + initial;
        return fileAnswer;
    }
    std::string BrowseFolder(const std::string& title, const std::string& start) override {
        lastBrowse = title + "|" + start;
        return folderAnswer;
    }

    std::map<int, std::string> items;
    std::map<int, int> itemSets;
    std::optional<std::string> fileAnswer;
    std::string folderAnswer;
    std::string lastFilter, lastBrowse;
};

class QuakeloomDialog : public ::testing::Test {
protected:
    std::string Config(const std::string& name) { return env_.Folder("DirConfig") + name; }
    // Writes the parameter file as a host or another program would.
    void WriteParams(const std::function<void(QuakeloomParams&)>& change) {
        QuakeloomParams p{};
        QuakeloomParams::Set(p.programFile, "quakeloom.exe");
        change(p);
        WriteFile(Config("quakeloom00.cfg"),
                  std::string(reinterpret_cast<const char*>(&p), sizeof p));
    }
    void Start(CQuakeloomDlg& dlg) {
        dlg.OnInitDialog();
        dlg.OnTimer(CDialog_Kiv::kTimerApply);
    }
    // A file that does not parse is read again (the timers of the parameter
    // file and of the station, region and hypocentre files) and judged once
    // it has stayed as it is for 5 s.
    void Settle(CQuakeloomDlg& dlg) {
        clock_.Advance(std::chrono::seconds(5));
        dlg.OnTimer(CDialog_Kiv::kTimerConfigSettle);
        dlg.OnTimer(CQuakeloomDlg::kTimerInputsSettle);
    }
    static QuakeloomParams ParamsIn(const std::string& path) {
        QuakeloomParams p{};
        const std::string bytes = ReadFile(path);
        if (bytes.size() == sizeof p)
            std::memcpy(&p, bytes.data(), sizeof p);
        return p;
    }
    // The example network at 10 Hz, its path settings the program's.
    ::testing::AssertionResult WriteExample(seismic::ExampleLayout& layout) {
        std::string error;
        seismic::ExampleOptions options;
        options.frequency = 10;
        if (!seismic::WriteExampleNetwork(env_.tmp / "example", options, layout, error))
            return ::testing::AssertionFailure() << error;
        env_.env.Set("VELKOR_PATHS_INI", layout.pathsIni);
        return ::testing::AssertionSuccess();
    }

    test::DialogEnvironment env_;
    FakeQuakeloomView view_;
    velkor::controls::ScopedLogCapture log_;
    velkor::platform::VirtualClock clock_{velkor::platform::VirtualClock::Mode::Manual};
    velkor::platform::ScopedClock scopedClock_{clock_};
};

TEST_F(QuakeloomDialog, FirstStartWithAnEmptyConfigurationFolderCreatesEveryFile) {
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    for (const char* f : {"SSXYZ.xml", "RegionConstants.xml", "Hypocenter.xml", "quakeloom00.cfg"})
        EXPECT_TRUE(fs::exists(Config(f))) << f;
    ASSERT_EQ(dlg.Stations().size(), 1u);
    EXPECT_EQ(dlg.Stations()[0].Name, "Пункт-1 \"Опорный\"");
    EXPECT_EQ(dlg.Region().PVelocity, 0.f);
    EXPECT_EQ(view_.items[CQuakeloomDlg::kStationFile], Config("SSXYZ.xml"));
    EXPECT_EQ(view_.items[CQuakeloomDlg::kRegionFile], Config("RegionConstants.xml"));
    EXPECT_EQ(view_.items[CQuakeloomDlg::kHypocenterFile], Config("Hypocenter.xml"));
    EXPECT_EQ(view_.items[CQuakeloomDlg::kTitle], "Конфигуратор сейсмосигналов");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kGroupSignals], "Исходные сигналы");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kCalculate], "Рассчитать");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kChooseOutput], ". . .");
    EXPECT_THAT(log_.Texts(), Contains("Конфигуратор сейсмосигналов: Программа запущена."));

    // The parameter file is the block byte for byte: UTF-16 texts at fixed places.
    QuakeloomParams& received = dlg.ReceivedParams();
    QuakeloomParams::Set(received.outputFolder, "/data/выход/");
    dlg.ApplyParameters();
    dlg.OnDestroy();
    const std::string bytes = ReadFile(Config("quakeloom00.cfg"));
    ASSERT_EQ(bytes.size(), 3604u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("q\0u\0a\0k\0", 8));
    EXPECT_EQ(bytes.substr(3004, 12), std::string("/\0d\0a\0t\0a\0/\0", 12));
    EXPECT_EQ(bytes.substr(3016, 2), "\x32\x04");  // "в" as UTF-16LE
    EXPECT_EQ(bytes.substr(600, 4), std::string(4, '\0'));
}

TEST_F(QuakeloomDialog, NeutralTextsFollowTheLanguage) {
    WriteFile(Config("quakeloom00.cfg"), "short");  // kept aside, and logged
    CQuakeloomDlg dlg(view_, seismic::Language::Neutral);
    Start(dlg);
    Settle(dlg);
    EXPECT_EQ(view_.items[CQuakeloomDlg::kTitle], "Configurator of seismic signals");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kNoiseLabel], "Background noise");
    // Its log lines too, each in one language, the title apart from the text.
    dlg.OnDestroy();
    EXPECT_THAT(log_.Texts(), Contains("Configurator of seismic signals: The program started."));
    EXPECT_THAT(log_.Texts(), Contains("Configurator of seismic signals: The program ended."));
    EXPECT_THAT(log_.Texts(),
                Contains(HasSubstr("Configurator of seismic signals: The parameter file «")));
    for (const std::string& line : log_.Texts())
        EXPECT_EQ(line.find_first_of("\xD0\xD1"), std::string::npos) << line;
}

TEST_F(QuakeloomDialog, AParameterFileNamingAnotherHypocentreLoadsIt) {
    HypocenterParams other{10, 20, -5000, 4.5f, "02.02.2020 02:02:02.000"};
    ASSERT_TRUE(seismic::SaveHypocenter(env_.tmp / "other.xml", other));
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    EXPECT_EQ(dlg.Hypocenter().Magnitude, 0.1f);  // defaults were written

    WriteParams([&](QuakeloomParams& p) {
        QuakeloomParams::Set(p.hypocenterFile, env_.tmp / "other.xml");
        QuakeloomParams::Set(p.noiseFolder, "/n/");
    });
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    EXPECT_EQ(dlg.Hypocenter().Magnitude, 4.5f);
    EXPECT_EQ(dlg.Hypocenter().Time, "02.02.2020 02:02:02.000");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kHypocenterFile], env_.tmp / "other.xml");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kNoiseFolder], "/n/");

    // The same file again changes nothing.
    const int sets = view_.itemSets[CQuakeloomDlg::kHypocenterFile];
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    EXPECT_EQ(view_.itemSets[CQuakeloomDlg::kHypocenterFile], sets);

    // A new path whose file is missing gets the defaults written there.
    WriteParams(
        [&](QuakeloomParams& p) { QuakeloomParams::Set(p.hypocenterFile, env_.tmp / "new.xml"); });
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    EXPECT_TRUE(fs::exists(env_.tmp / "new.xml"));
    EXPECT_EQ(dlg.Hypocenter().Time, "01.01.1970 00:00:00.000");
}

// A second Quakeloom finds its socket taken, or no folder for it: the line
// that says so is in the run's language from end to end.
TEST_F(QuakeloomDialog, AHostSocketThatCannotBeMadeIsSaidInTheRunsLanguage) {
    const std::string socket = env_.RuntimeDir() + "quakeloom00.sock";
    CQuakeloomDlg first(view_, seismic::Language::Russian);
    Start(first);
    struct Case {
        seismic::Language language;
        bool folderIsAFile;
        std::string line;
    };
    const Case cases[] = {
        {seismic::Language::Russian, false,
         "Конфигуратор сейсмосигналов: Обмен с основной программой недоступен: сокет «" + socket +
             "» занят другой программой"},
        {seismic::Language::Neutral, false,
         "Configurator of seismic signals: No exchange with the main program: " + socket +
             ": in use by another program"},
        {seismic::Language::Russian, true,
         "Конфигуратор сейсмосигналов: Обмен с основной программой недоступен: папка сокетов «" +
             env_.tmp / "file" + "» недоступна: это не папка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.folderIsAFile) {
            WriteFile(env_.tmp / "file", "");
            env_.env.Set("VELKOR_RUNTIME_DIR", env_.tmp / "file");
        }
        CQuakeloomDlg second(view_, c.language);
        Start(second);
        EXPECT_THAT(log_.Texts(), Contains(c.line));
    }
}

// A path the parameter field cannot hold whole (299 code units) is refused in
// the program's language; cut, it would name its parent.
TEST_F(QuakeloomDialog, APathLongerThanItsFieldIsRefused) {
    for (const auto language : {seismic::Language::Russian, seismic::Language::Neutral}) {
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, language);
        Start(dlg);
        view_.folderAnswer = "/out/";
        dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
        view_.messages.clear();
        const std::string parent = "/" + std::string(150, 'a') + "/";
        const std::string fits = parent + std::string(146, 'b');  // 299 with its '/'
        view_.folderAnswer = parent + std::string(149, 'b');      // 302 with its '/'
        dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second,
                    HasSubstr(language == seismic::Language::Russian
                                  ? "Путь длиннее 299 символов не принят (Рассчитанные сигналы): "
                                  : "A path longer than 299 characters is not taken (Calculated "
                                    "signals): "));
        EXPECT_EQ(QuakeloomParams::Get(dlg.Params().outputFolder), "/out/");
        EXPECT_EQ(view_.items[CQuakeloomDlg::kOutputFolder], "/out/");

        view_.messages.clear();
        std::string letters;
        for (int i = 0; i < 150; ++i)
            letters += "ж";                     // one code unit, two bytes
        view_.folderAnswer = parent + letters;  // 302 code units, 452 bytes
        dlg.OnChooseFolder(CQuakeloomDlg::kChooseNoise);
        EXPECT_EQ(view_.messages.size(), 1u);
        view_.fileAnswer = parent + std::string(160, 'x') + ".xml";
        dlg.OnChooseHypocenter();
        EXPECT_EQ(view_.messages.size(), 2u);
        EXPECT_EQ(QuakeloomParams::Get(dlg.Params().hypocenterFile), Config("Hypocenter.xml"));

        view_.messages.clear();
        view_.folderAnswer = fits;
        dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
        EXPECT_TRUE(view_.messages.empty());
        EXPECT_EQ(QuakeloomParams::Get(dlg.Params().outputFolder), fits + "/");

        // A parameter file whose path fills the whole field has lost its end.
        view_.messages.clear();
        WriteParams([this](QuakeloomParams& p) {
            QuakeloomParams::Set(p.hypocenterFile, Config("Hypocenter.xml"));
            for (char16_t& c : p.outputFolder)
                c = u'a';
        });
        dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second, HasSubstr("299"));
        EXPECT_EQ(QuakeloomParams::Get(dlg.Params().outputFolder), fits + "/");
    }
}

TEST_F(QuakeloomDialog, ButtonsChooseTheFileAndTheFolders) {
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    view_.folderAnswer = "/signals/noise";
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseNoise);
    EXPECT_EQ(view_.lastBrowse, "Выбор директории сигналов...|");
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().noiseFolder), "/signals/noise/");
    EXPECT_EQ(view_.items[CQuakeloomDlg::kNoiseFolder], "/signals/noise/");

    view_.folderAnswer = "/out/";
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
    EXPECT_EQ(view_.items[CQuakeloomDlg::kOutputFolder], "/out/");
    // Cancel in any of the four browsers keeps its folder, and the close
    // saves it.
    view_.folderAnswer = "";
    for (const auto& [button, edit] :
         {std::pair{CQuakeloomDlg::kChooseNoise, CQuakeloomDlg::kNoiseFolder},
          std::pair{CQuakeloomDlg::kChooseOutput, CQuakeloomDlg::kOutputFolder}}) {
        const std::string before = view_.items[edit];
        dlg.OnChooseFolder(button);
        EXPECT_EQ(view_.lastBrowse, "Выбор директории сигналов...|" + before);
        EXPECT_EQ(view_.items[edit], before);
    }
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().noiseFolder), "/signals/noise/");
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().outputFolder), "/out/");
    view_.folderAnswer = "/p/";
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseP);
    view_.folderAnswer = "";
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseP);
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseS);
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().pFolder), "/p/");
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().sFolder), "");

    view_.fileAnswer = env_.tmp / "chosen.xml";
    dlg.OnChooseHypocenter();
    EXPECT_THAT(view_.lastFilter, HasSubstr("Файл параметров гипоцентра (*.xml)|*.xml|"));
    EXPECT_THAT(view_.lastFilter, HasSubstr("|xml|" + Config("Hypocenter.xml")));
    EXPECT_EQ(view_.items[CQuakeloomDlg::kHypocenterFile], env_.tmp / "chosen.xml");
    EXPECT_TRUE(fs::exists(env_.tmp / "chosen.xml"));
    view_.fileAnswer.reset();
    dlg.OnChooseHypocenter();
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().hypocenterFile), env_.tmp / "chosen.xml");

    dlg.OnDestroy();
    QuakeloomParams saved{};
    const std::string bytes = ReadFile(Config("quakeloom00.cfg"));
    ASSERT_EQ(bytes.size(), sizeof saved);
    std::memcpy(&saved, bytes.data(), sizeof saved);
    EXPECT_EQ(QuakeloomParams::Get(saved.noiseFolder), "/signals/noise/");
    EXPECT_EQ(QuakeloomParams::Get(saved.pFolder), "/p/");
    EXPECT_EQ(QuakeloomParams::Get(saved.outputFolder), "/out/");
    EXPECT_EQ(QuakeloomParams::Get(saved.hypocenterFile), env_.tmp / "chosen.xml");
}

// A magnitude beyond the program's scale is taken as its end, and the window
// and the log say so once, with the number as the file gives it.
TEST_F(QuakeloomDialog, AMagnitudeBeyondTheScaleIsShownOnceAndCut) {
    struct Case {
        const char* value;
        float magnitude;
        const char* said;
    };
    const Case cases[] = {
        {"12.5", 9.f,
         "Значение магнитуды моделируемого землетрясения задано равным 12.5. Используемая в "
         "программе шкала Рихтера для задания магнитуд имеет максимальное значение, равное "
         "9,0.\n\nДля моделируемого землетрясения будет задана магнитуда = 9,0"},
        {"-7", 0.1f,
         "Значение магнитуды моделируемого землетрясения задано равным -7. Используемая в "
         "программе шкала Рихтера для задания магнитуд имеет минимальное значение, равное "
         "0,1.\n\nДля моделируемого землетрясения будет задана магнитуда = 0,1"},
    };
    ASSERT_TRUE(seismic::SaveRegion(Config("RegionConstants.xml"), RegionParams{6.f, 1.73f}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteFile(Config("Hypocenter.xml"),
                  std::string("<HypocenterParameters><Magnitude Value=\"") + c.value +
                      "\"/></HypocenterParameters>");
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_EQ(view_.messages[0].first, "Quakeloom.exe");
        EXPECT_EQ(view_.messages[0].second, c.said);
        std::string line = c.said;
        line.replace(line.find("\n\n"), 2, " ");
        EXPECT_THAT(log_.Texts(), Contains("Конфигуратор сейсмосигналов: " + line));
        EXPECT_EQ(dlg.Hypocenter().Magnitude, c.magnitude);
        // Read again by "Рассчитать", the same file says nothing new.
        dlg.OnCalculate();
        EXPECT_EQ(std::count(view_.messages.begin(), view_.messages.end(),
                             std::pair<std::string, std::string>("Quakeloom.exe", c.said)),
                  1);
    }

    // Each new number beyond the scale is said when "Рассчитать" reads it,
    // though it is taken as the same end of the scale as the one before.
    WriteFile(Config("Hypocenter.xml"),
              "<HypocenterParameters><Magnitude Value=\"12.5\"/></HypocenterParameters>");
    view_.messages.clear();
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    ASSERT_EQ(view_.messages.size(), 1u);
    for (const auto& [value, said] : {std::pair<const char*, bool>{"15", true},
                                      {"15", false},
                                      {"0", true},
                                      {"0.09", true},
                                      {"-7", true},
                                      {"5", false},
                                      {"-7", true}}) {
        SCOPED_TRACE(value);
        WriteFile(Config("Hypocenter.xml"),
                  std::string("<HypocenterParameters><Magnitude Value=\"") + value +
                      "\"/></HypocenterParameters>");
        view_.messages.clear();
        dlg.OnCalculate();
        const auto told =
            std::count_if(view_.messages.begin(), view_.messages.end(), [&](const auto& m) {
                return m.second.find(std::string("задано равным ") + value + ".") !=
                       std::string::npos;
            });
        EXPECT_EQ(told, said ? 1 : 0);
    }
}

TEST_F(QuakeloomDialog, CalculateWritesTheSignalsOrSaysWhyNot) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    {
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        EXPECT_EQ(dlg.Stations().size(), 5u);
        EXPECT_EQ(view_.items[CQuakeloomDlg::kOutputFolder], layout.output);
        dlg.OnCalculate();
        EXPECT_TRUE(view_.messages.empty()) << view_.messages[0].second;
        EXPECT_EQ(dlg.LastResult().written.filesWritten, 80);
        EXPECT_TRUE(fs::exists(layout.output + "Параметры.txt"));
        EXPECT_TRUE(fs::exists(layout.output + "Петропавловск (Сейсмостанция 1)/sig0016.ana"));

        // A station taken out of the network: its folder of the earlier
        // results is named after the next calculation, and left.
        std::vector<SeismicStation> stations = dlg.Stations();
        stations.pop_back();
        ASSERT_TRUE(seismic::SaveStations(layout.config + "SSXYZ.xml", stations));
        dlg.OnCalculate();
        ASSERT_EQ(view_.messages.size(), 1u);
        const std::string said = "Расчёт выполнен. В папке «" + layout.output +
                                 "» остались папки, которые этот расчёт не записывал: "
                                 "«Усть-Камчатск (Сейсмостанция 5)».\n\nИх сигналы не относятся "
                                 "к этому расчёту. Программа их не удаляет.";
        EXPECT_EQ(view_.messages[0].second, said);
        std::string line = said;
        line.replace(line.find("\n\n"), 2, " ");
        EXPECT_THAT(log_.Texts(), Contains("Конфигуратор сейсмосигналов: " + line));
        EXPECT_TRUE(fs::exists(layout.output + "Усть-Камчатск (Сейсмостанция 5)/sig0016.ana"));
        view_.messages.clear();
    }
    // S faster than P: said at the start and again by "Рассчитать".
    const std::string region = layout.config + "RegionConstants.xml";
    ASSERT_TRUE(seismic::SaveRegion(region, RegionParams{6.f, 0.5f}));
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    EXPECT_TRUE(view_.messages.empty()) << "said once the file has stayed so";
    Settle(dlg);
    ASSERT_EQ(view_.messages.size(), 1u);
    const std::string said = "Файл «" + region +
                             "» не принят: поле VelocityRatio содержит «0.5», а должно быть от 1 "
                             "до 100.";
    EXPECT_THAT(view_.messages[0].second, HasSubstr(said));
    view_.messages.clear();
    dlg.OnCalculate();
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0].first, "Конфигуратор сейсмосигналов");
    EXPECT_EQ(view_.messages[0].second, "Расчёт не выполнен. " + said);
}

// "Рассчитать" reads the station, region and hypocentre files as they are
// then: an edit made while the window is open counts at once, one that
// cannot be taken is refused naming the file and the field, and the file
// and the earlier results stay as they are.
TEST_F(QuakeloomDialog, CalculateReadsTheFilesAsTheyAreNow) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    const std::string report = layout.output + "Параметры.txt";
    const auto reportText = [&] { return velkor::platform::Cp1251ToUtf8(ReadFile(report)); };
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    ASSERT_TRUE(view_.messages.empty());

    HypocenterParams hypocenter = dlg.Hypocenter();
    hypocenter.Magnitude = 6.5f;
    hypocenter.Time = "16.03.2013 11:00:00.250";
    ASSERT_TRUE(seismic::SaveHypocenter(layout.config + "Hypocenter.xml", hypocenter));
    std::vector<SeismicStation> stations = dlg.Stations();
    const std::string removed = stations.back().Name;
    stations.pop_back();
    ASSERT_TRUE(seismic::SaveStations(layout.config + "SSXYZ.xml", stations));
    dlg.OnCalculate();
    EXPECT_TRUE(view_.messages.empty()) << view_.messages[0].second;
    EXPECT_EQ(dlg.Stations().size(), 4u);
    EXPECT_EQ(dlg.Hypocenter().Magnitude, 6.5f);
    EXPECT_THAT(reportText(), HasSubstr("магнитудой 6.5"));
    EXPECT_THAT(reportText(), HasSubstr("произошедшем 16.03.2013 11:00:00.250"));
    EXPECT_THAT(reportText(), Not(HasSubstr(removed)));

    struct Case {
        const char* file;
        std::string text;
        const char* said;
    };
    const Case cases[] = {
        {"RegionConstants.xml",
         "<RegionParameters><PVelocity Value=\"6\"/><VelocityRatio Value=\"1,73\"/>"
         "</RegionParameters>",
         "» не принят: поле VelocityRatio содержит «1,73», а не число."},
        {"Hypocenter.xml",
         "<HypocenterParameters><Time Value=\"16.03.2013 11:00:00,250\"/></HypocenterParameters>",
         "» не принят: поле Time содержит «16.03.2013 11:00:00,250»"},
        {"SSXYZ.xml", "<Seismostations><Seismostation Latitude=\"\"/></Seismostations>",
         "» не принят: поле Latitude сейсмостанции № 1 содержит «», а не число."},
        {"SSXYZ.xml", "<Seismostations><Seismostation", "» не принят: текст не является"},
    };
    const std::string written = ReadFile(report);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = layout.config + c.file;
        const std::string good = ReadFile(path);
        WriteFile(path, c.text);
        view_.messages.clear();
        dlg.OnCalculate();
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second,
                    HasSubstr("Расчёт не выполнен. Файл «" + path + c.said));
        EXPECT_THAT(log_.Texts(), Contains(HasSubstr("Расчёт не выполнен. Файл «" + path)));
        EXPECT_EQ(ReadFile(path), c.text);  // as the user left it, not kept aside
        EXPECT_FALSE(fs::exists(path + ".damaged"));
        EXPECT_EQ(ReadFile(report), written);  // nothing calculated
        EXPECT_TRUE(dlg.StandIns().empty());
        WriteFile(path, good);
    }

    // The hypocentre chosen again with ". . ." is read again at once.
    hypocenter.Magnitude = 4.5f;
    ASSERT_TRUE(seismic::SaveHypocenter(layout.config + "Hypocenter.xml", hypocenter));
    view_.messages.clear();
    view_.fileAnswer = layout.config + "Hypocenter.xml";
    dlg.OnChooseHypocenter();
    EXPECT_EQ(dlg.Hypocenter().Magnitude, 4.5f);
    EXPECT_TRUE(view_.messages.empty());
}

// A file that holds no hypocentre (the station file chosen in its place, a
// text, a bare root) is refused naming it: chosen, it is not taken and the
// hypocentre in use stays; named by the parameter file, "Рассчитать" says why
// it calculates nothing; the file is left as it is either way.
TEST_F(QuakeloomDialog, AFileThatHoldsNoHypocentreIsRefusedNamingIt) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    const std::string inUse = layout.config + "Hypocenter.xml";
    const std::string notes = env_.tmp / "notes.txt";
    WriteFile(notes, "earthquake notes\n");
    struct Case {
        std::string file;
        std::string why;
    };
    const Case cases[] = {
        {layout.config + "SSXYZ.xml",
         "в файле нет параметров гипоцентра: его корневой элемент «Seismostations», а не "
         "«HypocenterParameters»."},
        {notes, "в файле нет данных XML."},
    };
    {
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        ASSERT_TRUE(view_.messages.empty());
        const HypocenterParams before = dlg.Hypocenter();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            const std::string bytes = ReadFile(c.file);
            view_.messages.clear();
            view_.fileAnswer = c.file;
            dlg.OnChooseHypocenter();
            const std::string said = "Файл «" + c.file + "» не принят: " + c.why +
                                     " Используется прежний файл гипоцентра «" + inUse + "».";
            ASSERT_EQ(view_.messages.size(), 1u);
            EXPECT_EQ(view_.messages[0].second, said);
            EXPECT_THAT(log_.Texts(), Contains("Конфигуратор сейсмосигналов: " + said));
            EXPECT_EQ(QuakeloomParams::Get(dlg.Params().hypocenterFile), inUse);
            EXPECT_EQ(view_.items[CQuakeloomDlg::kHypocenterFile], inUse);
            EXPECT_EQ(dlg.Hypocenter().Time, before.Time);
            EXPECT_EQ(ReadFile(c.file), bytes);
            EXPECT_FALSE(fs::exists(c.file + ".damaged"));
        }
    }

    // Named by the parameter file (a run that took it earlier), or a bare
    // root: said at the start, and "Рассчитать" refuses naming it.
    const std::string bare = env_.tmp / "bare.xml";
    WriteFile(bare, "<HypocenterParameters><Depth Value=\"30\"/></HypocenterParameters>");
    const std::pair<std::string, std::string> named[] = {
        {layout.config + "SSXYZ.xml", cases[0].why},
        {bare,
         "в файле нет параметров гипоцентра: в элементе «HypocenterParameters» нет ни одного из "
         "полей Latitude, Longitude, Altitude, Magnitude и Time."},
    };
    for (const auto& [file, why] : named) {
        SCOPED_TRACE(file);
        QuakeloomParams p{};
        std::memcpy(&p, ReadFile(layout.config + "quakeloom00.cfg").data(), sizeof p);
        QuakeloomParams::Set(p.hypocenterFile, file);
        WriteFile(layout.config + "quakeloom00.cfg",
                  std::string(reinterpret_cast<const char*>(&p), sizeof p));
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        Settle(dlg);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second, HasSubstr("Файл «" + file + "» не принят: " + why));
        view_.messages.clear();
        dlg.OnCalculate();
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_EQ(view_.messages[0].second,
                  "Расчёт не выполнен. Файл «" + file + "» не принят: " + why);
        EXPECT_FALSE(fs::exists(layout.output + "Параметры.txt"));
        EXPECT_FALSE(fs::exists(file + ".damaged"));
    }
}

// A file whose markup is sound but whose values cannot be taken whole is
// the user's to mend: named with its field at the start, left as it is (no
// defaults in its place), and taken once corrected, without a restart.
TEST_F(QuakeloomDialog, AFileWithAValueThatIsNotWholeIsRefusedAndLeftAsItIs) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    struct Case {
        const char* file;
        std::string text;
        seismic::Language language;
        const char* said;
    };
    const Case cases[] = {
        {"SSXYZ.xml",
         "<Seismostations><Seismostation ID=\"1\" Latitude=\"52,9\" Longitude=\"158\"/>"
         "</Seismostations>",
         seismic::Language::Russian,
         "» не принят: поле Latitude сейсмостанции № 1 содержит «52,9», а не число. Он оставлен "
         "как есть; расчёт не выполняется, пока файл не исправлен."},
        {"Hypocenter.xml", "<HypocenterParameters><Magnitude Value=\"\"/></HypocenterParameters>",
         seismic::Language::Neutral,
         "» is not taken: the field Magnitude holds «», not a number. It is left as it is; no "
         "calculation runs until the file is corrected."},
        {"RegionConstants.xml", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><RegionParameters/>",
         seismic::Language::Russian, "» не принят: файл объявлен в кодировке «koi8-r»"},
        // Numbers the calculation cannot use.
        {"SSXYZ.xml",
         "<Seismostations><Seismostation ID=\"1\" Latitude=\"53\" Longitude=\"158.65\"/>"
         "<Seismostation ID=\"2\" Latitude=\"52.8283\" Longitude=\"1158.131\"/></Seismostations>",
         seismic::Language::Russian,
         "» не принят: поле Longitude сейсмостанции № 2 содержит «1158.131», а должно быть от "
         "-180 до 180 градусов. Он оставлен как есть; расчёт не выполняется, пока файл не "
         "исправлен."},
        {"Hypocenter.xml", "<HypocenterParameters><Latitude Value=\"95\"/></HypocenterParameters>",
         seismic::Language::Neutral,
         "» is not taken: the field Latitude holds «95», but it must be from -90 to 90 degrees. It "
         "is left as it is; no calculation runs until the file is corrected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = layout.config + c.file;
        const std::string good = ReadFile(path);
        WriteFile(path, c.text);
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, c.language);
        Start(dlg);
        Settle(dlg);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second, HasSubstr("«" + path + c.said));
        EXPECT_THAT(log_.Texts(), Contains(HasSubstr("«" + path + c.said)));
        EXPECT_EQ(ReadFile(path), c.text);
        EXPECT_FALSE(fs::exists(path + ".damaged"));
        EXPECT_TRUE(dlg.StandIns().empty());

        view_.messages.clear();
        dlg.OnCalculate();
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second, HasSubstr("«" + path + "»"));
        EXPECT_FALSE(fs::exists(layout.output + "Параметры.txt"));

        WriteFile(path, good);
        view_.messages.clear();
        dlg.OnCalculate();
        EXPECT_TRUE(view_.messages.empty()) << view_.messages[0].second;
        EXPECT_TRUE(fs::exists(layout.output + "Параметры.txt"));
        fs::remove(layout.output + "Параметры.txt");
    }
}

// A FIFO in the report's place does not hold the window: it is refused and
// left as it is, nothing of the results is put in place, and the window and
// one log line name it with the cause. Templates that cannot be used are
// refused before anything is written.
TEST_F(QuakeloomDialog, AReportThatCannotBeWrittenIsNamedWithItsCause) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    velkor::testing::FifoTrap fifo(layout.output + "Параметры.txt");
    ASSERT_TRUE(fifo.Made());
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    EXPECT_TRUE(fifo.ReturnsByItself([&] { dlg.OnCalculate(); }));
    ASSERT_EQ(view_.messages.size(), 1u);
    const std::string failure = layout.output + "Параметры.txt: это канал FIFO, а не обычный файл";
    const std::string kept = "Результаты расчёта не записаны, прежние файлы оставлены как были.";
    EXPECT_EQ(view_.messages[0].second,
              "Не удалось записать файлов: 1.\n" + failure + "\n\n" + kept);
    EXPECT_THAT(log_.Texts(),
                Contains("Конфигуратор сейсмосигналов: Не удалось записать файлов: 1. " + failure +
                         ". " + kept));
    EXPECT_FALSE(fs::exists(layout.output + "Петропавловск (Сейсмостанция 1)"));

    // The templates cannot be used: only that is told.
    fs::remove(layout.sPhase + "sig0004.ana");
    view_.messages.clear();
    EXPECT_TRUE(fifo.ReturnsByItself([&] { dlg.OnCalculate(); }));
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0].second, "В папке «" + layout.sPhase +
                                            "» найдено сигналов: 3. Нужно ровно 4 "
                                            "сигнала (компоненты X, Y, Z и p).");
}

std::size_t g_killAt = 0;

// A calculation killed while its results were put in place leaves new files
// beside old ones: the next start puts the rest of them in place before
// anyone reads the folder, and says so in the log.
TEST_F(QuakeloomDialog, TheStartFinishesResultsAKillLeftHalfInPlace) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    {
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        dlg.OnCalculate();
        ASSERT_EQ(dlg.LastResult().written.filesWritten, 80);
    }
    HypocenterParams hypocenter;
    ASSERT_TRUE(seismic::LoadHypocenter(layout.config + "Hypocenter.xml", hypocenter, nullptr));
    hypocenter.Magnitude = 6.5f;
    ASSERT_TRUE(seismic::SaveHypocenter(layout.config + "Hypocenter.xml", hypocenter));

    // Killed with 30 of its 161 files in place, as a kill at the end of a long run leaves it.
    g_killAt = 30;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        seismic::OutputSet::SetPlacedHookForTests(+[](std::size_t n) {
            if (n == g_killAt)
                raise(SIGKILL);
        });
        seismic::CalculationInput in;
        seismic::LoadStations(layout.config + "SSXYZ.xml", in.stations);
        seismic::LoadRegion(layout.config + "RegionConstants.xml", in.region);
        in.hypocenter = hypocenter;
        in.noiseFolder = layout.noise;
        in.pFolder = layout.pPhase;
        in.sFolder = layout.sPhase;
        in.outputFolder = layout.output;
        CKivanprecorderctrl1 recorder;
        recorder.Create(CQuakeloomDlg::kRecorder);
        seismic::CSyntheticSignalWriter writer(recorder);
        seismic::RunCalculation(in, writer);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string report = layout.output + "Параметры.txt";
    EXPECT_THAT(velkor::platform::Cp1251ToUtf8(ReadFile(report)), HasSubstr("магнитудой 5.5"));

    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    EXPECT_TRUE(view_.messages.empty());
    EXPECT_THAT(log_.Texts(),
                Contains("Конфигуратор сейсмосигналов: Расчёт, прерванный, когда его результаты "
                         "ставились на место в папке «" +
                         layout.output + "», завершён: на место поставлено файлов: 131."));
    EXPECT_THAT(velkor::platform::Cp1251ToUtf8(ReadFile(report)), HasSubstr("магнитудой 6.5"));
    EXPECT_FALSE(fs::exists(layout.output + seismic::OutputSet::kJournalName));
}

// A calculation into a new folder that cannot be written (a size limit
// standing in for a full disk) speaks of no earlier files: there were none,
// and the folder it would have made is not left behind.
TEST_F(QuakeloomDialog, AFailureInANewFolderSpeaksOfNoEarlierFiles) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    const std::string fresh = env_.tmp / "new/results/";
    view_.folderAnswer = fresh;
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
    {
        velkor::testing::FileSizeLimit full(0);
        ASSERT_TRUE(full.Active());
        dlg.OnCalculate();
    }
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0].second, "Не удалось записать файлов: 1.\n" + fresh +
                                            "Параметры.txt: файл слишком велик\n\nРезультаты "
                                            "расчёта не записаны.");
    EXPECT_FALSE(fs::exists(env_.tmp / "new"));
}

// A station, region or hypocentre file that does not parse may be half of
// what an editor is writing: its defaults stand in, it is read again, and
// once it has stayed as it is for 5 s the user is told which file and why, a
// copy is kept aside and the file itself stays where it is. "Рассчитать"
// refuses it, naming it, until it is mended, and takes it then.
TEST_F(QuakeloomDialog, ADamagedFileIsCopiedAsideOnceItStaysAndNotCalculatedOn) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    struct Case {
        const char* file;
        int item;
        std::function<void(const std::string&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"SSXYZ.xml", CQuakeloomDlg::kStationFile,
         [](const std::string& p) { fs::resize_file(p, 300); }, "ошибка в байте"},
        {"RegionConstants.xml", CQuakeloomDlg::kRegionFile,
         [](const std::string& p) { WriteFile(p, "<RegionParameters><PVelocity Value="); },
         "ошибка в байте"},
        {"Hypocenter.xml", CQuakeloomDlg::kHypocenterFile,
         [](const std::string& p) { WriteFile(p, ""); }, "нет данных XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + std::string(" / ") + c.reason);
        const std::string path = layout.config + c.file;
        const std::string good = ReadFile(path);
        c.damage(path);
        const std::string damaged = ReadFile(path);
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, seismic::Language::Russian);
        Start(dlg);
        EXPECT_TRUE(view_.messages.empty()) << "nothing said while it may be written";
        EXPECT_EQ(dlg.StandIns().count(c.item), 1u);
        EXPECT_THAT(dlg.Settling(), ::testing::ElementsAre(c.item));
        Settle(dlg);
        ASSERT_EQ(view_.messages.size(), 1u);
        const std::string text = view_.messages[0].second;
        EXPECT_THAT(text, HasSubstr("«" + path + "» не удалось прочитать"));
        EXPECT_THAT(text, HasSubstr(c.reason));
        EXPECT_THAT(text, HasSubstr(", и он не менялся 5 с.\n\nЕго копия сохранена под именем «" +
                                    path + ".damaged», сам файл оставлен как есть."));
        EXPECT_THAT(log_.Texts(), Contains(HasSubstr("«" + path + "» не удалось прочитать")));
        EXPECT_THAT(dlg.Settling(), ::testing::IsEmpty());
        // The user's bytes are kept aside, and stay where they were.
        EXPECT_EQ(ReadFile(path + ".damaged"), damaged);
        EXPECT_EQ(ReadFile(path), damaged);

        view_.messages.clear();
        dlg.OnCalculate();
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second,
                    HasSubstr("Расчёт не выполнен. Файл «" + path + "» не принят: "));
        EXPECT_FALSE(fs::exists(layout.output + "Параметры.txt"));
        // Mended where it is: taken by the next calculation.
        WriteFile(path, good);
        view_.messages.clear();
        dlg.OnCalculate();
        EXPECT_TRUE(view_.messages.empty()) << view_.messages[0].second;
        EXPECT_TRUE(dlg.StandIns().empty());
        EXPECT_TRUE(fs::exists(layout.output + "Параметры.txt"));
        dlg.OnDestroy();
        fs::remove_all(path + ".damaged");
        fs::remove_all(layout.output + "Параметры.txt");
    }

    // A second damage of the same file does not replace the first one kept.
    WriteFile(layout.config + "SSXYZ.xml.damaged", "first");
    WriteFile(layout.config + "SSXYZ.xml", "<Seismostations>");
    view_.messages.clear();
    CQuakeloomDlg dlg(view_, seismic::Language::Neutral);
    Start(dlg);
    Settle(dlg);
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(ReadFile(layout.config + "SSXYZ.xml.damaged"), "first");
    EXPECT_EQ(ReadFile(layout.config + "SSXYZ.xml.damaged-2"), "<Seismostations>");
    EXPECT_THAT(view_.messages[0].second, HasSubstr("could not be read"));
    EXPECT_THAT(view_.messages[0].second, HasSubstr("SSXYZ.xml.damaged-2"));
}

// A station file found half written at the start (an editor's save that
// pauses) is taken once whole: nothing said, nothing kept aside, the
// network the file holds.
TEST_F(QuakeloomDialog, AHalfWrittenStationFileIsTakenOnceWhole) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    const std::string path = layout.config + "SSXYZ.xml";
    const std::string whole = ReadFile(path);
    WriteFile(path, whole.substr(0, whole.size() / 2));
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    EXPECT_EQ(dlg.StandIns().count(CQuakeloomDlg::kStationFile), 1u);
    clock_.Advance(std::chrono::milliseconds(4900));
    dlg.OnTimer(CQuakeloomDlg::kTimerInputsSettle);
    WriteFile(path, whole);
    dlg.OnTimer(CQuakeloomDlg::kTimerInputsSettle);
    EXPECT_EQ(dlg.Stations().size(), 5u);
    EXPECT_TRUE(dlg.StandIns().empty());
    EXPECT_FALSE(view_.TimerActive(CQuakeloomDlg::kTimerInputsSettle));
    EXPECT_TRUE(view_.messages.empty());
    EXPECT_THAT(test::DamagedNames(layout.config), ::testing::IsEmpty());
    EXPECT_EQ(view_.items[CQuakeloomDlg::kStationFile], path);
}

// What is not a regular file in the place of the station, region or
// hypocentre file or of the parameter file (a folder, a FIFO, a device or a
// socket, or a link to one: a link to /dev/null must never cost /dev/null) is
// named and left as it is: never moved, never written over. Its defaults stand
// in, and no calculation runs on them.
TEST_F(QuakeloomDialog, WhatIsNotARegularFileIsNamedAndLeftAsItIs) {
    seismic::ExampleLayout layout;
    std::string error;
    ASSERT_TRUE(seismic::WriteExampleNetwork(env_.tmp / "example", {}, layout, error)) << error;
    env_.env.Set("VELKOR_PATHS_INI", layout.pathsIni);
    struct Case {
        const char* file;
        const char* kind;
        int item;  // 0: the parameter file
    };
    const Case cases[] = {
        {"SSXYZ.xml", "link to device", CQuakeloomDlg::kStationFile},
        {"SSXYZ.xml", "folder", CQuakeloomDlg::kStationFile},
        {"RegionConstants.xml", "FIFO", CQuakeloomDlg::kRegionFile},
        {"Hypocenter.xml", "link to socket", CQuakeloomDlg::kHypocenterFile},
        {"quakeloom00.cfg", "link to device", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(": ") + c.kind);
        const std::string path = layout.config + c.file;
        const std::string good = ReadFile(path);
        fs::remove(path);
        if (!test::MakeNotRegularFile(c.kind, path)) {
            std::printf("[ SKIPPED  ] %s: cannot be made here\n", c.kind);
            WriteFile(path, good);
            continue;
        }
        const auto types = test::TypesAt(path);
        view_.messages.clear();
        {
            CQuakeloomDlg dlg(view_, seismic::Language::Russian);
            velkor::testing::FifoTrap trap(path);  // frees a start held by a FIFO
            EXPECT_TRUE(trap.ReturnsByItself([&] { Start(dlg); }));
            ASSERT_EQ(view_.messages.size(), 1u);
            const std::string text = view_.messages[0].second;
            EXPECT_THAT(text, HasSubstr("«" + path + "»"));
            EXPECT_THAT(text, HasSubstr("Это не обычный файл, поэтому он оставлен как есть"));
            EXPECT_THAT(log_.Texts(),
                        Contains(HasSubstr("Это не обычный файл, поэтому он оставлен как есть")));
            if (c.item != 0) {
                EXPECT_EQ(dlg.StandIns().count(c.item), 1u);
                view_.messages.clear();
                dlg.OnCalculate();
                ASSERT_EQ(view_.messages.size(), 1u);
                EXPECT_THAT(view_.messages[0].second, HasSubstr("Расчёт не выполнен"));
            }
            dlg.OnDestroy();
        }
        EXPECT_EQ(test::TypesAt(path), types);
        EXPECT_THAT(test::DamagedNames(layout.config), ::testing::IsEmpty());
        std::error_code ec;
        fs::remove_all(path, ec);
        fs::remove_all(path + ".target", ec);
        WriteFile(path, good);
    }
}

// A damaged file whose copy cannot be kept (a full disk) is said so with the
// system's reason, in the window's language, and stays where it is.
TEST_F(QuakeloomDialog, ADamagedFileWhoseCopyCannotBeKeptIsSaidAndLeft) {
    seismic::ExampleLayout layout;
    std::string error;
    ASSERT_TRUE(seismic::WriteExampleNetwork(env_.tmp / "example", {}, layout, error)) << error;
    env_.env.Set("VELKOR_PATHS_INI", layout.pathsIni);
    const std::string path = layout.config + "SSXYZ.xml";
    struct Case {
        seismic::Language language;
        const char* said;
    };
    const Case cases[] = {
        {seismic::Language::Russian,
         "Копию сохранить не удалось: файл слишком велик; файл оставлен как есть. Расчёт не "
         "выполняется, пока файл не исправлен."},
        {seismic::Language::Neutral,
         "No copy of it could be kept: File too large; the file was left as it is. No "
         "calculation runs until the file is corrected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        WriteFile(path, "<Seismostations><Seismostation");
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, c.language);
        Start(dlg);
        {
            velkor::testing::FileSizeLimit limit(16);
            ASSERT_TRUE(limit.Active());
            Settle(dlg);
        }
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_THAT(view_.messages[0].second, HasSubstr(c.said));
        EXPECT_THAT(log_.Texts(), Contains(HasSubstr(c.said)));
        EXPECT_EQ(ReadFile(path), "<Seismostations><Seismostation");
        EXPECT_THAT(test::DamagedNames(layout.config), ::testing::IsEmpty());
        EXPECT_EQ(dlg.StandIns().count(CQuakeloomDlg::kStationFile), 1u);
    }
}

// The example's parameter file with a note appended (3611 bytes) is not
// taken: once it has stayed so, a copy with its folders is kept aside, the
// window and the log say so once, the defaults stand and are what the end
// saves in its place.
TEST_F(QuakeloomDialog, AParameterFileOfAnotherLengthIsCopiedAsideWithItsFolders) {
    seismic::ExampleLayout layout;
    std::string error;
    ASSERT_TRUE(seismic::WriteExampleNetwork(env_.tmp / "example", {}, layout, error)) << error;
    env_.env.Set("VELKOR_PATHS_INI", layout.pathsIni);
    const std::string parameters = layout.config + "quakeloom00.cfg";
    const std::string users = ReadFile(parameters) + "MY NOTE";
    WriteFile(parameters, users);
    for (const auto language : {seismic::Language::Neutral, seismic::Language::Russian}) {
        view_.messages.clear();
        CQuakeloomDlg dlg(view_, language);
        Start(dlg);
        EXPECT_TRUE(view_.messages.empty());
        Settle(dlg);
        ASSERT_EQ(view_.messages.size(), 1u);
        EXPECT_EQ(view_.messages[0].second,
                  language == seismic::Language::Neutral
                      ? "The parameter file «" + parameters +
                            "» is not used: it is 3611 bytes long instead of 3604 bytes, and it "
                            "has not changed for 5 s. A copy of it was kept as «" +
                            parameters +
                            ".damaged», and default values are used; when the program closes, "
                            "its parameters are written in its place."
                      : "Файл параметров «" + parameters +
                            "» не используется: его длина 3611 байт, а должна быть 3604, и он не "
                            "менялся 5 с. Его копия сохранена под именем «" +
                            parameters +
                            ".damaged», используются значения по умолчанию; при закрытии "
                            "программы её параметры записываются на его место.");
        EXPECT_EQ(QuakeloomParams::Get(dlg.Params().noiseFolder), "");
        EXPECT_EQ(view_.items[CQuakeloomDlg::kNoiseFolder], "");
        EXPECT_EQ(ReadFile(parameters), users);
        dlg.OnDestroy();
        EXPECT_EQ(fs::file_size(parameters), 3604u);
        // The user's folders are in the copy kept aside.
        ASSERT_EQ(ReadFile(parameters + ".damaged"), users);
        QuakeloomParams kept{};
        std::memcpy(&kept, users.data(), sizeof kept);
        EXPECT_EQ(QuakeloomParams::Get(kept.noiseFolder), layout.noise);
        EXPECT_EQ(QuakeloomParams::Get(kept.outputFolder), layout.output);
        fs::rename(parameters + ".damaged", parameters);
    }
    // Logged once per run, in the run's language.
    const auto texts = log_.Texts();
    for (const char* said :
         {"» не используется: его длина 3611 байт", "» is not used: it is 3611 bytes long"}) {
        EXPECT_EQ(std::count_if(
                      texts.begin(), texts.end(),
                      [said](const std::string& t) { return t.find(said) != std::string::npos; }),
                  1)
            << said;
    }
}

// A station, region or hypocentre file that is a link to a damaged file stays
// a link, and the file it names stays as it is: its copy is kept beside it.
TEST_F(QuakeloomDialog, ALinkToADamagedFileStaysAndTheFileItNamesIsCopiedAside) {
    fs::create_directory(env_.tmp / "elsewhere");
    const std::string target = env_.tmp / "elsewhere/Hypocenter.xml";
    WriteFile(target, "<HypocenterParameters><Latitude Value=");
    fs::create_symlink(target, Config("Hypocenter.xml"));
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    Settle(dlg);
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_THAT(view_.messages[0].second, HasSubstr("«" + target + ".damaged»"));
    EXPECT_TRUE(fs::is_symlink(Config("Hypocenter.xml")));
    EXPECT_EQ(fs::read_symlink(Config("Hypocenter.xml")), target);
    EXPECT_EQ(ReadFile(target + ".damaged"), "<HypocenterParameters><Latitude Value=");
    EXPECT_EQ(ReadFile(target), "<HypocenterParameters><Latitude Value=");
}

// Two windows on one parameter file: another window's output folder (saved
// when it closed) shows in this one's field, the log says so, and before
// "Рассчитать" writes there the user is asked, with both folders named; No
// writes nothing, Yes calculates, and the next one asks no more.
TEST_F(QuakeloomDialog, AFolderAnotherWindowChoseIsAskedAboutBeforeCalculatingThere) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    const std::string parameters = layout.config + "quakeloom00.cfg";
    const std::string theirs = env_.tmp / "theirs/";
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    QuakeloomParams other = ParamsIn(parameters);
    QuakeloomParams::Set(other.outputFolder, theirs);
    WriteFile(parameters, std::string(reinterpret_cast<const char*>(&other), sizeof other));
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    EXPECT_EQ(view_.items[CQuakeloomDlg::kOutputFolder], theirs);
    EXPECT_THAT(log_.Texts(),
                Contains("Конфигуратор сейсмосигналов: Файл параметров «" + parameters +
                         "» изменён другой программой: Рассчитанные сигналы: было «" +
                         layout.output + "», стало «" + theirs + "»."));
    view_.answers = {false};
    dlg.OnCalculate();
    ASSERT_EQ(view_.questions.size(), 1u);
    EXPECT_EQ(view_.questions[0].second,
              "Пока окно было открыто, другая программа (например, ещё одно окно Quakeloom) "
              "изменила файл параметров «" +
                  parameters + "»:\nРассчитанные сигналы: было «" + layout.output + "», стало «" +
                  theirs + "».\n\nРезультаты расчёта заменят файлы в папке «" + theirs +
                  "».\n\nРассчитать с этими параметрами?");
    EXPECT_FALSE(fs::exists(theirs));
    view_.answers = {true};
    dlg.OnCalculate();
    EXPECT_TRUE(fs::exists(theirs + "Параметры.txt"));
    dlg.OnCalculate();
    EXPECT_EQ(view_.questions.size(), 2u);
    // The user's own choice of a folder is no one else's change.
    WriteFile(parameters, std::string(reinterpret_cast<const char*>(&other), sizeof other));
    QuakeloomParams::Set(other.outputFolder, layout.output);
    WriteFile(parameters, std::string(reinterpret_cast<const char*>(&other), sizeof other));
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    ASSERT_EQ(dlg.OutsideChanges().size(), 1u);
    view_.folderAnswer = layout.output;
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseOutput);
    EXPECT_TRUE(dlg.OutsideChanges().empty());
}

// What one window changed and another window changed in the one parameter
// file both stay: a change from outside takes only the fields the file
// changed, and the close writes only the fields this window changed, over the
// file as it is then.
TEST_F(QuakeloomDialog, TwoWindowsKeepEachOthersChangesInTheParameterFile) {
    seismic::ExampleLayout layout;
    ASSERT_TRUE(WriteExample(layout));
    const std::string parameters = layout.config + "quakeloom00.cfg";
    CQuakeloomDlg dlg(view_, seismic::Language::Russian);
    Start(dlg);
    view_.folderAnswer = env_.tmp / "mine";
    dlg.OnChooseFolder(CQuakeloomDlg::kChooseNoise);  // not saved yet

    // The other window closes, having chosen another output folder...
    QuakeloomParams other = ParamsIn(parameters);
    QuakeloomParams::Set(other.outputFolder, env_.tmp / "theirs/");
    WriteFile(parameters, std::string(reinterpret_cast<const char*>(&other), sizeof other));
    dlg.OnMessage(dialogbase::WM_RELOAD_CONFIG, 0, 0);
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().noiseFolder), env_.tmp / "mine/");
    EXPECT_EQ(QuakeloomParams::Get(dlg.Params().outputFolder), env_.tmp / "theirs/");
    // ... and a third one its P-phase folder, which this one has not seen.
    QuakeloomParams::Set(other.pFolder, env_.tmp / "third/");
    WriteFile(parameters, std::string(reinterpret_cast<const char*>(&other), sizeof other));
    dlg.OnDestroy();
    const QuakeloomParams saved = ParamsIn(parameters);
    EXPECT_EQ(QuakeloomParams::Get(saved.noiseFolder), env_.tmp / "mine/");
    EXPECT_EQ(QuakeloomParams::Get(saved.pFolder), env_.tmp / "third/");
    EXPECT_EQ(QuakeloomParams::Get(saved.sFolder), layout.sPhase);
    EXPECT_EQ(QuakeloomParams::Get(saved.outputFolder), env_.tmp / "theirs/");
}

// One language rule for every text: the message boxes follow the window's texts.
TEST_F(QuakeloomDialog, MessageBoxesFollowTheLanguageOfTheWindow) {
    WriteFile(Config("Hypocenter.xml"),
              "<HypocenterParameters><Magnitude Value=\"12.5\"/></HypocenterParameters>");
    CQuakeloomDlg dlg(view_, seismic::Language::Neutral);
    Start(dlg);
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0].first, "Quakeloom.exe");
    EXPECT_THAT(view_.messages[0].second, HasSubstr("is set to 12.5."));
    // The region of a first start has no speeds yet.
    dlg.OnCalculate();
    ASSERT_EQ(view_.messages.size(), 2u);
    EXPECT_EQ(view_.messages[1].first, "Configurator of seismic signals");
    EXPECT_EQ(view_.messages[1].second,
              "No calculation. The file «" + Config("RegionConstants.xml") +
                  "» is not taken: the field PVelocity holds «0», but it must be above 0 and at "
                  "most 20 km/s.");
    ASSERT_TRUE(seismic::SaveRegion(Config("RegionConstants.xml"), RegionParams{6.f, 1.73f}));
    dlg.OnCalculate();
    ASSERT_EQ(view_.messages.size(), 3u);
    EXPECT_EQ(view_.messages[2].second, "No folder is chosen for the calculated signals.");
}

}  // namespace
