// Arbitrary bytes as firmware files: the search reads them from a folder and
// checks them without reading outside the image, and copies stay inside it.
// The first byte chooses the file: the bytes as they are (any size), or the
// tail of a whole image (the descriptor), its descriptor CRC made valid or not,
// so that the code-length check is reached; whole images are checked in memory
// and only some of them written to the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buscore/modules/FirmwareFile.h"
#include "buscore/records/Crc.h"

namespace {

// Made once and removed at exit; never destroyed before that.
const std::string& Folder() {
    static const std::string* folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velkor-fuzz-upd-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    std::vector<std::uint8_t> file;
    if (mode % 3 == 0) {
        file.assign(data, data + size);
    } else {
        file.assign(CFirmwareFile::kImageSize, 0xFF);
        const std::size_t n = std::min<std::size_t>(size, 60);
        std::memcpy(file.data() + CFirmwareFile::kImageSize - 60, data, n);
        std::memcpy(file.data(), data + n, std::min<std::size_t>(size - n, 4096));
        if (mode % 3 == 2) {
            const std::uint32_t crc = Crc32Seeded(file.data() + CFirmwareFile::kCodeCrcOffset,
                                                  CFirmwareFile::kDescriptorSize);
            std::memcpy(file.data() + CFirmwareFile::kDescriptorCrcOffset, &crc, 4);
        }
    }
    if (file.size() == CFirmwareFile::kImageSize) {
        DeviceVersionInfo v;
        CFirmwareFile::CheckImage(file.data(), v);
        // Through the folder only now and then: a whole image is slow to write.
        if ((mode & 0x18) != 0x18)
            return 0;
    }
    {
        std::ofstream out(Folder() + "/KivN109i.upd", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    DeviceVersionInfo device;
    std::memcpy(device.boardName, "KivN109i", 8);
    device.major = static_cast<std::uint16_t>(mode >> 5);
    CFirmwareFile f;
    f.FindForDevice(Folder(), device);
    std::uint8_t block[128];
    const std::uint32_t offset =
        size >= 4 ? static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                               static_cast<std::uint32_t>(data[3]) << 24)
                  : 0;
    f.CopyImage(offset, sizeof block, block);
    return 0;
}
