// Named shared memory of the suite: POSIX shared memory objects, mode 0600,
// named per user ("/<prefix>velkor-<uid>-<base>"), with a prefix taken from
// VELKOR_SHM_PREFIX so that tests (and the processes they spawn) get objects
// of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
    // Maps an existing object; refused unless it belongs to this user, is not
    // reachable by others and holds exactly `size` bytes.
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

private:
    SharedMemory(std::string name, void* data, std::size_t size);

    std::string name_;
    void* data_;
    std::size_t size_;
};

}  // namespace velkor::ipc
