// The N104 FAT layer on an arbitrary card: the input is the card's first
// sectors (the rest reads as zeros, up to a bound), and a file is read, then
// one created in a folder and written, so reads and writes past the card's
// structures, endless chains and bad geometry show.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "velkor/devicemanager/n104/fat.h"

namespace {

namespace fat = velkor::fat;

class MemoryCard final : public fat::block_device {
public:
    MemoryCard(const std::uint8_t* data, std::size_t size) : input_(data, data + size) {}
    bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (sector + i >= kSectors)
                return false;
            const auto it = written_.find(sector + i);
            std::uint8_t* to = out + i * fat::sector_size;
            if (it != written_.end()) {
                std::memcpy(to, it->second.data(), fat::sector_size);
                continue;
            }
            std::memset(to, 0, fat::sector_size);
            const std::size_t at = static_cast<std::size_t>(sector + i) * fat::sector_size;
            if (at < input_.size())
                std::memcpy(to, input_.data() + at,
                            std::min<std::size_t>(fat::sector_size, input_.size() - at));
        }
        return true;
    }
    bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (sector + i >= kSectors)
                return false;
            auto& s = written_[sector + i];
            s.assign(in + i * fat::sector_size, in + (i + 1) * fat::sector_size);
        }
        return true;
    }

private:
    static constexpr std::uint32_t kSectors = 1u << 14;
    std::vector<std::uint8_t> input_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryCard card(data, size);
    fat::volume volume;
    if (volume.mount(card) != fat::status::ok)
        return 0;
    {
        fat::file f;
        if (volume.open(f, "config.ini", fat::mode_read) == fat::status::ok) {
            std::vector<char> buffer(65536);
            std::size_t done = 0;
            f.read(buffer.data(), buffer.size(), done);
        }
    }
    {
        fat::file f;
        if (volume.open(f, "Записи/Настройки прибора.ini",
                        fat::mode_write | fat::mode_create_always) == fat::status::ok) {
            const std::string text(3000, 'w');
            std::size_t done = 0;
            f.write(text.data(), text.size(), done);
            f.close();
        }
    }
    volume.unmount();
    return 0;
}
