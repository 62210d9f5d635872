// A simulated recorder module set up for benchmarks: the module simulator
// (in this process, serving on 127.0.0.1) declared a recorder, a card in a
// private temporary folder with one recording of the asked size, and KADC
// configured to reach the module through the real module driver library.
// Devices then answer at (Type(), Number()); the recording is Recording().
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/knetmod/Module.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/testing/TempDir.h"

namespace velkor::bench {

class RecorderModuleRig {
public:
    // `driverFolder` holds libKnetE611.so; `recordingBytes` of a counting
    // pattern go to the card as Recording(). Long reply streams leave the
    // module `window` replies at a time, `paceUs` apart (the driver keeps 64
    // unread replies at most).
    RecorderModuleRig(const std::string& driverFolder, std::size_t recordingBytes, int window = 16,
                      int paceUs = 2000) {
        namespace fs = std::filesystem;
        const std::string card = dir_ / "card";
        fs::create_directories(card);
        fs::create_directories(dir_ / "run");
        {
            std::ofstream out(card + "/" + Recording(), std::ios::binary);
            std::string chunk(1 << 16, '\0');
            for (std::size_t done = 0; done < recordingBytes;) {
                const std::size_t n = std::min(chunk.size(), recordingBytes - done);
                for (std::size_t i = 0; i < n; ++i)
                    chunk[i] = static_cast<char>((done + i) * 7 + 3);
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                done += n;
            }
        }
        ::sim::knetmod::ModuleConfig config;
        config.family = ::sim::knetmod::Family::E611;
        config.recorder.emplace();
        config.recorder->Card = card;
        config.recorderWindow = window;
        config.recorderPaceUs = paceUs;
        module_ = std::make_unique<::sim::knetmod::Module>(config);
        if (!module_->Start(0))
            return;
        static std::atomic<int> counter{0};
        const std::string prefix =
            "recbench" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        velkor::testing::WriteFile(dir_ / "kadc.ini",
                                   "[Drivers]\nFolder=" + driverFolder +
                                       "\n[Module19.67]\nAddress=127.0.0.1\nPort=" +
                                       std::to_string(module_->Port()) + "\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        velkor::kadc::ResetLibrary();
        ready_ = true;
    }
    ~RecorderModuleRig() {
        velkor::kadc::ResetLibrary();
        if (module_)
            module_->Stop();
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_RUNTIME_DIR");
    }
    RecorderModuleRig(const RecorderModuleRig&) = delete;
    RecorderModuleRig& operator=(const RecorderModuleRig&) = delete;

    bool Ready() const { return ready_; }
    int Type() const { return 19; }
    int Number() const { return 67; }
    static std::string Recording() { return "REC00001.ANA"; }
    // The card's folder, for another module serving the same card.
    std::string Card() const { return dir_ / "card"; }
    // The module's command port, for a client that talks to it directly.
    std::uint16_t Port() const { return module_ ? module_->Port() : 0; }

private:
    velkor::testing::TempDir dir_;
    std::unique_ptr<::sim::knetmod::Module> module_;
    bool ready_ = false;
};

}  // namespace velkor::bench
