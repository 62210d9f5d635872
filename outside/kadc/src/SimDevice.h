// A simulated local data-acquisition device. Its state lives in named shared
// memory, so every process that opens it drives the same device, as with real
// hardware: one process-shared lock per device, the information block, the
// 16-bit ADC ring that fills with the configured signal as time passes, the DAC
// ring that plays at its rate, the digital port and a command channel served
// by the simulated standalone recorder: the clock commands for every device,
// the card, settings and profiles for a device declared a recorder. The
// recorder's card and settings live on disk and its clock in the shared
// state, so every process sees the same recorder; the replies go back to the
// process that sent the command.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "Device.h"
#include "KadcConfig.h"
#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/sim/standalone_recorder.h"

namespace velkor::kadc {

class SimDevice final : public Device {
public:
    SimDevice(int type, int number, SimDeviceConfig config);
    ~SimDevice() override;

    std::int32_t Open() override;
    std::int32_t Close() override;
    std::string OpenError() const override { return openError_; }
    std::int32_t Ready() override { return KADC_E_NO_TYPE; }
    const Profile& DeviceProfile() const override { return profile_; }

    std::int32_t Version(char* dsp, char* drv) override;
    std::int32_t GetData(AdcInfo& info) override;
    std::int32_t GetInfo(AdcInfo& info) override { return GetData(info); }
    std::int32_t PutInfo(const AdcInfo& info) override;
    std::int32_t Buffer(bool dac, void** ring, std::int32_t* size) override;
    std::int32_t RemBuffer(bool dac) override;
    std::int32_t Start(bool dac) override;
    std::int32_t Stop(bool dac) override;

    std::int32_t Serial(std::int32_t* serial) override;
    std::int32_t Name(char* name, std::int32_t size) override;
    std::int32_t DigitalMode(std::int32_t* mode) override;
    std::int32_t SetStartTime(std::uint32_t low, std::uint32_t high) override;
    std::int32_t SetMasterSync(std::int16_t role) override;
    std::int32_t GetMasterSync(std::int32_t* role) override;
    std::int32_t ExtFreqDac(double* frequency) override;
    std::int32_t GetOutputDac(int channel, std::int32_t* on) override;
    std::int32_t SetOutputDac(int channel, bool on) override;

    std::int32_t LockCommands() override;
    std::int32_t UnlockCommands() override;
    std::int32_t SendCommand(void* block, std::uint32_t* size) override;
    std::int32_t ReceiveCommand(void* block, std::uint32_t* size) override;

    std::int32_t DigitalInput(std::uint32_t* mask) override;
    std::int32_t SetDigitalOutput(std::uint32_t mask) override;
    std::int32_t SetDigitalOutputEnable(std::uint32_t mask) override;

    std::int32_t ReadEthernet(EthernetSettings& settings) override;
    std::int32_t SaveEthernet(const EthernetSettings& settings) override;
    std::int32_t ReadPtp(PtpSettings& settings) override;
    std::int32_t SavePtp(const PtpSettings& settings) override;

    static constexpr int kMaxOpeners = 64;
    struct State;

    // For a process that ends without closing: lets go of every simulated
    // device it has open, removing each object that no other live process
    // holds.
    static void ReleaseAll();

private:
    class Locked;
    struct Mapping;
    enum class Found { Mapped, Again, Failed };

    template <class T>
    std::int32_t Settings(bool has, T State::*kept, T& out, bool save);
    bool Refuses(std::uint32_t what) const { return (config_.Refuse & what) != 0; }
    static bool AddOpener(State& s);
    static bool RemoveOpener(State& s);
    Found MapObject(Mapping& map, bool* created, int* setUpWaits);
    void RemoveObject(int fd, const struct stat& st);
    void RemoveObject(const Mapping& map);
    void Leave();
    void InitialiseState();
    void Sanitize(State& s);
    void Advance(State& s);
    void Relayout(State& s);
    std::size_t ObjectSize() const;

    const int type_;
    const int number_;
    const SimDeviceConfig config_;
    Profile profile_;
    std::string name_;
    std::uint64_t configHash_ = 0;
    std::unique_ptr<Mapping> shm_;
    State* state_ = nullptr;
    std::int16_t* adcRing_ = nullptr;
    std::int16_t* dacRing_ = nullptr;
    std::atomic<bool> open_{false};
    std::atomic<bool> left_{false};
    std::unique_ptr<::sim::recorder::StandaloneRecorder> recorder_;
    std::string openError_;
};

// The shared state, as every process that opens the device maps it.
struct SimDevice::State {
    std::uint32_t Magic;
    std::uint32_t Removed;
    // The configuration the object was made for; another one makes it anew.
    std::uint64_t ConfigHash;
    // Processes that have the device open; one that died is dropped the next
    // time anyone opens or closes, so the last live user removes the object.
    ipc::ProcessIdentity Openers[SimDevice::kMaxOpeners];
    std::uint32_t RingWords;
    std::uint32_t DacRingWords;
    pthread_mutex_t Mutex;
    AdcInfo Info;
    std::int64_t AdcBaseNs;
    std::int64_t AdcFrames;
    std::int64_t DacBaseNs;
    std::int64_t DacPlayed;
    std::int64_t ClockOffset;
    std::uint32_t StartLow;
    std::uint32_t StartHigh;
    std::int32_t MasterSync;
    std::uint32_t OutputDac;
    double ExtFreqDac;
    std::int32_t LockPid;
    std::uint64_t LockStart;
    EthernetSettings Ethernet;
    PtpSettings Ptp;
};

}  // namespace velkor::kadc
