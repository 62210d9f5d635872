/*
 * Publishes a data server's configuration in one named shared-memory record and lets other
 * processes of the user find and read it. Publish refuses while another live process that holds
 * the data server's lock publishes; otherwise it fills the lengths and bytes and stores Magic
 * last. Withdraw zeroes Magic before removing the name. Readers go through OpenLive, and
 * ReadPublishedConfig bounds every length and checks Magic again after copying.
 */
#include "ConfigPublication.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "velkor/ipc/InstanceLock.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/kadc/KadcLibrary.h"

namespace velkor::kadc {

namespace {

std::string Name() {
    return ipc::SharedMemoryName(kConfigPublicationName);
}

// Acquire load pairs with the release store in Publish: once it reads kPublishedMagic, every field
// written before Magic is visible.
std::uint32_t LoadMagic(PublishedRecord& r) {
    return std::atomic_ref<std::uint32_t>(r.Magic).load(std::memory_order_acquire);
}

// The record of a live publisher other than this process, mapped.
std::unique_ptr<ipc::SharedMemory> OpenLive(ipc::ProcessIdentity* publisher) {
    const std::string name = Name();
    if (name.empty())
        return nullptr;
    auto shm = ipc::SharedMemory::Open(name, sizeof(PublishedRecord));
    if (!shm)
        return nullptr;
    auto& r = *static_cast<PublishedRecord*>(shm->Data());
    if (LoadMagic(r) != kPublishedMagic || r.Layout != kPublishedLayout)
        return nullptr;
    const ipc::ProcessIdentity who{r.Pid, r.StartTicks};
    // Only the running data server's: the process that holds its lock.
    if (who.Pid == static_cast<std::int32_t>(getpid()) || !ipc::ProcessAlive(who) ||
        ipc::InstanceLock::HolderPid(kDataServerLockName) != who.Pid)
        return nullptr;
    *publisher = who;
    return shm;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t CutUtf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    std::size_t n = limit;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to a lead byte. For "abcd" followed by a
    // 3-byte character, with limit 5: text[5] is a continuation byte, so n becomes 4 and the whole
    // character is dropped.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

ConfigPublication::ConfigPublication(std::unique_ptr<ipc::SharedMemory> shm)
    : shm_(std::move(shm)) {}

ConfigPublication::~ConfigPublication() {
    Withdraw();
}

std::unique_ptr<ConfigPublication> ConfigPublication::Publish(const ConfigText& text,
                                                              std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    };
    const std::string name = Name();
    if (name.empty())
        return fail("no valid shared memory name (VELKOR_SHM_PREFIX?)");
    ipc::ProcessIdentity other;
    // Only the identity is kept; the mapping is released at once. A leftover record of a dead
    // process, or of one without the lock, does not block publishing.
    if (OpenLive(&other))
        return fail("process " + std::to_string(other.Pid) + " publishes its configuration");
    std::string path = text.Path;
    if (!path.empty()) {
        std::error_code ec;
        // Readers refuse a path that does not start with '/'. If absolute() fails, the path stays
        // as given.
        const auto absolute = std::filesystem::absolute(path, ec);
        if (!ec)
            path = absolute.string();
    }
    // The same bounds ReadPublishedConfig applies, so a record written here is never refused by a
    // reader for its path.
    if (path.size() >= kPublishedMaxPath || path.find('\0') != std::string::npos)
        return fail("the configuration file's name is too long");
    if (text.Bytes.size() > kMaxConfigBytes)
        return fail("the configuration is larger than 1 MiB");
    std::string why;
    auto shm = ipc::SharedMemory::Create(name, sizeof(PublishedRecord), &why);
    if (!shm)
        return fail(why);
    auto& r = *static_cast<PublishedRecord*>(shm->Data());
    const ipc::ProcessIdentity self = ipc::CurrentProcess();
    r.Layout = kPublishedLayout;
    r.Pid = self.Pid;
    r.StartTicks = self.StartTicks;
    r.PathBytes = static_cast<std::uint32_t>(path.size());
    std::memcpy(r.Path, path.data(), path.size());
    // Kept below kPublishedMaxError so the reader's errorBytes check passes, and cut at a
    // character boundary.
    const std::size_t errorBytes = CutUtf8(text.Error, kPublishedMaxError - 1);
    r.ErrorBytes = static_cast<std::uint32_t>(errorBytes);
    std::memcpy(r.Error, text.Error.data(), errorBytes);
    r.TextBytes = static_cast<std::uint32_t>(text.Bytes.size());
    std::memcpy(r.Text, text.Bytes.data(), text.Bytes.size());
    // Stored last with release order, so a reader never accepts a half-written record.
    std::atomic_ref<std::uint32_t>(r.Magic).store(kPublishedMagic, std::memory_order_release);
    return std::unique_ptr<ConfigPublication>(new ConfigPublication(std::move(shm)));
}

void ConfigPublication::Withdraw() {
    if (!shm_)
        return;
    auto& r = *static_cast<PublishedRecord*>(shm_->Data());
    // Cleared before the name goes, so a reader that already mapped the record fails its final
    // Magic check.
    std::atomic_ref<std::uint32_t>(r.Magic).store(0, std::memory_order_release);
    ipc::SharedMemory::Unlink(shm_->Name());
    shm_.reset();
}

// Maps the record only to run OpenLive's checks; the mapping is released on return.
std::optional<ipc::ProcessIdentity> ConfigPublisher() {
    ipc::ProcessIdentity who;
    if (!OpenLive(&who))
        return std::nullopt;
    return who;
}

std::optional<PublishedConfig> ReadPublishedConfig() {
    PublishedConfig out;
    auto shm = OpenLive(&out.Publisher);
    if (!shm)
        return std::nullopt;
    auto& r = *static_cast<PublishedRecord*>(shm->Data());
    // Another process wrote these: every length is checked before it is used.
    const std::uint32_t pathBytes = r.PathBytes;
    const std::uint32_t errorBytes = r.ErrorBytes;
    const std::uint32_t textBytes = r.TextBytes;
    // Each length is read once into a local, so the value checked is the value used for the copies
    // below.
    if (pathBytes >= kPublishedMaxPath || errorBytes >= kPublishedMaxError ||
        textBytes > kMaxConfigBytes)
        return std::nullopt;
    out.Text.Path.assign(r.Path, pathBytes);
    out.Text.Error.assign(r.Error, errorBytes);
    out.Text.Bytes.assign(r.Text, textBytes);
    if (out.Text.Path.find('\0') != std::string::npos ||
        (!out.Text.Path.empty() && out.Text.Path[0] != '/'))
        return std::nullopt;
    // Withdrawn meanwhile: the server is closing.
    if (LoadMagic(r) != kPublishedMagic)
        return std::nullopt;
    return out;
}

}  // namespace velkor::kadc
