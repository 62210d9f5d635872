// "MyDataN000": the memory the bus-sensor server creates and publishes its
// devices in. The device manager opens it read-write and never creates it.
//
// Everything in it is written by another process at any time, so every count,
// length and text read from it is checked before use. Its owner may also
// shrink it, replace it or put something else under its name: the device
// manager never maps it. Every word, record and area is copied out of the
// object and back in through its descriptor (pread/pwrite), after a check of
// the object's size, so a block that changes under it makes a failed read,
// never a fault; and its name is looked at without ever blocking.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velkor::nxxx {

// Results of the reads, writes and requests through the block.
namespace request_result {
inline constexpr int ok = 0;
inline constexpr int no_memory = -1;    // "MyDataN000" is not open
inline constexpr int no_answer = -2;    // the server did not answer in time
inline constexpr int busy = -3;         // an earlier request never finished
inline constexpr int interrupted = -4;  // the request was stopped
inline constexpr int gone = -5;         // the server removed the memory
inline constexpr int not_ours = -6;     // the answer is about another device
inline constexpr int bad_record = -7;   // no such record
inline constexpr int shrunk = -8;       // the object no longer holds the whole block
inline constexpr int replaced = -9;     // the name now names another object
inline constexpr int dead = -10;        // the server's lock is no longer held
}  // namespace request_result
::std::string request_error_text(int code);

inline constexpr const char* shared_block_name = "MyDataN000";
// The lock the server holds for as long as it runs (ipc::InstanceLock): a
// block whose lock nobody holds was left by a server that has ended.
inline constexpr const char* server_lock_name = "MyDataN000.lock";
inline constexpr ::std::size_t area_bytes = 17384;
inline constexpr int record_count = 27;
inline constexpr ::std::size_t record_name_bytes = 64;

struct shared_header {
    ::std::int32_t reserved0;
    ::std::int32_t device_number;  // data-server bus-sensor channel, -1 for a record or the list
    ::std::int32_t request;        // 1 list/configuration, -1 apply; the server sets 0
    // Left to the server; the stand-in puts the outcome of the apply it has
    // just answered there (apply_outcome), and 0 with every other answer.
    ::std::int32_t apply_outcome;
    ::std::int32_t
        answer_ready;  // cleared before a request; nonzero once the areas hold the answer
    ::std::int32_t record_index;  // 0..26, -1 for the list and for channel requests
    ::std::int32_t word24;        // always -1 in requests
    ::std::int32_t descriptor_bytes;
    ::std::int32_t value_bytes;
};
static_assert(sizeof(shared_header) == 36);
static_assert(offsetof(shared_header, apply_outcome) == 12);

// The outcomes of an apply, where the server tells them. A word without the
// tag ("AP" in its high half) tells nothing: a server may leave anything in
// it. With an outcome, the descriptor area holds the server's reason (CP1251,
// its count word the length).
namespace apply_outcome {
inline constexpr ::std::int32_t tag = 0x41500000;
inline constexpr ::std::int32_t written = tag | 1;      // written and read back
inline constexpr ::std::int32_t refused = tag | 2;      // a rule refused it: nothing written
inline constexpr ::std::int32_t not_written = tag | 3;  // it failed before any write
inline constexpr ::std::int32_t unconfirmed = tag | 4;  // it may have been written
}  // namespace apply_outcome
// At most this much of the server's reason is taken.
inline constexpr ::std::size_t reason_bytes = 1024;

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

// Atomic access to words of a block mapped by its owner (the server and tests).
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

// The opened memory: its descriptor, never a mapping. Refuses anything but a
// regular shared memory object of this user that others cannot reach and
// that holds exactly the block, saying why. Every call may run on any thread.
class shared_view {
public:
    // Opens the per-user "MyDataN000"; null with `error` set when it cannot,
    // and `unpublished` set when that may change by itself: nothing stands
    // under the name yet, or an empty object its creator is still sizing. A
    // block whose server no longer holds its lock is refused at once.
    static ::std::shared_ptr<shared_view> open(::std::string* error = nullptr,
                                               bool* unpublished = nullptr);
    ~shared_view();
    shared_view(const shared_view&) = delete;
    shared_view& operator=(const shared_view&) = delete;

    // Copies `bytes` at `offset` of the block out (read) or in (write). Each
    // checks first that the object still holds the whole block: ok, or
    // request_result::shrunk.
    int read(::std::size_t offset, void* out, ::std::size_t bytes) const;
    int write(::std::size_t offset, const void* in, ::std::size_t bytes) const;
    // One header word (offset within shared_header).
    int load_word(::std::size_t offset, ::std::int32_t& out) const;
    int store_word(::std::size_t offset, ::std::int32_t value) const;

    // ok while the name still names this very object and its server holds its
    // lock; gone when it names nothing, replaced when it names another object
    // or something that is no shared memory (a restarted server's block, a
    // FIFO), dead when nobody holds the lock (a server killed). Never blocks.
    int published() const;
    bool still_published() const { return published() == request_result::ok; }

    // The clients' hold on the header: an exclusive flock on this view's
    // descriptor, taken without waiting (false when another process holds
    // it), for one request from its words to the copy of its answer. The
    // server never takes it; it only keeps the clients' requests apart.
    // Threads of one process share a view's descriptor: they keep apart
    // among themselves first.
    bool try_hold_requests() const;
    void release_requests() const;

private:
    shared_view(::std::string name, int fd, ino_t inode, dev_t dev);

    const ::std::string name_;
    const int fd_;
    const ino_t inode_;
    const dev_t dev_;
};

}  // namespace velkor::nxxx
