// Raw recorder exchanges over KADC's C interface, for the simulator's tests:
// each takes the command lock, sends one block and reads what the recorder
// owes. The device manager's own client is not used here on purpose: these
// tests pin the simulator, not the client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkor/kadc/kadc.h"
#include "velkor/sim/standalone_recorder.h"

namespace sim::recorder::testing {

using namespace recorder_code;

// Reads a T from byte offset `at` with memcpy, in host byte order and with no alignment
// requirement; for example, Field<std::uint16_t>(b, 2) is a reply's status.
template <class T>
T Field(const RecorderBlock& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <class T>
void SetField(RecorderBlock& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Builds a zeroed block with the command code at offset 0 and a name at offset 8; the name is cut
// to 503 bytes so that a zero byte still follows it inside the 504-byte payload.
inline RecorderBlock Command(std::uint16_t code, const std::string& name = {}) {
    RecorderBlock b{};
    SetField(b, 0, code);
    std::memcpy(b.data() + 8, name.data(), std::min<std::size_t>(name.size(), 503));
    return b;
}

// One listing entry: a name of at most 16 bytes and the file size stored after it.
struct CardEntry {
    std::string name;
    std::uint32_t size = 0;
};

// Each exchange holds the command lock for its whole run, so the several blocks of a listing,
// download or upload are not mixed with another client's blocks.
class RecorderClient {
public:
    RecorderClient(int type, int number) : type_(type), number_(number) {}

    // Always sends a full kRecorderBlock-sized block and returns KADC's status code.
    std::int32_t Send(RecorderBlock b) {
        std::uint32_t size = kRecorderBlock;
        return KSendCommand(type_, number_, b.data(), &size);
    }
    std::optional<RecorderBlock> Receive() {
        RecorderBlock b{};
        std::uint32_t size = kRecorderBlock;
        const auto rc = KReceiveCommand(type_, number_, b.data(), &size);
        // A reply that is shorter or longer than a block counts as no reply.
        if (rc != KADC_OK || size != kRecorderBlock)
            return std::nullopt;
        return b;
    }
    // One block with one reply, under the command lock.
    std::optional<RecorderBlock> Ask(const RecorderBlock& b) {
        // The Lock destructor gives the lock back on every return path.
        Lock lock(*this);
        if (!lock.ok || Send(b) != KADC_OK)
            return std::nullopt;
        return Receive();
    }

    bool SetClock(int year, int month, int day, int hour, int minute, int second) {
        RecorderBlock b = Command(kSetTime);
        // The set form packs the time as hour<<12 | minute<<6 | second, so 9:30:00 gives 38784;
        // the year goes as years since 1980.
        SetField<std::uint32_t>(b, 8,
                                static_cast<std::uint32_t>(hour << 12 | minute << 6 | second));
        SetField<std::uint16_t>(b, 12, static_cast<std::uint16_t>(day));
        SetField<std::uint16_t>(b, 14, static_cast<std::uint16_t>(month));
        SetField<std::uint16_t>(b, 16, static_cast<std::uint16_t>(year - 1980));
        const auto r = Ask(b);
        return r && Field<std::uint16_t>(*r, 2) == 0;
    }
    // year, month, day, hour, minute of the recorder's clock.
    std::optional<std::vector<int>> ReadClock() {
        const auto r = Ask(Command(kGetTime));
        if (!r || Field<std::uint16_t>(*r, 0) != kGetTime)
            return std::nullopt;
        // The reply packs the time as hour<<11 | minute<<5 | seconds halved, so t >> 11 & 31 is
        // the hour and t >> 5 & 63 is the minute; the seconds are dropped.
        const auto t = Field<std::uint32_t>(*r, 8);
        // Each mask keeps only the bits its field uses; a stored 50 comes back as the year 2030.
        return std::vector<int>{(Field<std::uint16_t>(*r, 16) & 255) + 1980,
                                Field<std::uint16_t>(*r, 14) & 15,
                                Field<std::uint16_t>(*r, 12) & 63, static_cast<int>(t >> 11 & 31),
                                static_cast<int>(t >> 5 & 63)};
    }

    // The listing; nothing when an exchange failed. `status` is the header's.
    std::optional<std::vector<CardEntry>> List(std::uint16_t* status = nullptr,
                                               std::uint32_t* sectors = nullptr) {
        Lock lock(*this);
        if (!lock.ok || Send(Command(kReadDirectory)) != KADC_OK)
            return std::nullopt;
        const auto header = Receive();
        if (!header || Field<std::uint16_t>(*header, 0) != kReadDirectory)
            return std::nullopt;
        if (status != nullptr)
            *status = Field<std::uint16_t>(*header, 2);
        if (sectors != nullptr)
            *sectors = Field<std::uint32_t>(*header, 8);
        // Byte 4 of the header gives the listing's total length; any value above a million is
        // rejected before a single chunk is read.
        const auto l = Field<std::uint32_t>(*header, 4);
        if (l > 1'000'000)
            return std::nullopt;
        std::vector<std::uint8_t> listing;
        // One chunk comes for each started 504-byte payload: a 528-byte listing of 22 entries
        // needs (528-1)/504+1 = 2 chunks, and l == 0 reads none.
        for (std::uint32_t k = 0; l > 0 && k < (l - 1) / kRecorderPayload + 1; ++k) {
            const auto chunk = Receive();
            if (!chunk)
                return std::nullopt;
            // The whole payload is kept; the parse below stops at l, so padding bytes are ignored.
            listing.insert(listing.end(), chunk->begin() + 8, chunk->end());
        }
        std::vector<CardEntry> out;
        for (std::size_t at = 0; at + kRecorderEntrySize <= l; at += kRecorderEntrySize) {
            CardEntry e;
            // A name ends at its first zero byte or after 16 bytes, and the size sits at entry
            // offset 16.
            e.name.assign(reinterpret_cast<const char*>(&listing[at]),
                          strnlen(reinterpret_cast<const char*>(&listing[at]), 16));
            std::memcpy(&e.size, &listing[at + 16], 4);
            out.push_back(e);
        }
        return out;
    }

    // Reads until a reply with another code or a refusal; nothing when the
    // download failed or did not end within `limit` bytes.
    std::optional<std::string> Download(const std::string& name, std::size_t limit = 64 << 20) {
        Lock lock(*this);
        if (!lock.ok || Send(Command(kReadFile, name)) != KADC_OK)
            return std::nullopt;
        auto r = Receive();
        // The first reply is the acknowledgement, and a nonzero status means the file was refused;
        // `limit` defaults to 64 MiB (64 << 20).
        if (!r || Field<std::uint16_t>(*r, 2) != 0)
            return std::nullopt;
        std::string bytes;
        // The acknowledgement passes through this loop too; its length is 0, so it adds nothing,
        // and each later kReadFile or kReadFileLast block adds the bytes its length field names.
        while (r && Field<std::uint16_t>(*r, 2) == 0 &&
               (Field<std::uint16_t>(*r, 0) == kReadFile ||
                Field<std::uint16_t>(*r, 0) == kReadFileLast)) {
            const auto n = Field<std::uint32_t>(*r, 4);
            // A length above one payload, or a total above `limit`, ends the download before any
            // copy past the block or any endless read.
            if (n > kRecorderPayload || bytes.size() + n > limit)
                return std::nullopt;
            bytes.append(reinterpret_cast<const char*>(r->data() + 8), n);
            r = Receive();
        }
        // A download succeeds only when it ends with a kReadFileEnd block.
        if (!r || Field<std::uint16_t>(*r, 0) != kReadFileEnd)
            return std::nullopt;
        return bytes;
    }

    // The status of the close, or nothing when an earlier step failed.
    std::optional<std::uint16_t> Upload(const std::string& name, const std::string& bytes) {
        // The open must succeed before any data is sent; it is the only step besides the close
        // that gets a reply.
        Lock lock(*this);
        if (!lock.ok || Send(Command(kWriteFileOpen, name)) != KADC_OK)
            return std::nullopt;
        const auto open = Receive();
        if (!open || Field<std::uint16_t>(*open, 2) != 0)
            return std::nullopt;
        // Data blocks get no reply, so only Send's status is checked; an empty string sends no
        // data block and goes straight to the close.
        for (std::size_t at = 0; at < bytes.size(); at += kRecorderPayload) {
            RecorderBlock b = Command(kWriteFileData);
            const auto n =
                static_cast<std::uint32_t>(std::min(kRecorderPayload, bytes.size() - at));
            SetField(b, 4, n);
            std::memcpy(b.data() + 8, bytes.data() + at, n);
            if (Send(b) != KADC_OK)
                return std::nullopt;
        }
        if (Send(Command(kWriteFileClose)) != KADC_OK)
            return std::nullopt;
        const auto close = Receive();
        if (!close)
            return std::nullopt;
        return Field<std::uint16_t>(*close, 2);
    }

    // Formats and polls until the recorder answers; false when it never did.
    bool Format(int polls, const std::function<void()>& pause) {
        Lock lock(*this);
        if (!lock.ok || Send(Command(kFormat)) != KADC_OK)
            return false;
        for (int i = 0; i < polls; ++i) {
            pause();
            // The poll's send status is ignored; only an arriving reply counts.
            Send(Command(kPoll));
            if (Receive())
                return true;
        }
        return false;
    }

private:
    // Holds KADC's exclusive lock while the object lives, and gives it back only if it was
    // actually taken.
    struct Lock {
        explicit Lock(RecorderClient& c) : client(c) {
            ok = KExclusive1Open(c.type_, c.number_) == KADC_OK;
        }
        ~Lock() {
            if (ok)
                KExclusive1Close(client.type_, client.number_);
        }
        RecorderClient& client;
        bool ok = false;
    };

    int type_;
    int number_;
};

}  // namespace sim::recorder::testing
