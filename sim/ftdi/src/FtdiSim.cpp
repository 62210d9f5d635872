// The simulated FTDI libraries: the entry points of FtdiEntryPoints.h over a
// registry of attached converters, and the control interface of FtdiSim.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiEntryPoints.h"
#include "buscore/masters/UsbCanBlock.h"
#include "sim/ftdi/FtdiSim.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/RtuFrame.h"
#include "sim/nxxx/SimInProcessPort.h"
#include "sim/nxxx/SimLine.h"
#include "velkor/platform/clock.h"

namespace {

namespace platform = velkor::platform;
using velkor::sim::Bytes;
using velkor::sim::SimLine;

// GPIO bit that FT_ReadGPIO adds to its result once a pending answer's ready time has passed.
constexpr std::uint8_t kReadyLine = 0x04;
// GPIO bit that FT_WriteGPIO watches: when it stops being both an output and high, that is counted
// as a reset.
constexpr std::uint8_t kResetLine = 0x20;
// One GPIO read is a USB round trip: a high-speed micro-frame.
constexpr double kGpioReadMs = 0.125;
// Used when the attach spec gives no positive window. TakeBlock keeps a line answer only if its
// first chunk starts within the window.
constexpr double kDefaultAnswerWindowMs = 20;
// The four user-area bytes live in Converter::eeprom, lowest byte first. FT_EE_UARead returns at
// most this many bytes, and FT_EE_UAWrite refuses to write more.
constexpr std::size_t kUserArea = 4;
// A card image must hold a whole number of sectors. A request's sector number times this size
// gives its byte offset in the image.
constexpr std::uint32_t kCardSector = 512;
// A card answers within a fraction of a millisecond per sector.
constexpr double kCardSectorMs = 0.02;
// Offset in a card block where the 32-bit sector number begins. The answer copies 48 bytes from
// here back unchanged.
constexpr std::size_t kCardParamsOffset = 2060;

// The card image, closed with its converter.
struct CardImage {
    // Stays -1 until open() succeeds, so the destructor closes only a descriptor that was actually
    // opened.
    int fd = -1;
    // Image size taken from fstat. TakeCardBlock checks every read and write against it.
    std::uint64_t bytes = 0;
    ~CardImage() {
        if (fd >= 0)
            close(fd);
    }
};

// The simulated state of one converter. It is held by shared_ptr in the registry lists and in each
// open handle, so an open handle keeps it alive after a detach.
struct Converter {
    // One of the VELKOR_FTDI_SIM_* kinds. It decides serial or SPI behaviour and whether SPI
    // blocks go to TakeBlock or TakeCardBlock.
    std::int32_t kind = 0;
    std::string serial;
    std::string description;
    std::uint32_t eeprom = 0;
    double answerWindowMs = kDefaultAnswerWindowMs;
    // Bitmask of VELKOR_FTDI_SIM_* fault flags, replaced whole by VelkorFtdiSim_SetFaults and
    // tested with Has.
    std::uint32_t faults = 0;
    // Cleared by detach and reset. Find then answers IoError for handles still pointing here,
    // except when the handle is being closed.
    bool attached = true;
    // Set by NewHandle and cleared by CloseHandle. FT_Open and SPI_OpenChannel both refuse an open
    // converter, so it has at most one handle of either kind.
    bool open = false;
    // Simulated bus built from the line description. The port reads and writes it in-process for
    // serial handles.
    std::unique_ptr<SimLine> line;
    std::unique_ptr<velkor::sim::SimInProcessPort> port;
    // Serial side, as the host set it.
    std::uint32_t baud = 9600;
    // Kept for VelkorFtdiSim_GetState. Of these serial settings, only baud and parity are compared
    // with the line in HearsLine.
    std::uint8_t wordLength = 8, stopBits = 0, parity = 0, latencyMs = 16;
    // Stored and reported only; FT_Read does not wait on them.
    std::uint32_t readTimeoutMs = 0, writeTimeoutMs = 0;
    // SPI side.
    bool spiInitialised = false;
    // Copied whole by SPI_InitChannel. ClockRate times every SPI transfer, and SPI_ChangeCS
    // overwrites configOptions alone.
    ChannelConfig config{};
    std::uint8_t gpioDirection = 0, gpioValue = 0;
    std::uint32_t resets = 0, blocksWritten = 0, badBlocks = 0, lastCounter = 0,
                  lastPayloadLength = 0, answerCounter = 0;
    // True while `answer` holds a block the host has not read. It becomes readable at readyAtMs,
    // is consumed by SPI_Read, and is dropped by a reset or by reopening the channel.
    bool pending = false;
    double readyAtMs = 0;
    // One block is rebuilt by each accepted write, so an unread answer is overwritten by the next
    // valid request.
    std::array<std::uint8_t, UsbCanBlock::kSize> answer{};
    // Counts serial writes the line heard and SPI blocks that parsed. Rejected blocks count only
    // in blocksWritten and badBlocks.
    std::uint64_t requests = 0;
    // Modelled round trip of the last block: write transfer, line or card time, then the read-back
    // transfer.
    double lastBlockTimeMs = 0;
    std::unique_ptr<CardImage> card;
    // Taken from the last card block that parsed.
    std::uint8_t lastCommand = 0;
    std::uint32_t lastSector = 0;

