// Named shared memory of the suite: POSIX shared memory objects, mode 0600,
// named per user ("/<prefix>velkor-<uid>-<base>"), with a prefix taken from
// VELKOR_SHM_PREFIX so that tests (and the processes they spawn) get objects
// of their own.
//
// Another process of the user can cut an object short (ftruncate) while it is
// mapped here; a plain access past the new end would raise SIGBUS and end this
// process. Every mapping made here is guarded instead: such an access finds
// zero pages in the place of the whole mapping, and Intact() turns false, so
// that its user can tell that the object is no longer what it mapped (see
// MappingGuard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velkor/ipc/MappingGuard.h"

namespace velkor::ipc {

// The object name for `base`; `base` may hold only letters, digits, '-', '_' and '.'.
// Empty when it holds anything else or the name would be too long.
std::string SharedMemoryName(std::string_view base);

class SharedMemory {
public:
    // Makes a fresh zero-filled object of `size` bytes, replacing one left under
    // the same name by a process that died. Null with `error` set on failure.
    static std::unique_ptr<SharedMemory> Create(const std::string& name, std::size_t size,
                                                std::string* error = nullptr);
    // Creates the object when missing, else maps the existing one; `created`
    // tells which. The object must be ours, private and of exactly `size` bytes.
    static std::unique_ptr<SharedMemory> OpenOrCreate(const std::string& name, std::size_t size,
                                                      bool* created, std::string* error = nullptr);
    // Maps an existing object; refused unless it is a regular object of this
    // user, not reachable by others, of exactly `size` bytes. Never waits: a
    // FIFO put under the name is refused at once.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, std::size_t size,
                                              std::string* error = nullptr);
    // Removes the name; mappings stay valid until they are unmapped.
    static void Unlink(const std::string& name);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    const std::string& Name() const { return name_; }
    // The object mapped (its file system and inode), to tell it from another
    // object that later stands under the same name.
    std::uint64_t Device() const { return device_; }
    std::uint64_t Inode() const { return inode_; }
    // False once another process has cut the object short under this
    // mapping (whether or not this process has read past the cut yet): what
    // it held is gone, and the mapping reads as zeros from then on.
    bool Intact() const;

private:
    SharedMemory(std::string name, void* data, std::size_t size, std::uint64_t device,
                 std::uint64_t inode);

    std::string name_;
    void* data_;
    std::size_t size_;
    std::uint64_t device_;
    std::uint64_t inode_;
    MappingGuard guard_;
};

}  // namespace velkor::ipc
