// The built programs as a user meets them: wrong invocations are refused with
// a reason, and Quakeloom's window on a virtual display (Xvfb) driven with real
// input (xdotool): a damaged station file is reported and kept aside, the
// termination signal ends the program while a message box is open, and
// "Calculate" says what in the station file it cannot use and which folders
// beside its results it did not write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "seismic/AnpHeader.h"
#include "seismic/ExampleNetwork.h"
#include "seismic/QuakeCalculation.h"
#include "seismic/QuakeloomParams.h"
#include "seismic/SeismicFiles.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;

struct Outcome {
    int status;
    std::string output;
};

Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
    ChildProcess child(program, args, env);
    EXPECT_TRUE(child.Started()) << program;
    const int status = child.Wait();
    return {status, child.Output()};
}

// Starts `program` under a limit on the size of the files it writes (ulimit
// -f), with SIGXFSZ as a program gets it from a shell: its default action,
// which ends the process, unless the program ignores it.
std::unique_ptr<ChildProcess> StartUnderSizeLimit(rlim_t bytes, const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env = {}) {
    velkor::testing::FileSizeLimit limit(bytes, velkor::testing::FileSizeLimit::AsAShellLeavesIt{});
    EXPECT_TRUE(limit.Active());
    return std::make_unique<ChildProcess>(program, args, env);
}

// Every file below `folder` (names relative to it) with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory())
            files[fs::relative(e.path(), folder).string()] = velkor::testing::ReadFile(e.path());
    return files;
}

// Signals the program and waits, with a limit, for it to end: its exit status,
// or -1 when it keeps running (the ChildProcess then kills it).
int StopWithin(ChildProcess& program, int signal) {
    program.Signal(signal);
    return program.WaitFor(std::chrono::seconds(30));
}

TEST(QuakeloomProgram, WrongInvocationsAreRefusedWithTheReason) {
    TempDir tmp;
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string folder = tmp / "example";
    const Case cases[] = {
        {QUAKELOOM_PROGRAM, {"--bogus"}, 2, "unknown option --bogus"},
        {QUAKELOOM_PROGRAM, {"-x"}, 2, "unknown option -x"},
        // Named as typed, not by its first letter.
        {QUAKELOOM_PROGRAM, {"-hidex"}, 2, "quakeloom: unknown option -hidex (see"},
        {QUAKELOOM_PROGRAM, {"-z", "-platform"}, 2, "option -platform needs a value"},
        {QUAKELOOM_PROGRAM, {"stray"}, 2, "unexpected argument stray"},
        {QUAKELOOM_PROGRAM, {"--help"}, 0, "-hide"},
        {QUAKELOOM_EXAMPLE, {"--nope", folder}, 2, "unknown option --nope"},
        {QUAKELOOM_EXAMPLE, {"--frequency", "abc", folder}, 2, "--frequency abc: the frequency"},
        {QUAKELOOM_EXAMPLE, {"--frequency", "0", folder}, 2, "from 1 to 100000 Hz"},
        {QUAKELOOM_EXAMPLE, {"--frequency", "33.3"}, 2, "the folder to write the example"},
        {QUAKELOOM_EXAMPLE, {}, 2, "the folder to write the example"},
        {QUAKELOOM_EXAMPLE, {folder, "stray"}, 2, "unexpected argument stray (see"},
        // An option after the folder is read as the option it is.
        {QUAKELOOM_EXAMPLE, {folder, "--frequency", "0"}, 2, "--frequency 0: the frequency"},
        {QUAKELOOM_EXAMPLE, {"--help"}, 0, "--frequency HZ"},
    };
    for (const auto& c : cases) {
        const auto out = RunProgram(c.program, c.args, {"DISPLAY=", "WAYLAND_DISPLAY="});
        const std::string what =
            fs::path(c.program).filename().string() + " " + (c.args.empty() ? "" : c.args.front());
        EXPECT_EQ(out.status, c.status) << what << "\n" << out.output;
        EXPECT_THAT(out.output, HasSubstr(c.says)) << what;
        if (c.status == 2) {
            EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << what;
        }
    }
    EXPECT_FALSE(fs::exists(folder)) << "nothing written after a refusal";

    // Help names every option of the program.
    const auto help = RunProgram(QUAKELOOM_PROGRAM, {"--help"});
    for (const char* option : {"-z", "-u", "-hide", "--help", "-platform"})
        EXPECT_THAT(help.output, HasSubstr(option));
}

// The header says the rate the samples were made at.
TEST(QuakeloomProgram, TheExampleWritesTheFrequencyItsSamplesHave) {
    TempDir tmp;
    const auto out = RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "33.3", tmp / "example"});
    ASSERT_EQ(out.status, 0) << out.output;
    const std::string noise = tmp / "example/templates/noise/sig0001";
    AnpHeader header;
    header.Parse(noise + ".anp");
    EXPECT_EQ(header.Get(AnpHeader::kFrq), "33.3");
    // 60 s of noise at 33.3 Hz.
    EXPECT_EQ(fs::file_size(noise + ".ana") / 4, static_cast<std::uintmax_t>(60 * 33.3));
    // Coordinates to the last digit given: 158.131 would place the station 14 m away.
    EXPECT_THAT(velkor::testing::ReadFile(tmp / "example/config/SSXYZ.xml"),
                HasSubstr("Latitude=\"52.8283\" Longitude=\"158.1308\""));
}