    bool IsCan() const { return kind == VELKOR_FTDI_SIM_CAN; }
    bool IsCard() const { return kind == VELKOR_FTDI_SIM_CARD; }
    // USB-CAN converters and memory cards are the SPI channels.
    bool IsSpi() const { return IsCan() || IsCard(); }
    // True when any bit of `fault` is set.
    bool Has(std::uint32_t fault) const { return (faults & fault) != 0; }
    // Devices answer only when the host's baud and parity equal the line's. Word length and stop
    // bits are not compared.
    bool HearsLine() const {
        // `line` is always set by AttachTo before a converter enters a registry list.
        const velkor::sim::LineSettings s = line->Settings();
        return s.baud == baud && s.parity == parity;
    }
};

// FT_Open makes Serial handles and SPI_OpenChannel makes Spi ones. Find rejects a handle used with
// the other library as InvalidHandle.
enum class HandleKind { Serial, Spi };

struct OpenHandle {
    std::shared_ptr<Converter> converter;
    HandleKind kind;
};

// The whole process-wide state. Every entry point holds `mutex` for its full call.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Converter>> attached;  // in plug order
    // Queued converters. They join `attached` only on the next FT_CreateDeviceInfoList, after that
    // call has counted the current list.
    std::vector<std::shared_ptr<Converter>> afterCount;
    // Keyed by the integer value of the FT_HANDLE given out.
    std::map<std::uintptr_t, OpenHandle> handles;
    // Handle values start here and only grow, so no handle is null and a closed handle's value is
    // never handed out again.
    std::uintptr_t nextHandle = 0x1000;
};

// Function-local static, built on first use by whichever entry point comes first.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// The host's clock, when it gave one.
class HostClock final : public platform::IClock {
public:
    // Copies the callback struct, so the host's struct need not outlive VelkorFtdiSim_SetClock.
    // `context` is passed back to both callbacks.
    explicit HostClock(const VelkorFtdiSimClock& c) : c_(c) {}
    platform::Nanoseconds SteadyNow() override {
        return platform::Nanoseconds(c_.steadyNs(c_.context));
    }
    // Only steady time and sleeping go through the host; wall time comes from the system clock.
    platform::WallTime WallNow() override { return std::chrono::system_clock::now(); }
    void SleepFor(platform::Nanoseconds d) override { c_.sleepNs(c_.context, d.count()); }
    // Ignores the condition variable and polls `ready` in host-clock sleeps of at most 1 ms,
    // unlocking while asleep so other threads can change state. For example, a 2.5 ms timeout
    // sleeps 1, 1, then 0.5 ms.
    bool WaitFor(std::condition_variable& /*cv*/, std::unique_lock<std::mutex>& lock,
                 platform::Nanoseconds timeout, const std::function<bool()>& ready) override {
        const platform::Nanoseconds end = SteadyNow() + timeout;
        while (!ready()) {
            const platform::Nanoseconds left = end - SteadyNow();
            // After the deadline, one last check of `ready` decides the result.
            if (left <= platform::Nanoseconds::zero())
                return ready();
            lock.unlock();
            SleepFor(std::min<platform::Nanoseconds>(left, std::chrono::milliseconds(1)));
            lock.lock();
        }
        return true;
    }

private:
    VelkorFtdiSimClock c_;
};

// While it exists, g_hostClock is the platform clock. Resetting it returns to the default clock.
std::unique_ptr<platform::ScopedClock> g_scopedClock;
std::unique_ptr<HostClock> g_hostClock;

// Reads whichever clock is installed, so ready times follow a virtual host clock in tests.
double NowMs() {
    return platform::SteadyMilliseconds();
}

// Copies at most size - 1 characters and zero-fills the rest, so the output is always terminated.
// `size` must be at least 1.
void CopyText(char* out, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
}

// Writes the reason only when a buffer of nonzero size is given. Always returns -1, the failure
// value of the control calls.
int Error(char* error, std::uint32_t size, const std::string& why) {
    if (error != nullptr && size > 0)
        CopyText(error, size, why);
    return -1;
}

// SPI kinds are flagged high-speed and get a different Type and ID from serial ones. LocId is 0x11
// plus the index the caller passes, so index 2 gives 0x13.
FT_DEVICE_LIST_INFO_NODE RecordOf(const Converter& c, std::size_t index) {
    FT_DEVICE_LIST_INFO_NODE r{};
    r.Flags = (c.open ? FT_FLAGS_OPENED : 0) | (c.IsSpi() ? FT_FLAGS_HISPEED : 0);
    r.Type = c.IsSpi() ? 8 : 5;
    r.ID = c.IsSpi() ? 0x04036014u : 0x04036001u;
    r.LocId = static_cast<std::uint32_t>(0x11 + index);
    CopyText(r.SerialNumber, sizeof r.SerialNumber, c.serial);
    CopyText(r.Description, sizeof r.Description, c.description);
    return r;
}

// SPI-kind converters (CAN and card) in plug order. For example, attached RS485, CAN, card gives
// channel 0 = CAN and channel 1 = card.
std::vector<std::shared_ptr<Converter>> CanConverters(Registry& reg) {
    std::vector<std::shared_ptr<Converter>> out;
    for (const auto& c : reg.attached) {
        if (c->IsSpi())
            out.push_back(c);
    }
    return out;
}

// The converter behind a handle, with the registry locked; a status when
// there is none, it is of the other kind, or its converter was unplugged.
FT_STATUS Find(Registry& reg, FT_HANDLE handle, HandleKind kind, Converter*& out,
               bool evenDetached = false) {
    // A handle value never handed out, or already closed, is not in the map and gives
    // InvalidHandle.
    const auto it = reg.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == reg.handles.end() || it->second.kind != kind)
        return FtStatus::InvalidHandle;
    // A raw pointer is enough here: the handle entry owns a shared_ptr, and the caller keeps the
    // lock while it uses the pointer.
    out = it->second.converter.get();
    // An unplugged converter fails with IoError. CloseHandle passes evenDetached so such a handle
    // can still be closed.
    if (!out->attached && !evenDetached)
        return FtStatus::IoError;
    return FtStatus::Ok;
}

