/*
 * Creates, publishes and opens the shared-memory block of float channel rings. The server calls
 * Create, which drops any object left under the name, checks free space and maps kBytes. It then
 * calls Publish, which writes the object's device and inode into the SrvInfo block and sets
 * RingsMade last. Clients call Open, which waits for RingsMade and accepts only the published
 * object; Serves repeats that check later, and Floats and Count expose the mapping as an array of
 * floats.
 */
#include "velkor/dataserver/SharedData.h"

#include <sys/statvfs.h>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/controls/SrvInfo.h"
#include "velkor/ipc/SharedMemory.h"

namespace velkor::dataserver {

// The byte count created here and opened by clients must equal the size the controls side declares
// for the block.
static_assert(CSharedData::kBytes == controls::kSharedDataBytes);

CSharedData::CSharedData(std::unique_ptr<ipc::SharedMemory> memory) : memory_(std::move(memory)) {}

CSharedData::~CSharedData() = default;

// Bytes still usable by unprivileged writers on the file system holding folder: available blocks
// times fragment size, or -1 when statvfs fails.
std::int64_t CSharedData::AvailableBytes(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return -1;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

std::unique_ptr<CSharedData> CSharedData::Create(Failure* failure, std::string* error) {
    *failure = Failure::None;
    const std::string name = ipc::SharedMemoryName(controls::kSharedDataName);
    if (name.empty()) {
        *failure = Failure::Create;
        *error = "no valid shared memory name (VELKOR_SHM_PREFIX?)";
        return nullptr;
    }
    // What a server before us left is ours to drop; then the space must be
    // there, as pages are only taken when a ring is first written.
    ipc::SharedMemory::Unlink(name);
    const std::int64_t available = AvailableBytes(kSharedMemoryFolder);
    // A failed statvfs (-1) never blocks creation; only a known shortfall reports Failure::Space.
    if (available >= 0 && available < static_cast<std::int64_t>(kBytes)) {
        *failure = Failure::Space;
        *error = std::string(kSharedMemoryFolder) + " has " + std::to_string(available) +
                 " bytes free, the channel rings need " + std::to_string(kBytes);
        return nullptr;
    }
    std::string why;
    auto memory = ipc::SharedMemory::Create(name, kBytes, &why);
    if (!memory) {
        *failure = why.rfind("mmap", 0) == 0 ? Failure::Map : Failure::Create;
        *error = why;
        return nullptr;
    }
    return std::unique_ptr<CSharedData>(new CSharedData(std::move(memory)));
}

namespace {

std::uint64_t Join(std::uint32_t lo, std::uint32_t hi) {
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// The object the block names: false while the server has not named one.
bool NamedRings(const SrvInfo& info, std::uint64_t* device, std::uint64_t* inode) {
    if (SrvLoad(info.RingsMade) != 1)
        return false;
    *device = Join(SrvLoad(info.RingsDeviceLo, std::memory_order_relaxed),
                   SrvLoad(info.RingsDeviceHi, std::memory_order_relaxed));
    *inode = Join(SrvLoad(info.RingsInodeLo, std::memory_order_relaxed),
                  SrvLoad(info.RingsInodeHi, std::memory_order_relaxed));
    return true;
}

}  // namespace

void CSharedData::Publish(SrvInfo& info) const {
    const std::uint64_t device = memory_->Device();
    const std::uint64_t inode = memory_->Inode();
    SrvStore(info.RingsDeviceLo, static_cast<std::uint32_t>(device), std::memory_order_relaxed);
    SrvStore(info.RingsDeviceHi, static_cast<std::uint32_t>(device >> 32),
             std::memory_order_relaxed);
    SrvStore(info.RingsInodeLo, static_cast<std::uint32_t>(inode), std::memory_order_relaxed);
    SrvStore(info.RingsInodeHi, static_cast<std::uint32_t>(inode >> 32), std::memory_order_relaxed);
    // Stored after the identity words, and NamedRings checks it before reading them, so a reader
    // that sees 1 compares against identity words Publish has already stored.
    SrvStore(info.RingsMade, 1u);
}

std::unique_ptr<CSharedData> CSharedData::Open(const SrvInfo& info, std::string* error,
                                               bool* pending) {
    if (pending != nullptr)
        *pending = false;
    const std::string name = ipc::SharedMemoryName(controls::kSharedDataName);
    std::uint64_t device = 0, inode = 0;
    // pending is set only on this path, so a caller can tell "not published yet, try again later"
    // from a failed open or a mismatched object.
    if (!NamedRings(info, &device, &inode)) {
        if (pending != nullptr)
            *pending = true;
        *error = "the data server has not made them yet";
        return nullptr;
    }
    std::string why;
    auto memory = ipc::SharedMemory::Open(name, kBytes, &why);
    if (!memory) {
        *error = "/dev/shm" + name + ": " + why;
        return nullptr;
    }
    // The name may now refer to another object, such as one left by an earlier server; equal
    // device and inode show it is the one the running server published.
    if (memory->Device() != device || memory->Inode() != inode) {
        *error = "/dev/shm" + name + " is not the object the running data server made";
        return nullptr;
    }
    return std::unique_ptr<CSharedData>(new CSharedData(std::move(memory)));
}

bool CSharedData::Serves(const SrvInfo& info) const {
    std::uint64_t device = 0, inode = 0;
    // Turns false once the mapping is no longer intact or the block names a different object, as
    // after the server made new rings.
    return memory_->Intact() && NamedRings(info, &device, &inode) && device == memory_->Device() &&
           inode == memory_->Inode();
}

float* CSharedData::Floats() const {
    return static_cast<float*>(memory_->Data());
}

std::size_t CSharedData::Count() const {
    return memory_->Size() / sizeof(float);
}

void CSharedData::Unlink() {
    ipc::SharedMemory::Unlink(memory_->Name());
}

}  // namespace velkor::dataserver
