// The device manager's program tests: KivDeviceManager and its servers run as
// a user runs them, in a setting private to one test, on a virtual display
// (Xvfb) driven with real input (xdotool).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/SharedObjects.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
#include "velkor/testing/Wait.h"

namespace devicemanager_test {

// What a program said, once it is stopped (for a failure's message). One that
// does not end on SIGTERM (held in a call that waits) is killed and named so.
inline std::string StopAndSay(velkor::testing::ChildProcess& program) {
    program.Signal(SIGTERM);
    if (program.WaitFor(std::chrono::seconds(30)) != -1)
        return program.Output();
    program.Signal(SIGKILL);
    program.Wait();
    return program.Output() + "\n(it did not end within 30 s of SIGTERM, and was killed)";
}

// Types `keys` into `window` again until a window whose title matches `title`
// shows: the first crawl's rows may still be arriving when they come. Its id;
// empty when none came within two minutes, or at once when the program ends.
inline std::string KeysUntilWindow(const velkor::testing::VirtualDisplay& display,
                                   velkor::testing::ChildProcess& program,
                                   const std::string& window, const std::vector<std::string>& keys,
                                   const std::string& title) {
    std::string shown;
    display.KeysUntil(
        program, window, keys,
        [&] {
            const auto windows = display.Windows(title);
            shown = windows.empty() ? std::string() : windows.front();
            return !shown.empty();
        },
        12, std::chrono::seconds(10));
    return shown;
}

// Where KivDeviceManager and its servers run in one test: a folder for KADC's
// configuration, the path settings (the folder is the configuration and
// correction folder) and the logs; a runtime folder; a settings home; shared
// memory names under a prefix of their own, removed when the test ends however
// it ends (a killed server cannot remove its own); English texts (xdotool
// finds windows by their ASCII titles); with a display, the toolkit's X
// platform on it.
class ProgramSetting {
public:
    // `kadc` is KADC's configuration; shared memory names begin with `prefix`
    // and the process id; `display` is the windows' DISPLAY (none: the
    // test's own platform); `folders` name more path settings and their
    // folders below the folder ("DirSignal", "signals").
    ProgramSetting(const std::string& prefix, const std::string& kadc,
                   const std::string& display = {},
                   std::initializer_list<std::pair<const char*, const char*>> folders = {})
        : prefix_(prefix + std::to_string(getpid()) + "-") {
        velkor::testing::WriteFile(dir_ / "kadc.ini", kadc);
        std::string paths =
            "[Paths]\nDirConfig=" + dir_.Path() + "/\nDirCorrect=" + dir_.Path() + "/\n";
        for (const auto& [name, folder] : folders) {
            std::filesystem::create_directories(dir_ / folder);
            paths += std::string(name) + "=" + (dir_ / folder) + "/\n";
        }
        velkor::testing::WriteFile(dir_ / "paths.ini", paths);
        env_ = {
            "VELKOR_KADC_CONFIG=" + (dir_ / "kadc.ini"),
            "VELKOR_PATHS_INI=" + (dir_ / "paths.ini"),
            "VELKOR_LOG_DIR=" + dir_.Path(),
            "VELKOR_RUNTIME_DIR=" + runtime_.Path(),
            "VELKOR_SHM_PREFIX=" + prefix_,
            "XDG_CONFIG_HOME=" + config_.Path(),
            "XDG_DATA_HOME=" + (dir_ / "data"),
            "LANG=C.UTF-8",
            "LC_ALL=",
            "LC_MESSAGES=",
        };
        if (!display.empty())
            env_.insert(env_.end(), {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"});
    }
    ~ProgramSetting() {
        if (exported_)
            for (const std::string& e : env_)
                unsetenv(e.substr(0, e.find('=')).c_str());
        velkor::testing::RemoveSharedObjects(prefix_);
    }
    ProgramSetting(const ProgramSetting&) = delete;
    ProgramSetting& operator=(const ProgramSetting&) = delete;

    // One more entry of the environment ("VELKOR_PORTS_DIR=...").
    void Add(const std::string& entry) { env_.push_back(entry); }
    // The environment of the programs, with `more` entries of names it does
    // not set (one program's display).
    std::vector<std::string> Env(std::initializer_list<std::string> more = {}) const {
        std::vector<std::string> env = env_;
        env.insert(env.end(), more);
        return env;
    }
    // The environment is this process's too, until the end: it is a client
    // of the same data server.
    void Export() {
        for (const std::string& e : env_) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        exported_ = true;
    }

    const velkor::testing::TempDir& Dir() const { return dir_; }
    const velkor::testing::TempDir& Config() const { return config_; }
    const std::string& Prefix() const { return prefix_; }

private:
    velkor::testing::TempDir dir_;
    velkor::testing::TempDir runtime_;
    velkor::testing::TempDir config_;
    std::string prefix_;
    std::vector<std::string> env_;
    bool exported_ = false;
};

// KivDeviceManager (`manager`) in screenshot mode, offscreen, into `shots`,
// while the data server `server` is stopped (SIGSTOP) and answers nothing; the
// server goes on once the program has ended. The program's exit status and
// output; status -1 when the server did not stop.
struct ScreenshotRun {
    int status = -1;
    std::string output;
};
inline ScreenshotRun ScreenshotWhileStopped(velkor::testing::ChildProcess& server,
                                            const std::string& manager,
                                            const ProgramSetting& setting,
                                            const std::string& shots) {
    if (!server.Pause())
        return {-1, "the data server did not stop"};
    velkor::testing::ChildProcess program(
        manager, {"--screenshot", shots, "--timeout", "120"},
        setting.Env({"QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY="}));
    const int status = program.Started() ? program.Wait() : -1;
    server.Signal(SIGCONT);
    return {status, program.Output()};
}

}  // namespace devicemanager_test