// The caller holds the registry lock and has checked that the converter is not open.
FT_HANDLE NewHandle(Registry& reg, const std::shared_ptr<Converter>& c, HandleKind kind) {
    const std::uintptr_t id = reg.nextHandle++;
    reg.handles.emplace(id, OpenHandle{c, kind});
    c->open = true;
    return reinterpret_cast<FT_HANDLE>(id);
}

FT_STATUS CloseHandle(FT_HANDLE handle, HandleKind kind) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    Converter* c = nullptr;
    if (const FT_STATUS s = Find(reg, handle, kind, c, true); s != FtStatus::Ok)
        return s;
    // Clears `open` so the converter can be opened again, through either library.
    c->open = false;
    reg.handles.erase(reinterpret_cast<std::uintptr_t>(handle));
    return FtStatus::Ok;
}

// Runs `fn(converter)` on the converter of a serial handle.
template <class Fn>
FT_STATUS WithSerial(FT_HANDLE handle, Fn&& fn) {
    // The lock is held while `fn` runs, so `fn` must not call an entry point that locks the
    // registry again.
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    Converter* c = nullptr;
    if (const FT_STATUS s = Find(reg, handle, HandleKind::Serial, c); s != FtStatus::Ok)
        return s;
    return fn(*c);
}

// Same as WithSerial, for handles from SPI_OpenChannel.
template <class Fn>
FT_STATUS WithSpi(FT_HANDLE handle, Fn&& fn) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    Converter* c = nullptr;
    if (const FT_STATUS s = Find(reg, handle, HandleKind::Spi, c); s != FtStatus::Ok)
        return s;
    return fn(*c);
}

// An RTU answer as the converter's processor hands it on: the byte count of a
// read grows to two bytes. Anything it cannot read as a frame goes on as it came.
Bytes ToCanDialect(const Bytes& rtu) {
    // Passed on unchanged: frames shorter than five bytes, exception answers (high bit of the
    // function byte set), answers with function byte 16, and frames whose CRC fails.
    if (rtu.size() < 5 || (rtu[1] & 0x80) != 0 || rtu[1] == 16 ||
        !velkor::sim::CrcMatches(rtu.data(), rtu.size()))
        return rtu;
    // Only a frame of exactly address, function, count, data and two CRC bytes is converted.
    const std::size_t count = rtu[2];
    if (rtu.size() != 5 + count)
        return rtu;
    // Example: 01 03 04 d0 d1 d2 d3 plus CRC (9 bytes) becomes 01 03 00 04 d0 d1 d2 d3 plus a new
    // CRC (10 bytes).
    Bytes out = {rtu[0], rtu[1], 0, static_cast<std::uint8_t>(count)};
    out.insert(out.end(), rtu.begin() + 3, rtu.begin() + 3 + static_cast<std::ptrdiff_t>(count));
    // The CRC is computed again because the inserted zero byte changes it.
    velkor::sim::AppendCrc(out);
    return out;
}

// SPI transfer time of `size` bytes at the channel's clock.
double SpiMs(std::uint32_t size, std::uint32_t clockRate) {
    // Eight bits per byte. For example, 100 bytes at 1,000,000 Hz take 100*8*1000/1e6 = 0.8 ms. A
    // zero clock gives 0 rather than dividing by zero.
    return clockRate == 0 ? 0 : static_cast<double>(size) * 8 * 1000 / clockRate;
}

// The processor takes a request block.
void TakeBlock(Converter& c, const std::uint8_t* block, std::uint32_t size) {
    // Counted before validation, so blocksWritten includes the bad blocks.
    ++c.blocksWritten;
    UsbCanBlock::View view;
    // A rejected block prepares no answer and leaves `pending` as it was, so an earlier unread
    // answer stays readable.
    if (size != UsbCanBlock::kSize || !UsbCanBlock::Parse(block, view)) {
        ++c.badBlocks;
        return;
    }
    c.lastCounter = view.counter;
    c.lastPayloadLength = view.length;
    const Bytes request(view.payload, view.payload + view.length);
    ++c.requests;
    // Time of one character at the line's settings, used to time both the request and the answer.
    const double charMs = c.line->CharMs();
    const double requestMs = static_cast<double>(request.size()) * charMs;
    Bytes payload = request;  // nothing answered: the request comes back
    double answerMs = c.answerWindowMs;
    // The answer chunks, each with its start time in ms.
    const std::vector<velkor::sim::AnswerChunk> chunks = c.line->Transact(request);
    if (!chunks.empty()) {
        const auto& last = chunks.back();
        // The time the last chunk's final character ends.
        const double endMs = last.startMs + static_cast<double>(last.bytes.size()) * charMs;
        // An answer that has begun within the window is taken whole.
        if (chunks.front().startMs <= c.answerWindowMs) {
            // All chunks are joined and read as one RTU frame.
            Bytes rtu;
            for (const auto& chunk : chunks)
                rtu.insert(rtu.end(), chunk.bytes.begin(), chunk.bytes.end());
            payload = ToCanDialect(rtu);
            answerMs = endMs;
        }
    }
    // The ECHO fault replaces any answer with the request itself.
    if (c.Has(VELKOR_FTDI_SIM_ECHO))
        payload = request;
    std::uint8_t* a = c.answer.data();
    UsbCanBlock::Build(a, c.answerCounter++, payload.data(), payload.size());
    // The MARKER fault overwrites bytes 2 and 3 and then reseals, so the check value still passes
    // but the marker is wrong.
    if (c.Has(VELKOR_FTDI_SIM_MARKER)) {
        UsbCanBlock::Put16(a + 2, 0x55AB);
        UsbCanBlock::Seal(a);
    }
    // The LENGTH fault claims one byte more than the maximum payload and reseals, so only the
    // length check fails.
    if (c.Has(VELKOR_FTDI_SIM_LENGTH)) {
        UsbCanBlock::Put16(a + UsbCanBlock::kLengthOffset, UsbCanBlock::kMaxPayload + 1);
        UsbCanBlock::Seal(a);
    }
    // Applied last, so no reseal can undo the corrupted check value.
    if (c.Has(VELKOR_FTDI_SIM_BAD_CRC))
        a[UsbCanBlock::kCrcOffset] ^= 0xFF;
    // The block has arrived once its transfer (timed by the caller) is over.
    const double transferMs = SpiMs(UsbCanBlock::kSize, c.config.ClockRate);
    c.pending = true;
    // Example: 8 request bytes at 1 ms each and an answer ending at 12 ms make the block ready
    // transferMs + 20 ms after now.
    c.readyAtMs = NowMs() + transferMs + requestMs + answerMs;
    // Adds a second transfer for reading the answer block back.
    c.lastBlockTimeMs = transferMs + requestMs + answerMs + transferMs;
}