// What the example writes is written only as a regular file or a new one:
// a FIFO in the place of a template, of the parameter file or of the station
// file is refused at once in one line naming it, and left as it is.
TEST(QuakeloomProgram, TheExampleRefusesAFifoInTheWayOfAFile) {
    for (const char* name : {"templates/noise/sig0001.anp", "templates/p-phase/sig0003.ana",
                             "config/quakeloom00.cfg", "config/SSXYZ.xml", "paths.ini"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const std::string folder = tmp / "example";
        const std::string fifo = folder + "/" + name;
        fs::create_directories(fs::path(fifo).parent_path());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ChildProcess example(QUAKELOOM_EXAMPLE, {"--frequency", "10", folder});
        ASSERT_TRUE(example.Started());
        // Bounded: an example held by the FIFO is killed and the test fails.
        ASSERT_EQ(example.WaitFor(std::chrono::seconds(60)), 1) << example.Output();
        EXPECT_EQ(example.Output(), "quakeloom-example: cannot write " + fifo +
                                        ": it is a FIFO, not a regular file\n");
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
}

// The README's start line run again over an example the user changed (the
// network edited, another output folder chosen in the window): the changed
// files stay and are named, the rest is left as it was, and the run ends
// with status 0 so that the line goes on to start Quakeloom; --overwrite
// writes them anew.
TEST(QuakeloomProgram, TheExampleRunAgainKeepsWhatTheUserChanged) {
    TempDir tmp;
    const std::string folder = tmp / "example";
    ASSERT_EQ(RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "10", folder}).status, 0);
    const std::string stations = folder + "/config/SSXYZ.xml";
    const std::string parameters = folder + "/config/quakeloom00.cfg";
    const std::string hypocenter = folder + "/config/Hypocenter.xml";
    const std::string example = velkor::testing::ReadFile(stations);
    const std::string edited = example.substr(0, example.find("</Seismostations>")) +
                               "    <Seismostation ID=\"6\" Name=\"Ключи\" ShortName=\"KLY\" "
                               "Latitude=\"56.32\" Longitude=\"160.86\" Altitude=\"100\" />\n"
                               "</Seismostations>\n";
    velkor::testing::WriteFile(stations, edited);
    QuakeloomParams params{};
    std::memcpy(&params, velkor::testing::ReadFile(parameters).data(), sizeof params);
    QuakeloomParams::Set(params.outputFolder, tmp / "my results/");
    const std::string chosen(reinterpret_cast<const char*>(&params), sizeof params);
    velkor::testing::WriteFile(parameters, chosen);
    const auto untouched = fs::last_write_time(hypocenter);

    const auto again = RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "10", folder});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.rfind("kept as they are (they differ from the example's; --overwrite "
                                 "writes them anew):\n  " +
                                     stations + "\n  " + parameters + "\nstations, region",
                                 0),
              0u)
        << again.output;
    EXPECT_EQ(velkor::testing::ReadFile(stations), edited);
    EXPECT_EQ(velkor::testing::ReadFile(parameters), chosen);
    EXPECT_EQ(fs::last_write_time(hypocenter), untouched);
    // Where Quakeloom will write is where the kept parameter file says.
    EXPECT_THAT(again.output, HasSubstr("\noutput:    " + (tmp / "my results/") + "\n"));

    const auto anew = RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "10", "--overwrite", folder});
    EXPECT_EQ(anew.status, 0) << anew.output;
    EXPECT_THAT(anew.output, ::testing::Not(HasSubstr("kept")));
    EXPECT_EQ(velkor::testing::ReadFile(stations), example);
    QuakeloomParams written{};
    std::memcpy(&written, velkor::testing::ReadFile(parameters).data(), sizeof written);
    EXPECT_EQ(QuakeloomParams::Get(written.outputFolder), folder + "/output/");
}

// Run again at another rate after a template's samples were deleted, the
// example never writes samples beside a header of the earlier rate: the
// header is kept, the samples not written, both named; Quakeloom then names
// the folder that lacks them instead of calculating on a pair that does not
// belong together.
TEST(QuakeloomProgram, TheExampleKeepsAHeaderAndItsSamplesTogether) {
    TempDir tmp;
    const std::string folder = tmp / "example";
    ASSERT_EQ(RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "10", folder}).status, 0);
    const std::string noise = folder + "/templates/noise/";
    fs::remove(noise + "sig0001.ana");
    const auto again = RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "20", folder});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_THAT(again.output, HasSubstr("\n  " + noise + "sig0001.anp\n"));
    EXPECT_THAT(again.output,
                HasSubstr("not written, since the file they belong with is kept (--overwrite "
                          "writes both):\n  " +
                          noise + "sig0001.ana\n"));
    EXPECT_FALSE(fs::exists(noise + "sig0001.ana"));
    AnpHeader header;
    header.Parse(noise + "sig0001.anp");
    EXPECT_EQ(header.Get(AnpHeader::kFrq), "10");

    seismic::CalculationInput in;
    ASSERT_TRUE(seismic::LoadStations(folder + "/config/SSXYZ.xml", in.stations));
    ASSERT_TRUE(seismic::LoadRegion(folder + "/config/RegionConstants.xml", in.region));
    ASSERT_TRUE(seismic::LoadHypocenter(folder + "/config/Hypocenter.xml", in.hypocenter, nullptr));
    in.noiseFolder = noise;
    in.pFolder = folder + "/templates/p-phase/";
    in.sFolder = folder + "/templates/s-phase/";
    in.outputFolder = folder + "/output/";
    CKivanprecorderctrl1 recorder;
    recorder.Create(1021);
    seismic::CSyntheticSignalWriter writer(recorder);
    EXPECT_THAT(seismic::RunCalculation(in, writer).refusal,
                HasSubstr("В папке «" + noise + "» найдено сигналов: 3."));
}

