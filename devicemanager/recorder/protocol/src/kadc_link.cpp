#include "velkor/devicemanager/recorder/kadc_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "frame.h"
#include "velkor/devicemanager/recorder/download_files.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::recorder {

namespace ids = velkor::strings::id;
using detail::Result;
using detail::Text;
using namespace std::chrono_literals;

namespace {

IKadcCalls& CallsOf(const kadc_options& o) {
    return o.calls ? *o.calls : RealKadcCalls();
}

// The system's reason in the window's language.
std::string ErrnoText(int err, bool writing) {
    return velkor::strings::system_reason(err, writing);
}

// Pauses `d` on `clock`; false when `stop` came first (at once or meanwhile).
bool Pause(platform::IClock& clock, platform::Nanoseconds d, const std::stop_token& stop) {
    if (stop.stop_requested())
        return false;
    if (!stop.stop_possible()) {
        clock.SleepFor(d);
        return true;
    }
    std::mutex mutex;
    std::condition_variable woken;
    const std::stop_callback wake(stop, [&] {
        const std::lock_guard held(mutex);
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    return !clock.WaitFor(woken, lock, d, [&] { return stop.stop_requested(); });
}

// Tells the page that a transfer begins, and that it ended on every way out.
class progress_scope {
public:
    explicit progress_scope(ITransferProgress* p) : p_(p) {
        if (p_)
            p_->Begin();
    }
    ~progress_scope() {
        if (p_)
            p_->End();
    }
    progress_scope(const progress_scope&) = delete;
    progress_scope& operator=(const progress_scope&) = delete;
    void Step(const std::string& name, std::uint64_t bytes) {
        if (p_ && bytes > 0)
            p_->Step(name, bytes);
    }

private:
    ITransferProgress* p_;
};

// A download's file: written under a unique name in the target folder and
// renamed over the user's file only by Commit; removed otherwise. Locked
// while it is open, so that only a file no run writes any more counts as
// left behind (RemoveLeftDownloads).
class download_file {
public:
    explicit download_file(const std::filesystem::path& name)
        : target_(platform::FileBehindLinks(name.string())) {
        // A user's file that is a link stays one: the download replaces the
        // file it names, from a temporary beside that file.
        if (target_.empty()) {
            error_ = errno;
            return;
        }
        temp_ = DownloadTempTemplate(target_.parent_path(), target_.filename().string());
        fd_ = mkostemp(temp_.data(), O_CLOEXEC);
        if (fd_ < 0)
            error_ = errno;
        created_ = fd_ >= 0;
        if (fd_ >= 0)
            flock(fd_, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
    }
    ~download_file() {
        if (fd_ >= 0)
            close(fd_);
        if (created_ && !committed_)
            unlink(temp_.c_str());
    }
    download_file(const download_file&) = delete;
    download_file& operator=(const download_file&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }

    bool Write(std::span<const std::uint8_t> bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Commit() {
        // mkstemp makes 0600: the file gets the old file's mode, or what a new
        // file would get.
        mode_t mode = 0;
        struct stat old {};
        if (stat(target_.c_str(), &old) == 0) {
            mode = old.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) {
            error_ = errno;
            return false;
        }
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
            error_ = errno;
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    std::filesystem::path target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
    bool created_ = false;
    bool committed_ = false;
};

// A PC file opened for an upload, read in whole chunks.
class upload_file {
public:
    explicit upload_file(const std::filesystem::path& path) {
        // Opened without waiting: a FIFO of that name is refused, never read.
        const platform::OpenedFile file =
            platform::OpenRegularFile(path.string(), kMaxDownloadBytes);
        fd_ = file.fd;
        if (file.status == platform::FileReadStatus::NotRegular)
            error_ = EINVAL;
        else if (file.status == platform::FileReadStatus::TooLarge)
            error_ = EFBIG;
        else if (!file)
            error_ = file.error != 0 ? file.error : EIO;
        else
            size_ = file.size;
    }
    ~upload_file() {
        if (fd_ >= 0)
            close(fd_);
    }
    upload_file(const upload_file&) = delete;
    upload_file& operator=(const upload_file&) = delete;

    bool ok() const { return fd_ >= 0 && error_ == 0; }
    int error() const { return error_; }

    // Up to `out.size()` bytes; fewer only at the end of the file; -1 on error.
    std::ptrdiff_t Read(std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = read(fd_, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = errno;
                return -1;
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<std::ptrdiff_t>(done);
    }

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace

// --- Self-contained exchanges --------------------------------------------------------

kadc_exchanges::kadc_exchanges(int device_type, int dsp, kadc_options options)
    : type_(device_type), dsp_(dsp), options_(options) {}

platform::IClock& kadc_exchanges::Clock() const {
    return options_.clock ? *options_.clock : platform::Clock();
}

bool kadc_exchanges::Exchange(SR_COMMAND_BLOCK& block, bool profile_pauses) {
    detail::kadc_io io{CallsOf(options_), type_, dsp_};
    const std::uint16_t code = block.Code();
    const auto pause = [&] { Clock().SleepFor(5ms); };
    bool received = false;
    if (io.k.KOpen(type_, dsp_) == 0) {
        if (profile_pauses)
            pause();
        if (io.k.KExclusive1Open(type_, dsp_) == 0) {
            pause();
            if (io.Send(block) == 0) {
                if (profile_pauses)
                    pause();
                received = io.ReceiveReply(block, {code}) == 0;
            }
        }
        if (profile_pauses)
            pause();
        io.k.KExclusive1Close(type_, dsp_);
    }
    io.k.KClose(type_, dsp_);
    return received;
}

bool kadc_exchanges::ReadSettings(settings_bytes& out) {
    out.fill(0);
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_READ_SETTINGS);
    if (!Exchange(b, false) || b.Status() != 0)
        return false;
    std::copy_n(b.Payload().begin(), kSettingsBlockSize, out.begin());
    return true;
}

bool kadc_exchanges::WriteSettings(const settings_bytes& in) {
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_WRITE_SETTINGS);
    std::copy(in.begin(), in.end(), b.Payload().begin());
    return Exchange(b, false) && b.Status() == 0;
}

namespace {
bool ValidProfile(int group, int index) {
    return group >= 0 && group < kProfileGroups && index >= 0 && index < kProfilesPerGroup;
}
}  // namespace

bool kadc_exchanges::ReadProfile(int group, int index, profile_bytes& out) {
    out.fill(0);
    if (!ValidProfile(group, index))
        return false;
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_READ_PROFILE);
    b.SetU16(8, static_cast<std::uint16_t>(group));
    b.SetU16(10, static_cast<std::uint16_t>(index));
    // A refusal carries no profile, so a reply with a status is no read.
    if (!Exchange(b, true) || b.Status() != 0)
        return false;
    std::copy_n(b.Payload().begin(), kProfileSize, out.begin());
    return true;
}

bool kadc_exchanges::WriteProfile(int group, int index, const profile_bytes& in) {
    if (!ValidProfile(group, index))
        return false;
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_WRITE_PROFILE);
    b.SetU16(8, static_cast<std::uint16_t>(group));
    b.SetU16(10, static_cast<std::uint16_t>(index));
    std::copy(in.begin(), in.end(), b.Payload().begin() + 4);
    // A refusal says the profile was not stored: never taken for a write.
    return Exchange(b, true) && b.Status() == 0;
}

// --- The page's link ---------------------------------------------------------------

// One page exchange: the busy flag (bounded wait), then the command lock.
class kadc_link::exchange {
public:
    // Optional: the exchange goes on when the lock fails for any reason but
    // another program holding it.
    enum class lock_rule { required, optional };

    exchange(kadc_link& link, lock_rule rule)
        : link_(link), io_{CallsOf(link.options_), link.type_, link.dsp_} {
        platform::IClock& clock = link.Clock();
        const auto deadline = clock.SteadyNow() + link.options_.busy_limit;
        for (;;) {
            std::uint32_t expected = 0;
            if (link.busy_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                claimed_ = true;
                break;
            }
            if (clock.SteadyNow() >= deadline)
                return;
            clock.SleepFor(10ms);
        }
        lock_rc_ = io_.k.KExclusive1Open(link.type_, link.dsp_);
        locked_ = lock_rc_ == 0;
        usable_ = locked_ || (rule == lock_rule::optional && lock_rc_ != KADC_E_LOCKED);
    }
    ~exchange() {
        if (locked_)
            io_.k.KExclusive1Close(link_.type_, link_.dsp_);
        if (claimed_)
            link_.busy_.store(0, std::memory_order_release);
    }
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;

    bool ok() const { return claimed_ && usable_; }
    detail::kadc_io& io() { return io_; }

    transfer_result Failure() const {
        if (!claimed_)
            return Result(transfer_status::busy, Text(ids::recorder_link_busy));
        if (lock_rc_ == KADC_E_LOCKED)
            return Result(transfer_status::busy, Text(ids::recorder_link_locked));
        return Result(transfer_status::failed,
                      Text(ids::recorder_link_lock_failed, {detail::ErrorText(lock_rc_)}));
    }

private:
    kadc_link& link_;
    detail::kadc_io io_;
    bool claimed_ = false;
    bool locked_ = false;
    bool usable_ = false;
    std::int32_t lock_rc_ = 0;
};

kadc_link::kadc_link(int device_type, int dsp, kadc_options options)
    : type_(device_type), dsp_(dsp), options_(options) {}

kadc_link::~kadc_link() {
    Close();
}

platform::IClock& kadc_link::Clock() const {
    return options_.clock ? *options_.clock : platform::Clock();
}

bool kadc_link::Open() {
    if (open_.load())
        return true;
    if (CallsOf(options_).KOpen(type_, dsp_) != 0)
        return false;
    open_.store(true);
    return true;
}

void kadc_link::Close() {
    if (open_.exchange(false))
        CallsOf(options_).KClose(type_, dsp_);
}

bool kadc_link::IsOpen() const {
    return open_.load();
}

std::optional<recorder_time> kadc_link::ClockExchange(std::uint16_t code) {
    exchange ex(*this, exchange::lock_rule::optional);
    if (!ex.ok())
        return std::nullopt;
    SR_COMMAND_BLOCK b;
    b.SetCode(code);
    if (code == SR_CMD_SET_TIME)
        EncodeClockRequest(b, type_, Clock().WallNow());
    // The reply's status is not looked at: what tells a clock record is its
    // date (a reply without one, as a refusal carries, decodes to none).
    if (ex.io().Send(b) != 0 || ex.io().ReceiveReply(b, {code}) != 0)
        return std::nullopt;
    const recorder_time t = DecodeClockReply(b, type_, Clock().WallNow());
    if (t.day == 0)
        return std::nullopt;
    return t;
}

std::optional<recorder_time> kadc_link::ReadClock() {
    return ClockExchange(SR_CMD_GET_TIME);
}

std::optional<recorder_time> kadc_link::SetClockFromPc() {
    return ClockExchange(SR_CMD_SET_TIME);
}

card_directory kadc_link::ReadDirectory() {
    exchange ex(*this, exchange::lock_rule::optional);
    if (!ex.ok()) {
        card_directory dir;
        dir.reason = ex.Failure().reason;
        return dir;
    }
    return List(ex);
}

card_directory kadc_link::List(exchange& ex) {
    card_directory dir;
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_READ_DIRECTORY);
    const std::int32_t sent = ex.io().Send(b);
    // The recorder needs the pause to gather its listing, sent or not.
    Clock().SleepFor(200ms);
    if (sent != 0) {
        dir.reason = detail::SendFailure(sent);
        return dir;
    }
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_READ_DIRECTORY}); rc != 0) {
        dir.reason = detail::ReceiveFailure(rc);
        return dir;
    }
    const directory_header h = DecodeDirectoryHeader(b);
    if (h.capacity == 0 && b.Status() == 1) {
        dir.status = directory_status::empty_card;
        return dir;
    }
    if (h.capacity == 0 && b.Status() == 2) {
        dir.status = directory_status::unsupported_format;
        return dir;
    }
    if (h.capacity == 0 && h.length == 0 && b.Status() != 0) {
        // A refusal with nothing to list (a recorder busy formatting answers
        // so) is no empty card.
        dir.status = directory_status::refused;
        dir.refusal = b.Status();
        return dir;
    }
    if (!h.fits) {
        // A listing larger than the buffer: a broken header. What the recorder
        // sends of it is received and dropped, so that none of it is taken
        // for the answer to a later request.
        const std::size_t chunks = ListingChunks(h.length);
        for (std::size_t k = 0; k < chunks && ex.io().Receive(b) == 0; ++k) {
        }
        dir.reason = Text(ids::recorder_link_broken_reply);
        return dir;
    }
    dir.capacity_sectors = static_cast<std::uint64_t>(h.capacity);
    const std::size_t chunks = ListingChunks(h.length);
    std::vector<std::uint8_t> listing(chunks * kCommandPayloadSize, 0);
    bool whole = true;
    for (std::size_t k = 0; k < chunks; ++k) {
        // A failed receive ends the listing: each further one would wait its
        // own time-out for a recorder that stopped answering.
        if (const auto rc = ex.io().Receive(b); rc != 0) {
            whole = false;
            dir.reason = Text(ids::recorder_link_incomplete_list, {detail::ErrorText(rc)});
            break;
        }
        std::copy(b.Payload().begin(), b.Payload().end(),
                  listing.begin() + static_cast<std::ptrdiff_t>(k * kCommandPayloadSize));
    }
    dir.files = DecodeListing(listing, h.length, type_, Clock().WallNow());
    dir.status = whole ? directory_status::ok : directory_status::failed;
    return dir;
}

