// The log control stand-in: appends one line per message to the suite's log
// file, $VELKOR_LOG_DIR/velkor.log, else $XDG_STATE_HOME/velkor/velkor.log,
// else ~/.local/state/velkor/velkor.log:
//
//   2024-05-06 14:03:12.345<TAB>pid 4711<TAB>1<TAB>0xC0020018<TAB>text
//
// (local time, process id, category, code, text). Each line is one write to a
// file opened for appending, under an flock of the file, so the lines of
// several programs never mix; a line is there whole or not at all (what a
// full disk lets through of it is cut off again, and a line another writer
// left cut is ended before the next one).
// Control characters of the text become blanks, so a message stays one line.
// Only a regular file (or a new one) is the log: a FIFO, a folder or a device
// in its place, like a log that cannot be written at all, is said once per
// process on standard error, and the messages go on without it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "controls/ILogControl.h"

namespace velkor::controls {

struct LogLine {
    std::int32_t category = 0;
    std::uint32_t code = 0;
    std::string text;
};

class LogControl final : public ILogControl {
public:
    LogControl();
    explicit LogControl(std::string logFile);

    void WriteMessage(std::int32_t category, std::uint32_t code, const std::string& text) override;
    std::string GetString(std::int32_t index) override;

    const std::string& LogFile() const { return logFile_; }
    static std::string DefaultLogFile();

private:
    std::string logFile_;
};

// Collects every line that any log control of the process writes while it
// lives (tests); lines still go to the log file.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // The texts of the lines, in order.
    std::vector<std::string> Texts() const;

private:
    friend class LogControl;
    void Add(const LogLine& line);

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace velkor::controls