// Under a size limit (ulimit -f 10) the example meets it as a full disk: the
// file and "File too large" in one line, status 1, the earlier example whole
// and no temporary beside it; never the end by SIGXFSZ.
TEST(QuakeloomProgram, TheExampleMeetsASizeLimitAsAFullDisk) {
    TempDir tmp;
    const std::string folder = tmp / "example";
    ASSERT_EQ(RunProgram(QUAKELOOM_EXAMPLE, {"--frequency", "10", folder}).status, 0);
    const auto earlier = Snapshot(folder);
    for (int run = 0; run < 2; ++run) {
        auto example = StartUnderSizeLimit(10 * 1024, QUAKELOOM_EXAMPLE,
                                           {"--frequency", "100", "--overwrite", folder});
        ASSERT_TRUE(example->Started());
        EXPECT_EQ(example->WaitFor(std::chrono::seconds(60)), 1) << example->Output();
        EXPECT_EQ(example->Output(), "quakeloom-example: cannot write " + folder +
                                         "/templates/noise/sig0001.ana: File too large\n");
        EXPECT_EQ(Snapshot(folder), earlier);  // no ".…XXXXXX" left, run after run
    }
}

// The last line is a command that starts Quakeloom on the example from where
// the example was run: the program beside it, by its name alone where the
// search path finds that one.
TEST(QuakeloomProgram, TheExampleNamesAQuakeloomThatStarts) {
    TempDir tmp;
    const std::string folder = tmp / "example";
    const std::string beside = fs::path(QUAKELOOM_PROGRAM).parent_path();
    struct Case {
        std::string path;
        std::string command;
    };
    for (const Case& c :
         {Case{"/usr/bin:/bin", QUAKELOOM_PROGRAM}, Case{"/usr/bin:" + beside, "quakeloom"},
          // Another Quakeloom found first is not the one meant.
          Case{tmp.Path() + ":" + beside, QUAKELOOM_PROGRAM}}) {
        SCOPED_TRACE(c.path);
        velkor::testing::WriteFile(tmp / "quakeloom", "#!/bin/sh\n");
        fs::permissions(tmp / "quakeloom", fs::perms::owner_all);
        const auto out = RunProgram(QUAKELOOM_EXAMPLE, {folder}, {"PATH=" + c.path});
        ASSERT_EQ(out.status, 0) << out.output;
        EXPECT_TRUE(out.output.ends_with("\nrun:       VELKOR_PATHS_INI=" + folder + "/paths.ini " +
                                         c.command + "\n"))
            << out.output;
    }
}

// A virtual display of its own for the test, and xdotool to drive it.
using Display = velkor::testing::VirtualDisplay;

class QuakeloomOnADisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.Ok())
            GTEST_SKIP() << "no display for the window test: " << display_.Why();
        seismic::ExampleOptions options;
        options.frequency = 10;
        std::string error;
        ASSERT_TRUE(seismic::WriteExampleNetwork(tmp_ / "example", options, layout_, error))
            << error;
    }
    std::vector<std::string> Environment(const std::string& unitData = "") const {
        return {"DISPLAY=" + display_.Name(),
                "QT_QPA_PLATFORM=xcb",
                "LC_ALL=C.UTF-8",
                "LANG=C.UTF-8",
                "LANGUAGE=",
                "VELKOR_PATHS_INI=" + layout_.pathsIni,
                "VELKOR_RUNTIME_DIR=" + (tmp_ / "run"),
                "VELKOR_LOG_DIR=" + (tmp_ / "log"),
                "XDG_DATA_HOME=" + (tmp_ / "data"),
                "VELKOR_UNIT=",
                "VELKOR_UNIT_DATA=" + unitData};
    }
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args = {},
                                        const std::string& unitData = "") {
        return std::make_unique<ChildProcess>(QUAKELOOM_PROGRAM, args, Environment(unitData));
    }
    // A window of the program other than `known`, once `input` has been given
    // (`tries` times at most: input that moves the focus is given once).
    std::string WindowAfter(ChildProcess& program, const std::string& window,
                            const std::function<void()>& input, const std::string& title,
                            const std::vector<std::string>& known, int tries = 4) {
        std::string found;
        display_.InputUntil(
            program, window, input,
            [&] {
                for (const auto& id : display_.Windows(title))
                    if (std::find(known.begin(), known.end(), id) == known.end())
                        found = id;
                return !found.empty();
            },
            tries, std::chrono::seconds(tries == 1 ? 90 : 20));
        return found;
    }
    // Types `path` into the file name field of a file dialog (it has the
    // focus) and takes it with Return, until the dialog has gone.
    bool ChoosePath(ChildProcess& program, const std::string& dialog, const std::string& path) {
        return display_.InputUntil(
            program, dialog,
            [&] {
                display_.Keys(dialog, {"ctrl+a"});
                display_.Tool({"type", "--delay", "20", path});
                display_.Keys(dialog, {"Return"});
            },
            [&] { return !display_.Shown(dialog); });
    }
    // Each click a few pixels from the one before: xdotool's move to where
    // the pointer already is waits for a motion that never comes.
    void ClickCalculate(const std::string& window) {
        const auto [width, height] = display_.Size(window);
        display_.Click(window, width - 60 - 4 * (clicks_++ % 2), height - 22);
    }
    int clicks_ = 0;

    Display display_;
    TempDir tmp_;
    seismic::ExampleLayout layout_;
    const std::string title_ = "Configurator of seismic signals";
};

