#include "velkor/ipc/ProcessIdentity.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace velkor::ipc {

std::uint64_t ProcessStartTicks(std::int32_t pid) {
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in)
        return 0;
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The command name is in parentheses and may hold blanks or ')': fields
    // are counted from the last ')'. Field 3 is the state, field 22 the start.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::size_t pos = close + 1;
    int field = 2;
    std::uint64_t start = 0;
    char state = 0;
    while (pos < stat.size() && field < 22) {
        while (pos < stat.size() && stat[pos] == ' ')
            ++pos;
        ++field;
        const std::size_t end = stat.find(' ', pos);
        const std::size_t stop = end == std::string::npos ? stat.size() : end;
        if (field == 3 && stop > pos)
            state = stat[pos];
        if (field == 22) {
            const auto [ptr, ec] = std::from_chars(stat.data() + pos, stat.data() + stop, start);
            if (ec != std::errc() || ptr != stat.data() + stop)
                return 0;
        }
        pos = stop;
    }
    if (field != 22 || state == 'Z' || state == 'X')
        return 0;
    // A start of 0 is possible only for processes started at boot; keep 0 free
    // to mean "no such process".
    return start == 0 ? 1 : start;
}

ProcessIdentity CurrentProcess() {
    ProcessIdentity self;
    self.Pid = static_cast<std::int32_t>(getpid());
    self.StartTicks = ProcessStartTicks(self.Pid);
    return self;
}

bool ProcessAlive(const ProcessIdentity& identity) {
    // Every live process has a start time other than 0 (see above): an
    // identity without one (a damaged or foreign record) names no process,
    // never whichever process has the id now.
    if (identity.Pid <= 0 || identity.StartTicks == 0)
        return false;
    return ProcessStartTicks(identity.Pid) == identity.StartTicks;
}

}  // namespace velkor::ipc
