// One report of kivserver-monitor: a line per channel with its name, units,
// rate, level and newest samples, in columns that hold whatever the names are
// written in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/platform/clock.h"

namespace velkor::dataserver {

struct MonitorReportOptions {
    int Samples = 6;
    int Level = 0;
};

// What a monitor remembers from one report to the next, on Clock(): when
// the server's reader last moved and when each channel last got a sample,
// so that a report never shows samples as live that stopped coming.
class MonitorWatch {
public:
    // How long a channel may go without a new sample at `rate` (Hz), when
    // its device gives `burst` samples at a time: a few bursts, at least a
    // second.
    static platform::Nanoseconds Allowance(double rate, double burst);
    // How long the server's reader may make no pass before it is said.
    static constexpr platform::Nanoseconds kReaderAllowance = std::chrono::seconds(1);

private:
    friend bool WriteMonitorReport(controls::CDataServerCtrl&, const float*, std::size_t,
                                   const MonitorReportOptions&, std::string*, MonitorWatch*);
    struct Slot {
        std::int32_t Id = 0;
        std::int32_t Kind = -1;
        std::int64_t Total = 0;
        platform::Nanoseconds Since{0};
        bool Known = false;
    };
    std::array<Slot, kSrvMaxChannels> slots_{};
    std::uint32_t passes_ = 0;
    platform::Nanoseconds passesSince_{0};
    bool passesKnown_ = false;
};

// The report of the channels `server` serves, their samples read from the
// rings `rings` (`floats` of them). False, with nothing written, when the
// server has gone. With `watch`, a channel that has had no new sample for
// longer than its rate allows shows "(no new sample for N s)" in place of
// its samples, and a server whose reader stopped or that a client paused
// is said above the channels.
bool WriteMonitorReport(controls::CDataServerCtrl& server, const float* rings, std::size_t floats,
                        const MonitorReportOptions& options, std::string* out,
                        MonitorWatch* watch = nullptr);

// The same, of one state of the server: read again while the server
// changes its channel table or switches between the devices and a
// playback (at most `patience`; then a line says that no report of one
// state could be read).
bool WriteSteadyMonitorReport(controls::CDataServerCtrl& server, const float* rings,
                              std::size_t floats, const MonitorReportOptions& options,
                              std::string* out, MonitorWatch* watch,
                              platform::Nanoseconds patience = std::chrono::seconds(2));

// `text` (UTF-8, control characters escaped) cut to `width` columns of a
// terminal, or padded with blanks to them: counted in characters as they show,
// so a Cyrillic name is as wide as a Latin one of as many letters and a wide
// character takes two columns.
std::string FitColumn(std::string_view text, int width);

}  // namespace velkor::dataserver
