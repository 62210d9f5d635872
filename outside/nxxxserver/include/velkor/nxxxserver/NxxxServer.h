// Stand-in for the suite's bus-sensor server: creates "MyDataN000" (per-user
// POSIX shared memory, 0600), publishes up to 27 devices in its records and
// answers the list, configuration and apply requests of the header.
//
// Where the devices come from is a backend: the bus core on a line
// (BusCoreBackend), or a fixed set for tests (ScriptedBackend). Faults make the
// server misbehave the ways a real one might, for the client's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "velkor/ipc/InstanceLock.h"

namespace velkor::ipc {
class SharedMemory;
}

namespace velkor::nxxxserver {

// The server's one-per-user lock (ipc::InstanceLock), held for as long as it
// publishes: a block whose lock nobody holds is a dead server's.
inline constexpr const char* kLockBase = "MyDataN000.lock";

// Layout of the memory (little-endian).
namespace layout {
inline constexpr std::size_t kSize = 37076;
inline constexpr std::size_t kDeviceNumber = 4;
inline constexpr std::size_t kRequest = 8;
// The word the design leaves to the server: the outcome of the apply just
// answered (kOutcome...), 0 with every other answer. With an outcome, the
// descriptor area holds its reason (CP1251, its count word the length).
inline constexpr std::size_t kApplyOutcome = 12;
inline constexpr std::size_t kAnswerReady = 16;
inline constexpr std::size_t kRecordIndex = 20;
inline constexpr std::size_t kDescriptorCount = 28;
inline constexpr std::size_t kValueCount = 32;
inline constexpr std::size_t kDescriptors = 36;
inline constexpr std::size_t kValues = 17420;
inline constexpr std::size_t kAreaBytes = 17384;
inline constexpr std::size_t kRecords = 34808;
inline constexpr std::size_t kRecordBytes = 84;
inline constexpr int kRecordCount = 27;
inline constexpr std::size_t kRecordId = 64;
inline constexpr std::size_t kRecordEnabled = 80;
inline constexpr std::size_t kRecordActive = 82;
// "AP" in the high half, so that a word a server leaves to chance is no
// outcome. Written and read back; refused by a rule, nothing written; failed
// before any write; it may have been written, nothing confirms it.
inline constexpr std::int32_t kOutcomeTag = 0x41500000;
inline constexpr std::int32_t kOutcomeWritten = kOutcomeTag | 1;
inline constexpr std::int32_t kOutcomeRefused = kOutcomeTag | 2;
inline constexpr std::int32_t kOutcomeNotWritten = kOutcomeTag | 3;
inline constexpr std::int32_t kOutcomeUnconfirmed = kOutcomeTag | 4;
// At most this much of a reason is put in the descriptor area.
inline constexpr std::size_t kReasonBytes = 1024;
}  // namespace layout

struct PublishedDevice {
    std::string name;  // UTF-8; CP1251 in the record
    std::uint64_t id = 0;
    std::int32_t type = 0;  // the bus device type (0: not on a bus), with `id` its identity
    bool enabled = true;
    bool active = true;
    ConfigurationImage configuration;
    DescriptorImage descriptors;  // empty: not read; the device is answered without pages
};

class INxxxBackend {
public:
    virtual ~INxxxBackend() = default;
    // The devices to publish, in record order (at most 27 are published).
    virtual std::vector<PublishedDevice> Devices() = 0;
    // Writes `image` (the device's configuration with the applied values) to
    // the device; 0 once it is written and read back, or, with `error` set,
    // kApplyRefused when nothing was written because the change is not
    // allowed, kApplyNotWritten when nothing was written because it could not
    // be, kApplyUnconfirmed (or any other negative code) when the write went
    // out, or may have, but nothing confirms what the device holds.
    virtual int Apply(const PublishedDevice& device, const ConfigurationImage& image,
                      std::string& error) = 0;
    static constexpr int kApplyRefused = -2;
    static constexpr int kApplyNotWritten = -3;
    static constexpr int kApplyUnconfirmed = -4;
};

// A fixed set of devices; an apply changes the stored image.
class ScriptedBackend : public INxxxBackend {
public:
    explicit ScriptedBackend(std::vector<PublishedDevice> devices);
    std::vector<PublishedDevice> Devices() override;
    int Apply(const PublishedDevice& device, const ConfigurationImage& image,
              std::string& error) override;
    int Applies() const;