// The card's blocks carry their check value high byte first.
void SealCard(std::uint8_t* block) {
    // Uses the same check value as CAN blocks, written high byte first.
    const std::uint16_t crc = UsbCanBlock::Crc(block);
    block[UsbCanBlock::kCrcOffset] = static_cast<std::uint8_t>(crc >> 8);
    block[UsbCanBlock::kCrcOffset + 1] = static_cast<std::uint8_t>(crc);
}

bool ParseCard(const std::uint8_t* block, UsbCanBlock::View& view) {
    const std::uint16_t crc = UsbCanBlock::Crc(block);
    // A card block needs 0xAA 0x55 at bytes 2–3 and a high-byte-first check value. Counter and
    // length sit where they do in UsbCanBlock.
    if (block[2] != 0xAA || block[3] != 0x55 ||
        block[UsbCanBlock::kCrcOffset] != static_cast<std::uint8_t>(crc >> 8) ||
        block[UsbCanBlock::kCrcOffset + 1] != static_cast<std::uint8_t>(crc))
        return false;
    view.counter = UsbCanBlock::Get32(block + UsbCanBlock::kCounterOffset);
    view.length = UsbCanBlock::Get16(block + UsbCanBlock::kLengthOffset);
    view.payload = block + UsbCanBlock::kPayloadOffset;
    // The view is filled before the length check, but a block claiming more than kMaxPayload is
    // still refused.
    return view.length <= UsbCanBlock::kMaxPayload;
}

// The card takes a block: command 2 reads sectors of the image into the
// answer, command 3 writes the block's sectors into the image.
void TakeCardBlock(Converter& c, const std::uint8_t* block, std::uint32_t size) {
    ++c.blocksWritten;
    UsbCanBlock::View view;
    if (size != UsbCanBlock::kSize || !ParseCard(block, view)) {
        ++c.badBlocks;
        return;
    }
    const std::uint8_t command = block[UsbCanBlock::kTypeOffset];
    const std::uint32_t sector = UsbCanBlock::Get32(block + kCardParamsOffset);
    c.lastCounter = view.counter;
    c.lastPayloadLength = view.length;
    c.lastCommand = command;
    c.lastSector = sector;
    ++c.requests;
    // Computed in 64 bits so large sector numbers cannot overflow. For example, sector 3 gives
    // offset 1536, and 1024 bytes there need an image of at least 2560 bytes.
    const std::uint64_t offset = static_cast<std::uint64_t>(sector) * kCardSector;
    // The length must be whole sectors and end inside the image. A zero length passes and reads or
    // writes nothing.
    const bool fits = view.length % kCardSector == 0 && offset + view.length <= c.card->bytes;
    Bytes data;
    // 1 means failure: the request did not fit, the command is unknown, or the I/O was short. Only
    // complete I/O sets 0.
    std::uint8_t status = 1;
    if (fits && command == 2) {
        data.resize(view.length);
        // A short read clears the data, so the answer never carries partial sectors.
        if (pread(c.card->fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
            static_cast<ssize_t>(data.size()))
            status = 0;
        else
            data.clear();
    } else if (fits && command == 3) {
        if (pwrite(c.card->fd, view.payload, view.length, static_cast<off_t>(offset)) ==
            static_cast<ssize_t>(view.length))
            status = 0;
    }
    if (c.Has(VELKOR_FTDI_SIM_ECHO))
        data.assign(view.payload, view.payload + view.length);
    // The OVERSIZE fault pads (or cuts) the answer data to kMaxPayload bytes, padding with 0xEE.
    if (c.Has(VELKOR_FTDI_SIM_OVERSIZE))
        data.resize(UsbCanBlock::kMaxPayload, 0xEE);
    std::uint8_t* a = c.answer.data();
    UsbCanBlock::Build(a, c.answerCounter++, data.data(), data.size());
    // Command and status are placed after Build, before SealCard covers them.
    a[UsbCanBlock::kTypeOffset] = command;
    a[UsbCanBlock::kTypeOffset + 1] = status;
    // The answer repeats the request's 48 parameter bytes, sector number included.
    std::memcpy(a + kCardParamsOffset, block + kCardParamsOffset, 48);
    SealCard(a);
    if (c.Has(VELKOR_FTDI_SIM_MARKER)) {
        UsbCanBlock::Put16(a + 2, 0x55AB);
        SealCard(a);
    }
    if (c.Has(VELKOR_FTDI_SIM_LENGTH)) {
        UsbCanBlock::Put16(a + UsbCanBlock::kLengthOffset, UsbCanBlock::kMaxPayload + 1);
        SealCard(a);
    }
    if (c.Has(VELKOR_FTDI_SIM_BAD_CRC))
        a[UsbCanBlock::kCrcOffset] ^= 0xFF;
    const double transferMs = SpiMs(UsbCanBlock::kSize, c.config.ClockRate);
    // One kCardSectorMs per sector plus one more. For example, 1024 bytes (2 sectors) take 0.02 *
    // 3 = 0.06 ms.
    const double accessMs = kCardSectorMs * (view.length / kCardSector + 1);
    c.pending = true;
    c.readyAtMs = NowMs() + transferMs + accessMs;
    c.lastBlockTimeMs = transferMs + accessMs + transferMs;
}

// On any failure the unique_ptr's destructor closes the descriptor. On success the converter owns
// it.
int OpenCardImage(const char* path, Converter& c, std::string& why) {
    if (path == nullptr || *path == 0) {
        why = "a memory card needs an image file";
        return -1;
    }
    auto image = std::make_unique<CardImage>();
    // Opened for reading and writing with no O_CREAT, so the image must already exist.
    image->fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (image->fd < 0 || fstat(image->fd, &st) != 0) {
        why = std::string("cannot open the card image ") + path;
        return -1;
    }
    // Must be a non-empty regular file of whole sectors. For example, a 1000-byte file is refused.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % kCardSector != 0) {
        why = std::string("not a card image of whole sectors: ") + path;
        return -1;
    }
    image->bytes = static_cast<std::uint64_t>(st.st_size);
    c.card = std::move(image);
    return 0;
}

