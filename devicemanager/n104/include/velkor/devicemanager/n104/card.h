// The sector layer of the N104 memory card: drives 0 to 99 are SPI channels of
// the FTDI libraries (the drive number is the MPSSE channel index), reached in
// 2112-byte blocks of at most four sectors. One send block, one receive block,
// one frame counter and the channel handles are per process, so every call
// holds one process-wide lock: one card transfer at a time.
//
// Every failure is reported: a refused channel, an SPI error, a card that does
// not get ready within 1000 ms, or an answer that is broken, too long or too
// short for the sectors asked for. A failed step is also answered by a pulse on
// GPIO line 5, which restarts the card's processor.
#pragma once

#include <cstdint>

#include "velkor/devicemanager/n104/fat.h"

namespace velkor::n104 {

inline constexpr int kCardDrives = 100;

enum card_result : int {
    card_ok = 0,
    card_bad_drive = 1,   // not 0 to 99, or a null buffer
    card_no_channel = 2,  // the channel could not be opened
    card_spi_error = 3,   // the library refused a transfer
    card_timeout = 4,     // the card did not get ready
    card_bad_answer = 5,  // short, broken or wrongly sized answer block
};

// Opens and sets up the drive's channel unless it is open (clock 30 MHz, latency
// 255 ms, SPI mode 2 with chip select on ADBUS3 active low, GPIO all inputs),
// restarts the card and resets the frame counter.
int card_open(int drive);
// `count` sectors from `sector` into `buffer` (512 * count bytes).
int card_read(int drive, std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count);
int card_write(int drive, const std::uint8_t* buffer, std::uint32_t sector, std::uint32_t count);
// Closes the drive's channel when it is open.
void card_close(int drive);
bool card_is_open(int drive);
// The counter the next block will carry.
std::uint32_t card_frame_counter();

// A drive as a block device of the FAT layer.
class card_device final : public fat::block_device {
public:
    explicit card_device(int drive) : drive_(drive) {}
    bool open() override { return card_open(drive_) == card_ok; }
    bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
        return card_read(drive_, out, sector, count) == card_ok;
    }
    bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) override {
        return card_write(drive_, in, sector, count) == card_ok;
    }

private:
    int drive_;
};

}  // namespace velkor::n104
