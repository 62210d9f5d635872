// The data-server control: owns the shared block SrvInfo. In the data server
// it creates the block and hands its address over (GetInfoPointer); in every
// client program it maps the same block, claims a client record and answers
// the channel and device questions from it. Device settings travel as client
// requests that the data server executes, or go to the driver library
// directly where no request exists. Method names and numbering follow the
// control's dispatch table; texts are UTF-8.
//
// Results on failure: -1 when no data server is there (not connected, or its
// process is gone), -2 when a request got no answer in time, -4 for a channel
// or device that does not exist; setters return the driver library's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controls/IDataServerControl.h"
#include "velkor/controls/SrvInfo.h"

namespace velkor::ipc {
class SharedMemory;
}

namespace velkor::controls {

inline constexpr std::int32_t kDsrvNoServer = -1;
inline constexpr std::int32_t kDsrvTimeout = -2;
inline constexpr std::int32_t kDsrvNoChannel = -4;

// Base names of the shared objects (see ipc::SharedMemoryName).
inline constexpr const char* kSrvInfoName = "SrvInfo";
inline constexpr const char* kSharedDataName = "MySharedData";
inline constexpr std::size_t kSharedDataBytes = 400'000'000;

class CDataServerCtrl final : public IDataServerControl {
public:
    CDataServerCtrl();
    ~CDataServerCtrl() override;
    CDataServerCtrl(const CDataServerCtrl&) = delete;
    CDataServerCtrl& operator=(const CDataServerCtrl&) = delete;

    // 1: the data server's side. Makes a fresh block (replacing one that no
    // running server fills), marks this process as its server and hands its
    // address.
    std::int32_t GetInfoPointer(SrvInfo** info) override;

    // 2, 3, 29, 30, 39, 37: a client's side; 0 = connected.
    std::int32_t Connect() override;
    std::int32_t Disconnect() override;
    std::int32_t ConnectWithId(std::int32_t id) override;
    std::int32_t DisconnectWithId(std::int32_t id) override;
    std::int32_t ConnectNumbered(std::int32_t number) override;
    std::int32_t DisconnectNumbered() override;

    float GetFrequency(std::int32_t channel) override;                                     // 4
    std::int32_t GetChannelCount() override;                                               // 7
    std::string GetChannelName(std::int32_t channel) override;                             // 9
    std::string GetChannelUnits(std::int32_t channel) override;                            // 10
    float GetChannelRange(std::int32_t channel) override;                                  // 11
    float GetChannelReference(std::int32_t channel) override;                              // 13
    float GetChannelLevel(std::int32_t channel) override;                                  // 14
    std::int32_t HasPreamplifier(std::int32_t channel) override;                           // 23
    std::int32_t GetChannelDeviceType(std::int32_t channel) override;                      // 24
    std::int32_t GetChannelDspNumber(std::int32_t channel) override;                       // 25
    std::int32_t GetChannelNumberOnDevice(std::int32_t channel) override;                  // 26
    std::int32_t GetChannelStatus(std::int32_t channel) override;                          // 27
    std::int32_t Notify(std::int32_t kind, std::int32_t value) override;                   // 31
    std::int32_t GetDeviceChannelCount(std::int32_t device) override;                      // 35
    float GetChannelShift(std::int32_t channel) override;                                  // 40
    std::int32_t GetChannelDevice(std::int32_t channel) override;                          // 43
    std::int32_t SetDigitalOutputEnable(std::int32_t device, std::int32_t mask) override;  // 44
    std::int32_t GetDigitalOutputEnable(std::int32_t device) override;                     // 45
    std::int32_t GetDigitalInputs(std::int32_t device) override;                           // 46
    std::int32_t GetDigitalOutputs(std::int32_t device) override;                          // 47
    std::int32_t SetDigitalOutputs(std::int32_t device, std::int32_t mask) override;       // 48
    std::int32_t GetInstanceNumber() override;                                             // 55
    std::int32_t GetDeviceWord(std::int32_t channel, std::int32_t* out) override;          // 63
    float GetChannelSense(std::int32_t channel) override;                                  // 70
    std::int32_t PutGpsData(const std::string& text, std::int32_t count) override;         // 74
    double GetServerTime() override;                                                       // 82
    std::string GetChannelDeviceName(std::int32_t channel) override;                       // 83
    float GetDeviceFrequency(std::int32_t n) override;                                     // 86
    float SetDeviceFrequency(std::int32_t n, float rate) override;                         // 87
    float GetDeviceFrequencyOption(std::int32_t n, std::int32_t index) override;           // 88
    std::int32_t SetChannelEnabled(std::int32_t device, std::int32_t channel,
                                   std::int32_t enabled) override;  // 89
    std::int32_t ChannelDifferential(std::int32_t device, std::int32_t channel,
                                     std::int32_t value) override;   // 90
    std::int32_t GetDigitalPortWidth(std::int32_t device) override;  // 91
    std::int32_t SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                             float* frequency) override;          // 93
    std::int32_t GetChannelState(std::int32_t channel) override;  // 95
    // 97, 98: acquisition paused while some client holds a pause; it goes on
    // once every client that paused it has resumed or is gone.
    std::int32_t ResumeServer() override;
    std::int32_t PauseServer() override;
    std::int32_t SetChannelMode(std::int32_t device, std::int32_t channel,
                                std::int32_t value) override;                         // 99
    std::int32_t GetChannelMode(std::int32_t device, std::int32_t channel) override;  // 100
    float GetChannelAmplify(std::int32_t channel) override;                           // 101
    std::int32_t GetDeviceListRefused(std::int32_t n) override;
    std::int32_t GetPlayback() override;
    std::int32_t GetChannelDeviceSerial(std::int32_t channel, std::int32_t* serial) override;
    std::int32_t FindDevice(std::int32_t type, std::int32_t serial, std::int32_t hint) override;
    std::int32_t LastRequestStatus() override;