// A station file cut short is damaged once it has stayed so for 5 s: a
// message names it and the copy kept aside, the file stays where it is, and
// "Calculate" is refused while it does not parse.
TEST_F(QuakeloomOnADisplay, ADamagedStationFileIsReportedCopiedAsideAndNotCalculatedOn) {
    const std::string stations = layout_.config + "SSXYZ.xml";
    fs::resize_file(stations, 300);
    const std::string damaged = velkor::testing::ReadFile(stations);
    auto program = Start();
    ASSERT_TRUE(program->Started());

    // The window, and then the message: it names the file and its copy.
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    const std::string box = display_.NewWindow(*program, title_, {window});
    ASSERT_FALSE(box.empty()) << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(stations + ".damaged"), damaged);
    EXPECT_EQ(velkor::testing::ReadFile(stations), damaged);
    EXPECT_THAT(velkor::testing::ReadFile(tmp_ / "log/velkor.log"),
                HasSubstr("A copy of it was kept as «" + stations +
                          ".damaged», and the file itself was left as it is."));
    ASSERT_TRUE(display_.KeysUntil(*program, box, {"Return"}, [&] { return !display_.Shown(box); }))
        << program->Output();

    // "Calculate" (bottom right) is refused.
    const std::string refusal =
        WindowAfter(*program, window, [&] { ClickCalculate(window); }, title_, {window, box});
    ASSERT_FALSE(refusal.empty()) << "no message after Calculate\n" << program->Output();
    EXPECT_FALSE(fs::exists(layout_.output + "Параметры.txt"));

    // The termination signal ends it with the message box open; the shutdown
    // still saves the parameter file.
    fs::remove(layout_.config + "quakeloom00.cfg");
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
    EXPECT_EQ(fs::file_size(layout_.config + "quakeloom00.cfg"), 3604u);
}

// The termination signal while the start's message about a damaged station or
// region file is open: the parameter file keeps the folders it named.
TEST_F(QuakeloomOnADisplay, ASignalDuringTheStartLeavesTheParameterFileAsItWas) {
    const std::string parameters = layout_.config + "quakeloom00.cfg";
    const std::string before = velkor::testing::ReadFile(parameters);
    ASSERT_EQ(before.size(), sizeof(QuakeloomParams));
    for (const char* name : {"SSXYZ.xml", "RegionConstants.xml"}) {
        SCOPED_TRACE(name);
        const std::string good = velkor::testing::ReadFile(layout_.config + name);
        velkor::testing::WriteFile(layout_.config + name, "<Seismostations><Seismostation ID=");
        auto program = Start();
        ASSERT_TRUE(program->Started());
        const std::string window = display_.NewWindow(*program, title_);
        ASSERT_FALSE(window.empty()) << program->Output();
        ASSERT_FALSE(display_.NewWindow(*program, title_, {window}).empty()) << program->Output();
        EXPECT_TRUE(fs::exists(layout_.config + name + ".damaged"));
        ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();

        const std::string after = velkor::testing::ReadFile(parameters);
        ASSERT_EQ(after.size(), sizeof(QuakeloomParams));
        QuakeloomParams kept{};
        std::memcpy(&kept, after.data(), sizeof kept);
        EXPECT_EQ(QuakeloomParams::Get(kept.noiseFolder), layout_.noise);
        EXPECT_EQ(QuakeloomParams::Get(kept.pFolder), layout_.pPhase);
        EXPECT_EQ(QuakeloomParams::Get(kept.sFolder), layout_.sPhase);
        EXPECT_EQ(QuakeloomParams::Get(kept.outputFolder), layout_.output);
        EXPECT_TRUE(after == before);
        velkor::testing::WriteFile(layout_.config + name, good);  // left as it was: mended
    }
}

// The parameter file with a note appended is damaged once it has stayed so
// for 5 s: a copy with the user's bytes is kept aside before the message
// that says so, and the file stays where it is; a signal then leaves the
// copy, and the end writes the defaults in the file's place.
TEST_F(QuakeloomOnADisplay, AParameterFileOfAnotherLengthIsCopiedAsideBeforeTheMessage) {
    const std::string parameters = layout_.config + "quakeloom00.cfg";
    const std::string users = velkor::testing::ReadFile(parameters) + "MY NOTE";
    velkor::testing::WriteFile(parameters, users);
    auto program = Start();
    ASSERT_TRUE(program->Started());
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    ASSERT_FALSE(display_.NewWindow(*program, title_, {window}).empty()) << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(parameters + ".damaged"), users);
    EXPECT_EQ(velkor::testing::ReadFile(parameters), users);
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(parameters + ".damaged"), users);
    ASSERT_EQ(fs::file_size(parameters), sizeof(QuakeloomParams));
    QuakeloomParams written{};
    const std::string bytes = velkor::testing::ReadFile(parameters);
    std::memcpy(&written, bytes.data(), sizeof written);
    EXPECT_EQ(QuakeloomParams::Get(written.noiseFolder), "");
    const std::string log = velkor::testing::ReadFile(tmp_ / "log/velkor.log");
    // In the language of the run, the program's title apart from the text.
    EXPECT_THAT(log, HasSubstr("Configurator of seismic signals: The parameter file «" +
                               parameters + "» is not used: it is 3611 bytes long"));
}

