// The main window's tree rebuild (the one-second timer) with 16 lines of 63
// devices each and 50 firmware files in the update folder:
//  - none: the rebuild without any update note (the baseline);
//  - cold: the first rebuild, each board line searched in the folder by the
//    bus core's firmware-file search (files read whole and checked);
//  - cached: every later rebuild, the searches answered while the files stay.
// The ratios to the baseline are printed; the cached rebuild must stay far
// below the 100 ms of the window's fast timer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeServiceFacade.h"
#include "FakeServiceWorkView.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"
#include "serviceapp/update/UpdateNotes.h"
#include "sim/nxxx/FirmwareImage.h"
#include "velkor/testing/TempDir.h"

namespace {

using serviceapp_test::FakeDevice;
using serviceapp_test::FakeServiceFacade;
using serviceapp_test::FakeView;

constexpr int kLines = 16;
constexpr int kDevicesPerLine = 63;
constexpr int kBoards = 10;
constexpr int kFilesPerBoard = 5;  // 50 files

std::string Board(int i) {
    return "N" + std::to_string(100 + i % kBoards);
}

// The update folder with its 50 files, made once.
const std::string& UpdateFolder() {
    static velkor::testing::TempDir dir;
    static const std::string fw = [] {
        const std::string folder = dir.Path() + "/fw/";
        std::filesystem::create_directories(folder);
        // Per board: four files of older board lines, then the one for the
        // devices' line, which the search reads last.
        for (int b = 0; b < kBoards; ++b)
            for (int f = 0; f < kFilesPerBoard; ++f)
                velkor::sim::WriteFirmwareFile(
                    folder + Board(b) + "_" + std::to_string(f) + ".upd",
                    {Board(b), static_cast<std::uint16_t>(f == kFilesPerBoard - 1 ? 2 : 1), 7,
                     0x30000, static_cast<std::uint32_t>(b * 10 + f + 1)});
        return folder;
    }();
    return fw;
}

// The main window over 16 lines of 63 devices, its lines read, its tree not
// yet built.
class Window {
public:
    explicit Window(bool notes) {
        CKivNxxxServiceWorkDlg::Options options;
        options.dataRoot = dir_.Path();
        options.localWork = true;
        if (notes)
            options.firmwareSearch = SearchFirmwareFile;
        options.makeFacade = [] {
            auto facade = std::make_unique<FakeServiceFacade>();
            for (int line = 0; line < kLines; ++line) {
                const DeviceIdentity master{1000, static_cast<std::uint64_t>(line + 1)};
                std::vector<DeviceIdentity> slaves;
                for (int d = 0; d < kDevicesPerLine; ++d) {
                    const DeviceIdentity device{11, static_cast<std::uint64_t>(line * 100 + d)};
                    slaves.push_back(device);
                    facade->devices[device] = FakeDevice{"Kiv N109",
                                                         19200,
                                                         1,
                                                         2,
                                                         static_cast<std::uint16_t>(d % 3),
                                                         0,
                                                         {"Канал"},
                                                         {static_cast<std::uint8_t>(d + 1)},
                                                         0,
                                                         Board(line + d)};
                }
                facade->masters[master] = serviceapp_test::Line(true, slaves);
                facade->devices[master] = serviceapp_test::Named("COM" + std::to_string(line + 1));
            }
            return facade;
        };
        dlg_ = std::make_unique<CKivNxxxServiceWorkDlg>(view_, std::move(options));
        dlg_->OnInitDialog();
        ServiceSettings settings = dlg_->Settings();
        settings.UpdatePath = UpdateFolder();
        dlg_->ApplySettings(settings);
        dlg_->SyncMasters();
    }
    // Seconds of one rebuild.
    double Rebuild() {
        const auto start = std::chrono::steady_clock::now();
        dlg_->RebuildDeviceTree();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    velkor::testing::TempDir dir_;
    FakeView view_;
    std::unique_ptr<CKivNxxxServiceWorkDlg> dlg_;
};

void BM_TreeRebuild(benchmark::State& state) {
    Window plain(false);
    Window cached(true);
    cached.Rebuild();
    double none = 0;
    double warm = 0;
    double cold = 0;
    for (auto _ : state) {
        none += plain.Rebuild();
        warm += cached.Rebuild();
        state.PauseTiming();
        auto fresh = std::make_unique<Window>(true);
        state.ResumeTiming();
        cold += fresh->Rebuild();
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["none_ms"] = none / n * 1e3;
    state.counters["cached_ms"] = warm / n * 1e3;
    state.counters["cold_ms"] = cold / n * 1e3;
    state.counters["cached_ratio"] = warm / none;
    state.counters["cold_ratio"] = cold / none;
}
BENCHMARK(BM_TreeRebuild)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
