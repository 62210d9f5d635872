// A data server's acquisition without the program around it: a block of its
// own, 400 MB of lazily zeroed private memory in place of "MySharedData" (the
// production layout; pages are only taken where a test writes), log lines
// collected, and, for the tests over simulated devices, a KADC configuration,
// shared-memory names and a virtual clock of their own. These tests link
// KADC's core, so its simulated devices run on the test's clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimulatedSignal.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ServerContext.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace velkor::dataserver {

// A simulated device section of a KADC configuration.
inline std::string SimSection(int type, int number, const std::string& settings = "") {
    return "[Sim" + std::to_string(type) + "." + std::to_string(number) +
           "]\nSerial=" + std::to_string(1000 + type * 200 + number) + "\nRingWords=256\n" +
           settings + "\n";
}

struct LoggedLine {
    int Category;
    std::uint32_t Code;
    std::string Text;
};

class AcquisitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        setenv("VELKOR_SHM_PREFIX",
               ("acqt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-").c_str(),
               1);
        void* memory = mmap(nullptr, kSharedDataFloats * sizeof(float), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        data_ = static_cast<float*>(memory);
        info_ = std::make_unique<SrvInfo>();
        ctx_.Info = info_.get();
        ctx_.Data = data_;
        ctx_.DataFloats = kSharedDataFloats;
        ctx_.AreaClean.fill(true);
        ctx_.ListPath = dir_ / "devices.cfg";
        ctx_.Hooks.Log = [this](int category, std::uint32_t code, const std::string& text) {
            std::lock_guard lock(logMutex_);
            log_.push_back({category, code, text});
        };
        ctx_.Hooks.Close = [this] { ++closes_; };
        LayOutRings();
    }

    void TearDown() override {
        serverLock_.Release();
        kadc::ResetLibrary();
        munmap(data_, kSharedDataFloats * sizeof(float));
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
    }

    // The rings as the program lays them out at start-up.
    void LayOutRings() {
        for (SrvPhysChan& p : info_->PhysChan)
            for (int& base : p.Base)
                base = -1;
        AllocateChannelRings(ctx_, 0);
    }

    // The block in shared memory, where client programs find it, made by the
    // server's control `server` while this process holds the server's lock
    // (other processes take a block for a server's only then); the rings laid
    // out again.
    SrvInfo* ShareBlock(controls::CDataServerCtrl& server) {
        if (!serverLock_.Held() && serverLock_.Take(kadc::kDataServerLockName, "test") !=
                                       ipc::InstanceLock::Result::kTaken)
            return nullptr;
        SrvInfo* shared = nullptr;
        if (server.GetInfoPointer(&shared) != 0 || shared == nullptr)
            return nullptr;
        ctx_.Info = shared;
        LayOutRings();
        return shared;
    }

    // Simulated devices of a KADC configuration, on a virtual clock.
    void UseDevices(const std::string& ini) {
        testing::WriteFile(dir_ / "kadc.ini", ini);
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        kadc::ResetLibrary();
    }

    // A ring of the block the server works on (its own, or a shared one).
    float* Ring(int slot, int level) { return ctx_.RingOf(ctx_.Info->PhysChan[slot], level).Data; }

    // Module 0 alone: `channels` enabled channels of `bits` whose ring of
    // `frames` frames is `ring` (zeroed), one slot per channel in the table.
    void PlaceModule(int bits, int channels, int frames, std::vector<std::int16_t>& ring) {
        SrvModule& mod = info_->Module[0];
        mod.Info = {};
        mod.Info.QuantityChannelADC = static_cast<std::uint16_t>(channels);
        mod.Info.QuantityChannelADCWork = static_cast<std::uint16_t>(channels);
        mod.Info.Channel = channels == 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        mod.Info.BitsADC = static_cast<std::uint16_t>(bits);
        mod.Info.WordsADC = static_cast<std::uint16_t>(bits / 16);
        mod.Info.SizeBufferADC = static_cast<std::uint32_t>(frames * channels * (bits / 16));
        ring.assign(mod.Info.SizeBufferADC, 0);
        ctx_.Adc[0] = {ring.data(), static_cast<std::int32_t>(ring.size())};
        info_->QuantityModule = 1;
        info_->QuantityChannel = channels;
        for (int c = 0; c < channels; ++c) {
            SrvChannel& s = info_->Chan[c];
            s.Kind = 0;
            s.ModuleIndex = 0;
            s.ChannelIndex = c;
            s.Param = c;
            s.Scale = 1;
            s.Offset = 0;
            s.FullScale = std::ldexp(1.0, bits - 1);
            s.Level = 0;
        }
    }

    std::vector<std::string> LogTexts() {
        std::lock_guard lock(logMutex_);
        std::vector<std::string> texts;
        for (const auto& l : log_)
            texts.push_back(l.Text);
        return texts;
    }
    int Logged(const std::string& part) {
        int n = 0;
        for (const auto& t : LogTexts())
            if (t.find(part) != std::string::npos)
                ++n;
        return n;
    }

    velkor::testing::TempDir dir_;
    platform::VirtualClock clock_;
    platform::ScopedClock useClock_{clock_};
    float* data_ = nullptr;
    std::unique_ptr<SrvInfo> info_;
    ServerContext ctx_;
    std::mutex logMutex_;
    std::vector<LoggedLine> log_;
    std::atomic<int> closes_{0};
    ipc::InstanceLock serverLock_;
};

}  // namespace velkor::dataserver
