// The OPC bridge: publishes polled register values of the bus devices as
// leaves of the program's OPC server. One worker thread hosts the server for
// the bridge's whole life and, while publishing is on, refreshes every tag
// about once a second through the bus-core facade.
//
// Threads: the user-interface thread calls every public operation; the worker
// runs the passes. The tag list is guarded by one lock that a pass holds for
// its whole length and every replacement or walk of the list takes, so the
// list never changes under a pass or a tag-window read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buscore/records/NonCopyable.h"
#include "buscore/works/ModbusWork.h"
#include "serviceapp/opc/OpcServerHost.h"
#include "serviceapp/opc/OpcTagInfo.h"

// The server identity the bridge publishes under.
inline constexpr const char* kOpcClsid = "{3D6F2A91-5C47-4E0B-A8D2-71B9C04E6F35}";
inline constexpr const char* kOpcProgId = "Kiv.NxxxOPC";
inline constexpr const char* kOpcVersion = "2015.10.13";
inline constexpr const char* kOpcDescription = "OPC";
inline constexpr const char* kOpcVendor = "Kiv";

class COpcWork : public CNonCopyable {
public:
    using VARIANT = velkor::opckit::Variant;
    using FILETIME = velkor::platform::FILETIME;

    // The host is made and started here, before the worker runs and before
    // anything can be published.
    explicit COpcWork(CModbusWork* facade);
    // Stops publishing, ends the worker and waits for it (a pass under way
    // runs to its end), then deletes the host.
    ~COpcWork() override;

    void SetTagFile(const std::string& path);
    void LoadTags();
    void SaveTags(const std::string& path);
    // No pass starts a line again from here on: a pass under way ends its
    // walk, and a start of a line it has begun has ended when this returns.
    void StopPublishing();
    bool IsPublishing() const { return ready_.load(); }
    // Finds each tag's device on its line where the last search put it (a
    // tag of no known device is bound to the one found at its address), then
    // gives every line's register reader the tags' registers: one block per
    // device and register, of the widest size the tags there ask for.
    int SetupPolling();
    void BuildDefaultTags();
    void PublishTags();
    void RepollMaster(const DeviceIdentity& master);
    // The lines the user keeps connected: the only ones a pass may open again.
    // Until it is first called any line the tags name may be opened.
    void SetConnectedLines(const std::vector<DeviceIdentity>& lines);

    void CollectChildren(const std::string& parent, std::vector<OpcTagInfo>* out) const;
    void CollectSubtree(const std::string& parent, std::vector<OpcTagInfo>* out) const;
    void FindTag(const std::string& fullName, OpcTagInfo* out) const;
    std::vector<OpcTagInfo> Tags() const;

    // Whether the tag has its leaf in the server.
    bool IsPublished(const OpcTagInfo& tag) const;
    // Why other programs cannot reach the server, in the log's words; empty
    // while they can.
    std::string EndpointProblem() const;

    void ReadTagValue(const OpcTagInfo& tag, VARIANT* out) const;
    void ReadTagTime(const OpcTagInfo& tag, FILETIME* out) const;
    void ReadTagQuality(const OpcTagInfo& tag, std::uint16_t* out) const;
    void FormatTagValue(const OpcTagInfo& tag, std::string* out) const;
    void FormatTagTime(const OpcTagInfo& tag, std::string* out) const;
    void FormatTagQuality(const OpcTagInfo& tag, std::string* out) const;

    // One refresh of every tag, as the worker runs it about once a second.
    void RunTagPass();

    // Log lines of the bridge (tag-file problems), earliest first, each once.
    std::vector<std::string> TakeLog();

    COpcServerHost* Host() const { return host_.get(); }

private:
    struct PublishReport;
    void WorkerLoop();
    // A pass that starts no line once publishing has stopped since `generation`.
    void RunPass(std::uint64_t generation);
    void Pause(std::chrono::milliseconds length);
    void Publish();  // tags lock held
    void PublishFrom(const std::string& parent, PublishReport& report, int depth);
    void UpdateTagValue(std::size_t index, std::uint64_t generation);  // tags lock held
    void RecoverMaster(const DeviceIdentity& master, std::uint64_t generation);
    void AddPolledRegisters(const DeviceIdentity* onlyMaster);  // tags lock held
    void PlaceTags();                                           // tags lock held
    void EscapeReadNames();                                     // tags lock held
    void TryServing();
    void Log(std::string line);

    std::unique_ptr<COpcServerHost> host_;
    CModbusWork* const facade_;
    mutable std::mutex tagsMutex_;
    std::vector<OpcTagInfo> tags_;
    std::string tagFile_;
    // A tag file that exists but could not be read: kept from being overwritten.
    std::string unreadFile_;
    // The file the list was read from, and the list as read: a save to it
    // writes what changed into the file as it is.
    std::string readFile_;
    std::vector<OpcTagInfo> readTags_;
    // Tags whose device the last search did not find on their line: not
    // read, bad (indexes into tags_).
    std::set<std::size_t> unplaced_;
    std::atomic<bool> run_{false};
    std::atomic<bool> ready_{false};
    // Counts the stops of publishing; a pass starts lines again only while it
    // is what the pass began with. Held by each start of a line, and by a stop.
    std::atomic<std::uint64_t> stops_{0};
    std::mutex recoveryMutex_;
    // Why other programs cannot reach the server, as last said; a new one is
    // said once.
    mutable std::mutex problemMutex_;
    std::string problem_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    // Taken inside a pass's tags lock, never the other way round.
    std::mutex linesMutex_;
    std::optional<std::set<DeviceIdentity>> connectedLines_;
    std::thread worker_;
};
