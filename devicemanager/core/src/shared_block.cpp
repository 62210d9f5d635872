#include "velkor/devicemanager/nxxx/shared_block.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/text.h"

namespace velkor::nxxx {

namespace {

// Opens the object under `name` without ever waiting: a FIFO put there
// instead would block a plain open until someone writes to it.
int open_nonblocking(const ::std::string& name, int access) {
    return shm_open(name.c_str(), access | O_NONBLOCK | O_CLOEXEC, 0);
}

// In the window's language.
::std::string error_text(int error) {
    return strings::system_reason(error);
}

// The server holds its lock from before it makes the block until after it
// has removed it: a block without a holder is a dead server's.
bool server_runs() {
    return ipc::InstanceLock::HolderPid(server_lock_name) > 0;
}

// Whether `name` still names the object open as (`dev`, `inode`): ok, gone
// or replaced. A server that ends removes its block before it lets go of its
// lock, so a look at the name after a look at the lock tells a server that
// ended between the two (its block gone) from one that died (its block left).
int named_block(const ::std::string& name, dev_t dev, ino_t inode) {
    const int fd = open_nonblocking(name, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? request_result::gone : request_result::replaced;
    struct stat st {};
    const bool same =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == inode && st.st_dev == dev;
    close(fd);
    return same ? request_result::ok : request_result::replaced;
}

}  // namespace

::std::uint64_t record_id(const device_record& record) {
    ::std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i)
        id = (id << 8) | record.id[i];
    return id;
}

::std::string record_name(const device_record& record) {
    return platform::Cp1251FieldToUtf8(record.name, record_name_bytes);
}

::std::shared_ptr<shared_view> shared_view::open(::std::string* error, bool* unpublished) {
    namespace sid = strings::id;
    if (unpublished != nullptr)
        *unpublished = false;
    const ::std::string name = ipc::SharedMemoryName(shared_block_name);
    if (name.empty()) {
        if (error != nullptr)
            *error = strings::format(sid::nxxx_no_name);
        return nullptr;
    }
    const auto say = [&](::std::string text) -> ::std::shared_ptr<shared_view> {
        if (error != nullptr)
            *error = ::std::move(text);
        return nullptr;
    };
    const auto refuse = [&](const ::std::string& why) {
        return say(strings::format(sid::nxxx_unusable, {name, why}));
    };
    const int fd = open_nonblocking(name, O_RDWR);
    if (fd < 0) {
        // No server has made it, or the last one removed it on its way out.
        if (errno == ENOENT) {
            if (unpublished != nullptr)
                *unpublished = true;
            return say(strings::format(sid::nxxx_not_published, {name}));
        }
        return refuse(error_text(errno));
    }
    struct stat st {};
    ::std::string why;
    if (fstat(fd, &st) != 0)
        why = error_text(errno);
    else if (!S_ISREG(st.st_mode))
        why = strings::format(sid::nxxx_not_shm);
    else if (st.st_uid != geteuid() || (st.st_mode & 0077) != 0)
        why = strings::format(sid::nxxx_foreign);
    else if (static_cast<::std::size_t>(st.st_size) != sizeof(shared_block) &&
             (st.st_size != 0 || server_runs())) {
        why = strings::format(sid::nxxx_wrong_size, {::std::to_string(st.st_size),
                                                     ::std::to_string(sizeof(shared_block))});
        if (st.st_size == 0 && unpublished != nullptr)
            *unpublished = true;
    }
    if (!why.empty()) {
        close(fd);
        return refuse(why);
    }
    if (!server_runs()) {
        close(fd);
        // A server that ended since the block was opened took it with it.
        if (named_block(name, st.st_dev, st.st_ino) != request_result::ok) {
            if (unpublished != nullptr)
                *unpublished = true;
            return say(strings::format(sid::nxxx_not_published, {name}));
        }
        // Nobody will ever answer through it, nor make it whole: no waiting.
        return say(strings::format(sid::nxxx_left_behind, {name}));
    }
    return ::std::shared_ptr<shared_view>(new shared_view(name, fd, st.st_ino, st.st_dev));
}

shared_view::shared_view(::std::string name, int fd, ino_t inode, dev_t dev)
    : name_(::std::move(name)), fd_(fd), inode_(inode), dev_(dev) {}

shared_view::~shared_view() {
    close(fd_);
}

int shared_view::read(::std::size_t offset, void* out, ::std::size_t bytes) const {
    if (offset > sizeof(shared_block) || bytes > sizeof(shared_block) - offset)
        return request_result::shrunk;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || static_cast<::std::size_t>(st.st_size) < sizeof(shared_block))
        return request_result::shrunk;
    auto* to = static_cast<char*>(out);
    while (bytes > 0) {
        // Shrunk between the check and the copy: the copy comes out short.
        const ssize_t n = pread(fd_, to, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return request_result::shrunk;
        to += n;
        offset += static_cast<::std::size_t>(n);
        bytes -= static_cast<::std::size_t>(n);
    }
    return request_result::ok;
}

int shared_view::write(::std::size_t offset, const void* in, ::std::size_t bytes) const {
    if (offset > sizeof(shared_block) || bytes > sizeof(shared_block) - offset)
        return request_result::shrunk;
    const auto* from = static_cast<const char*>(in);
    while (bytes > 0) {
        // A write past the end would grow a shrunk object again.
        struct stat st {};
        if (fstat(fd_, &st) != 0 || static_cast<::std::size_t>(st.st_size) < sizeof(shared_block))
            return request_result::shrunk;
        const ssize_t n = pwrite(fd_, from, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return request_result::shrunk;
        from += n;
        offset += static_cast<::std::size_t>(n);
        bytes -= static_cast<::std::size_t>(n);
    }
    return request_result::ok;
}

int shared_view::load_word(::std::size_t offset, ::std::int32_t& out) const {
    unsigned char b[4];
    const int r = read(offset, b, sizeof b);
    if (r != request_result::ok)
        return r;
    out = static_cast<::std::int32_t>(
        static_cast<::std::uint32_t>(b[0]) | static_cast<::std::uint32_t>(b[1]) << 8 |
        static_cast<::std::uint32_t>(b[2]) << 16 | static_cast<::std::uint32_t>(b[3]) << 24);
    return request_result::ok;
}

int shared_view::store_word(::std::size_t offset, ::std::int32_t value) const {
    const auto v = static_cast<::std::uint32_t>(value);
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    return write(offset, b, sizeof b);
}

bool shared_view::try_hold_requests() const {
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void shared_view::release_requests() const {
    flock(fd_, LOCK_UN);
}

int shared_view::published() const {
    if (const int named = named_block(name_, dev_, inode_); named != request_result::ok)
        return named;
    if (server_runs())
        return request_result::ok;
    // Ended between the two looks, it has removed its block by now.
    const int named = named_block(name_, dev_, inode_);
    return named != request_result::ok ? named : request_result::dead;
}

}  // namespace velkor::nxxx
