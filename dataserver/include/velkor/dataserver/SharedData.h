// "MySharedData": the float rings of every channel slot, 400,000,000 bytes of
// POSIX shared memory (mode 0600, one per user, the test prefix of
// VELKOR_SHM_PREFIX). The data server creates it fresh, and a fresh object
// reads as zeros, so nothing is written until a ring is used; it names the
// object in its block (Publish). A client maps that object only: the rings a
// server before it left under the name are not its rings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SrvInfo;

namespace velkor::ipc {
class SharedMemory;
}

namespace velkor::dataserver {

class CSharedData {
public:
    enum class Failure { None, Space, Create, Map };

    // The server's side. Fails with Space when the shared-memory file system
    // cannot hold the object (a later page fault would kill the server).
    static std::unique_ptr<CSharedData> Create(Failure* failure, std::string* error);
    // Names the rings in the server's block, for its clients.
    void Publish(SrvInfo& info) const;
    // A client's side: the rings that `info`, the running server's block,
    // names. Null with `error` set while the server has not made them yet
    // (`*pending` true: a server that is starting) or when the object under
    // the name is not those rings.
    static std::unique_ptr<CSharedData> Open(const SrvInfo& info, std::string* error,
                                             bool* pending = nullptr);
    // Whether these are still the rings that `info` names and whole: false
    // once another process cut the object short (it then reads as zeros) or
    // the block names other rings.
    bool Serves(const SrvInfo& info) const;

    ~CSharedData();
    CSharedData(const CSharedData&) = delete;
    CSharedData& operator=(const CSharedData&) = delete;

    float* Floats() const;
    std::size_t Count() const;
    // Removes the name; the mappings stay until they are unmapped.
    void Unlink();

    static constexpr std::size_t kBytes = 400'000'000;
    // Bytes the file system of `folder` still offers to this user; -1 when it
    // cannot be asked.
    static std::int64_t AvailableBytes(const std::string& folder);
    static constexpr const char* kSharedMemoryFolder = "/dev/shm";

private:
    explicit CSharedData(std::unique_ptr<ipc::SharedMemory> memory);
    std::unique_ptr<ipc::SharedMemory> memory_;
};

}  // namespace velkor::dataserver
