// What the data server does to a client program whose heartbeat stopped while
// the "dirwatchdogtimer" setting is "1": by default it only says in the log
// what it would do. Closing the program and restarting the computer happen
// only when the machine's administrator allows it in a root-owned setting
// file (see FromSystemSetting); tests never get there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velkor::dataserver {

class CWatchdogHook {
public:
    using LogFunction = std::function<void(const std::string& text)>;

    explicit CWatchdogHook(LogFunction log) : log_(std::move(log)) {}
    virtual ~CWatchdogHook() = default;

    // The client program (process id, start ticks) that stopped.
    virtual void CloseClient(std::int32_t pid, std::uint64_t startTicks,
                             const std::string& program);
    // The computer is to be restarted.
    virtual void Reboot();

    // The hook the machine allows: with "/etc/velkor/kivserver-watchdog.conf"
    // owned by root, writable by root only and holding the line
    // "Action=reboot", one that really closes the program and restarts the
    // computer; otherwise the logging hook.
    static std::unique_ptr<CWatchdogHook> FromSystemSetting(LogFunction log,
                                                            const std::string& file = kSettingFile);
    static constexpr const char* kSettingFile = "/etc/velkor/kivserver-watchdog.conf";

protected:
    void Log(const std::string& text) const {
        if (log_)
            log_(text);
    }

private:
    LogFunction log_;
};

}  // namespace velkor::dataserver
