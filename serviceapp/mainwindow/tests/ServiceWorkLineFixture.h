// What the main window's end-to-end tests share: a controller over the real
// bus core driven through the fake view in a temporary data folder, the
// toolkit's timers run by hand, and the simulated devices they search.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "FakeServiceWorkView.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"
#include "serviceapp/settings/SettingsFile.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/testing/TempDir.h"

namespace serviceapp_test {

// A one-address sensor of type 11 with `errors` records in its error log.
inline velkor::sim::SimDevice Sensor(const velkor::sim::LineSettings& line, std::uint8_t address,
                                     std::uint64_t serial, std::uint16_t errors = 0) {
    velkor::sim::DeviceDescription d;
    d.addresses = {address};
    d.type = 11;
    d.serial = serial;
    d.board = "KivN109";
    d.errors = errors;
    d.restartMs = 50;
    std::string error;
    auto device = velkor::sim::BuildDevice(d, line, error);
    EXPECT_TRUE(device.has_value()) << error;
    return std::move(*device);
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline ConfigurationImage ImageOf(velkor::sim::SimLine& line, std::uint64_t serial) {
    ConfigurationImage image;
    line.ModifyDeviceBySerial(serial, [&](velkor::sim::SimDevice& d) { image = d.configuration; });
    return image;
}

class ServiceWorkLineFixture : public ::testing::Test {
protected:
    using D = CKivNxxxServiceWorkDlg;

    void TearDown() override {
        dlg.reset();
        unsetenv("VELKOR_RUNTIME_DIR");
    }

    // Writes the settings file the window reads at start (the connection types
    // of the test only) and gives the options of a window over the temporary
    // data folder, with the OPC bridge registering in the temporary folder.
    D::Options OptionsWith(const ServiceSettings& settings) {
        setenv("VELKOR_RUNTIME_DIR", (tmp / "run").c_str(), 1);
        const std::string folder = tmp / "data/KivNxxxServiceWork/";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(SaveSettings(SettingsFilePath(folder), settings, {}));
        D::Options options;
        options.dataRoot = tmp / "data";
        options.localWork = true;
        return options;
    }
    // Makes the window, counting the searches that end, and starts it.
    bool Open(D::Options options) {
        dlg = std::make_unique<D>(view, std::move(options));
        dlg->SetSearchEndedHandler([this] { ++searchesEnded; });
        return dlg->OnInitDialog();
    }

    // Runs the window's timers as the toolkit would, until `done` or the limit.
    // The limit counts from the window's last sign of progress (its mode, its
    // progress bar, a new log line): an operation that stalls ends the wait,
    // one that a loaded machine only slows down (a firmware update is 2560
    // blocks a device) is waited for.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(90)) {
        auto end = std::chrono::steady_clock::now() + limit;
        auto seen = Progress();
        while (std::chrono::steady_clock::now() < end) {
            for (int timer :
                 {D::kTimerPollDevices, D::kTimerPollLog, D::kTimerOperation, D::kTimerInitWait}) {
                if (view.timers.count(timer) != 0)
                    dlg->OnTimer(timer);
            }
            if (done())
                return true;
            if (const auto now = Progress(); now != seen) {
                seen = now;
                end = std::chrono::steady_clock::now() + limit;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::tuple<int, int, std::string, std::size_t> Progress() const {
        return {dlg->Mode(), view.progressPos, view.progressText, dlg->LogLines().size()};
    }
    bool RunToIdle() {
        return RunUntil([&] { return dlg->Mode() == 0; });
    }
    // Runs `start` and the operations that follow it until the window is idle;
    // the modes it went through.
    std::vector<int> Run(const std::function<void()>& start) {
        start();
        std::vector<int> modes{dlg->Mode()};
        const bool idle = RunUntil([&] {
            if (modes.back() != dlg->Mode())
                modes.push_back(dlg->Mode());
            return dlg->Mode() == 0;
        });
        EXPECT_TRUE(idle) << "mode " << dlg->Mode() << "\n" << LogText();
        return modes;
    }

    TreeRow Row(const DeviceIdentity& id) {
        return view.FindRow(TreeKeyAccessor::FormatSerial(id.serial));
    }
    // The row's context menu, answered with `command`.
    void Command(const DeviceIdentity& row, int command) {
        view.menuChoice = command;
        dlg->OnTreeRightClick(Row(row));
    }
    void CheckOnly(const std::vector<DeviceIdentity>& checked) {
        for (TreeRow r = view.NextTreeRow(0); r != 0; r = view.NextTreeRow(r))
            view.SetTreeRowChecked(r, false);
        for (const auto& id : checked)
            view.SetTreeRowChecked(Row(id), true);
    }
    std::string LogText() const {
        std::string text;
        for (const std::string& line : dlg->LogLines())
            text += line + "\n";
        return text;
    }
    bool LoggedSince(std::size_t from, const std::string& text) const {
        const auto& lines = dlg->LogLines();
        return std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    bool Logged(const std::string& text) const {
        return std::any_of(
            dlg->LogLines().begin(), dlg->LogLines().end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    velkor::testing::TempDir tmp;
    FakeView view;
    std::unique_ptr<D> dlg;
    int searchesEnded = 0;
};

}  // namespace serviceapp_test
