/*
 * Decides whether watchdog actions really happen. The base CWatchdogHook only logs what it would
 * do, while the acting subclass terminates a client or reboots the machine. FromSystemSetting
 * returns the acting one only when the setting file passes AdministratorAllows; otherwise it
 * returns the logging base.
 */
#include "velkor/dataserver/WatchdogHook.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "velkor/ipc/ProcessIdentity.h"
#include "velkor/platform/file_read.h"

extern char** environ;

namespace velkor::dataserver {

namespace {

// The administrator's choice: real actions.
class CActingWatchdogHook final : public CWatchdogHook {
public:
    using CWatchdogHook::CWatchdogHook;

    // Logs only when kill succeeds; the base version ignores startTicks, as it signals nothing.
    void CloseClient(std::int32_t pid, std::uint64_t startTicks,
                     const std::string& program) override {
        // Only the very process that held the record, never a reused id.
        if (pid > 0 && ipc::ProcessAlive({pid, startTicks}) && kill(pid, SIGTERM) == 0)
            Log("KivServer: watchdog closed " + program + " (process " + std::to_string(pid) + ")");
    }

    void Reboot() override {
        Log("KivServer: watchdog restarts the computer");
        // Writable char arrays because posix_spawn takes argv as non-const char pointers; the call
        // then waits for systemctl to end.
        char program[] = "/bin/systemctl";
        char verb[] = "reboot";
        char* argv[] = {program, verb, nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0)
            waitpid(child, nullptr, 0);
    }
};

bool AdministratorAllows(const std::string& file) {
    struct stat st {};
    // Only a regular file owned by root and not writable by group or others is read; anything else
    // leaves the hook only logging.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    // Read without waiting, should a FIFO have taken the name since.
    std::istringstream in(platform::ReadRegularFile(file, 1 << 16).bytes);
    // A line must be exactly Action=reboot apart from a trailing carriage return, and at most
    // 65536 bytes are read.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "Action=reboot")
            return true;
    }
    return false;
}

}  // namespace

void CWatchdogHook::CloseClient(std::int32_t pid, std::uint64_t, const std::string& program) {
    Log("KivServer: watchdog would close " + program + " (process " + std::to_string(pid) +
        "); the machine's setting does not allow it");
}

void CWatchdogHook::Reboot() {
    Log("KivServer: watchdog would restart the computer; the machine's setting does not allow it");
}

std::unique_ptr<CWatchdogHook> CWatchdogHook::FromSystemSetting(LogFunction log,
                                                                const std::string& file) {
    if (AdministratorAllows(file))
        return std::make_unique<CActingWatchdogHook>(std::move(log));
    return std::make_unique<CWatchdogHook>(std::move(log));
}

}  // namespace velkor::dataserver