// A parameter file that another program is writing while Quakeloom starts
// (a slow copy, half of it there when the window comes) is taken once whole:
// "Calculate" writes into the folder it names, nothing is kept aside or
// renamed, and the end leaves the user's file as it is.
TEST_F(QuakeloomOnADisplay, AParameterFileWrittenWhileItStartsIsTakenOnceWhole) {
    const std::string parameters = layout_.config + "quakeloom00.cfg";
    QuakeloomParams params{};
    std::memcpy(&params, velkor::testing::ReadFile(parameters).data(), sizeof params);
    const std::string mine = tmp_ / "mine/";
    QuakeloomParams::Set(params.outputFolder, mine);
    const std::string users(reinterpret_cast<const char*>(&params), sizeof params);
    // The writer: half the file, then a byte a second while the window
    // comes (a slow copy: never still for 5 s), and the rest.
    const int fd = ::open(parameters.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t done = users.size() / 2;
    ASSERT_EQ(::write(fd, users.data(), done), static_cast<ssize_t>(done));
    auto program = Start();
    ASSERT_TRUE(program->Started());
    std::string window;
    while (window.empty() && done + 1 < users.size() && program->Running()) {
        display_.Until(
            *program,
            [&] {
                const auto shown = display_.Windows(title_);
                window = shown.empty() ? "" : shown.front();
                return !window.empty();
            },
            std::chrono::seconds(1));
        ASSERT_EQ(::write(fd, users.data() + done, 1), 1);
        ++done;
    }
    ASSERT_FALSE(window.empty()) << program->Output();
    const std::size_t rest = users.size() - done;
    ASSERT_EQ(::write(fd, users.data() + done, rest), static_cast<ssize_t>(rest));
    ASSERT_EQ(::close(fd), 0);

    // "Calculate" until the report is in the folder the file names. A
    // click before the window has read the rest is refused (no folder is
    // chosen yet): that message is closed, and the click given again.
    const std::string report = mine + "Параметры.txt";
    bool written = false;
    for (int attempt = 0; attempt < 4 && !written; ++attempt) {
        std::string box;
        ASSERT_TRUE(display_.InputUntil(
            *program, window, [&] { ClickCalculate(window); },
            [&] {
                written = fs::exists(report);
                for (const auto& id : display_.Windows(title_))
                    if (id != window)
                        box = id;
                return written || !box.empty();
            },
            1))
            << program->Output();
        if (!box.empty()) {
            ASSERT_TRUE(display_.KeysUntil(*program, box, {"Return"}, [&] {
                return !display_.Shown(box);
            })) << program->Output();
        }
    }
    EXPECT_TRUE(written) << program->Output();
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(parameters), users);
    EXPECT_FALSE(fs::exists(parameters + ".damaged"));
    EXPECT_THAT(velkor::testing::ReadFile(tmp_ / "log/velkor.log"),
                ::testing::Not(HasSubstr("» is not used")));
}

// Two windows on one parameter file: the second chooses another output
// folder, calculates and closes; the first shows that folder now, and its
// log says another program changed it. Before the first one's "Calculate"
// writes there it asks: No (the default) writes nothing, Yes calculates.
TEST_F(QuakeloomOnADisplay, AnOutputFolderAnotherWindowChoseIsAskedAboutBeforeWritingThere) {
    const std::string log = tmp_ / "log/velkor.log";
    auto first = Start();
    ASSERT_TRUE(first->Started());
    const std::string one = display_.NewWindow(*first, title_);
    ASSERT_FALSE(one.empty()) << first->Output();
    auto second = Start();
    ASSERT_TRUE(second->Started());
    const std::string two = display_.NewWindow(*second, title_, {one});
    ASSERT_FALSE(two.empty()) << second->Output();

    // The second window: the output folder's ". . ." (the fifth button from
    // the first, which has the focus), "Calculate", and its close.
    const std::string theirs = tmp_ / "theirs/";
    fs::create_directories(theirs);
    const std::string browser = WindowAfter(
        *second, two,
        [&] {
            display_.Keys(two, {"Tab", "Tab", "Tab", "Tab", "space"});
        },
        "Signals directory selection", {}, 1);
    ASSERT_FALSE(browser.empty()) << second->Output();
    ASSERT_TRUE(ChoosePath(*second, browser, theirs)) << second->Output();
    const std::string report = theirs + "Параметры.txt";
    ASSERT_TRUE(display_.InputUntil(
        *second, two, [&] { ClickCalculate(two); }, [&] { return fs::exists(report); }))
        << second->Output();
    ASSERT_TRUE(display_.RequestClose(two));
    ASSERT_EQ(second->WaitFor(std::chrono::seconds(60)), 0) << second->Output();
    const auto results = Snapshot(theirs);

    // The first window has taken the change, and said so.
    const std::string changed = "Configurator of seismic signals: The parameter file «" +
                                layout_.config +
                                "quakeloom00.cfg» was changed by another program: Calculated "
                                "signals: it was «" +
                                layout_.output + "», it is «" + theirs + "».";
    ASSERT_TRUE(display_.Until(*first, [&] {
        return velkor::testing::ReadFile(log).find(changed) != std::string::npos;
    })) << first->Output();
    std::string question = WindowAfter(*first, one, [&] { ClickCalculate(one); }, title_, {one});
    ASSERT_FALSE(question.empty()) << first->Output();
    ASSERT_TRUE(display_.KeysUntil(*first, question, {"Return"}, [&] {
        return !display_.Shown(question);
    })) << first->Output();
    EXPECT_EQ(Snapshot(theirs), results) << "No writes nothing";
    EXPECT_FALSE(fs::exists(layout_.output + "Параметры.txt"));

    question = WindowAfter(*first, one, [&] { ClickCalculate(one); }, title_, {one});
    ASSERT_FALSE(question.empty()) << first->Output();
    const auto before = fs::last_write_time(report);
    ASSERT_TRUE(display_.KeysUntil(*first, question, {"alt+y"}, [&] {
        return fs::last_write_time(report) != before;
    })) << first->Output();
    ASSERT_EQ(StopWithin(*first, SIGTERM), 0) << first->Output();
}

