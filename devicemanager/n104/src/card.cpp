/*
 * Carries out the card layer's sector transfers over FTDI SPI channels, with all shared state in
 * one static layer object guarded by its mutex. A read or write splits the request into blocks of
 * up to four sectors. For each block it sends an encoded command block, polls the ready line, then
 * reads and checks the answer block. card_open must succeed for a drive before card_read or
 * card_write can reach it, because transfer answers card_no_channel for a drive with no stored
 * handle.
 */
#include "velkor/devicemanager/n104/card.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "buscore/ftdi/FtdiLibraries.h"
#include "velkor/devicemanager/n104/spi_block.h"
#include "velkor/platform/clock.h"

namespace velkor::n104 {

namespace {

constexpr std::uint32_t kClockRate = 30'000'000;
constexpr std::uint8_t kLatencyMs = 255;
constexpr std::uint32_t kConfigOptions = 0x22;  // mode 2, chip select ADBUS3, active low
// Bit 5 of the GPIO value: the line strobe raises and lowers to restart the card's processor.
constexpr std::uint8_t kResetLine = 0x20;
// Bit 2 of the GPIO value, polled by wait_ready; set means the card has an answer ready.
constexpr std::uint8_t kReadyLine = 0x04;
constexpr double kReadyWaitMs = 1000;
constexpr double kStrobeStepMs = 10;
// 2048 / 512 = 4 sectors per block.
constexpr std::uint32_t kSectorsPerBlock = kMaxData / fat::sector_size;

// One frame counter serves all drives, so blocks to different drives share one sequence.
struct layer {
    std::mutex mutex;
    std::array<FT_HANDLE, kCardDrives> handles{};
    std::uint32_t counter = 0;
    UsbCanSpiBlock send{};
    UsbCanSpiBlock receive{};
};

layer& the_layer() {
    static layer l;
    return l;
}

// About 30 ms in all: pause, line high, pause, line low, pause. The GPIO write results are not
// checked.
void strobe(FT_HANDLE handle) {
    platform::SleepMs(kStrobeStepMs);
    ftdi::FT_WriteGPIO(handle, kResetLine, kResetLine);
    platform::SleepMs(kStrobeStepMs);
    ftdi::FT_WriteGPIO(handle, kResetLine, 0);
    platform::SleepMs(kStrobeStepMs);
}

// Polls without sleeping. Only forward clock steps add to `passed`, and more than 1000 ms of them
// gives false. A failed GPIO read also gives false, which transfer reports as card_timeout.
bool wait_ready(FT_HANDLE handle) {
    const double start = platform::SteadyMilliseconds();
    double last = start;
    double passed = 0;
    for (;;) {
        // A clock that went backwards counts as no time passed.
        const double now = platform::SteadyMilliseconds();
        if (now > last)
            passed += now - last;
        last = now;
        if (passed > kReadyWaitMs)
            return false;
        std::uint8_t value = 0;
        if (ftdi::FT_ReadGPIO(handle, &value) != FtStatus::Ok)
            return false;
        if ((value & kReadyLine) != 0)
            return true;
    }
}

int send(layer& l, FT_HANDLE handle, std::uint8_t command, std::uint16_t length,
         std::uint32_t sector, const std::uint8_t* data) {
    std::array<std::uint32_t, kParams> params{};
    params[0] = sector;
    encode_block(l.send, l.counter, command, length, params, data);
    // The counter advances even when the write below fails.
    ++l.counter;
    std::uint32_t written = 0;
    const FT_STATUS s = ftdi::SPI_Write(handle, reinterpret_cast<const std::uint8_t*>(&l.send),
                                        kBlockSize, &written, 2);
    if (s != FtStatus::Ok || written != kBlockSize) {
        strobe(handle);
        return card_spi_error;
    }
    return card_ok;
}

// The answer to one block. Data is copied out only for a read, and only when
// it is exactly the `expected` bytes the caller's buffer has room for.
int receive(layer& l, FT_HANDLE handle, std::uint8_t* out, std::uint16_t expected) {
    std::uint32_t got = 0;
    const FT_STATUS s =
        ftdi::SPI_Read(handle, reinterpret_cast<std::uint8_t*>(&l.receive), kBlockSize, &got, 2);
    // Only an SPI failure strobes here; for a broken answer, transfer does the strobe.
    if (s != FtStatus::Ok) {
        strobe(handle);
        return card_spi_error;
    }
    block_view view;
    if (decode_block(l.receive, got, view) != block_fault::none)
        return card_bad_answer;
    // For a write, `out` is null, so the answer's length is not compared.
    if (out != nullptr) {
        if (view.length != expected)
            return card_bad_answer;
        std::memcpy(out, view.data, expected);
    }
    return card_ok;
}

int transfer(int drive, std::uint8_t command, std::uint8_t* in, const std::uint8_t* out,
             std::uint32_t sector, std::uint32_t count) {
    // A read passes `out` null and a write passes `in` null, so a null buffer always ends here.
    if (drive < 0 || drive >= kCardDrives || (in == nullptr && out == nullptr))
        return card_bad_drive;
    layer& l = the_layer();
    std::lock_guard lock(l.mutex);
    const FT_HANDLE handle = l.handles[static_cast<std::size_t>(drive)];
    if (handle == nullptr)
        return card_no_channel;
    // Example: count 10 from sector 100 gives blocks of 4, 4 and 2 sectors (2048, 2048, 1024
    // bytes) at sectors 100, 104 and 108. A count of 0 sends nothing and gives card_ok.
    while (count > 0) {
        const std::uint32_t n = std::min(count, kSectorsPerBlock);
        // n is at most 4, so bytes is at most 2048 and fits 16 bits.
        const auto bytes = static_cast<std::uint16_t>(n * fat::sector_size);
        if (const int r =
                send(l, handle, command, bytes, sector, command == kCommandWrite ? out : nullptr);
            r != card_ok)
            return r;
        if (!wait_ready(handle)) {
            strobe(handle);
            return card_timeout;
        }
        if (const int r = receive(l, handle, command == kCommandRead ? in : nullptr, bytes);
            r != card_ok) {
            if (r == card_bad_answer)
                strobe(handle);
            return r;
        }
        sector += n;
        count -= n;
        if (in != nullptr)
            in += bytes;
        if (out != nullptr)
            out += bytes;
    }
    return card_ok;
}

}  // namespace

int card_open(int drive) {
    if (drive < 0 || drive >= kCardDrives)
        return card_bad_drive;
    layer& l = the_layer();
    std::lock_guard lock(l.mutex);
    FT_HANDLE& slot = l.handles[static_cast<std::size_t>(drive)];
    // An open channel is kept as is: no restart and no counter reset.
    if (slot != nullptr)
        return card_ok;
    FT_HANDLE handle = nullptr;
    if (ftdi::SPI_OpenChannel(static_cast<std::uint32_t>(drive), &handle) != FtStatus::Ok ||
        handle == nullptr)
        return card_no_channel;
    ChannelConfig config{kClockRate, kLatencyMs, kConfigOptions, 0};
    if (ftdi::SPI_InitChannel(handle, &config) != FtStatus::Ok ||
        ftdi::FT_WriteGPIO(handle, 0, 0) != FtStatus::Ok) {
        // The handle is not stored, so the next card_open tries afresh.
        ftdi::SPI_CloseChannel(handle);
        return card_no_channel;
    }
    strobe(handle);
    // Resets the one shared counter, even while other drives are open.
    l.counter = 0;
    slot = handle;
    return card_ok;
}

int card_read(int drive, std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
    return transfer(drive, kCommandRead, buffer, nullptr, sector, count);
}

int card_write(int drive, const std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count) {
    return transfer(drive, kCommandWrite, nullptr, buffer, sector, count);
}

void card_close(int drive) {
    if (drive < 0 || drive >= kCardDrives)
        return;
    layer& l = the_layer();
    std::lock_guard lock(l.mutex);
    FT_HANDLE& slot = l.handles[static_cast<std::size_t>(drive)];
    if (slot != nullptr)
        ftdi::SPI_CloseChannel(slot);
    // Closing leaves the frame counter as it is.
    slot = nullptr;
}

bool card_is_open(int drive) {
    if (drive < 0 || drive >= kCardDrives)
        return false;
    layer& l = the_layer();
    std::lock_guard lock(l.mutex);
    return l.handles[static_cast<std::size_t>(drive)] != nullptr;
}

std::uint32_t card_frame_counter() {
    layer& l = the_layer();
    std::lock_guard lock(l.mutex);
    return l.counter;
}

}  // namespace velkor::n104
