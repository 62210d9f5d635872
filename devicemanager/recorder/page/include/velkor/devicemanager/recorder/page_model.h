// The recorder page's rules without the toolkit: the recorder list's lines
// and how a name and a size are read back from them, the card gauge, the two
// transfer bars, the short names the card takes, which settings files travel
// with a copy, the calibration text, the empty settings file and the private
// folder that holds the page's temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/devicemanager/recorder/config_record.h"
#include "velkor/devicemanager/recorder/link.h"

namespace velkor::recorder {

// "%.2f" without the C library's locale (the toolkit sets the user's, which
// may write a decimal comma).
std::string fixed2(double value);

// A line of the recorder list: "dd.mm.yyyy ( hh:mm:ss ) name ( 12.34 Kb )".
// `unit` is the language's unit word ("Kb").
std::string card_line(const card_file& file, std::string_view unit);
// The name between the first ") " and the next " ("; empty when the line has
// no such part. A card name may hold " (" itself ("KEEP (1).TXT"), so the
// page never acts on a name read back from a line: each line keeps its file's
// name and size beside its text.
std::string name_of_line(std::string_view line);
// The size between the last "(" and the unit word, times 1024, cut; 0 when
// the line carries no number.
std::uint64_t size_of_line(std::string_view line);

// The most megabytes the gauge counts (a card's size, the files' sum).
constexpr int gauge_max_mb = 1 << 20;

// The card gauge after a directory read. The card's size is shown to the
// nearest megabyte (a 2 GiB card less the recorder's reserved sectors is
// 2048, not 2047); the free space the other dialogs get counts whole
// megabytes of the card's size only, so it is never more than the card has.
struct gauge {
    int total_mb = 0;
    int used_mb = 0;
    int free_mb = 0;     // total less used, as the gauge shows it
    int position = 0;    // of 0..1000
    int free_whole = 0;  // whole megabytes of the card's size less used
    // Each of the page's three card-space numbers in KB.
    int total_kb() const { return total_mb * 1024; }
    int used_kb() const { return used_mb * 1024; }
    int free_kb() const { return free_whole * 1024; }
};
gauge gauge_of(const card_directory& directory);

// The words of the gauge's text in the current language.
struct gauge_words {
    std::string size;   // "Size "
    std::string used;   // "Used"
    std::string empty;  // "Empty"
    std::string mb;     // "MB"
};
// "Size : 100, Used: 5, Empty: 95 (MB)".
std::string gauge_text(const gauge& g, const gauge_words& words);
// The widest text a gauge can show in `words`: the room it needs.
std::string widest_gauge_text(const gauge_words& words);

// Both transfer bars for one step.
struct progress_view {
    int current_position = 0;  // of 0..1000
    std::string current_text;  // "name  ---  12.34 %"
    int total_position = 0;    // of 0..1000
    std::string total_text;    // "12.34 %"
};
// `bytes` done in a file of `current_size` bytes after `done` bytes of
// earlier files of a transfer of `total_size`. A file of 0 bytes shows its
// bar at 0 %; positions stay inside the bars.
progress_view progress_step(const std::string& name, std::uint64_t bytes,
                            std::uint64_t current_size, std::uint64_t done,
                            std::uint64_t total_size);

// The card's name for a PC file: the base cut to 7 characters + "~" when it
// is longer than 8, the extension (with its dot) to 3 characters + "~" when
// longer than 4. Counted in characters (UTF-8 in, UTF-8 out).
std::string short_card_name(std::string_view file_name);

// Whether two card names are one on the card (letter case aside).
bool same_card_name(std::string_view a, std::string_view b);

// The card names of one upload's files, in the upload's order. Each file
// gets its short name unless an earlier file of the upload has it (names
// compare without letter case, as on the card): then the first numbered
// name ("recordi~.da~" -> "record~1.da~") that no file of the upload and no
// file listed on `card` has, so that no file of the upload replaces another.
// A file already on the card under a file's own short name is replaced, as
// by any upload.
std::vector<std::string> upload_card_names(const std::vector<std::string>& file_names,
                                           const card_directory& card);

// The settings files that travel with a copy to the PC.
inline constexpr std::string_view kSettingsFiles[] = {"CALIBR.CFG", "CONFIG.PAR", "DAC.DAT",
                                                      "INFO.DAC"};
// The selection of a copy to the PC, given the card names of the list's
// lines: for device types other than 12 every line whose name contains one of
// the settings files' names is selected too.
std::vector<bool> copy_selection(const std::vector<std::string>& names,
                                 const std::vector<bool>& selected, int device_type);

// One data-server channel of the recorder as the calibration file takes it.
struct calibration_channel {
    std::string name;
    std::string unit;
    float sensitivity = 0;
    float shift = 0;
    float reference = 0;
};
// The data server's answer for a value it could not give.
inline constexpr float kNoServerValue = -101.0F;
// True when any value is the data server's placeholder: such a file is not
// written.
bool has_placeholder(const std::vector<calibration_channel>& channels);
// The calibration text: five lines per channel (name, unit, sensitivity,
// shift, reference; "%g"), CR LF, in CP1251.
std::string calibration_text(const std::vector<calibration_channel>& channels);
// The settings file written after a format: a config record of zeros.
std::string empty_config();

// The bytes free on the card as its listing tells: its size less the files
// listed on it (none below 0); nothing when the recorder gave no size for
// the card or the listing did not arrive whole.
std::optional<std::uint64_t> free_bytes(const card_directory& directory);
// The bytes of the listed file an upload of `card_name` replaces (names
// compare without letter case, as on the card); 0 when there is none.
std::uint64_t replaced_bytes(const card_directory& directory, std::string_view card_name);
// Bytes as megabytes with two decimals ("69.99").
std::string megabytes(std::uint64_t bytes);

// True for a card name the registration settings replace ("dac.dat", any case).
bool is_generator_file(std::string_view card_name);
// True when the listing shows a card without a settings file (config.par,
// any case): an empty card, or a whole listing without it.
bool lacks_settings_file(const card_directory& directory);

// A private folder for the page's temporary files: made with mkdtemp, mode
// 0700, under the user's runtime folder (else the temporary folder); it and
// everything in it is removed with the object.
class private_folder {
public:
    private_folder();
    ~private_folder();
    private_folder(const private_folder&) = delete;
    private_folder& operator=(const private_folder&) = delete;

    // Empty when the folder could not be made (`error` says why).
    const std::filesystem::path& path() const { return path_; }
    const std::string& error() const { return error_; }
    // A new empty file made with mkstemp from `prefix` (its first three
    // characters); empty when it could not be made.
    std::filesystem::path make_file(std::string_view prefix);

private:
    std::filesystem::path path_;
    std::string error_;
};

// Writes `data` to `file` (created or replaced); false with `error` set when
// it could not.
bool write_file(const std::filesystem::path& file, std::string_view data, std::string& error);

}  // namespace velkor::recorder