namespace {

// Card names compare without letter case, as on a FAT card.
bool SameCardName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto upper = [](char c) {
                   return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
               };
               return upper(x) == upper(y);
           });
}

// The listing's entry for a name: the one with exactly that name, else the
// one that differs only in letter case. Several that fit equally (only a
// broken recorder lists them, and their sizes need not agree) leave the
// name ambiguous: no size to check the file against.
struct listed_file {
    const card_file* file = nullptr;
    bool ambiguous = false;
};

listed_file FindListed(const std::vector<card_file>& files, const std::string& name) {
    listed_file exact, folded;
    for (const card_file& f : files) {
        listed_file* match = f.name == name               ? &exact
                             : SameCardName(f.name, name) ? &folded
                                                          : nullptr;
        if (match == nullptr)
            continue;
        match->ambiguous = match->file != nullptr;
        match->file = &f;
    }
    return exact.file != nullptr ? exact : folded;
}

}  // namespace

transfer_result kadc_link::Download(const std::filesystem::path& folder,
                                    const std::string& card_name, ITransferProgress* progress,
                                    std::stop_token stop) {
    progress_scope steps(progress);
    const auto ansi = CardNameFromUtf8(card_name);
    if (!ansi)
        return Result(transfer_status::local_error, Text(ids::recorder_link_bad_name, {card_name}));
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return Result(transfer_status::local_error,
                      Text(ids::recorder_link_write_failed,
                           {folder.string(), ErrnoText(ec ? ec.value() : ENOTDIR, true)}));
    const std::filesystem::path target = folder / card_name;

    exchange ex(*this, exchange::lock_rule::required);
    if (!ex.ok())
        return ex.Failure();
    // The card is listed first, under the same lock: the size a download is
    // checked against is the file's size now, not when the page last looked
    // (the recorder may have written on since), and the protocol numbers no
    // reply, so only that size tells a whole file from a broken one.
    const card_directory dir = List(ex);
    if (dir.status == directory_status::refused)
        return Result(transfer_status::refused,
                      Text(ids::recorder_link_refused, {::std::to_string(dir.refusal)}));
    if (dir.status != directory_status::ok && dir.status != directory_status::empty_card)
        return Result(transfer_status::failed, Text(ids::recorder_link_not_listed));
    const listed_file listed = FindListed(dir.files, card_name);
    if (listed.file == nullptr)
        return Result(transfer_status::refused, Text(ids::recorder_link_not_on_card, {card_name}));
    if (listed.ambiguous)
        return Result(transfer_status::refused, Text(ids::recorder_link_ambiguous, {card_name}));
    const std::uint64_t size = listed.file->size;
    // A recorder that sends on past the file (a broken one, or a file still
    // being written) is stopped within one chunk of the listed size.
    const std::uint64_t limit = std::min(options_.max_download_bytes, size + kCommandPayloadSize);
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_READ_FILE);
    b.SetName(*ansi);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc));
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_READ_FILE, SR_CMD_READ_FILE_DATA}); rc != 0)
        return Result(transfer_status::failed, detail::ReceiveFailure(rc));
    if (b.Status() != 0)
        return Result(transfer_status::refused,
                      Text(ids::recorder_link_refused, {std::to_string(b.Status())}));

    download_file file(target);
    if (!file.ok())
        return Result(transfer_status::local_error,
                      Text(ids::recorder_link_write_failed,
                           {target.string(), ErrnoText(file.error(), true)}));
    std::uint64_t total = 0;
    for (;;) {
        if (stop.stop_requested())
            return Result(transfer_status::cancelled, Text(ids::recorder_link_cancelled), total);
        if (b.Status() != 0)
            return Result(transfer_status::refused,
                          Text(ids::recorder_link_refused, {std::to_string(b.Status())}), total);
        // A reply with another code ends the file.
        if (b.Code() != SR_CMD_READ_FILE && b.Code() != SR_CMD_READ_FILE_DATA)
            break;
        const auto data = b.Data();
        if (!data)
            return Result(transfer_status::failed, Text(ids::recorder_link_broken_reply), total);
        if (total + data->size() > limit)
            return Result(transfer_status::failed,
                          limit == options_.max_download_bytes
                              ? Text(ids::recorder_link_too_large)
                              : Text(ids::recorder_link_more_than_listed, {std::to_string(size)}),
                          total);
        if (!file.Write(*data))
            return Result(transfer_status::local_error,
                          Text(ids::recorder_link_write_failed,
                               {target.string(), ErrnoText(file.error(), true)}),
                          total);
        total += data->size();
        steps.Step(card_name, total);
        if (const auto rc = ex.io().Receive(b); rc != 0)
            return Result(transfer_status::failed,
                          Text(ids::recorder_link_incomplete, {detail::ErrorText(rc)}), total);
    }
    // Short: replies lost on the way. Longer (within the last chunk): the
    // file changed on the card while it was read.
    if (total != size)
        return Result(
            transfer_status::failed,
            Text(total < size ? ids::recorder_link_short_file : ids::recorder_link_changed_file,
                 {std::to_string(total), std::to_string(size)}),
            total);
    if (!file.Commit())
        return Result(
            transfer_status::local_error,
            Text(ids::recorder_link_write_failed, {target.string(), ErrnoText(file.error(), true)}),
            total);
    return Result(transfer_status::ok, {}, total);
}