// `list` selects `attached` or `afterCount`. All checks, card opening and line building happen
// before the lock, so a failed attach leaves the registry unchanged.
int AttachTo(std::vector<std::shared_ptr<Converter>> Registry::*list,
             const VelkorFtdiSimConverter* spec, char* error, std::uint32_t errorSize) {
    if (spec == nullptr ||
        (spec->kind != VELKOR_FTDI_SIM_RS485 && spec->kind != VELKOR_FTDI_SIM_CAN &&
         spec->kind != VELKOR_FTDI_SIM_CARD))
        return Error(error, errorSize, "unknown converter kind");
    auto c = std::make_shared<Converter>();
    c->kind = spec->kind;
    c->serial = spec->serial != nullptr ? spec->serial : "";
    c->description = spec->description != nullptr ? spec->description : "";
    // Names over these lengths are refused rather than truncated later by CopyText.
    if (c->serial.size() > 15 || c->description.size() > 63)
        return Error(error, errorSize, "serial or description too long");
    c->eeprom = spec->eepromWord;
    // A zero or negative window keeps the 20 ms default.
    if (spec->answerWindowMs > 0)
        c->answerWindowMs = spec->answerWindowMs;
    if (c->IsCard()) {
        if (std::string why; OpenCardImage(spec->cardImage, *c, why) != 0)
            return Error(error, errorSize, why);
    }
    // With no XML, the default description gives a line without devices.
    velkor::sim::LineDescription description;
    if (spec->lineXml != nullptr) {
        std::string why;
        if (velkor::sim::ParseLineDescription(spec->lineXml, spec->baseDir ? spec->baseDir : "",
                                              description, why) != 0)
            return Error(error, errorSize, why);
    }
    // The line takes the described settings, which HearsLine compares with the host's.
    c->line = std::make_unique<SimLine>(description.settings);
    if (std::string why; velkor::sim::BuildLine(description, *c->line, why) != 0)
        return Error(error, errorSize, why);
    c->port = std::make_unique<velkor::sim::SimInProcessPort>(*c->line);
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    (reg.*list).push_back(std::move(c));
    return 0;
}

}  // namespace

// ---- control ----

extern "C" int VelkorFtdiSim_Reset(void) {
    // Marks attached converters unplugged, then drops every list and handle. Queued converters are
    // dropped without ever being attached.
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    for (const auto& c : reg.attached)
        c->attached = false;
    reg.attached.clear();
    reg.afterCount.clear();
    reg.handles.clear();
    return 0;
}

extern "C" int VelkorFtdiSim_Attach(const VelkorFtdiSimConverter* converter, char* error,
                                    uint32_t errorSize) {
    return AttachTo(&Registry::attached, converter, error, errorSize);
}

extern "C" int VelkorFtdiSim_AttachAfterNextCount(const VelkorFtdiSimConverter* converter,
                                                  char* error, uint32_t errorSize) {
    return AttachTo(&Registry::afterCount, converter, error, errorSize);
}

// A null serial matches converters with an empty serial. Open handles keep their converter alive,
// but Find then answers IoError.
extern "C" int VelkorFtdiSim_Detach(const char* serial) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    const std::string key = serial != nullptr ? serial : "";
    // stable_partition keeps the survivors in plug order and moves every converter with the serial
    // to the end.
    const auto gone = std::stable_partition(reg.attached.begin(), reg.attached.end(),
                                            [&](const auto& c) { return c->serial != key; });
    if (gone == reg.attached.end())
        return -1;
    for (auto it = gone; it != reg.attached.end(); ++it)
        (*it)->attached = false;
    reg.attached.erase(gone, reg.attached.end());
    return 0;
}

namespace {

// Runs `fn` on each attached converter with the serial and returns 0 if any matched. Converters
// still queued for the next count are not reached.
template <class Fn>
int WithAttached(const char* serial, Fn&& fn) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    const std::string key = serial != nullptr ? serial : "";
    int found = -1;
    for (const auto& c : reg.attached) {
        if (c->serial == key) {
            fn(*c);
            found = 0;
        }
    }
    return found;
}

}  // namespace

