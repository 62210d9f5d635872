// "MyDataN000": the memory the bus-sensor server creates and publishes its
// devices in. The device manager opens it read-write and never creates it.
//
// Everything in it is written by another process at any time, so every count,
// length and text read from it is checked before use, and the handshake words
// are read and written atomically (acquire/release).
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velkor::ipc {
class SharedMemory;
}

namespace velkor::nxxx {

inline constexpr const char* shared_block_name = "MyDataN000";
inline constexpr ::std::size_t area_bytes = 17384;
inline constexpr int record_count = 27;
inline constexpr ::std::size_t record_name_bytes = 64;

struct shared_header {
    ::std::int32_t reserved0;
    ::std::int32_t device_number;  // data-server bus-sensor channel, -1 for a record or the list
    ::std::int32_t request;        // 1 list/configuration, -1 apply; the server sets 0
    ::std::int32_t reserved12;
    ::std::int32_t
        answer_ready;  // cleared before a request; nonzero once the areas hold the answer
    ::std::int32_t record_index;  // 0..26, -1 for the list and for channel requests
    ::std::int32_t word24;        // always -1 in requests
    ::std::int32_t descriptor_bytes;
    ::std::int32_t value_bytes;
};
static_assert(sizeof(shared_header) == 36);

struct device_record {
    char name[record_name_bytes];  // CP1251, NUL-terminated (not trusted to be)
    // The id sits at a 4-byte boundary in every odd record: bytes, read by copy.
    ::std::uint8_t id[8];
    ::std::uint8_t reserved[8];
    ::std::uint16_t enabled;
    ::std::uint16_t active;
};
static_assert(sizeof(device_record) == 84);
static_assert(offsetof(device_record, id) == 64);
static_assert(offsetof(device_record, enabled) == 80);
static_assert(offsetof(device_record, active) == 82);

struct shared_block {
    shared_header header;
    ::std::uint8_t descriptors[area_bytes];
    ::std::uint8_t values[area_bytes];
    ::std::int32_t reserved34804;
    device_record records[record_count];
};
static_assert(sizeof(shared_block) == 37076);
static_assert(offsetof(shared_block, descriptors) == 36);
static_assert(offsetof(shared_block, values) == 17420);
static_assert(offsetof(shared_block, records) == 34808);

// Atomic access to words another process polls.
inline ::std::int32_t load_word(const ::std::int32_t& word) {
    return ::std::atomic_ref<::std::int32_t>(const_cast<::std::int32_t&>(word))
        .load(::std::memory_order_acquire);
}
inline void store_word(::std::int32_t& word, ::std::int32_t value) {
    ::std::atomic_ref<::std::int32_t>(word).store(value, ::std::memory_order_release);
}
inline ::std::uint16_t load_flag(const ::std::uint16_t& word) {
    return ::std::atomic_ref<::std::uint16_t>(const_cast<::std::uint16_t&>(word))
        .load(::std::memory_order_acquire);
}
inline void store_flag(::std::uint16_t& word, ::std::uint16_t value) {
    ::std::atomic_ref<::std::uint16_t>(word).store(value, ::std::memory_order_release);
}

// An area byte count as the server wrote it, clamped to 0..area_bytes.
inline ::std::size_t clamp_area_count(::std::int32_t count) {
    if (count <= 0)
        return 0;
    return static_cast<::std::size_t>(count) > area_bytes ? area_bytes
                                                          : static_cast<::std::size_t>(count);
}

// The id of a record (0: free), read byte by byte (little-endian).
::std::uint64_t record_id(const device_record& record);
// The record's name as UTF-8: up to its NUL, or all 64 bytes when it has none.
::std::string record_name(const device_record& record);

// The opened memory. Refuses an object of another user, one others can reach,
// and one of another size, saying why.
class shared_view {
public:
    // Opens the per-user "MyDataN000"; null with `error` set when it cannot.
    static ::std::shared_ptr<shared_view> open(::std::string* error = nullptr);
    ~shared_view();
    shared_view(const shared_view&) = delete;
    shared_view& operator=(const shared_view&) = delete;

    shared_block& block() const { return *block_; }
    // Whether the server still publishes this very object (it may have removed
    // or replaced it; our mapping stays valid, but nobody answers there).
    bool still_published() const;

private:
    shared_view(::std::unique_ptr<ipc::SharedMemory> memory, ino_t inode, dev_t dev);

    ::std::unique_ptr<ipc::SharedMemory> memory_;
    shared_block* block_;
    ino_t inode_;
    dev_t dev_;
};

}  // namespace velkor::nxxx