// A parameter file that cannot be written when the user closes the window (a
// limit on the size of files, as a full disk would refuse it): the user is
// asked before the window goes. No, the default, keeps the window; Yes closes
// without it. The earlier file stays whole and the log says why, each time.
TEST_F(QuakeloomOnADisplay, AParameterFileNotSavedAtCloseIsSaidBeforeTheWindowGoes) {
    const std::string parameters = layout_.config + "quakeloom00.cfg";
    const std::string before = velkor::testing::ReadFile(parameters);
    std::unique_ptr<ChildProcess> program;
    {
        velkor::testing::FileSizeLimit limit(
            3072, velkor::testing::FileSizeLimit::AsAShellLeavesIt{});  // ulimit -f 3
        ASSERT_TRUE(limit.Active());
        program = Start();
    }
    ASSERT_TRUE(program->Started());
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    const auto closeAndAsk = [&](std::string& question) {
        question.clear();
        return display_.InputUntil(
            *program, window, [&] { display_.RequestClose(window); },
            [&] {
                for (const auto& id : display_.Windows(title_))
                    if (id != window)
                        question = id;
                return !question.empty();
            });
    };
    std::string question;
    ASSERT_TRUE(closeAndAsk(question))
        << program->Output() << velkor::testing::ReadFile(tmp_ / "log/velkor.log");
    ASSERT_TRUE(display_.KeysUntil(*program, question, {"Return"}, [&] {
        return !display_.Shown(question);
    })) << program->Output();
    EXPECT_TRUE(display_.Shown(window));
    EXPECT_EQ(program->WaitFor(std::chrono::milliseconds(0)), -1) << "the window stays";

    ASSERT_TRUE(closeAndAsk(question)) << program->Output();
    display_.Keys(question, {"alt+y"});
    EXPECT_EQ(program->WaitFor(std::chrono::seconds(30)), 0) << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(parameters), before);
    const std::string log = velkor::testing::ReadFile(tmp_ / "log/velkor.log");
    const std::string line =
        "Configurator of seismic signals: The parameters were not saved to "
        "the file «" +
        parameters + "»: File too large.";
    std::size_t lines = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

// A termination signal is no user's close: with a parameter file that cannot
// be written (a limit on the size of files), SIGTERM, SIGINT and SIGHUP end the
// program without a question, with the question of a close open too; the
// earlier file stays whole and the log says why.
TEST_F(QuakeloomOnADisplay, ATerminationSignalEndsItThoughTheParametersCannotBeSaved) {
    const std::string parameters = layout_.config + "quakeloom00.cfg";
    const std::string before = velkor::testing::ReadFile(parameters);
    const std::string line =
        "Configurator of seismic signals: The parameters were not saved to "
        "the file «" +
        parameters + "»: File too large.";
    struct Case {
        int signal;
        bool asking;  // the user closed first: the question is open
    };
    for (const Case c :
         {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.asking ? ", question open" : ""));
        std::unique_ptr<ChildProcess> program;
        {
            velkor::testing::FileSizeLimit limit(
                3072, velkor::testing::FileSizeLimit::AsAShellLeavesIt{});  // ulimit -f 3
            ASSERT_TRUE(limit.Active());
            program = Start();
        }
        ASSERT_TRUE(program->Started());
        const std::string window = display_.NewWindow(*program, title_);
        ASSERT_FALSE(window.empty()) << program->Output();
        if (c.asking) {
            std::string question;
            ASSERT_TRUE(display_.InputUntil(
                *program, window, [&] { display_.RequestClose(window); },
                [&] {
                    for (const auto& id : display_.Windows(title_))
                        if (id != window)
                            question = id;
                    return !question.empty();
                }))
                << program->Output();
        }
        const std::string log = tmp_ / "log/velkor.log";
        const std::size_t logged = fs::exists(log) ? fs::file_size(log) : 0;
        ASSERT_EQ(StopWithin(*program, c.signal), 0) << program->Output();
        EXPECT_TRUE(display_.Windows(title_).empty());
        EXPECT_EQ(velkor::testing::ReadFile(parameters), before);
        EXPECT_THAT(velkor::testing::ReadFile(log).substr(logged), HasSubstr(line));
    }
}