extern "C" int VelkorFtdiSim_SetFaults(const char* serial, uint32_t faults) {
    return WithAttached(serial, [&](Converter& c) { c.faults = faults; });
}

extern "C" int VelkorFtdiSim_SetEepromWord(const char* serial, uint32_t word) {
    return WithAttached(serial, [&](Converter& c) { c.eeprom = word; });
}

// The state is zeroed first, so a serial with no match returns -1 with an all-zero state.
extern "C" int VelkorFtdiSim_GetState(const char* serial, VelkorFtdiSimState* state) {
    if (state == nullptr)
        return -1;
    *state = VelkorFtdiSimState{};
    bool first = true;
    // Only the first converter with the serial is reported.
    return WithAttached(serial, [&](Converter& c) {
        if (!first)
            return;
        first = false;
        VelkorFtdiSimState& s = *state;
        s.attached = c.attached ? 1 : 0;
        s.open = c.open ? 1 : 0;
        s.eepromWord = c.eeprom;
        s.baudRate = c.baud;
        s.wordLength = c.wordLength;
        s.stopBits = c.stopBits;
        s.parity = c.parity;
        s.latencyMs = c.latencyMs;
        s.readTimeoutMs = c.readTimeoutMs;
        s.writeTimeoutMs = c.writeTimeoutMs;
        s.lineBaudRate = c.line->Settings().baud;
        s.lineParity = c.line->Settings().parity;
        s.spiInitialised = c.spiInitialised ? 1 : 0;
        s.gpioDirection = c.gpioDirection;
        s.gpioValue = c.gpioValue;
        s.clockRate = c.config.ClockRate;
        s.configOptions = c.config.configOptions;
        s.resets = c.resets;
        s.blocksWritten = c.blocksWritten;
        s.badBlocks = c.badBlocks;
        s.lastCounter = c.lastCounter;
        s.lastPayloadLength = c.lastPayloadLength;
        s.requests = c.requests;
        s.lastBlockTimeMs = c.lastBlockTimeMs;
        s.lastCommand = c.lastCommand;
        s.lastSector = c.lastSector;
    });
}

// A null clock, or one missing either callback, leaves the default platform clock in place.
extern "C" void VelkorFtdiSim_SetClock(const VelkorFtdiSimClock* clock) {
    // The scope is ended before the clock it refers to is destroyed.
    g_scopedClock.reset();
    g_hostClock.reset();
    if (clock != nullptr && clock->steadyNs != nullptr && clock->sleepNs != nullptr) {
        g_hostClock = std::make_unique<HostClock>(*clock);
        g_scopedClock = std::make_unique<platform::ScopedClock>(*g_hostClock);
    }
}

// ---- the driver library ----

extern "C" FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
    // The count is taken before the queue is moved in. For example, with 1 attached and 1 queued,
    // this call returns 1 and later calls see 2.
    if (count == nullptr)
        return FtStatus::InvalidParameter;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    *count = static_cast<std::uint32_t>(reg.attached.size());
    for (auto& c : reg.afterCount)
        reg.attached.push_back(std::move(c));
    reg.afterCount.clear();
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) {
    if (list == nullptr || count == nullptr)
        return FtStatus::InvalidParameter;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    // `room` is the caller's capacity. `count` returns the full total even when it exceeds room,
    // so a caller can tell its buffer was short.
    const std::size_t room = *count;
    for (std::size_t i = 0; i < reg.attached.size() && i < room; ++i)
        list[i] = RecordOf(*reg.attached[i], i);
    *count = static_cast<std::uint32_t>(reg.attached.size());
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                            std::uint32_t* type, std::uint32_t* id,
                                            std::uint32_t* locId, char* serial, char* description,
                                            FT_HANDLE* handle) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    if (index >= reg.attached.size())
        return FtStatus::DeviceNotFound;
    const FT_DEVICE_LIST_INFO_NODE r = RecordOf(*reg.attached[index], index);
    if (flags != nullptr)
        *flags = r.Flags;
    if (type != nullptr)
        *type = r.Type;
    if (id != nullptr)
        *id = r.ID;
    if (locId != nullptr)
        *locId = r.LocId;
    if (serial != nullptr)
        std::memcpy(serial, r.SerialNumber, sizeof r.SerialNumber);
    if (description != nullptr)
        std::memcpy(description, r.Description, sizeof r.Description);
    // No handle is ever reported here, even for an open converter.
    if (handle != nullptr)
        *handle = nullptr;
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_Open(std::int32_t index, FT_HANDLE* handle) {
    if (handle == nullptr)
        return FtStatus::InvalidParameter;
    *handle = nullptr;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= reg.attached.size())
        return FtStatus::DeviceNotFound;
    const auto& c = reg.attached[static_cast<std::size_t>(index)];
    // A converter open through either library is refused.
    if (c->open)
        return FtStatus::DeviceNotOpened;
    *handle = NewHandle(reg, c, HandleKind::Serial);
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_Close(FT_HANDLE handle) {
    return CloseHandle(handle, HandleKind::Serial);
}

