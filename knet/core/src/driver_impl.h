// Records behind Driver: device slots (every process), peers and devices
// (serving process only).
#pragma once

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "knet/core/driver.h"

namespace knet {

struct Driver::Slot {
    std::uint32_t index = 0;
    std::atomic<int> openCount{0};
    std::atomic<int> state{kClosed};
    std::mutex addrMutex;
    SockAddr16 addr;
    std::mutex requestLock;  // one locking operation of this device at a time

    // The pending request. Everything the loop thread writes for the caller
    // lives here, so a caller that gave up can never be written to later.
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
    bool sent = false;
    bool done = false;
    std::uint8_t pendingType = 0;
    std::int32_t result = 0;
    Frame out;
    std::array<std::uint8_t, kCommandBlock> block{};
    std::uint32_t dig[3] = {};  // output enable, input, output
    std::deque<std::array<std::uint8_t, kCommandBlock>> fifo;
    // Answers still due for requests whose callers gave up: such an answer
    // must be dropped, not taken for the answer of a newer request.
    std::array<std::uint16_t, 32> stale{};

    std::mutex infoMutex;
    AdcInfo info{};

    std::mutex ringMutex;
    SharedRing rings[2];
};

struct Driver::Peer {
    Driver* drv = nullptr;
    std::uint32_t id = 0;
    std::int32_t pid = 0;  // the client process, as the socket tells
    uv_pipe_t pipe{};
    FrameReader reader;
    bool closing = false;
};

struct Driver::Conn {
    Device* dev = nullptr;
    int kind = 0;   // 0 commands, 1 ADC stream, 2 DAC stream
    int state = 0;  // 0 closed, 1 connecting, 2 closing, 3 greeting length, 4 greeting, 5 ready
    uv_tcp_t tcp{};
    uv_connect_t connectReq{};
    // A reply may be read before libuv reports its request written, so a few
    // writes may be outstanding; more means the module stopped reading.
    struct Write {
        uv_write_t req{};
        std::array<std::uint8_t, kModuleBlock> data{};
        bool busy = false;
    };
    Write writes[4];
    int pendingWrites = 0;
    uv_timer_t writeTimer{};
    bool reading = false;
    std::uint32_t blocksPerRead = 1;
    std::size_t collected = 0;
    std::uint8_t* area = nullptr;
    std::uint8_t lengthBytes[4] = {};
    std::size_t lengthGot = 0;
    std::uint32_t greeting = 0;
    std::uint32_t greetingGot = 0;
    std::uint8_t discard[512] = {};
    std::array<std::uint8_t, kModuleBlock> send{};
};

struct Driver::Device {
    Driver* drv = nullptr;
    std::uint32_t index = 0;
    bool handlesReady = false;
    Conn conn[3];
    uv_timer_t connectTimer{}, keepAlive{}, queueTimer{}, opTimer{};
    int openHandles = 0;  // TCP handles not yet closed

    std::array<std::uint8_t, kModuleBlock> command{};
    std::array<std::uint8_t, kModuleBlock> reply{};
    std::vector<std::uint8_t> adcArea;   // 64 blocks
    std::vector<std::uint8_t> dacStage;  // 64 blocks
    std::array<std::uint8_t, kModuleBlock> dacRequest{};
    std::uint32_t stageIndex = 0, stageCount = 0;

    std::int32_t state = kClosed;
    SockAddr16 addr;
    std::uint32_t connectMs = 0, replyMs = 0;
    bool wasReady = false;
    bool closing = false;
    bool closeRequested = false;
    int phase = 0;

    int lockCount = 0;
    std::uint32_t lockHolder = 0;
    std::uint64_t lockSince = 0;  // the loop's time (ms) the holder took the lock
    int op = 0;
    bool hasRequest = false;
    std::uint8_t reqType = 0;
    std::uint32_t reqPeer = 0;
    struct Queued {
        std::uint32_t peer;
        Frame frame;
    };
    std::list<Queued> queue;
    std::uint32_t commandOwner = 0;
    // A command block's request ends when it is written, but the module
    // answers it later: the device's next operation waits for that reply (or
    // the reply time-out), or it would take the reply for its own. Another
    // command block need not wait (Driver::CommandMayFollow).
    bool commandWritten = false;
    bool commandReplied = false;

    AdcInfo info{};
    std::uint16_t putInfoModify = 0;
    bool userHeld = false;       // this device's open counted a user of the serving
    bool positionDirty = false;  // a position the clients have not all been sent

    SharedRing rings[2];
    AdcStreamState adc;
    std::uint32_t dacPos = 0;
    std::uint64_t dacCounter = 0;
};

struct Driver::Server {
    int state = 0;  // 0 none, 1 failed or stopping, 2 serving
    int users = 0;
    int lockFd = -1;
    uv_pipe_t listen{};
    bool listenOpen = false;
    // The listening handle is still being closed: it cannot be set up again
    // (nor the serving stopped) before libuv has finished with it.
    bool listenClosing = false;
    std::string boundPath;
    std::list<std::unique_ptr<Peer>> peers;
    std::uint32_t nextPeer = 2;
    std::vector<std::unique_ptr<Device>> devices;
    uv_timer_t stopPoll{};
    bool stopPollInit = false;
    uv_timer_t positionTimer{};
    bool positionTimerInit = false;
    bool positionTimerOn = false;
    uv_timer_t lockTimer{};  // the next lock hold that comes of age
    bool lockTimerInit = false;
};

// Operation states of a device.
enum Op {
    kOpIdle = 0,
    kOpDescriptor = 1,
    kOpConfigure = 2,
    kOpAdcStart = 3,
    kOpDacStart = 4,
    kOpAdcStop = 6,
    kOpAdcDrain = 7,
    kOpAdcStop2 = 8,
    kOpDacStop = 9,
    kOpDacDrain = 10,
    kOpCommand = 12,
    kOpDigInput = 13,
    kOpDigOutput = 14,
    kOpDigOutEnable = 15,
};

inline bool DeviceSlotValid(std::uint32_t index) {
    return index < kDevices;
}

// FILETIME of the current wall time (100 ns since 1601).
std::uint64_t FileTimeNow();

}  // namespace knet