// "Calculate" on station files as users get them wrong: a latitude beyond the
// pole and two stations that would write one folder are refused with a
// message and a log line naming them, and a station taken out of the network
// leaves its folder of the earlier results, which is named and left.
TEST_F(QuakeloomOnADisplay, CalculateSaysWhatItCannotUseAndWhatItLeftBeside) {
    const std::string report = layout_.output + "Параметры.txt";
    const std::string stationFile = layout_.config + "SSXYZ.xml";
    const std::string log = tmp_ / "log/velkor.log";
    auto program = Start();
    ASSERT_TRUE(program->Started());
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    const auto [width, height] = display_.Size(window);
    ASSERT_GT(width, 0);
    // Each click a few pixels from the one before: xdotool's move to where
    // the pointer already is waits for a motion that never comes.
    int clicks = 0;
    const auto calculate = [&] {
        display_.Click(window, width - 60 - 4 * (clicks++ % 2), height - 22);
    };
    ASSERT_TRUE(display_.InputUntil(*program, window, calculate, [&] {
        return fs::exists(report);
    })) << program->Output();
    const std::string network = velkor::testing::ReadFile(stationFile);

    // Each edit, then "Calculate": a message that the log line agrees with.
    const auto answered = [&](const std::string& stations, const std::string& logged) {
        velkor::testing::WriteFile(stationFile, stations);
        std::string box;
        const bool shown = display_.InputUntil(*program, window, calculate, [&] {
            for (const auto& id : display_.Windows(title_))
                if (id != window)
                    box = id;
            return !box.empty();
        });
        EXPECT_TRUE(shown) << "no message after Calculate\n" << program->Output();
        if (!shown)
            return;
        EXPECT_THAT(velkor::testing::ReadFile(log), HasSubstr(logged));
        EXPECT_TRUE(display_.KeysUntil(*program, box, {"Return"}, [&] {
            return !display_.Shown(box);
        })) << program->Output();
    };
    const auto without = [&](const std::string& text, const std::string& line) {
        const auto at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? text : text.substr(0, at) + text.substr(at + line.size());
    };
    const auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string kamchatsk =
        "    <Seismostation ID=\"5\" Name=\"Усть-Камчатск\" ShortName=\"UKK\" Latitude=\"56.22\" "
        "Longitude=\"162.5\" Altitude=\"30\" />\n";
    const std::string fewer = without(network, kamchatsk);
    answered(fewer, "The calculation is done. The folder «" + layout_.output +
                        "» also holds folders this calculation did not write: «Усть-Камчатск "
                        "(Сейсмостанция 5)». Their signals are not of this calculation. The "
                        "program does not delete them.");
    EXPECT_TRUE(fs::exists(layout_.output + "Усть-Камчатск (Сейсмостанция 5)/sig0001.ana"));

    const auto written = fs::last_write_time(report);
    answered(replaced(fewer, "Latitude=\"52.8283\"", "Latitude=\"95\""),
             "No calculation. The file «" + stationFile +
                 "» is not taken: the field Latitude of seismic station no. 2 holds «95», but it "
                 "must be from -90 to 90 degrees.");
    answered(replaced(fewer, "ID=\"2\" Name=\"Карымшина\"", "ID=\"1\" Name=\"Петропавловск\""),
             "The seismic stations no. 1 «Петропавловск» (ID 1) and no. 2 «Петропавловск» (ID 1) "
             "would share the folder «Петропавловск (Сейсмостанция 1)»");
    EXPECT_EQ(fs::last_write_time(report), written) << "nothing calculated";
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
}

TEST_F(QuakeloomOnADisplay, TheTerminationSignalEndsItWhileAMessageAtStartIsOpen) {
    velkor::testing::WriteFile(
        layout_.config + "Hypocenter.xml",
        "<HypocenterParameters><Magnitude Value=\"12.5\"/></HypocenterParameters>");
    auto program = Start();
    ASSERT_TRUE(program->Started());
    ASSERT_FALSE(display_.NewWindow(*program, "Quakeloom.exe").empty()) << program->Output();
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
    EXPECT_TRUE(display_.Windows("Quakeloom.exe").empty());
}

// Quakeloom under a size limit its signals do not fit (ulimit -f 400, signals
// of 480000 bytes): "Рассчитать" names the file and "File too large", the
// earlier results stay whole with nothing beside them, and the output folder
// chosen in that run is saved at the close; never the end by SIGXFSZ.
TEST_F(QuakeloomOnADisplay, ASizeLimitIsMetAsAFullDisk) {
    seismic::ExampleOptions options;
    options.frequency = 100;
    options.overwrite = true;
    std::string error;
    ASSERT_TRUE(seismic::WriteExampleNetwork(tmp_ / "example", options, layout_, error)) << error;
    std::vector<SeismicStation> stations;
    ASSERT_TRUE(seismic::LoadStations(layout_.config + "SSXYZ.xml", stations));
    stations.resize(1);
    ASSERT_TRUE(seismic::SaveStations(layout_.config + "SSXYZ.xml", stations));
    // Earlier results in the folder the user will choose.
    const std::string chosen = tmp_ / "chosen/";
    {
        seismic::CalculationInput in;
        in.stations = stations;
        ASSERT_TRUE(seismic::LoadRegion(layout_.config + "RegionConstants.xml", in.region));
        ASSERT_TRUE(
            seismic::LoadHypocenter(layout_.config + "Hypocenter.xml", in.hypocenter, nullptr));
        in.noiseFolder = layout_.noise;
        in.pFolder = layout_.pPhase;
        in.sFolder = layout_.sPhase;
        in.outputFolder = chosen;
        CKivanprecorderctrl1 recorder;
        recorder.Create(1021);
        seismic::CSyntheticSignalWriter writer(recorder);
        ASSERT_EQ(seismic::RunCalculation(in, writer).written.filesWritten, 16);
    }
    const auto earlier = Snapshot(chosen);

    auto program = StartUnderSizeLimit(400 * 1024, QUAKELOOM_PROGRAM, {}, Environment());
    ASSERT_TRUE(program->Started());
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    // The output folder's ". . ." is the fifth button from the first, which
    // has the focus; given again, the keys would go on from where they left it.
    const std::string browser = WindowAfter(
        *program, window,
        [&] {
            display_.Keys(window, {"Tab", "Tab", "Tab", "Tab", "space"});
        },
        "Signals directory selection", {}, 1);
    ASSERT_FALSE(browser.empty()) << program->Output();
    ASSERT_TRUE(ChoosePath(*program, browser, chosen)) << program->Output();

    const std::string box =
        WindowAfter(*program, window, [&] { ClickCalculate(window); }, title_, {window});
    ASSERT_FALSE(box.empty()) << "no message after Calculate\n" << program->Output();
    const std::string log = velkor::testing::ReadFile(tmp_ / "log/velkor.log");
    EXPECT_THAT(log, HasSubstr("Files that could not be written: 1. " + chosen +
                               "Петропавловск (Сейсмостанция 1)/sig0001.ana: File too large. The "
                               "results were not written; the earlier files were kept as they "
                               "were."));
    ASSERT_TRUE(display_.KeysUntil(*program, box, {"Return"}, [&] { return !display_.Shown(box); }))
        << program->Output();
    EXPECT_EQ(Snapshot(chosen), earlier);

    ASSERT_TRUE(display_.RequestClose(window));
    EXPECT_EQ(program->WaitFor(std::chrono::seconds(60)), 0) << program->Output();
    QuakeloomParams saved{};
    const std::string bytes = velkor::testing::ReadFile(layout_.config + "quakeloom00.cfg");
    ASSERT_EQ(bytes.size(), sizeof saved);
    std::memcpy(&saved, bytes.data(), sizeof saved);
    EXPECT_EQ(QuakeloomParams::Get(saved.outputFolder), chosen);
}