    // A sensor whose configuration has a parameter of every value type, a
    // separator and a read-only page; `id` and `name` as given.
    static PublishedDevice AllTypesDevice(std::string name, std::uint64_t id);

private:
    mutable std::mutex mutex_;
    std::vector<PublishedDevice> devices_;
    int applies_ = 0;
};

// The first change of `proposed` against `current` to a value that the
// device's descriptors do not allow (a list parameter off its items, a float
// that is no finite number, a bus address no device answers at), worded
// for the server's error output; empty when every change is allowed.
std::string RefusedChange(const ConfigurationImage& current, const ConfigurationImage& proposed,
                          const DescriptorImage& descriptors);

// How the server misbehaves.
struct ServerFaults {
    bool silent = false;                          // never answers
    int lateMs = 0;                               // answers this late
    bool keepRequest = false;                     // sets answer-ready but leaves the request word
    std::optional<std::int32_t> descriptorCount;  // written in place of the real counts
    std::optional<std::int32_t> valueCount;
    bool unterminatedNames = false;  // record names fill all 64 bytes, no NUL
    std::set<int> holes;             // records left free (id 0)
    bool keepValues = false;         // answers an apply, but the sensor keeps its values
};

class NxxxServer {
public:
    explicit NxxxServer(INxxxBackend& backend, ServerFaults faults = {});
    ~NxxxServer();
    NxxxServer(const NxxxServer&) = delete;
    NxxxServer& operator=(const NxxxServer&) = delete;

    // The lock (kLockBase) its caller took already; Start takes one otherwise.
    void KeepLock(ipc::InstanceLock lock);
    // Takes the lock unless it holds it, creates the memory, publishes the
    // devices and starts answering; -1 with `error` set when another server
    // holds the lock.
    int Start(std::string* error = nullptr);
    // Stops answering, removes the memory and lets the lock go.
    void Stop();
    // Stops answering and leaves the memory published and untouched: a server that
    // hangs (it keeps its lock), so that another process may cut or change its
    // block without this one faulting on its mapping.
    void Halt();
    // Stops answering and gives up its lock, leaving the memory as it is: the
    // caller drops the lock (what a server that was killed leaves behind) or
    // hands it to a server that takes over (KeepLock).
    ipc::InstanceLock Abandon();
    // Removes the name while the server runs (a server that goes away).
    void Unlink();

    void SetFaults(const ServerFaults& faults);
    // Requests answered so far.
    std::uint64_t Handled() const { return handled_.load(); }
    std::string Name() const;
    std::uint8_t* Block() const;
    std::size_t Published() const;

private:
    void Run(std::stop_token stop);
    void Handle(std::int32_t request, std::stop_token& stop);
    void Publish(const std::vector<PublishedDevice>& devices, bool initial);
    void FillAreas(const PublishedDevice* device, const ServerFaults& faults);
    // An apply's outcome and its reason, for the client that asked.
    void TellOutcome(std::int32_t outcome, const std::string& reason);
    std::int32_t Word(std::size_t at) const;
    void SetWord(std::size_t at, std::int32_t value);

    INxxxBackend& backend_;
    mutable std::mutex mutex_;
    ServerFaults faults_;
    std::vector<PublishedDevice> devices_;
    std::vector<int> recordDevice_;  // per record: index into devices_, or -1
    ipc::InstanceLock lock_;
    std::unique_ptr<ipc::SharedMemory> memory_;
    std::jthread thread_;
    std::mutex waitMutex_;
    std::condition_variable_any wake_;
    std::atomic<std::uint64_t> handled_{0};
};

}  // namespace velkor::nxxxserver
