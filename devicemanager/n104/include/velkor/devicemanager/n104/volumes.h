// The table of FAT volumes 0 to 199. A path may name its volume with a prefix:
// a decimal number below 200 and a colon within the first four characters
// ("12:config.ini"); a path without one names volume 0. Volume n sits on drive
// n: drives 0 to 99 are card drives (card.h), drives 100 to 199 are served by a
// read and a write callback with a context word, which do nothing until all
// three are set. A volume is mounted at its first file opening, and again after
// an opening that failed on the card, so a card that was restarted is read afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "velkor/devicemanager/n104/fat.h"

namespace velkor::n104 {

inline constexpr int kVolumes = 200;

// Return true on success; one sector at `buffer`.
using read_callback = bool (*)(int drive, std::uint32_t sector, std::uint8_t* buffer,
                               std::uintptr_t context);
using write_callback = bool (*)(int drive, std::uint32_t sector, const std::uint8_t* buffer,
                                std::uintptr_t context);
void set_drive_callbacks(read_callback read, write_callback write, std::uintptr_t context);

// The volume number of `path` and the path behind the prefix; -1 for a prefix
// of 200 or more.
int split_volume(std::string_view path, std::string_view& rest);

// Puts a volume object at `number` (it replaces one that was there).
fat::status register_volume(int number, const std::shared_ptr<fat::volume>& volume);
// Takes the volume object out (only `expected` when given), unmounts it and,
// for a card drive, closes the channel.
void unregister_volume(int number, const fat::volume* expected = nullptr);

// Unmounts the volume object at `number`, which stays registered: the next
// opening reads the card afresh.
void unmount_volume(int number);

// Mounts the path's volume and opens the file on it.
fat::status open_file(fat::file& file, std::string_view path, unsigned mode);

}  // namespace velkor::n104