// The station file chosen with the hypocentre's ". . ." holds no hypocentre:
// a message names it and why, and "Рассчитать" then runs on the hypocentre
// still in use, not silently on another.
TEST_F(QuakeloomOnADisplay, AChosenFileWithNoHypocentreIsRefusedNamingIt) {
    auto program = Start();
    ASSERT_TRUE(program->Started());
    const std::string window = display_.NewWindow(*program, title_);
    ASSERT_FALSE(window.empty()) << program->Output();
    const std::string dialog =
        WindowAfter(*program, window, [&] { display_.Keys(window, {"space"}); }, "^Open$", {});
    ASSERT_FALSE(dialog.empty()) << program->Output();
    const std::string stations = layout_.config + "SSXYZ.xml";
    const std::string network = velkor::testing::ReadFile(stations);
    ASSERT_TRUE(ChoosePath(*program, dialog, stations)) << program->Output();
    const std::string box = display_.NewWindow(*program, title_, {window});
    ASSERT_FALSE(box.empty()) << "no message for the file\n" << program->Output();
    EXPECT_THAT(velkor::testing::ReadFile(tmp_ / "log/velkor.log"),
                HasSubstr("The file «" + stations +
                          "» is not taken: the file holds no hypocenter: its root element is "
                          "«Seismostations», not «HypocenterParameters». The hypocenter file in "
                          "use stays «" +
                          layout_.config + "Hypocenter.xml»."));
    ASSERT_TRUE(display_.KeysUntil(*program, box, {"Return"}, [&] { return !display_.Shown(box); }))
        << program->Output();
    EXPECT_EQ(velkor::testing::ReadFile(stations), network);

    const std::string report = layout_.output + "Параметры.txt";
    ASSERT_TRUE(display_.InputUntil(
        *program, window, [&] { ClickCalculate(window); }, [&] { return fs::exists(report); }))
        << program->Output();
    EXPECT_THAT(velkor::testing::ReadFile(report), HasSubstr("15.03.2013 10:20:30.500"));
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
}

// Unit data far larger than any (a sparse file of a few gigabytes) is refused
// from its size in one line naming it, never read: the program in unit-server
// mode then ends at once on the termination signal.
TEST_F(QuakeloomOnADisplay, HugeUnitDataIsRefusedAndTheProgramEndsPromptly) {
    const std::string unitData = tmp_ / "unit.dat";
    velkor::testing::WriteFile(unitData, "");
    fs::resize_file(unitData, 3ull << 30);
    auto program = Start({"-u"}, unitData);
    ASSERT_TRUE(program->Started());
    ASSERT_TRUE(
        program->ReadUntil("quakeloom: " + unitData +
                               ": it is too large (3221225472 "
                               "bytes), unit data is at most 1048576 bytes; the unit data is "
                               "not used",
                           60000))
        << program->Output();
    ASSERT_EQ(StopWithin(*program, SIGTERM), 0) << program->Output();
}

// In a Russian run the toolkit's own file dialog speaks Russian too: the
// hypocentre's ". . ." (the first button, which has the focus) opens it.
TEST_F(QuakeloomOnADisplay, ARussianRunsFileDialogIsRussian) {
    ChildProcess program(
        QUAKELOOM_PROGRAM, {},
        {"DISPLAY=" + display_.Name(), "QT_QPA_PLATFORM=xcb", "LC_ALL=ru_RU.UTF-8",
         "LANG=ru_RU.UTF-8", "LANGUAGE=", "VELKOR_PATHS_INI=" + layout_.pathsIni,
         "VELKOR_RUNTIME_DIR=" + (tmp_ / "run"), "VELKOR_LOG_DIR=" + (tmp_ / "log"),
         "XDG_DATA_HOME=" + (tmp_ / "data"), "VELKOR_UNIT=", "VELKOR_UNIT_DATA="});
    ASSERT_TRUE(program.Started());
    // The search of xdotool matches no Cyrillic title: each one is read.
    const auto named = [&](const std::string& title) {
        for (const std::string& id : display_.Windows("."))
            if (display_.Tool({"getwindowname", id}) == title + "\n")
                return id;
        return std::string();
    };
    std::string window;
    ASSERT_TRUE(display_.Until(program, [&] {
        window = named("Конфигуратор сейсмосигналов");
        return !window.empty();
    })) << program.Output();
    if (program.Output().find("qtbase_ru.qm") != std::string::npos)
        GTEST_SKIP() << "the toolkit's Russian texts are not installed: " << program.Output();
    ASSERT_TRUE(
        display_.KeysUntil(program, window, {"space"}, [&] { return !named("Открыть").empty(); }))
        << "no Russian file dialog\n"
        << program.Output() << "windows named Open: " << display_.Windows("^Open$").size();
    ASSERT_EQ(StopWithin(program, SIGTERM), 0) << program.Output();
}

}  // namespace
