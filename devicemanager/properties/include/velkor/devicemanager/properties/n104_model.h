// The rules of the N104 recorder page without a toolkit: the split-size field
// in both directions, the spin step, and reading and writing the recorder's
// three recording settings through its payload.
#pragma once

#include <chrono>
#include <string>

#include "velkor/devicemanager/n104/fat.h"
#include "velkor/devicemanager/properties/tab_model.h"

namespace velkor::nxxx {
class device_n104;
}

namespace velkor::properties::n104 {

// The largest split size in megabytes; 0 is "no split".
inline constexpr int kMaxFileSize = 4096;

// The text the field shows for `size`: "%i" for 1..4096 (larger sizes are
// limited), `no_split` for 0 or less.
std::string size_text(int size, const std::string& no_split);

// The size a field text stands for: 0 for `no_split` (letter case ignored, Latin
// and Cyrillic), else the whole number the text begins with, limited to
// 0..4096; a text that is not a number gives 0.
int size_from_text(const std::string& text, const std::string& no_split);

// The size after one spin notification: the spin's step is subtracted (its up
// arrow steps by -1), limited to 0..4096.
int spin_size(int size, int delta);

struct settings {
    bool cyclic = false;
    int file_size = 0;  // megabytes, 0..4096
    bool autostart = false;
    bool operator==(const settings&) const = default;
};

// What Fill found: the settings, or the defaults (off, 0, off) with `read` false
// when the recorder holds no readable settings.
struct read_outcome {
    settings values;
    bool read = false;
};
read_outcome read(const nxxx::device_n104& recorder);

// Writes the settings and waits up to `limit` for the card write to end. A write
// that failed, was dropped or has not ended in time is returned as refused
// under `setting_name`; an empty result means the card holds the settings.
apply_result write(nxxx::device_n104& recorder, const settings& values,
                   const std::string& setting_name, std::chrono::milliseconds limit);

// What OK does with the page's values. Settings that were read are written
// as `write` does. Settings that could not be read are never written: the
// card's file is replaced whole, and the values the page did not read would
// be put there though nobody saw or set them. Unchanged defaults then write
// nothing; a change is refused under `setting_name` with nothing written.
apply_result save(nxxx::device_n104& recorder, const read_outcome& was, const settings& values,
                  const std::string& setting_name, std::chrono::milliseconds limit);

// Why a card write ended as it did (a payload result or a FAT status), in
// the current language.
std::string write_failure_text(int result);
// A FAT status, in the current language.
std::string card_failure_text(fat::status s);

}  // namespace velkor::properties::n104
