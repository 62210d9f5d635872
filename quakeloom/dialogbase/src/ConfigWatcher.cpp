/*
 * Watches one file for changes and calls a handler on a background thread when it is written
 * whole, moved into place, or given a newer modification time. Start splits the path into a folder
 * and a name, opens an inotify descriptor on the folder and an eventfd, and starts Run. Run waits
 * on both descriptors and drains the inotify queue. Stop writes to the eventfd to wake that wait,
 * joins the thread and closes both descriptors, so Start may be called again.
 */
#include "dialogbase/ConfigWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dialogbase {

CConfigWatcher::~CConfigWatcher() {
    Stop();
}

// Nanoseconds since the epoch; 0 when stat fails, so a missing file is older than any real time.
std::int64_t CConfigWatcher::ModificationTime() const {
    struct stat st {};
    if (stat(file_.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool CConfigWatcher::Start(const std::string& file, std::function<void()> onChange) {
    Stop();
    const auto slash = file.find_last_of('/');
    // The folder keeps its trailing slash, and a bare name watches ".": "/etc/a.cfg" gives "/etc/"
    // and "a.cfg".
    folder_ = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    name_ = slash == std::string::npos ? file : file.substr(slash + 1);
    file_ = file;
    onChange_ = std::move(onChange);
    // The folder is watched rather than the file, so a file replaced by rename shows up as
    // IN_MOVED_TO for its name.
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd_ < 0 || stopFd_ < 0 ||
        inotify_add_watch(inotifyFd_, folder_.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
        // No thread was started yet, so Stop only closes whichever descriptor did open.
        Stop();
        return false;
    }
    // The time the later IN_ATTRIB events are compared against.
    lastWrite_ = ModificationTime();
    thread_ = std::thread([this] { Run(); });
    return true;
}

void CConfigWatcher::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Any value makes the eventfd readable, which ends Run's poll.
        const ssize_t n = write(stopFd_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    if (inotifyFd_ >= 0)
        close(inotifyFd_);
    if (stopFd_ >= 0)
        close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
}

void CConfigWatcher::Run() {
    // Aligned so each event read into the buffer can be viewed as an inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A stop request wins over events still queued.
        if (fds[0].revents)
            return;
        if (!fds[1].revents)
            continue;
        bool changed = false;
        for (;;) {
            // The descriptor does not block, so this loop drains the queue until read reports
            // nothing, and a burst of events gives one call.
            const ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Each record is the header followed by len bytes of name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // Events without a name concern the folder itself; other names are other files.
                if (e->len == 0 || name_ != e->name)
                    continue;
                const std::int64_t written = ModificationTime();
                if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                    changed = true;  // a completed write, whatever the clock's resolution
                else if (written > lastWrite_)
                    changed = true;  // a newer time set on the file
                // An IN_ATTRIB that keeps the same time, such as a chmod, does not count as a
                // change.
                lastWrite_ = written;
            }
        }
        // Called on this thread, at most once per wake.
        if (changed && onChange_)
            onChange_();
    }
}

}  // namespace dialogbase