transfer_result kadc_link::Upload(const std::filesystem::path& local, const std::string& card_name,
                                  ITransferProgress* progress, std::stop_token stop) {
    progress_scope steps(progress);
    const auto ansi = CardNameFromUtf8(card_name);
    if (!ansi)
        return Result(transfer_status::local_error, Text(ids::recorder_link_bad_name, {card_name}));
    // The PC file is opened first: nothing is opened on the card for a file
    // that cannot be read.
    upload_file file(local);
    if (!file.ok())
        return Result(
            transfer_status::local_error,
            Text(ids::recorder_link_read_failed, {local.string(), ErrnoText(file.error(), false)}));
    const std::string shown = local.filename().string();

    exchange ex(*this, exchange::lock_rule::required);
    if (!ex.ok())
        return ex.Failure();
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_WRITE_FILE_OPEN);
    b.SetName(*ansi);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc));
    // Without the recorder's yes no file data is sent.
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_WRITE_FILE_OPEN}); rc != 0)
        return Result(transfer_status::failed, detail::ReceiveFailure(rc));
    if (b.Status() != 0)
        return Result(transfer_status::refused,
                      Text(ids::recorder_link_refused, {std::to_string(b.Status())}));

    // Closes the recorder's file after the data, or after stopping early.
    const auto close_card_file = [&]() -> std::int32_t {
        b.Clear();
        b.SetCode(SR_CMD_WRITE_FILE_CLOSE);
        if (const auto rc = ex.io().Send(b); rc != 0)
            return rc;
        return ex.io().ReceiveReply(b, {SR_CMD_WRITE_FILE_CLOSE});
    };

    std::uint64_t sent = 0;
    std::array<std::uint8_t, kCommandPayloadSize> chunk{};
    for (;;) {
        if (stop.stop_requested()) {
            close_card_file();
            return Result(transfer_status::cancelled, Text(ids::recorder_link_cancelled_card),
                          sent);
        }
        const std::ptrdiff_t n = file.Read(chunk);
        if (n < 0) {
            close_card_file();
            return Result(transfer_status::local_error,
                          Text(ids::recorder_link_read_failed,
                               {local.string(), ErrnoText(file.error(), false)}),
                          sent);
        }
        if (n == 0)
            break;
        sent += static_cast<std::uint64_t>(n);
        steps.Step(shown, sent);
        b.Clear();
        b.SetCode(SR_CMD_WRITE_FILE_DATA);
        b.SetLength(static_cast<std::uint32_t>(n));
        std::copy_n(chunk.begin(), n, b.Payload().begin());
        Clock().SleepFor(1ms);
        if (const auto rc = ex.io().Send(b); rc != 0)
            return Result(
                transfer_status::failed,
                Text(ids::recorder_link_chunk_refused,
                     {std::to_string(sent - static_cast<std::uint64_t>(n)), detail::ErrorText(rc)}),
                sent - static_cast<std::uint64_t>(n));
    }
    b.Clear();
    b.SetCode(SR_CMD_WRITE_FILE_CLOSE);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc), sent);
    // Every byte went and the file was closed: only the recorder's word on
    // it is missing, and the card may well hold the whole file.
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_WRITE_FILE_CLOSE}); rc != 0)
        return Result(transfer_status::unconfirmed,
                      Text(ids::recorder_link_close_unanswered, {detail::ReceiveWhy(rc)}), sent);
    // The recorder keeps the file only when it says so at the close (a full
    // card, for one, says no here).
    if (b.Status() != 0)
        return Result(transfer_status::refused,
                      Text(ids::recorder_link_refused, {std::to_string(b.Status())}), sent);
    return Result(transfer_status::ok, {}, sent);
}

