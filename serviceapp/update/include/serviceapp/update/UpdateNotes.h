// The update note of each row of the device tree: what the update folder holds
// for the row's board against the version the row runs. Rebuilding the tree
// asks for a note per row every second, so the firmware search behind it is
// cached by the files it could have read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "buscore/devices/DeviceVersionInfo.h"

class CUpdateSource;

struct FirmwareSearchResult {
    // The version record of the image the search settled on; all zero when none.
    DeviceVersionInfo found{};
    bool folderMissing = false;
    bool noFile = false;
    bool damaged = false;
};

// Searches a folder for a device's firmware file (CFirmwareFile of the bus core).
using FirmwareSearch =
    std::function<FirmwareSearchResult(const std::string& folder, const DeviceVersionInfo& device)>;

// The bus core's search (CFirmwareFile) of a folder for a device's file.
FirmwareSearchResult SearchFirmwareFile(const std::string& folder, const DeviceVersionInfo& device);

// The note for a device running `device` when the search gave `result`.
std::string DescribeUpdate(const DeviceVersionInfo& device, const FirmwareSearchResult& result);

// The version record whose board name selects the files: a device board
// "KivN109" looks for "KivN109i" files, a master's board name stays.
DeviceVersionInfo LookupVersionOf(const DeviceVersionInfo& version, bool isDevice);

// The board name of a record (at most 16 single-byte characters).
std::string BoardNameOf(const DeviceVersionInfo& version);

// Firmware search results kept per folder and (board name, major version),
// which is all a search looks at, and reused while every file that the search
// could read ("<board>*.upd", letters in any case) has the same name,
// modification time, size and inode as before.
class CFirmwareLookup {
public:
    explicit CFirmwareLookup(FirmwareSearch search);

    // Lists the folder once for the rows that follow.
    void BeginRebuild(const std::string& folder);
    FirmwareSearchResult Find(const DeviceVersionInfo& device);
    // Searches actually run (not answered from the cache).
    std::uint64_t SearchCount() const { return searches_; }

private:
    struct FileStamp {
        std::string name;
        std::int64_t mtimeNs = 0;
        std::int64_t size = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    struct Entry {
        bool folderMissing = false;
        std::vector<FileStamp> files;
        FirmwareSearchResult result;
    };
    // The board name's 16 bytes and the major version.
    using Key = std::array<char, 18>;
    using Range =
        std::pair<std::vector<FileStamp>::const_iterator, std::vector<FileStamp>::const_iterator>;

    Range CandidatesFor(const std::string& board) const;

    FirmwareSearch search_;
    std::string folder_;
    bool folderMissing_ = false;
    std::vector<FileStamp> listing_;  // ".upd" files, names lowered for matching
    std::map<Key, Entry> cache_;
    std::uint64_t searches_ = 0;
};

// The notes of one rebuild of the tree: takes the update source's current
// folder, and in the web state asks for each board's file in the background.
class CUpdateNotes {
public:
    CUpdateNotes(CUpdateSource& source, FirmwareSearch search);

    void BeginRebuild();
    std::string NoteFor(const DeviceVersionInfo& version, bool isDevice);
    const CFirmwareLookup& Lookup() const { return lookup_; }

private:
    CUpdateSource& source_;
    CFirmwareLookup lookup_;
};
