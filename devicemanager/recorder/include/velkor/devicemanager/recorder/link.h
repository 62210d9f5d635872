// The recorder page's exchanges with a standalone recorder: the page holds the
// device open and runs every exchange through this link, one at a time (the
// link's busy flag) and under the device's command lock. The real link runs
// over KADC; the page's tests give their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velkor::recorder {

// A date and time as the page shows it (the PC's local time).
struct recorder_time {
    int year = 0;
    int month = 0;
    int day = 0;  // 0: no time
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const recorder_time&, const recorder_time&) = default;
};

// One file on the card, its time already in the PC's local time.
struct card_file {
    ::std::string name;  // short name as the card has it, never empty
    ::std::uint32_t size = 0;
    recorder_time time;
};

enum class directory_status {
    ok,
    empty_card,          // the recorder's refusal 1
    unsupported_format,  // the recorder's refusal 2
    failed,              // no answer or a broken one; files holds what arrived
    refused,             // any other refusal (a recorder busy formatting): in `refusal`
};

struct card_directory {
    directory_status status = directory_status::failed;
    ::std::uint16_t refusal = 0;           // the recorder's status, when refused
    ::std::uint64_t capacity_sectors = 0;  // usable 512-byte sectors, 0 when unknown
    ::std::vector<card_file> files;
    ::std::string reason;  // why a listing failed, when the link knows
};

// Told about a file transfer as it goes; called on the transferring thread.
class ITransferProgress {
public:
    virtual ~ITransferProgress() = default;
    virtual void Begin() = 0;
    // name: the file's name, bytes: done so far in this file (at least 1).
    virtual void Step(const ::std::string& name, ::std::uint64_t bytes) = 0;
    virtual void End() = 0;
};

enum class transfer_status {
    ok,
    refused,      // the recorder said no (status in reason)
    failed,       // no answer, a broken answer or a time-out
    local_error,  // the PC file could not be read, written or named safely
    busy,         // the command lock or the page's busy flag could not be had
    cancelled,
    // The request reached the recorder but its answer did not come: it may
    // have been carried out (a file closed on the card, a card formatted).
    unconfirmed,
};

struct transfer_result {
    transfer_status status = transfer_status::failed;
    ::std::uint64_t bytes = 0;  // bytes moved
    ::std::string reason;       // for the user when status is not ok
    bool ok() const { return status == transfer_status::ok; }
};

class IRecorderLink {
public:
    virtual ~IRecorderLink() = default;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // The recorder's clock in the PC's local time; nullopt when not read.
    virtual ::std::optional<recorder_time> ReadClock() = 0;
    // Sets the recorder's clock from the PC's and answers its new time.
    virtual ::std::optional<recorder_time> SetClockFromPc() = 0;

    virtual card_directory ReadDirectory() = 0;

    // Copies the card file into folder under the same name; the user's file
    // of that name is replaced only when the whole file arrived.
    virtual transfer_result Download(const ::std::filesystem::path& folder,
                                     const ::std::string& card_name, ITransferProgress* progress,
                                     ::std::stop_token stop = {}) = 0;
    // Copies a PC file to the card under card_name (a short name).
    virtual transfer_result Upload(const ::std::filesystem::path& local,
                                   const ::std::string& card_name, ITransferProgress* progress,
                                   ::std::stop_token stop = {}) = 0;
    // The protected names (info.adc, config.par, calibr.cfg) are never deleted.
    virtual transfer_result Delete(const ::std::string& card_name) = 0;
    // Formats the card; waits a bounded time for the recorder to answer again.
    // A stop ends the waiting between polls (cancelled).
    virtual transfer_result Format(::std::stop_token stop = {}) = 0;
    // Makes the recorder take its new settings files.
    virtual transfer_result Apply() = 0;
};

}  // namespace velkor::recorder