transfer_result kadc_link::Delete(const std::string& card_name) {
    const auto ansi = CardNameFromUtf8(card_name);
    if (!ansi)
        return Result(transfer_status::local_error, Text(ids::recorder_link_bad_name, {card_name}));
    exchange ex(*this, exchange::lock_rule::required);
    if (!ex.ok())
        return ex.Failure();
    if (IsProtectedCardName(*ansi))
        return Result(transfer_status::refused, Text(ids::recorder_link_protected, {card_name}));
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_DELETE_FILE);
    b.SetName(*ansi);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc));
    // Sent: the file may be gone although no answer says so.
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_DELETE_FILE}); rc != 0)
        return Result(transfer_status::unconfirmed,
                      Text(ids::recorder_link_unanswered, {detail::ReceiveWhy(rc)}));
    return Result(transfer_status::ok, {});
}

transfer_result kadc_link::Format(std::stop_token stop) {
    exchange ex(*this, exchange::lock_rule::optional);
    if (!ex.ok())
        return ex.Failure();
    platform::IClock& clock = Clock();
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_FORMAT);
    clock.SleepFor(5ms);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc));
    // The recorder answers no command while it formats; the first answered
    // poll says it is back. An unanswered poll takes a road's whole reply
    // limit (seconds on the modules' road), so the rounds are bounded by the
    // format's limit too: a round starts only when it can end within it, as
    // far as the last unanswered poll tells.
    const auto deadline = clock.SteadyNow() + options_.format_limit;
    platform::Nanoseconds last_receive{0};
    std::int32_t last_rc = KADC_E_TIMEOUT;
    const auto left = [&] {
        return Result(transfer_status::cancelled, Text(ids::recorder_link_format_left));
    };
    for (int round = 0; round < kFormatPolls; ++round) {
        if (clock.SteadyNow() + kFormatPollPause + last_receive > deadline)
            break;
        if (!Pause(clock, kFormatPollPause, stop))
            return left();
        b.Clear();
        b.SetCode(SR_CMD_POLL);
        ex.io().Send(b);
        const auto asked = clock.SteadyNow();
        const std::int32_t rc = ex.io().ReceiveReply(b, {SR_CMD_POLL});
        last_receive = clock.SteadyNow() - asked;
        if (rc == 0)
            return Result(transfer_status::ok, {});
        last_rc = rc;
        if (stop.stop_requested())
            return left();
    }
    // The command went: the recorder may have formatted its card (or be at
    // it still) although it never said it was done.
    return Result(transfer_status::unconfirmed,
                  Text(ids::recorder_link_format_no_answer, {detail::ReceiveWhy(last_rc)}));
}

transfer_result kadc_link::Apply() {
    exchange ex(*this, exchange::lock_rule::required);
    if (!ex.ok())
        return ex.Failure();
    SR_COMMAND_BLOCK b;
    b.SetCode(SR_CMD_APPLY_CONFIG);
    if (const auto rc = ex.io().Send(b); rc != 0)
        return Result(transfer_status::failed, detail::SendFailure(rc));
    if (const auto rc = ex.io().ReceiveReply(b, {SR_CMD_APPLY_CONFIG}); rc != 0)
        return Result(transfer_status::unconfirmed,
                      Text(ids::recorder_link_unanswered, {detail::ReceiveWhy(rc)}));
    return Result(transfer_status::ok, {});
}

}  // namespace velkor::recorder
