#include "velkor/dataserver/SharedData.h"

#include <sys/statvfs.h>

#include "velkor/controls/DataServerCtrl.h"
#include "velkor/ipc/SharedMemory.h"

namespace velkor::dataserver {

static_assert(CSharedData::kBytes == controls::kSharedDataBytes);

CSharedData::CSharedData(std::unique_ptr<ipc::SharedMemory> memory) : memory_(std::move(memory)) {}

CSharedData::~CSharedData() = default;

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

std::unique_ptr<CSharedData> CSharedData::Open(std::string* error) {
    const std::string name = ipc::SharedMemoryName(controls::kSharedDataName);
    auto memory = ipc::SharedMemory::Open(name, kBytes, error);
    if (!memory)
        return nullptr;
    return std::unique_ptr<CSharedData>(new CSharedData(std::move(memory)));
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