extern "C" FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t size,
                             std::uint32_t* read) {
    if (buffer == nullptr || read == nullptr)
        return FtStatus::InvalidParameter;
    *read = 0;
    return WithSerial(handle, [&](Converter& c) {
        // SPI converters refuse serial I/O.
        if (c.Has(VELKOR_FTDI_SIM_IO) || c.IsSpi())
            return FtStatus::IoError;
        // Returns only bytes already waiting. A negative result is reported as 0 bytes.
        const int got = c.port->Read(static_cast<std::uint8_t*>(buffer), size);
        *read = got > 0 ? static_cast<std::uint32_t>(got) : 0;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t size,
                              std::uint32_t* written) {
    if (buffer == nullptr || written == nullptr)
        return FtStatus::InvalidParameter;
    *written = 0;
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO) || c.IsSpi())
            return FtStatus::IoError;
        // At another rate or parity the devices hear noise and keep silent.
        if (c.HearsLine()) {
            // A write the devices cannot hear is still reported fully written but not counted as a
            // request.
            ++c.requests;
            c.port->Write(static_cast<const std::uint8_t*>(buffer), size);
        }
        *written = size;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Only the receive purge does anything; transmit purges just succeed.
        if ((mask & FT_PURGE_RX) != 0 && c.port)
            c.port->Purge();
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_CyclePort(FT_HANDLE handle) {
    // Only checks that the handle is valid and its converter still attached.
    return WithSerial(handle, [](Converter&) { return FtStatus::Ok; });
}

extern "C" FT_STATUS FT_EE_UARead(FT_HANDLE handle, std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t* read) {
    if (data == nullptr || read == nullptr)
        return FtStatus::InvalidParameter;
    *read = 0;
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_EEPROM_READ))
            return FtStatus::EepromReadFailed;
        // Returns up to four bytes, lowest first. For example, word 0x11223344 with size 2 gives
        // 44 33.
        const std::uint32_t n = std::min<std::uint32_t>(size, kUserArea);
        for (std::uint32_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(c.eeprom >> (8 * i));
        *read = n;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, const std::uint8_t* data, std::uint32_t size) {
    // More than four bytes are refused before the handle is even checked.
    if (data == nullptr || size > kUserArea)
        return FtStatus::InvalidParameter;
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_EEPROM_WRITE))
            return FtStatus::EepromWriteFailed;
        // Replaces only the first `size` bytes. For example, writing one byte AB over 0x11223344
        // gives 0x112233AB.
        for (std::uint32_t i = 0; i < size; ++i) {
            c.eeprom &= ~(0xFFu << (8 * i));
            c.eeprom |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        }
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_GetStatus(FT_HANDLE handle, std::uint32_t* rx, std::uint32_t* tx,
                                  std::uint32_t* event) {
    if (rx == nullptr || tx == nullptr || event == nullptr)
        return FtStatus::InvalidParameter;
    *rx = *tx = *event = 0;
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO) || c.IsSpi())
            return FtStatus::IoError;
        const int waiting = c.port->Available();
        *rx = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                      char* serial, char* description, void* /*reserved*/) {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    Converter* c = nullptr;
    if (const FT_STATUS s = Find(reg, handle, HandleKind::Serial, c); s != FtStatus::Ok)
        return s;
    // Index 0 is passed, but LocId is not returned here anyway.
    const FT_DEVICE_LIST_INFO_NODE r = RecordOf(*c, 0);
    if (type != nullptr)
        *type = r.Type;
    if (id != nullptr)
        *id = r.ID;
    if (serial != nullptr)
        std::memcpy(serial, r.SerialNumber, sizeof r.SerialNumber);
    if (description != nullptr)
        std::memcpy(description, r.Description, sizeof r.Description);
    return FtStatus::Ok;
}

extern "C" FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud) {
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Rates from 1 to 3,000,000 are accepted.
        if (baud == 0 || baud > 3'000'000)
            return FtStatus::InvalidBaudRate;
        c.baud = baud;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                               std::uint8_t stopBits, std::uint8_t parity) {
    return WithSerial(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Accepted: 7 or 8 data bits, stop bits 0 or 2, parity 0 to 4.
        if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
            return FtStatus::InvalidParameter;
        c.wordLength = wordLength;
        c.stopBits = stopBits;
        c.parity = parity;
        return FtStatus::Ok;
    });
}

