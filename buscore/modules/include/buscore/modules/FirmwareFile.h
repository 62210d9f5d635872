#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buscore/devices/DeviceVersionInfo.h"

// Finds and checks the firmware file (".upd") of a device in an update folder.
// A file is the whole 0x50000-byte flash region of the device; its last 60
// bytes describe it: at 0x4FFC4 the seeded CRC-32 of the code, the code length,
// the firmware's version record (20 bytes) and, at 0x4FFFC, the seeded CRC-32
// of the 56 descriptor bytes from 0x4FFC4. All integers little-endian.
//
// One object serves one search on one thread.
class CFirmwareFile {
public:
    static constexpr std::uint32_t kImageSize = 0x50000;
    static constexpr std::uint32_t kCodeCrcOffset = 0x4FFC4;
    static constexpr std::uint32_t kCodeLengthOffset = 0x4FFC8;
    static constexpr std::uint32_t kVersionOffset = 0x4FFCC;
    static constexpr std::uint32_t kDescriptorCrcOffset = 0x4FFFC;
    static constexpr std::uint32_t kDescriptorSize = 56;

    CFirmwareFile();

    // Searches `folder` for files named <board name>*.upd (ASCII letters in any
    // case, names sorted bytewise) and stops at the first that passes both
    // checks for the device's board name and major version. A file for another
    // board is passed over; one for this board with another major is noted in
    // the version record. A board name with path separators, "..", wildcards or
    // control characters selects nothing.
    void FindForDevice(const std::string& folder, const DeviceVersionInfo& device);

    // The version record of the last file of the device's board that passed
    // both checks (all zero when none).
    DeviceVersionInfo GetVersionInfo() const { return version_; }
    // The search stopped at a file for the device's board and major; the image
    // holds that file.
    bool IsFound() const { return found_; }
    bool IsFolderMissing() const { return folderMissing_; }
    bool IsFileMissing() const { return noFile_; }
    bool IsDamaged() const { return damaged_; }
    // The file last examined.
    const std::string& GetPath() const { return path_; }

    // Reads the file into the image: its size, or -1 when it cannot be opened,
    // -2 when it is not a regular file, -3 when fewer bytes than its size could
    // be read. A file larger than the image is not read at all.
    int ReadFile(const std::string& path);
    // Copies image bytes [offset, offset + length) when they lie in the image;
    // false (nothing copied) otherwise.
    bool CopyImage(std::uint32_t offset, std::uint32_t length, std::uint8_t* out) const;

    // Both checks of a whole image; the firmware's version record on success.
    // A code length past the image fails.
    static bool CheckImage(const std::uint8_t* image, DeviceVersionInfo& version);

private:
    std::string path_;
    DeviceVersionInfo version_{};
    bool found_ = false;
    bool folderMissing_ = false;
    bool noFile_ = false;
    bool damaged_ = false;
    std::vector<std::uint8_t> image_;
};
