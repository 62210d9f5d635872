#include "velkor/devicemanager/nxxx/shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velkor/ipc/SharedMemory.h"
#include "velkor/platform/text.h"

namespace velkor::nxxx {

namespace {

bool identify(const ::std::string& name, ino_t& inode, dev_t& dev) {
    const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    inode = st.st_ino;
    dev = st.st_dev;
    return ok;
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

::std::shared_ptr<shared_view> shared_view::open(::std::string* error) {
    const ::std::string name = ipc::SharedMemoryName(shared_block_name);
    if (name.empty()) {
        if (error != nullptr)
            *error = "\"MyDataN000\": no valid shared memory name (VELKOR_SHM_PREFIX?)";
        return nullptr;
    }
    ino_t inode = 0;
    dev_t dev = 0;
    ::std::string why;
    auto memory = ipc::SharedMemory::Open(name, sizeof(shared_block), &why);
    if (!memory || !identify(name, inode, dev)) {
        if (error != nullptr) {
            *error = "\"MyDataN000\" (" + name +
                     ") cannot be used: " + (why.empty() ? ::std::string("it is gone") : why) +
                     (why.find("size") != ::std::string::npos
                          ? " (expected " + ::std::to_string(sizeof(shared_block)) + " bytes)"
                          : ::std::string());
        }
        return nullptr;
    }
    return ::std::shared_ptr<shared_view>(new shared_view(::std::move(memory), inode, dev));
}

shared_view::shared_view(::std::unique_ptr<ipc::SharedMemory> memory, ino_t inode, dev_t dev)
    : memory_(::std::move(memory)),
      block_(static_cast<shared_block*>(memory_->Data())),
      inode_(inode),
      dev_(dev) {}

shared_view::~shared_view() = default;

bool shared_view::still_published() const {
    ino_t inode = 0;
    dev_t dev = 0;
    return identify(memory_->Name(), inode, dev) && inode == inode_ && dev == dev_;
}

}  // namespace velkor::nxxx