    void SetEventSink(IDataServerEvents* sink) override;
    std::int32_t PumpEvents() override;

    // A request of code `code` (0..15) for the module (`type`, `number`),
    // served by the data server on its next pass: the status the driver
    // library returned, with the result in `result`; -1 without a server, -2
    // when no answer came in time (the request is then withdrawn).
    std::int32_t PostRequest(std::int32_t code, std::int32_t type, std::int32_t number,
                             std::int32_t arg, std::int32_t arg2, std::int32_t* result);

    // Playback of recorded signals instead of the devices. Each call writes
    // the block's playback words; the data server acts on its next pass.
    // Enters playback of `folder` (an absolute path of a readable folder of
    // recorded-signal pairs), -4 for a name it cannot be
    // (PlaybackFolderProblem says why). The playback is this client's until
    // another client enters one; the server ends it once this client is gone.
    std::int32_t EnterPlayback(const std::string& folder);
    // Back to the devices; a client whose own playback another client has
    // replaced leaves nothing (the playback running is not its own).
    std::int32_t LeavePlayback();
    // Why `folder` cannot be played (empty when it can): the server's field
    // holds an absolute path of at most 402 characters of Windows-1251.
    static std::string PlaybackFolderProblem(const std::string& folder);
    // What became of the playback this client entered.
    enum class PlaybackFate {
        None,      // it entered none (or left its own)
        Running,   // the server plays it (or is entering it)
        Replaced,  // another client entered another playback since
        Ended,     // back to the devices without this client leaving it
    };
    PlaybackFate OwnPlayback();
    // Open (1), seek (3), continue after a seek (4) or close (-1); `target`,
    // seconds from the recording's start, is where open and seek go (the
    // other two leave the position alone).
    std::int32_t PlaybackCommand(std::int32_t command, double target);
    std::int32_t SetPlaybackPause(bool pause);
    std::int32_t SetPlaybackRealTime(bool realTime);
    // Steps in which file channel `channel` is still to be read.
    std::int32_t SetPlaybackSteps(std::int32_t channel, std::int32_t steps);
    // Whether this client paces the playback (a client does not until it
    // asks to); a pacing client takes every block and says so with
    // AcknowledgeBlock.
    std::int32_t SetPlaybackPacing(bool pacing);
    std::int32_t AcknowledgeBlock();

    // A client's next notification (a Notify pair, or a GPS character with
    // kind kSrvEventGps); false when none is waiting.
    bool NextEvent(SrvEvent* event);
    // Notifications the server could not queue because this client lagged.
    std::uint32_t LostEvents();

    // The server's side of client supervision: frees every client record
    // whose process has ended (and the virtual channels it owned). Returns how
    // many; `gone` receives each one's program name first.
    int ReleaseDeadClients(const std::function<void(const std::string& program)>& gone = {});
    // Whether the program holding client record `client` still runs; a record
    // without a process (Window 0) counts as running.
    static bool ClientAlive(const SrvClient& client);

    // The process id of a live server that fills the user's block and holds
    // the data server's lock, 0 when none does (or it is this process).
    static std::int32_t RunningServer();

    // Why the last GetInfoPointer could not make the block (the object in its
    // place and why, or the system's reason); empty after one that could.
    const std::string& LastError() const { return lastError_; }

    // Whether another process cut the block short under this control's
    // mapping: it then reads as zeros, and no server is seen through it.
    bool BlockCut() const;

    // This control's client record, -1 when not connected.
    int ClientIndex() const { return client_; }
    // The block this control maps, null when none.
    SrvInfo* Info() const { return info_; }
    // Longest wait for an answer to a request (default 3 s).
    void SetRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

private:
    enum class Role { None, Server, Client };

    SrvInfo* Live();  // the block when a live server fills it
    const SrvChannel* Slot(std::int32_t channel, SrvInfo** info);
    const SrvChanParam* Param(const SrvInfo& info, const SrvChannel& slot) const;
    const SrvModule* ModuleOf(const SrvInfo& info, const SrvChannel& slot) const;
    std::int32_t Claim(std::int32_t number);
    void Release();
    std::int32_t Request(std::int32_t code, std::int32_t device, std::int32_t arg,
                         std::int32_t arg2, std::int32_t* result);
    std::int32_t Post(std::int32_t code, std::int32_t type, std::int32_t number, std::int32_t arg,
                      std::int32_t arg2, std::int32_t* result);
    float FloatRequest(std::int32_t code, std::int32_t device, std::int32_t arg);
    // Runs `op` on the block under the lock when this control is a client of
    // a live server.
    template <class Op>
    std::int32_t OnClientBlock(Op op);
    bool FreeClient(int index, std::int32_t seen);
    void PushEvent(SrvClient& client, std::int32_t kind, std::int32_t value);

    mutable std::mutex mutex_;
    IDataServerEvents* sink_ = nullptr;
    Role role_ = Role::None;
    std::unique_ptr<ipc::SharedMemory> shm_;
    SrvInfo* info_ = nullptr;
    int client_ = -1;
    std::int32_t number_ = -1;
    std::chrono::milliseconds requestTimeout_{3000};
    std::chrono::steady_clock::time_point liveCheckedAt_{};
    bool liveAtCheck_ = false;
    std::int32_t livePid_ = 0;
    std::string lastError_;
};

}  // namespace velkor::controls
