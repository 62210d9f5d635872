// The recorder's sine generator table (file DAC.DAT): one period of the sine,
// no header, little-endian 16-bit samples for DAC words up to 16 bits, 32-bit
// signed samples above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "velkor/devicemanager/recorder/config_record.h"

namespace velkor::recorder {

// What the DAC tells about itself.
struct dac_params {
    double resolution_mv = 0;  // millivolts per step
    double frequency = 0;      // DAC output rate F, Hz
    int bits = 0;              // DAC word width W
};

struct generator_table {
    int samples = 0;           // N
    int bytes_per_sample = 0;  // 2 or 4
    std::vector<std::uint8_t> bytes;
};

// Clamps the record's generator frequency, level and offset to what the DAC
// can play (written back into the record) and makes the table. Nothing, and
// the record untouched, when the DAC's values cannot give a table (a rate,
// resolution or word width of zero or below).
std::optional<generator_table> make_generator_table(config_record& record, const dac_params& dac);

// Reads the DAC's resolution, rate and word width from the recorder through
// KADC, under its open and command lock. False when the device does not open,
// the lock is held elsewhere, or a value cannot be read or makes no sense.
bool read_dac_params(int device_type, int dsp_number, dac_params& out);

// Writes the table over `path` (through a temporary file and a rename).
bool write_generator_file(const std::filesystem::path& path, const generator_table& table);

}  // namespace velkor::recorder