// No fault check: timeouts can be set even while the IO fault is on.
extern "C" FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
    return WithSerial(handle, [&](Converter& c) {
        c.readTimeoutMs = readMs;
        c.writeTimeoutMs = writeMs;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    return WithSerial(handle, [&](Converter& c) {
        if (ms == 0)
            return FtStatus::InvalidParameter;
        c.latencyMs = ms;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inSize,
                                         std::uint32_t /*outSize*/) {
    // Only the receive size is checked; anything from 64 up is accepted.
    return WithSerial(handle, [&](Converter&) {
        return inSize < 64 ? FtStatus::InvalidParameter : FtStatus::Ok;
    });
}

// ---- the chip-identity library ----

extern "C" FT_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, std::uint32_t* chipId) {
    if (chipId == nullptr)
        return FtStatus::InvalidParameter;
    return WithSerial(handle, [&](Converter& c) {
        // The same serial always gives the same chip id. An empty serial gives this starting
        // value.
        std::uint32_t h = 2166136261u;
        for (const char ch : c.serial)
            h = (h ^ static_cast<std::uint8_t>(ch)) * 16777619u;
        *chipId = h;
        return FtStatus::Ok;
    });
}

// ---- the SPI library ----

extern "C" FT_STATUS SPI_GetNumChannels(std::uint32_t* count) {
    if (count == nullptr)
        return FtStatus::InvalidParameter;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    *count = static_cast<std::uint32_t>(CanConverters(reg).size());
    return FtStatus::Ok;
}

extern "C" FT_STATUS SPI_GetChannelInfo(std::uint32_t index, FT_DEVICE_LIST_INFO_NODE* info) {
    if (info == nullptr)
        return FtStatus::InvalidParameter;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    // Channel indices count only SPI converters, in plug order.
    const auto channels = CanConverters(reg);
    if (index >= channels.size())
        return FtStatus::DeviceNotFound;
    *info = RecordOf(*channels[index], index);
    return FtStatus::Ok;
}

extern "C" FT_STATUS SPI_OpenChannel(std::uint32_t index, FT_HANDLE* handle) {
    if (handle == nullptr)
        return FtStatus::InvalidParameter;
    *handle = nullptr;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    const auto channels = CanConverters(reg);
    if (index >= channels.size())
        return FtStatus::DeviceNotFound;
    const auto& c = channels[index];
    if (c->open)
        return FtStatus::DeviceNotOpened;
    // Reopening clears initialisation and any pending answer, so SPI_InitChannel must be called
    // again before any transfer.
    c->spiInitialised = false;
    c->pending = false;
    *handle = NewHandle(reg, c, HandleKind::Spi);
    return FtStatus::Ok;
}

extern "C" FT_STATUS SPI_InitChannel(FT_HANDLE handle, ChannelConfig* config) {
    if (config == nullptr)
        return FtStatus::InvalidParameter;
    return WithSpi(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Clock rates from 1 Hz to 30 MHz are accepted.
        if (config->ClockRate == 0 || config->ClockRate > 30'000'000)
            return FtStatus::InvalidParameter;
        c.config = *config;
        c.spiInitialised = true;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS SPI_CloseChannel(FT_HANDLE handle) {
    return CloseHandle(handle, HandleKind::Spi);
}

namespace {

// One block transfer: `fn` under the lock, then the transfer's time.
template <class Fn>
FT_STATUS Transfer(FT_HANDLE handle, std::uint32_t size, std::uint32_t* transferred, Fn&& fn) {
    if (transferred == nullptr)
        return FtStatus::InvalidParameter;
    *transferred = 0;
    std::uint32_t clockRate = 0;
    const FT_STATUS s = WithSpi(handle, [&](Converter& c) {
        // Every transfer fails until SPI_InitChannel has succeeded on this handle.
        if (c.Has(VELKOR_FTDI_SIM_IO) || !c.spiInitialised)
            return FtStatus::IoError;
        clockRate = c.config.ClockRate;
        fn(c);
        *transferred = size;
        return FtStatus::Ok;
    });
    if (s == FtStatus::Ok)
        platform::SleepMs(SpiMs(size, clockRate));
    return s;
}

}  // namespace

extern "C" FT_STATUS SPI_Read(FT_HANDLE handle, std::uint8_t* buffer, std::uint32_t size,
                              std::uint32_t* transferred, std::uint32_t options) {
    // A set bit 0 in options is refused.
    if (buffer == nullptr || (options & 1u) != 0)
        return FtStatus::InvalidParameter;
    return Transfer(handle, size, transferred, [&](Converter& c) {
        // The buffer is zeroed first. A read before the ready time gets zeros and leaves the
        // answer pending, and bytes beyond one block stay zero.
        std::memset(buffer, 0, size);
        if (c.pending && !c.Has(VELKOR_FTDI_SIM_NEVER_READY) && NowMs() >= c.readyAtMs) {
            std::memcpy(buffer, c.answer.data(), std::min<std::size_t>(size, c.answer.size()));
            c.pending = false;
        }
    });
}

extern "C" FT_STATUS SPI_Write(FT_HANDLE handle, const std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t* transferred, std::uint32_t options) {
    if (buffer == nullptr || (options & 1u) != 0)
        return FtStatus::InvalidParameter;
    return Transfer(handle, size, transferred, [&](Converter& c) {
        // Cards and CAN converters parse blocks differently.
        if (c.IsCard())
            TakeCardBlock(c, buffer, size);
        else
            TakeBlock(c, buffer, size);
    });
}

extern "C" FT_STATUS SPI_IsBusy(FT_HANDLE handle, std::uint8_t* busy) {
    if (busy == nullptr)
        return FtStatus::InvalidParameter;
    *busy = 0;
    // Always reports not busy for a valid handle.
    return WithSpi(handle, [](Converter&) { return FtStatus::Ok; });
}

extern "C" FT_STATUS SPI_ChangeCS(FT_HANDLE handle, std::uint32_t configOptions) {
    return WithSpi(handle, [&](Converter& c) {
        c.config.configOptions = configOptions;
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_WriteGPIO(FT_HANDLE handle, std::uint8_t direction, std::uint8_t value) {
    return WithSpi(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Counts as high only when the reset line is both an output and driven high.
        const bool wasHigh = (c.gpioDirection & c.gpioValue & kResetLine) != 0;
        c.gpioDirection = direction;
        c.gpioValue = value;
        // The end of a pulse on the reset line restarts the processor.
        if (wasHigh && (direction & value & kResetLine) == 0) {
            ++c.resets;
            // The restarted processor loses any answer it had pending.
            c.pending = false;
        }
        return FtStatus::Ok;
    });
}

extern "C" FT_STATUS FT_ReadGPIO(FT_HANDLE handle, std::uint8_t* value) {
    if (value == nullptr)
        return FtStatus::InvalidParameter;
    *value = 0;
    // Sleeps before taking the lock, modelling the USB round trip without blocking other threads.
    platform::SleepMs(kGpioReadMs);
    return WithSpi(handle, [&](Converter& c) {
        if (c.Has(VELKOR_FTDI_SIM_IO))
            return FtStatus::IoError;
        // Computed with the same test SPI_Read uses, so this line goes high exactly when a read
        // would return the answer.
        const bool ready =
            c.pending && !c.Has(VELKOR_FTDI_SIM_NEVER_READY) && NowMs() >= c.readyAtMs;
        *value =
            static_cast<std::uint8_t>((c.gpioValue & c.gpioDirection) | (ready ? kReadyLine : 0));
        return FtStatus::Ok;
    });
}
