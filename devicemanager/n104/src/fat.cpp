#include "velkor/devicemanager/n104/fat.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "velkor/platform/clock.h"

namespace velkor::fat {

namespace {

constexpr std::uint32_t kEntrySize = 32;
constexpr std::uint32_t kEntriesPerSector = sector_size / kEntrySize;
constexpr std::uint8_t kAttrReadOnly = 0x01;
constexpr std::uint8_t kAttrVolume = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrArchive = 0x20;
constexpr std::uint8_t kAttrLongName = 0x0F;
constexpr std::uint8_t kDeleted = 0xE5;
constexpr std::size_t kMaxName = 255;
// The most clusters a FAT32 volume may have: numbers from 0x0FFFFFF7 on are marks.
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// Long-name characters of one entry, by their byte offsets.
constexpr int kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// A folder entry's first cluster: only FAT32 keeps a high word at offset 20;
// on FAT12 and FAT16 that word is no part of it.
std::uint32_t first_cluster(const std::uint8_t* e, fat_type type) {
    std::uint32_t c = get16(e + 26);
    if (type == fat_type::fat32)
        c |= static_cast<std::uint32_t>(get16(e + 20)) << 16;
    return c;
}

// The "." and ".." entries of a folder, which name the folder and its parent.
bool is_dot_entry(const std::uint8_t* e) {
    return std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0;
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Case folding for name comparison: ASCII, Latin-1 and Cyrillic.
char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 32);
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 80);
    return c;
}

bool same_name(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

char16_t from_oem(std::uint8_t b) {
    return b < 0x80 ? static_cast<char16_t>(b) : kCp437[b - 0x80];
}

// 0 when the character has no code in the code page.
std::uint8_t to_oem(char16_t c) {
    if (c < 0x80)
        return static_cast<std::uint8_t>(c);
    for (int i = 0; i < 128; ++i) {
        if (kCp437[i] == c)
            return static_cast<std::uint8_t>(0x80 + i);
    }
    return 0;
}

// The name of a short entry as text, with the lower-case flags of byte 12.
std::u16string short_name_text(const std::uint8_t* e) {
    std::u16string out;
    const bool lowerBody = (e[12] & 0x08) != 0, lowerExt = (e[12] & 0x10) != 0;
    for (int i = 0; i < 8 && e[i] != ' '; ++i) {
        char16_t c = from_oem(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
        if (lowerBody && c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        out += c;
    }
    if (e[8] != ' ') {
        out += u'.';
        for (int i = 8; i < 11 && e[i] != ' '; ++i) {
            char16_t c = from_oem(e[i]);
            if (lowerExt && c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c + 32);
            out += c;
        }
    }
    return out;
}

std::uint8_t lfn_checksum(const std::uint8_t* sfn) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

bool valid_char(char16_t c) {
    if (c < 0x20)
        return false;
    return std::u16string_view(u"\"*/:<>?\\|\x7F").find(c) == std::u16string_view::npos;
}

// Splits a path into names; trailing dots and blanks of a name go, as Windows
// drops them from file names.
status split_path(std::string_view path, std::vector<std::u16string>& names) {
    std::u16string whole;
    if (!utf8_to_utf16(path, whole))
        return status::invalid_name;
    std::u16string current;
    auto finish = [&]() -> bool {
        while (!current.empty() && (current.back() == u'.' || current.back() == u' '))
            current.pop_back();
        if (current.empty() || current.size() > kMaxName)
            return false;
        names.push_back(current);
        current.clear();
        return true;
    };
    for (const char16_t c : whole) {
        if (c == u'/' || c == u'\\') {
            if (!current.empty() && !finish())
                return status::invalid_name;
            continue;
        }
        if (!valid_char(c))
            return status::invalid_name;
        current += c;
    }
    if (!current.empty() && !finish())
        return status::invalid_name;
    if (names.empty())
        return status::invalid_name;
    return status::ok;
}

bool sfn_char(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           std::u16string_view(u"$%'-_@~`!(){}^#&").find(c) != std::u16string_view::npos;
}

// The 8.3 basis of a long name; `lossy` when the short name cannot give the
// long one back exactly (a long-name entry and a numeric tail are then
// needed). A name that is an 8.3 name apart from the case of its ASCII
// letters is not lossy when each part is in one case: `case_flags` then holds
// byte 12's lower-case flags (0x08 the base, 0x10 the extension).
void short_basis(const std::u16string& name, std::uint8_t* sfn, bool& lossy,
                 std::uint8_t& case_flags) {
    std::memset(sfn, ' ', 11);
    lossy = false;
    case_flags = 0;
    std::size_t start = 0;
    while (start < name.size() && name[start] == u'.') {
        ++start;
        lossy = true;
    }
    const std::size_t dot = name.rfind(u'.');
    const bool hasExt = dot != std::u16string::npos && dot >= start;
    auto fill = [&](std::size_t from, std::size_t to, int at, int room, std::uint8_t lowerFlag) {
        int n = 0;
        bool lower = false, upperCase = false;
        for (std::size_t i = from; i < to; ++i) {
            char16_t c = name[i];
            if (c == u' ' || c == u'.') {
                lossy = true;
                continue;
            }
            const char16_t up = upper(c);
            if (c >= u'a' && c <= u'z')
                lower = true;
            else if (c >= u'A' && c <= u'Z')
                upperCase = true;
            else if (up != c)
                lossy = true;  // the case would be lost
            std::uint8_t b = 0;
            if (sfn_char(up))
                b = static_cast<std::uint8_t>(up);
            else if (up >= 0x80)
                b = to_oem(up);
            if (b == 0 || std::u16string_view(u"+,;=[]").find(up) != std::u16string_view::npos) {
                b = '_';
                lossy = true;
            }
            if (n == room) {
                lossy = true;
                break;
            }
            sfn[at + n++] = b;
        }
        if (lower && upperCase)
            lossy = true;  // mixed case: only a long entry keeps it
        else if (lower)
            case_flags |= lowerFlag;
    };
    fill(start, hasExt ? dot : name.size(), 0, 8, 0x08);
    if (hasExt)
        fill(dot + 1, name.size(), 8, 3, 0x10);
    if (sfn[0] == ' ') {
        sfn[0] = '_';
        lossy = true;
    }
    if (sfn[0] == 0xE5)
        sfn[0] = 0x05;
    if (lossy)
        case_flags = 0;
}

// The basis with numeric tail `n` ("~n" at the end of the base, cutting it).
void with_tail(const std::uint8_t* basis, std::uint32_t n, std::uint8_t* sfn) {
    const std::string tail = "~" + std::to_string(n);
    int len = 0;
    while (len < 8 && basis[len] != ' ')
        ++len;
    const int keep = std::min<int>(len, 8 - static_cast<int>(tail.size()));
    std::memcpy(sfn, basis, 11);
    std::memset(sfn + keep, ' ', 8 - static_cast<std::size_t>(keep));
    std::memcpy(sfn + keep, tail.data(), tail.size());
}

constexpr std::uint32_t kMaxTail = 999999;

// n when the short name `e` is the basis with numeric tail n, else 0.
std::uint32_t tail_of(const std::uint8_t* basis, const std::uint8_t* e) {
    int tilde = -1, end = 8;
    for (int i = 0; i < 8; ++i) {
        if (e[i] == '~')
            tilde = i;
    }
    while (end > 0 && e[end - 1] == ' ')
        --end;
    if (tilde < 0 || tilde + 1 >= end || e[tilde + 1] == '0' || end - tilde - 1 > 6)
        return 0;
    std::uint32_t n = 0;
    for (int i = tilde + 1; i < end; ++i) {
        if (e[i] < '0' || e[i] > '9')
            return 0;
        n = n * 10 + static_cast<std::uint32_t>(e[i] - '0');
    }
    std::uint8_t expected[11];
    with_tail(basis, n, expected);
    return std::memcmp(expected, e, 11) == 0 ? n : 0;
}

void dos_now(std::uint16_t& date, std::uint16_t& time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(velkor::platform::Clock().WallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool has_boot_record(const std::uint8_t* s) {
    if (s[510] != 0x55 || s[511] != 0xAA)
        return false;
    return std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT", 3) == 0;
}

}  // namespace

const char* describe(status s) {
    switch (s) {
        case status::ok:
            return "done";
        case status::disk_error:
            return "the card failed a transfer";
        case status::corrupt:
            return "the file system is damaged";
        case status::not_ready:
            return "the card cannot be reached";
        case status::no_file:
            return "no such file";
        case status::no_path:
            return "no such folder";
        case status::invalid_name:
            return "invalid file name";
        case status::denied:
            return "access denied";
        case status::invalid_object:
            return "the file is not open";
        case status::invalid_drive:
            return "invalid volume number";
        case status::not_enabled:
            return "no volume is registered";
        case status::no_filesystem:
            return "no FAT file system";
        case status::full:
            return "the card is full";
    }
    return "unknown";
}

bool utf8_to_utf16(std::string_view s, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp = 0;
        int more = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            more = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            more = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            more = 3;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(more) >= s.size() && more > 0)
            return false;
        for (int k = 1; k <= more; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// ---- volume: sectors, cache and FAT ----

struct volume::dir_entry_place {
    std::uint32_t sector = 0;
    std::uint32_t offset = 0;
    std::uint8_t entry[kEntrySize] = {};
};

// What creating a name needs from the walk that looks for it.
struct volume::name_plan {
    std::uint8_t basis[11] = {};
    bool lossy = false;  // a long entry and a numeric tail are needed
    std::uint8_t case_flags = 0;
    std::uint32_t needed = 1;  // entries of the name
    // Found by the walk:
    bool basis_taken = false;          // an entry has the basis itself
    std::vector<std::uint32_t> tails;  // numeric tails of the basis in use
    std::uint32_t free_at = 0;  // the first of `needed` free entries, maybe past the folder's end
    std::uint32_t end_at = 0;   // the end mark (or the end of the folder's clusters)
};

// A walk over a folder's entries that follows its cluster chain once.
struct volume::folder_cursor {
    std::uint32_t dir = 0;      // the first cluster; 0: the fixed root
    std::uint32_t cluster = 0;  // the cluster of entry `index`
    std::uint32_t index = 0;
    // A loop shows as a return to the cluster marked at the last power of
    // two steps.
    std::uint32_t mark = 0;
    std::uint32_t steps = 0;
    std::uint32_t power = 1;
};

bool volume::mounted() const {
    std::lock_guard lock(mutex_);
    return type_ != fat_type::none;
}

fat_type volume::type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

void volume::unmount() {
    std::lock_guard lock(mutex_);
    if (type_ != fat_type::none)
        sync();
    type_ = fat_type::none;
    device_ = nullptr;
    drop_cache();
    ++generation_;
    open_files_.clear();
}

status volume::mount(block_device& device) {
    std::lock_guard lock(mutex_);
    return mount_locked(device);
}

status volume::mount_locked(block_device& device) {
    if (type_ != fat_type::none)
        sync();
    type_ = fat_type::none;
    device_ = nullptr;
    drop_cache();
    ++generation_;
    open_files_.clear();
    if (!device.open())
        return status::not_ready;
    device_ = &device;
    base_ = 0;
    std::uint32_t partitionSectors = 0;  // 0: no partition table
    std::uint8_t b[sector_size];
    cached_sector* s = nullptr;
    if (load(0, s) != status::ok) {
        device_ = nullptr;
        return status::disk_error;
    }
    std::memcpy(b, s->data, sector_size);
    if (!has_boot_record(b)) {
        // A partition table whose first partition holds the file system.
        const std::uint8_t* part = b + 446;
        if (b[510] != 0x55 || b[511] != 0xAA || part[4] == 0 || get32(part + 8) == 0) {
            device_ = nullptr;
            return status::no_filesystem;
        }
        base_ = get32(part + 8);
        partitionSectors = get32(part + 12);
        if (load(base_, s) != status::ok) {
            device_ = nullptr;
            return status::disk_error;
        }
        std::memcpy(b, s->data, sector_size);
        if (!has_boot_record(b)) {
            device_ = nullptr;
            return status::no_filesystem;
        }
    }
    const std::uint32_t bytesPerSector = get16(b + 11);
    cluster_sectors_ = b[13];
    const std::uint32_t reserved = get16(b + 14);
    fats_ = b[16];
    root_entries_ = get16(b + 17);
    std::uint32_t total = get16(b + 19) != 0 ? get16(b + 19) : get32(b + 32);
    // A boot record that claims more sectors than its partition has must not
    // reach into the next partition.
    if (partitionSectors != 0)
        total = std::min(total, partitionSectors);
    // FAT32 alone keeps its FAT size in the 32-bit field, and its 16-bit
    // field is then 0.
    const bool fat32Layout = get16(b + 22) == 0;
    fat_sectors_ = fat32Layout ? get32(b + 36) : get16(b + 22);
    const bool powerOfTwo =
        cluster_sectors_ != 0 && (cluster_sectors_ & (cluster_sectors_ - 1)) == 0;
    if (bytesPerSector != sector_size || !powerOfTwo || reserved == 0 || fats_ == 0 || fats_ > 2 ||
        fat_sectors_ == 0 || (root_entries_ % kEntriesPerSector) != 0) {
        device_ = nullptr;
        return status::no_filesystem;
    }
    const std::uint64_t rootSectors = root_entries_ / kEntriesPerSector;
    const std::uint64_t meta =
        reserved + static_cast<std::uint64_t>(fats_) * fat_sectors_ + rootSectors;
    if (meta >= total) {
        device_ = nullptr;
        return status::no_filesystem;
    }
    clusters_ = static_cast<std::uint32_t>((total - meta) / cluster_sectors_);
    fat_type t = clusters_ < 4085    ? fat_type::fat12
                 : clusters_ < 65525 ? fat_type::fat16
                                     : fat_type::fat32;
    const std::uint64_t fatBytes = static_cast<std::uint64_t>(fat_sectors_) * sector_size;
    // Every cluster's FAT entry lies inside the FAT (a FAT12 entry takes one
    // and a half bytes, rounded up), and FAT32 cluster numbers take 28 bits
    // with the top ones kept for end and bad marks.
    const std::uint64_t entries = static_cast<std::uint64_t>(clusters_) + 2;
    const std::uint64_t needed = t == fat_type::fat12   ? (entries * 3 + 1) / 2
                                 : t == fat_type::fat16 ? entries * 2
                                                        : entries * 4;
    if (fatBytes < needed || (t == fat_type::fat32) != (root_entries_ == 0) ||
        (t == fat_type::fat32) != fat32Layout || clusters_ > kMaxFat32Clusters ||
        base_ + total < base_) {
        device_ = nullptr;
        return status::no_filesystem;
    }
    fat_start_ = base_ + reserved;
    root_start_ = fat_start_ + fats_ * fat_sectors_;
    mirrored_ = true;
    if (t == fat_type::fat32 && (b[40] & 0x80) != 0) {
        // Mirroring off: only the active FAT is read and written.
        const std::uint32_t active = b[40] & 0x0F;
        if (active >= fats_) {
            device_ = nullptr;
            return status::no_filesystem;
        }
        fat_start_ += active * fat_sectors_;
        mirrored_ = false;
    }
    data_start_ = root_start_ + static_cast<std::uint32_t>(rootSectors);
    free_count_ = 0xFFFFFFFF;
    no_free_ = false;
    next_free_ = 2;
    info_dirty_ = false;
    info_sector_ = 0;
    if (t == fat_type::fat32) {
        root_cluster_ = get32(b + 44);
        if (root_cluster_ < 2 || root_cluster_ > clusters_ + 1) {
            device_ = nullptr;
            return status::no_filesystem;
        }
        const std::uint32_t info = get16(b + 48);
        if (info != 0 && info < reserved && load(base_ + info, s) == status::ok &&
            get32(s->data) == 0x41615252 && get32(s->data + 484) == 0x61417272) {
            info_sector_ = base_ + info;
            const std::uint32_t freeCount = get32(s->data + 488);
            const std::uint32_t next = get32(s->data + 492);
            // A count of none is as likely stale as true: it is counted again
            // when the record is next written, as an impossible one is.
            if (freeCount != 0 && freeCount <= clusters_)
                free_count_ = freeCount;
            if (next >= 2 && next <= clusters_ + 1)
                next_free_ = next;
        }
    }
    type_ = t;
    return status::ok;
}

// The sector's slot: the cached one, or the least recently used (written
// back first when it changed).
status volume::take_slot(std::uint32_t sector, cached_sector*& out, bool& found) {
    cached_sector* victim = &cache_[0];
    for (cached_sector& s : cache_) {
        if (s.sector == sector) {
            s.used = ++uses_;
            out = &s;
            found = true;
            return status::ok;
        }
        if (s.used < victim->used)
            victim = &s;
    }
    found = false;
    if (const status st = write_back(*victim); st != status::ok)
        return st;
    victim->sector = 0xFFFFFFFF;
    victim->used = 0;
    out = victim;
    return status::ok;
}

status volume::load(std::uint32_t sector, cached_sector*& out) {
    bool found = false;
    if (const status s = take_slot(sector, out, found); s != status::ok || found)
        return s;
    if (device_ == nullptr || !device_->read(sector, 1, out->data))
        return status::disk_error;
    out->sector = sector;
    out->used = ++uses_;
    return status::ok;
}

status volume::claim(std::uint32_t sector, cached_sector*& out) {
    bool found = false;
    if (const status s = take_slot(sector, out, found); s != status::ok)
        return s;
    std::memset(out->data, 0, sector_size);
    out->sector = sector;
    out->used = ++uses_;
    return status::ok;
}

void volume::mark_dirty(cached_sector& s) {
    if (!s.dirty) {
        s.dirty = true;
        s.dirtied = ++uses_;
    }
}

status volume::write_back(cached_sector& s) {
    if (!s.dirty)
        return status::ok;
    if (device_ == nullptr || !device_->write(s.sector, 1, s.data))
        return status::disk_error;
    // A FAT sector goes to every copy of the FAT.
    if (mirrored_ && s.sector >= fat_start_ && s.sector < fat_start_ + fat_sectors_) {
        for (std::uint32_t i = 1; i < fats_; ++i) {
            if (!device_->write(s.sector + i * fat_sectors_, 1, s.data))
                return status::disk_error;
        }
    }
    s.dirty = false;
    return status::ok;
}

// Changed sectors go out in the order they were changed, as they would with
// one sector held at a time: a new cluster's FAT entry before the file's data
// and its folder entry.
status volume::flush() {
    for (;;) {
        cached_sector* first = nullptr;
        for (cached_sector& s : cache_) {
            if (s.dirty && (first == nullptr || s.dirtied < first->dirtied))
                first = &s;
        }
        if (first == nullptr)
            return status::ok;
        if (const status st = write_back(*first); st != status::ok)
            return st;
    }
}

void volume::drop_cache(bool keep_changed) {
    for (cached_sector& s : cache_) {
        if (keep_changed && s.dirty)
            continue;
        s.sector = 0xFFFFFFFF;
        s.dirty = false;
        s.used = 0;
    }
}

status volume::direct(bool write, std::uint32_t sector, std::uint32_t count, std::uint8_t* data) {
    if (device_ == nullptr)
        return status::disk_error;
    if (write ? !device_->write(sector, count, data) : !device_->read(sector, count, data))
        return status::disk_error;
    // What the cache holds is the newest: a write replaces it, a read is given it.
    for (cached_sector& s : cache_) {
        if (s.sector >= sector && s.sector - sector < count) {
            std::uint8_t* at = data + static_cast<std::size_t>(s.sector - sector) * sector_size;
            if (write) {
                std::memcpy(s.data, at, sector_size);
                s.dirty = false;
            } else {
                std::memcpy(at, s.data, sector_size);
            }
        }
    }
    return status::ok;
}

status volume::fat_byte(std::uint64_t offset, cached_sector*& sector, std::uint8_t*& p) {
    if (offset / sector_size >= fat_sectors_)
        return status::corrupt;
    if (const status s =
            load(static_cast<std::uint32_t>(fat_start_ + offset / sector_size), sector);
        s != status::ok)
        return s;
    p = sector->data + offset % sector_size;
    return status::ok;
}

bool volume::is_cluster(std::uint32_t value) const {
    return value >= 2 && value <= clusters_ + 1;
}

bool volume::is_end(std::uint32_t value) const {
    switch (type_) {
        case fat_type::fat12:
            return value >= 0xFF8;
        case fat_type::fat16:
            return value >= 0xFFF8;
        default:
            return value >= 0x0FFFFFF8;
    }
}

status volume::fat_get(std::uint32_t cluster, std::uint32_t& value) {
    if (!is_cluster(cluster))
        return status::corrupt;
    cached_sector* sector = nullptr;
    std::uint8_t* p = nullptr;
    status s = status::ok;
    switch (type_) {
        case fat_type::fat12: {
            const std::uint64_t off = cluster + cluster / 2;
            if ((s = fat_byte(off, sector, p)) != status::ok)
                return s;
            std::uint32_t v = *p;
            if ((s = fat_byte(off + 1, sector, p)) != status::ok)
                return s;
            v |= static_cast<std::uint32_t>(*p) << 8;
            value = (cluster & 1) != 0 ? v >> 4 : v & 0xFFF;
            break;
        }
        case fat_type::fat16:
            if ((s = fat_byte(static_cast<std::uint64_t>(cluster) * 2, sector, p)) != status::ok)
                return s;
            value = get16(p);
            break;
        default:
            if ((s = fat_byte(static_cast<std::uint64_t>(cluster) * 4, sector, p)) != status::ok)
                return s;
            value = get32(p) & 0x0FFFFFFF;
            break;
    }
    return status::ok;
}

status volume::fat_put(std::uint32_t cluster, std::uint32_t value) {
    if (!is_cluster(cluster))
        return status::corrupt;
    cached_sector* sector = nullptr;
    std::uint8_t* p = nullptr;
    status s = status::ok;
    switch (type_) {
        case fat_type::fat12: {
            const std::uint64_t off = cluster + cluster / 2;
            value &= 0xFFF;
            if ((s = fat_byte(off, sector, p)) != status::ok)
                return s;
            *p = (cluster & 1) != 0 ? static_cast<std::uint8_t>((*p & 0x0F) | (value << 4))
                                    : static_cast<std::uint8_t>(value);
            mark_dirty(*sector);
            if ((s = fat_byte(off + 1, sector, p)) != status::ok)
                return s;
            *p = (cluster & 1) != 0 ? static_cast<std::uint8_t>(value >> 4)
                                    : static_cast<std::uint8_t>((*p & 0xF0) | (value >> 8));
            mark_dirty(*sector);
            break;
        }
        case fat_type::fat16:
            if ((s = fat_byte(static_cast<std::uint64_t>(cluster) * 2, sector, p)) != status::ok)
                return s;
            put16(p, static_cast<std::uint16_t>(value));
            mark_dirty(*sector);
            break;
        default:
            if ((s = fat_byte(static_cast<std::uint64_t>(cluster) * 4, sector, p)) != status::ok)
                return s;
            // The top four bits belong to the medium.
            put32(p, (get32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
            mark_dirty(*sector);
            break;
    }
    return status::ok;
}

std::uint32_t volume::cluster_sector(std::uint32_t cluster) const {
    return data_start_ + (cluster - 2) * cluster_sectors_;
}

// A new end-of-chain cluster, linked behind `previous` (0: a new chain).
status volume::allocate_after(std::uint32_t previous, std::uint32_t& out) {
    if (no_free_)
        return status::full;
    std::uint32_t c = next_free_;
    for (std::uint32_t tried = 0; tried < clusters_; ++tried, ++c) {
        if (!is_cluster(c))
            c = 2;
        std::uint32_t v = 0;
        if (const status s = fat_get(c, v); s != status::ok)
            return s;
        if (v != 0)
            continue;
        if (status s = fat_put(c, 0x0FFFFFFF); s != status::ok)
            return s;
        if (previous != 0) {
            if (const status s = fat_put(previous, c); s != status::ok)
                return s;
        }
        next_free_ = c + 1;
        // A count that says none was wrong: it is counted again.
        if (free_count_ != 0xFFFFFFFF)
            free_count_ = free_count_ == 0 ? 0xFFFFFFFF : free_count_ - 1;
        info_dirty_ = true;
        out = c;
        return status::ok;
    }
    no_free_ = true;
    free_count_ = 0;
    info_dirty_ = true;
    return status::full;
}

// Frees clusters of a chain that the folder tree walk found to be the file's alone.
status volume::free_clusters(const std::vector<std::uint32_t>& chain) {
    for (const std::uint32_t c : chain) {
        if (const status s = fat_put(c, 0); s != status::ok)
            return s;
        if (free_count_ != 0xFFFFFFFF)
            ++free_count_;
        no_free_ = false;
        info_dirty_ = true;
    }
    return status::ok;
}

// The free clusters as the FAT (with the cache's changes) has them, read in
// runs of sectors.
status volume::count_free() {
    constexpr std::uint32_t kRun = 16;
    std::vector<std::uint8_t> run(kRun * sector_size);
    std::uint32_t first = 0, count = 0;  // the FAT sectors in `run`
    auto byte = [&](std::uint64_t offset, std::uint32_t& out) -> status {
        const auto sector = static_cast<std::uint32_t>(offset / sector_size);
        if (count == 0 || sector < first || sector >= first + count) {
            first = sector;
            count = std::min(kRun, fat_sectors_ - sector);
            if (const status s = direct(false, fat_start_ + first, count, run.data());
                s != status::ok) {
                count = 0;
                return s;
            }
        }
        out = run[offset - static_cast<std::uint64_t>(first) * sector_size];
        return status::ok;
    };
    const unsigned width = type_ == fat_type::fat16 ? 2 : type_ == fat_type::fat32 ? 4 : 0;
    std::uint32_t free = 0;
    for (std::uint32_t c = 2; c <= clusters_ + 1; ++c) {
        std::uint32_t value = 0;
        if (width == 0) {
            const std::uint64_t off = c + c / 2;
            std::uint32_t lo = 0, hi = 0;
            if (const status s = byte(off, lo); s != status::ok)
                return s;
            if (const status s = byte(off + 1, hi); s != status::ok)
                return s;
            value = (c & 1) != 0 ? (lo | (hi << 8)) >> 4 : (lo | (hi << 8)) & 0xFFF;
        } else {
            for (unsigned i = 0; i < width; ++i) {
                std::uint32_t b = 0;
                if (const status s = byte(static_cast<std::uint64_t>(c) * width + i, b);
                    s != status::ok)
                    return s;
                value |= b << (8 * i);
            }
            value &= 0x0FFFFFFF;
        }
        if (value == 0)
            ++free;
    }
    free_count_ = free;
    return status::ok;
}

status volume::sync() {
    if (type_ == fat_type::fat32 && info_sector_ != 0 && info_dirty_) {
        if (free_count_ == 0xFFFFFFFF) {
            if (const status s = count_free(); s != status::ok)
                return s;
        }
        cached_sector* info = nullptr;
        if (const status s = load(info_sector_, info); s != status::ok)
            return s;
        put32(info->data + 488, free_count_);
        put32(info->data + 492, next_free_);
        mark_dirty(*info);
        info_dirty_ = false;
    }
    return flush();
}

// A file's chain holds the clusters its size needs (at least one): a chain
// that ends early, goes on, comes back on itself or leaves the volume is
// damage, whose clusters must not be handed out as the file's data.
status volume::check_chain(std::uint32_t start, std::uint32_t size) {
    const std::uint64_t clusterBytes = static_cast<std::uint64_t>(cluster_sectors_) * sector_size;
    const std::uint64_t needed =
        std::max<std::uint64_t>(1, (size + clusterBytes - 1) / clusterBytes);
    if (needed > clusters_)
        return status::corrupt;
    std::uint32_t c = start;
    for (std::uint64_t k = 1;; ++k) {
        std::uint32_t next = 0;
        if (const status s = fat_get(c, next); s != status::ok)
            return s;
        if (is_end(next))
            return k == needed ? status::ok : status::corrupt;
        if (k == needed || !is_cluster(next))
            return status::corrupt;
        c = next;
    }
}

bool volume::is_bad(std::uint32_t value) const {
    return value == (type_ == fat_type::fat12   ? 0xFF7u
                     : type_ == fat_type::fat16 ? 0xFFF7u
                                                : 0x0FFFFFF7u);
}

// One walk over the folder tree and every chain on it, each cluster claimed
// once and each folder cluster read once, so loops, chains that meet and
// damaged folders cost no more than the card's clusters. The folder and the
// file the opening writes are claimed first; a chain of another entry that
// reaches one of their clusters, or any chain that holds a cluster the FAT
// marks free (the next new cluster would be taken from another file), answers
// `corrupt` before anything changes. Chains of other entries that meet each
// other are left alone: nothing is written there. A folder is read even when
// another chain reached its clusters first, so nothing inside it is missed.
// The FAT is read in runs of sectors, as the chains go.
status volume::guard(std::uint32_t dir, const dir_entry_place* dir_place,
                     const dir_entry_place* own, std::uint32_t own_start, bool replace,
                     std::vector<std::uint32_t>& own_clusters) {
    own_clusters.clear();
    // Per cluster: who claimed it (low two bits) and whether it was read as a folder.
    constexpr std::uint8_t kOther = 1, kFile = 2, kFolder = 3, kClaim = 3, kRead = 4;
    std::vector<std::uint8_t> marks;
    const auto mark = [&](std::uint32_t c) -> std::uint8_t& {
        if (c >= marks.size()) {
            const std::size_t all = static_cast<std::size_t>(clusters_) + 2;
            marks.resize(std::min(all, std::max<std::size_t>(c + 1, marks.size() * 2)));
        }
        return marks[c];
    };

    // FAT sectors in a few windows of up to kRunSectors each: a window that a
    // walk runs past is followed by a long read, a jump elsewhere by a short one.
    constexpr std::uint32_t kWindows = 4, kRunSectors = 64, kShort = 4;
    struct window {
        std::uint32_t first = 0, count = 0;  // FAT sectors held
        std::uint64_t used = 0;
        std::vector<std::uint8_t> data;
    };
    window windows[kWindows];
    std::uint64_t uses = 0;
    const auto fat_byte_at = [&](std::uint64_t offset, std::uint32_t& out) -> status {
        const std::uint64_t sector64 = offset / sector_size;
        if (sector64 >= fat_sectors_)
            return status::corrupt;
        const auto sector = static_cast<std::uint32_t>(sector64);
        window* hit = nullptr;
        window* oldest = &windows[0];
        bool follows = false;
        for (window& w : windows) {
            if (w.count != 0 && sector >= w.first && sector - w.first < w.count)
                hit = &w;
            if (w.count != 0 && sector == w.first + w.count)
                follows = true;
            if (w.used < oldest->used)
                oldest = &w;
        }
        if (hit == nullptr) {
            hit = oldest;
            const std::uint32_t first = follows ? sector : sector - sector % kShort;
            const std::uint32_t count =
                std::min(follows ? kRunSectors : kShort, fat_sectors_ - first);
            hit->data.resize(static_cast<std::size_t>(kRunSectors) * sector_size);
            hit->count = 0;
            if (const status s = direct(false, fat_start_ + first, count, hit->data.data());
                s != status::ok)
                return s;
            hit->first = first;
            hit->count = count;
        }
        hit->used = ++uses;
        out = hit->data[offset - static_cast<std::uint64_t>(hit->first) * sector_size];
        return status::ok;
    };
    const auto next_of = [&](std::uint32_t c, std::uint32_t& value) -> status {
        value = 0;
        if (type_ == fat_type::fat12) {
            const std::uint64_t off = c + c / 2;
            std::uint32_t lo = 0, hi = 0;
            if (const status s = fat_byte_at(off, lo); s != status::ok)
                return s;
            if (const status s = fat_byte_at(off + 1, hi); s != status::ok)
                return s;
            value = (c & 1) != 0 ? (lo | (hi << 8)) >> 4 : (lo | (hi << 8)) & 0xFFF;
            return status::ok;
        }
        const unsigned width = type_ == fat_type::fat16 ? 2 : 4;
        for (unsigned i = 0; i < width; ++i) {
            std::uint32_t b = 0;
            if (const status s = fat_byte_at(static_cast<std::uint64_t>(c) * width + i, b);
                s != status::ok)
                return s;
            value |= b << (8 * i);
        }
        value &= 0x0FFFFFFF;
        return status::ok;
    };

    // The folder written: every cluster its own, none marked free.
    if (dir != 0) {
        for (std::uint32_t c = dir;;) {
            if (!is_cluster(c) || mark(c) != 0)
                return status::corrupt;
            mark(c) = kFolder;
            std::uint32_t next = 0;
            if (const status s = next_of(c, next); s != status::ok)
                return s;
            if (is_end(next))
                break;
            if (!is_cluster(next))
                return status::corrupt;
            c = next;
        }
    }
    // The file written or freed: to be replaced, its own chain may be damaged
    // (it ends where it leaves the clusters, meets a free or bad mark or comes
    // back on itself), but it must not run into the folder.
    for (std::uint32_t c = own_start; c != 0;) {
        const std::uint8_t m = is_cluster(c) ? mark(c) : 0;
        if (m == kFolder)
            return status::corrupt;
        if (!is_cluster(c) || m == kFile) {
            if (!replace)
                return status::corrupt;
            break;
        }
        mark(c) = kFile;
        std::uint32_t next = 0;
        if (const status s = next_of(c, next); s != status::ok)
            return s;
        if (next == 0 || is_bad(next)) {
            if (!replace)
                return status::corrupt;
            break;
        }
        own_clusters.push_back(c);
        if (is_end(next))
            break;
        c = next;
    }

    // Another entry's chain as far as the FAT takes it, until it meets one
    // walked before.
    const auto claim = [&](std::uint32_t first) -> status {
        for (std::uint32_t c = first; is_cluster(c);) {
            std::uint8_t& m = mark(c);
            if ((m & kClaim) == kOther)
                return status::ok;
            if ((m & kClaim) != 0)
                return status::corrupt;
            m |= kOther;
            std::uint32_t next = 0;
            if (const status s = next_of(c, next); s != status::ok)
                return s;
            if (next == 0)
                return status::corrupt;
            c = next;
        }
        return status::ok;
    };

    std::vector<std::uint32_t> folders;  // first clusters still to read
    const std::uint32_t runSectors = std::max<std::uint32_t>(64, cluster_sectors_);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(runSectors) * sector_size);
    // The entries of `count` sectors in `buffer` from `sector` on: files'
    // chains claimed, folders kept for later; `end` at the folder's end mark.
    const auto entries = [&](std::uint32_t sector, std::uint32_t count, bool& end) -> status {
        for (std::uint32_t i = 0; i < count * kEntriesPerSector; ++i) {
            const std::uint8_t* e = buffer.data() + static_cast<std::size_t>(i) * kEntrySize;
            const std::uint32_t at = sector + i / kEntriesPerSector;
            const std::uint32_t offset = (i % kEntriesPerSector) * kEntrySize;
            if (e[0] == 0) {
                end = true;
                return status::ok;
            }
            if (e[0] == kDeleted || is_dot_entry(e) || (e[11] & 0x3F) == kAttrLongName ||
                (e[11] & kAttrVolume) != 0)
                continue;
            if (own != nullptr && at == own->sector && offset == own->offset)
                continue;
            if (dir_place != nullptr && at == dir_place->sector && offset == dir_place->offset)
                continue;  // the folder written, read on its own
            const std::uint32_t start = first_cluster(e, type_);
            // A first cluster of 0 holds nothing (and is never the root).
            if (start == 0)
                continue;
            if ((e[11] & kAttrDirectory) != 0) {
                // A folder is claimed as it is read.
                if (!is_cluster(start))
                    continue;
                if ((mark(start) & kClaim) == kFile || (mark(start) & kClaim) == kFolder)
                    return status::corrupt;
                folders.push_back(start);
            } else if (const status s = claim(start); s != status::ok) {
                return s;
            }
        }
        return status::ok;
    };
    // A folder's chain: claimed (unless it is the folder written) and read
    // in runs of consecutive clusters; past its end mark it is only claimed.
    const auto read_folder = [&](std::uint32_t first) -> status {
        const bool written = first == dir && dir != 0;
        bool claiming = !written, ended = false;
        std::uint32_t runFirst = 0, runLength = 0;
        const auto read_run = [&]() -> status {
            if (runLength == 0 || ended)
                return status::ok;
            const std::uint32_t sectors = runLength * cluster_sectors_;
            runLength = 0;
            if (const status s = direct(false, cluster_sector(runFirst), sectors, buffer.data());
                s != status::ok)
                return s;
            return entries(cluster_sector(runFirst), sectors, ended);
        };
        for (std::uint32_t c = first; is_cluster(c);) {
            std::uint8_t& m = mark(c);
            if (claiming) {
                if ((m & kClaim) == kOther) {
                    claiming = false;  // the rest was claimed with that chain
                } else if ((m & kClaim) != 0) {
                    return status::corrupt;
                } else {
                    m |= kOther;
                }
            }
            if ((m & kRead) != 0)
                break;
            m |= kRead;
            if (runLength != 0 &&
                (c != runFirst + runLength || (runLength + 1) * cluster_sectors_ > runSectors)) {
                if (const status s = read_run(); s != status::ok)
                    return s;
            }
            if (runLength == 0)
                runFirst = c;
            ++runLength;
            std::uint32_t next = 0;
            if (const status s = next_of(c, next); s != status::ok)
                return s;
            if (next == 0)
                return status::corrupt;
            if (is_end(next))
                break;
            c = next;
        }
        return read_run();
    };

    if (type_ == fat_type::fat32) {
        folders.push_back(root_cluster_);
    } else {
        const std::uint32_t rootSectors = root_entries_ / kEntriesPerSector;
        bool end = false;
        for (std::uint32_t done = 0; done < rootSectors && !end;) {
            const std::uint32_t n = std::min(runSectors, rootSectors - done);
            if (const status s = direct(false, root_start_ + done, n, buffer.data());
                s != status::ok)
                return s;
            if (const status s = entries(root_start_ + done, n, end); s != status::ok)
                return s;
            done += n;
        }
    }
    // The folder written is read too: the other files in it are walked.
    if (dir != 0 && (type_ != fat_type::fat32 || dir != root_cluster_))
        folders.push_back(dir);
    while (!folders.empty()) {
        const std::uint32_t first = folders.back();
        folders.pop_back();
        if (const status s = read_folder(first); s != status::ok)
            return s;
    }
    return status::ok;
}

// ---- volume: folders ----

// A folder holds at most 65536 entries.
constexpr std::uint32_t kMaxFolderEntries = 0x10000;

std::uint32_t volume::entry_sector(const folder_cursor& c) const {
    if (c.dir == 0)
        return root_start_ + c.index / kEntriesPerSector;
    const std::uint32_t perCluster = kEntriesPerSector * cluster_sectors_;
    return cluster_sector(c.cluster) + (c.index % perCluster) / kEntriesPerSector;
}

// Moves the cursor to the next entry; no_file past the folder's end. A chain
// that comes back to one of its clusters, or is longer than a folder may be,
// is damage.
status volume::next_entry(folder_cursor& c) {
    ++c.index;
    if (c.dir == 0)
        return c.index < root_entries_ ? status::ok : status::no_file;
    if (c.index % (kEntriesPerSector * cluster_sectors_) != 0)
        return status::ok;
    std::uint32_t next = 0;
    if (const status s = fat_get(c.cluster, next); s != status::ok)
        return s;
    if (is_end(next))
        return status::no_file;
    if (!is_cluster(next) || next == c.mark || c.index >= kMaxFolderEntries)
        return status::corrupt;
    if (++c.steps == c.power) {
        c.mark = next;
        c.power *= 2;
        c.steps = 0;
    }
    c.cluster = next;
    return status::ok;
}

// The sector of entry `index` of a folder (cluster 0: the fixed root);
// `extend` grows a cluster folder by zeroed clusters at its end.
status volume::dir_sector(std::uint32_t dir, std::uint32_t index, bool extend,
                          std::uint32_t& sector) {
    if (dir == 0) {
        if (index >= root_entries_)
            return extend ? status::full : status::no_file;
        sector = root_start_ + index / kEntriesPerSector;
        return status::ok;
    }
    if (index >= kMaxFolderEntries)
        return extend ? status::full : status::no_file;
    const std::uint32_t perCluster = kEntriesPerSector * cluster_sectors_;
    std::uint32_t c = dir;
    for (std::uint32_t n = index / perCluster; n > 0; --n) {
        std::uint32_t next = 0;
        if (const status s = fat_get(c, next); s != status::ok)
            return s;
        if (is_end(next)) {
            if (!extend)
                return status::no_file;
            if (const status s = allocate_after(c, next); s != status::ok)
                return s;
            std::uint8_t zero[sector_size] = {};
            for (std::uint32_t i = 0; i < cluster_sectors_; ++i) {
                if (const status s = direct(true, cluster_sector(next) + i, 1, zero);
                    s != status::ok)
                    return s;
            }
        } else if (!is_cluster(next)) {
            return status::corrupt;
        }
        c = next;
    }
    sector = cluster_sector(c) + (index % perCluster) / kEntriesPerSector;
    return status::ok;
}

// One walk over the folder looks for the name and, with a plan, gathers what
// creating it needs: whether its short name is taken, the numeric tails in
// use and the first run of free entries.
status volume::search(std::uint32_t dir, const std::u16string& name, name_plan* plan,
                      dir_entry_place& out) {
    char16_t lfn[260] = {};
    int lfnCount = 0, lfnNext = 0;
    std::uint8_t lfnSum = 0;
    std::uint32_t runStart = 0, run = 0;
    bool runFound = plan == nullptr;
    auto atEnd = [&](std::uint32_t index) {
        // Every entry from here on is free.
        if (plan != nullptr)
            plan->end_at = index;
        if (!runFound)
            plan->free_at = run > 0 ? runStart : index;
        return status::no_file;
    };
    folder_cursor c;
    c.dir = dir;
    c.cluster = dir;
    c.mark = dir;
    for (bool first = true;; first = false) {
        if (!first) {
            const status s = next_entry(c);
            if (s == status::no_file)
                return atEnd(c.index);
            if (s != status::ok)
                return s;
        }
        const std::uint32_t sector = entry_sector(c);
        cached_sector* cs = nullptr;
        if (const status s = load(sector, cs); s != status::ok)
            return s;
        const std::uint8_t* e = cs->data + (c.index % kEntriesPerSector) * kEntrySize;
        if (e[0] == 0)
            return atEnd(c.index);
        if (!runFound) {
            if (e[0] == kDeleted) {
                if (run++ == 0)
                    runStart = c.index;
                if (run == plan->needed) {
                    runFound = true;
                    plan->free_at = runStart;
                }
            } else {
                run = 0;
            }
        }
        if (e[0] == kDeleted) {
            lfnNext = 0;
            continue;
        }
        if ((e[11] & 0x3F) == kAttrLongName) {
            const int order = e[0] & 0x1F;
            if ((e[0] & 0x40) != 0 && order >= 1 && order <= 20) {
                lfnCount = order;
                lfnNext = order;
                lfnSum = e[13];
                std::fill(std::begin(lfn), std::end(lfn), u'\0');
            }
            if (lfnNext == 0 || order != lfnNext || e[13] != lfnSum) {
                lfnNext = 0;
                continue;
            }
            for (int k = 0; k < 13; ++k)
                lfn[(order - 1) * 13 + k] = static_cast<char16_t>(get16(e + kLfnOffsets[k]));
            --lfnNext;
            if (lfnNext == 0)
                lfnNext = -1;  // complete: the short entry must follow
            continue;
        }
        if (plan != nullptr) {
            if (std::memcmp(e, plan->basis, 11) == 0)
                plan->basis_taken = true;
            else if (const std::uint32_t n = plan->lossy ? tail_of(plan->basis, e) : 0; n != 0)
                plan->tails.push_back(n);
        }
        const bool withLong = lfnNext == -1 && lfn_checksum(e) == lfnSum;
        lfnNext = 0;
        if ((e[11] & kAttrVolume) != 0)
            continue;
        std::u16string longName;
        if (withLong) {
            for (int k = 0; k < lfnCount * 13 && lfn[k] != 0; ++k)
                longName += lfn[k];
        }
        if ((withLong && same_name(longName, name)) || same_name(short_name_text(e), name)) {
            out.sector = sector;
            out.offset = (c.index % kEntriesPerSector) * kEntrySize;
            std::memcpy(out.entry, e, kEntrySize);
            return status::ok;
        }
    }
}

status volume::create_entry(std::uint32_t dir, const std::u16string& name, const name_plan& plan,
                            dir_entry_place& out) {
    std::uint8_t sfn[11];
    std::memcpy(sfn, plan.basis, 11);
    if (plan.lossy) {
        // The first numeric tail that no entry of the folder has.
        std::vector<std::uint32_t> used = plan.tails;
        std::sort(used.begin(), used.end());
        std::uint32_t n = 1;
        for (const std::uint32_t u : used) {
            if (u == n)
                ++n;
            else if (u > n)
                break;
        }
        if (n > kMaxTail)
            return status::denied;
        with_tail(plan.basis, n, sfn);
    } else if (plan.basis_taken) {
        return status::denied;
    }
    const std::uint32_t longEntries =
        plan.lossy ? static_cast<std::uint32_t>((name.size() + 12) / 13) : 0;
    const std::uint32_t limit = dir == 0 ? root_entries_ : kMaxFolderEntries;
    if (plan.free_at >= limit || limit - plan.free_at < plan.needed)
        return status::full;
    // The folder grows to hold the whole name before any entry of it is
    // written: a card too full for it is left without a stray long entry.
    const std::uint32_t index = plan.free_at + longEntries;
    std::uint32_t sector = 0;
    if (const status s = dir_sector(dir, index, true, sector); s != status::ok)
        return s;
    // Written over the end mark, the name ends the folder in its place:
    // whatever old entries lie behind it stay gone.
    if (index >= plan.end_at) {
        std::uint32_t behind = 0;
        const status s = dir_sector(dir, index + 1, false, behind);
        if (s == status::ok) {
            cached_sector* cs = nullptr;
            if (const status l = load(behind, cs); l != status::ok)
                return l;
            std::uint8_t* e = cs->data + ((index + 1) % kEntriesPerSector) * kEntrySize;
            if (e[0] != 0) {
                e[0] = 0;
                mark_dirty(*cs);
            }
        } else if (s != status::no_file) {
            return s;
        }
    }
    cached_sector* cs = nullptr;
    if (const status s = load(sector, cs); s != status::ok)
        return s;
    std::uint8_t* e = cs->data + (index % kEntriesPerSector) * kEntrySize;
    std::memset(e, 0, kEntrySize);
    std::memcpy(e, sfn, 11);
    e[11] = kAttrArchive;
    e[12] = plan.case_flags;
    std::uint16_t date = 0, time = 0;
    dos_now(date, time);
    put16(e + 14, time);
    put16(e + 16, date);
    put16(e + 18, date);
    put16(e + 22, time);
    put16(e + 24, date);
    mark_dirty(*cs);
    out.sector = sector;
    out.offset = (index % kEntriesPerSector) * kEntrySize;
    std::memcpy(out.entry, e, kEntrySize);
    // The long entries after the short one: a card pulled in between holds
    // a file with a short name only.
    const std::uint8_t sum = lfn_checksum(sfn);
    for (std::uint32_t k = 0; k < longEntries; ++k) {
        const std::uint32_t order = longEntries - k;
        std::uint32_t at = 0;
        if (const status s = dir_sector(dir, plan.free_at + k, true, at); s != status::ok)
            return s;
        cached_sector* ls = nullptr;
        if (const status s = load(at, ls); s != status::ok)
            return s;
        std::uint8_t* l = ls->data + ((plan.free_at + k) % kEntriesPerSector) * kEntrySize;
        std::memset(l, 0, kEntrySize);
        l[0] = static_cast<std::uint8_t>(order | (k == 0 ? 0x40 : 0));
        l[11] = kAttrLongName;
        l[13] = sum;
        for (int i = 0; i < 13; ++i) {
            const std::size_t ch = (order - 1) * 13 + static_cast<std::size_t>(i);
            const std::uint16_t v = ch < name.size() ? name[ch] : ch == name.size() ? 0 : 0xFFFF;
            put16(l + kLfnOffsets[i], v);
        }
        mark_dirty(*ls);
    }
    return status::ok;
}

status volume::write_dir_entry(const dir_entry_place& place, std::uint32_t start,
                               std::uint32_t size, bool touch) {
    cached_sector* cs = nullptr;
    if (const status s = load(place.sector, cs); s != status::ok)
        return s;
    std::uint8_t* e = cs->data + place.offset;
    put16(e + 20, static_cast<std::uint16_t>(start >> 16));
    put16(e + 26, static_cast<std::uint16_t>(start));
    put32(e + 28, size);
    if (touch) {
        std::uint16_t date = 0, time = 0;
        dos_now(date, time);
        put16(e + 22, time);
        put16(e + 24, date);
        put16(e + 18, date);
        e[11] |= kAttrArchive;
    }
    mark_dirty(*cs);
    return status::ok;
}

status volume::open(file& f, std::string_view path, unsigned mode) {
    if (f.is_open())
        return status::invalid_object;
    if ((mode & (mode_read | mode_write)) == 0)
        return status::denied;
    std::vector<std::u16string> names;
    if (const status s = split_path(path, names); s != status::ok)
        return s;
    std::lock_guard lock(mutex_);
    if (type_ == fat_type::none || device_ == nullptr)
        return status::not_ready;
    // The recorder may write its card between openings: an opening reads what
    // it needs afresh, so it acts on nothing older, and a card that stopped
    // answering fails it before anything changes.
    drop_cache(true);
    std::uint32_t dir = type_ == fat_type::fat32 ? root_cluster_ : 0;
    dir_entry_place place, dirPlace;
    bool inFolder = false;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const status s = search(dir, names[i], nullptr, place);
        if (s == status::no_file)
            return status::no_path;
        if (s != status::ok)
            return s;
        if ((place.entry[11] & kAttrDirectory) == 0)
            return status::no_path;
        dir = first_cluster(place.entry, type_);
        // Paths hold no "..": a folder entry without a first cluster is
        // damage, not the root.
        if (!is_cluster(dir))
            return status::corrupt;
        dirPlace = place;
        inFolder = true;
    }
    const bool create = (mode & mode_create_always) != 0;
    const bool changes = (mode & (mode_write | mode_create_always)) != 0;
    name_plan plan;
    if (create) {
        short_basis(names.back(), plan.basis, plan.lossy, plan.case_flags);
        plan.needed =
            (plan.lossy ? static_cast<std::uint32_t>((names.back().size() + 12) / 13) : 0) + 1;
    }
    status s = search(dir, names.back(), create ? &plan : nullptr, place);
    std::uint32_t start = 0, size = 0;
    std::vector<std::uint32_t> ownClusters;
    if (s == status::ok) {
        const std::uint8_t attr = place.entry[11];
        if ((attr & (kAttrDirectory | kAttrVolume)) != 0)
            return status::denied;
        if (changes && (attr & kAttrReadOnly) != 0)
            return status::denied;
        // A file open elsewhere is neither written nor freed by a second
        // handle: the first would go on in clusters that are no longer its.
        for (const file* other : open_files_) {
            if (other->entry_sector_ == place.sector && other->entry_offset_ == place.offset &&
                (changes || (other->mode_ & (mode_write | mode_create_always)) != 0))
                return status::denied;
        }
        start = first_cluster(place.entry, type_);
        size = get32(place.entry + 28);
        // Whatever the mode, a damaged chain (a loop, one that runs on into
        // another file's clusters, a size without clusters) is never read as
        // data nor written over; create-always may replace it, as long as
        // its clusters are no other entry's.
        if (!create) {
            if (start == 0 ? size != 0 : !is_cluster(start))
                return status::corrupt;
            if (start != 0 && (s = check_chain(start, size)) != status::ok)
                return s;
        }
        if (changes) {
            if ((s = guard(dir, inFolder ? &dirPlace : nullptr, &place, start, create,
                           ownClusters)) != status::ok)
                return s;
        }
        if (create) {
            // The entry lets go of the chain before the chain is freed, so a
            // card pulled in between holds lost clusters, never a file whose
            // chain is free.
            start = 0;
            size = 0;
            if ((s = write_dir_entry(place, 0, 0, true)) != status::ok ||
                (s = flush()) != status::ok)
                return s;
            if ((s = free_clusters(ownClusters)) != status::ok)
                return s;
        }
    } else if (s == status::no_file && create) {
        if ((s = guard(dir, inFolder ? &dirPlace : nullptr, nullptr, 0, false, ownClusters)) !=
            status::ok)
            return s;
        if ((s = create_entry(dir, names.back(), plan, place)) != status::ok)
            return s;
    } else {
        return s;
    }
    if (create) {
        if ((s = sync()) != status::ok)
            return s;
    }
    f.volume_ = this;
    f.generation_ = generation_;
    f.mode_ = mode;
    f.entry_sector_ = place.sector;
    f.entry_offset_ = place.offset;
    f.start_ = start;
    f.cluster_ = 0;
    f.position_ = 0;
    f.size_ = size;
    f.modified_ = false;
    f.failed_ = false;
    open_files_.push_back(&f);
    return status::ok;
}

// ---- file ----

file::~file() {
    if (is_open())
        close();
}

// Moves cluster_ to the cluster that holds byte position_.
status file::advance_cluster(bool extend) {
    volume& v = *volume_;
    std::uint32_t next = 0;
    if (cluster_ == 0) {
        if (start_ == 0) {
            if (!extend)
                return status::corrupt;
            if (const status s = v.allocate_after(0, next); s != status::ok)
                return s;
            start_ = next;
            modified_ = true;
        }
        cluster_ = start_;
        return status::ok;
    }
    if (const status s = v.fat_get(cluster_, next); s != status::ok)
        return s;
    if (v.is_end(next)) {
        if (!extend)
            return status::corrupt;  // the chain ends before the file does
        if (const status s = v.allocate_after(cluster_, next); s != status::ok)
            return s;
    } else if (!v.is_cluster(next)) {
        return status::corrupt;
    }
    cluster_ = next;
    return status::ok;
}

// Grows a run of whole sectors that ends with cluster_ over the clusters that
// follow it on the card, so long transfers go out in few device calls; a write
// links new clusters as it goes. cluster_ becomes the run's last cluster.
status file::extend_run(bool write, std::uint32_t inCluster, std::size_t left,
                        std::uint32_t& count) {
    volume& v = *volume_;
    if (inCluster / sector_size + count != v.cluster_sectors_)
        return status::ok;
    while (left / sector_size - count >= v.cluster_sectors_ && count < 0x8000) {
        std::uint32_t next = 0;
        if (const status s = v.fat_get(cluster_, next); s != status::ok)
            return s;
        if (v.is_end(next)) {
            if (!write)
                return status::ok;  // the next step reports the short chain
            if (const status s = v.allocate_after(cluster_, next); s != status::ok)
                return s == status::full ? status::ok : s;
        } else if (!v.is_cluster(next)) {
            return status::ok;
        }
        if (next != cluster_ + 1)
            return status::ok;
        cluster_ = next;
        count += v.cluster_sectors_;
    }
    return status::ok;
}

status file::read(void* buffer, std::size_t size, std::size_t& done) {
    done = 0;
    if (volume_ == nullptr)
        return status::invalid_object;
    volume& v = *volume_;
    std::lock_guard lock(v.mutex_);
    if (v.generation_ != generation_)
        return status::invalid_object;
    if ((mode_ & mode_read) == 0)
        return status::denied;
    if (failed_)
        return status::disk_error;
    // A transfer that failed leaves the position behind the cluster reached.
    const auto failed = [this](status s) {
        failed_ = true;
        return s;
    };
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t clusterBytes = v.cluster_sectors_ * sector_size;
    std::size_t left = std::min<std::size_t>(size, size_ - position_);
    while (left > 0) {
        if (position_ % clusterBytes == 0 || cluster_ == 0) {
            if (const status s = advance_cluster(false); s != status::ok)
                return failed(s);
        }
        const std::uint32_t inCluster = position_ % clusterBytes;
        const std::uint32_t sector = v.cluster_sector(cluster_) + inCluster / sector_size;
        const std::uint32_t inSector = position_ % sector_size;
        std::size_t n = 0;
        if (inSector == 0 && left >= sector_size) {
            std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(
                left / sector_size, (clusterBytes - inCluster) / sector_size));
            if (const status s = extend_run(false, inCluster, left, count); s != status::ok)
                return failed(s);
            if (const status s = v.direct(false, sector, count, out); s != status::ok)
                return failed(s);
            n = static_cast<std::size_t>(count) * sector_size;
        } else {
            volume::cached_sector* cs = nullptr;
            if (const status s = v.load(sector, cs); s != status::ok)
                return failed(s);
            n = std::min<std::size_t>(left, sector_size - inSector);
            std::memcpy(out, cs->data + inSector, n);
        }
        out += n;
        left -= n;
        done += n;
        position_ += static_cast<std::uint32_t>(n);
    }
    return status::ok;
}

status file::write(const void* buffer, std::size_t size, std::size_t& done) {
    done = 0;
    if (volume_ == nullptr)
        return status::invalid_object;
    volume& v = *volume_;
    std::lock_guard lock(v.mutex_);
    if (v.generation_ != generation_)
        return status::invalid_object;
    if ((mode_ & mode_write) == 0)
        return status::denied;
    if (failed_)
        return status::disk_error;
    // A FAT file ends below 4 GiB.
    size = std::min<std::size_t>(size, 0xFFFFFFFFu - position_);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t clusterBytes = v.cluster_sectors_ * sector_size;
    std::size_t left = size;
    status result = status::ok;
    while (left > 0) {
        if (position_ % clusterBytes == 0 || cluster_ == 0) {
            if ((result = advance_cluster(true)) != status::ok)
                break;
        }
        const std::uint32_t inCluster = position_ % clusterBytes;
        const std::uint32_t sector = v.cluster_sector(cluster_) + inCluster / sector_size;
        const std::uint32_t inSector = position_ % sector_size;
        std::size_t n = 0;
        if (inSector == 0 && left >= sector_size) {
            std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(
                left / sector_size, (clusterBytes - inCluster) / sector_size));
            if ((result = extend_run(true, inCluster, left, count)) != status::ok)
                break;
            if ((result = v.direct(true, sector, count, const_cast<std::uint8_t*>(in))) !=
                status::ok)
                break;
            n = static_cast<std::size_t>(count) * sector_size;
        } else {
            // Bytes beyond the end of the file are not read back from the card.
            volume::cached_sector* cs = nullptr;
            if ((result = inSector == 0 && position_ >= size_ ? v.claim(sector, cs)
                                                              : v.load(sector, cs)) != status::ok)
                break;
            n = std::min<std::size_t>(left, sector_size - inSector);
            std::memcpy(cs->data + inSector, in, n);
            v.mark_dirty(*cs);
        }
        in += n;
        left -= n;
        done += n;
        position_ += static_cast<std::uint32_t>(n);
        size_ = std::max(size_, position_);
        modified_ = true;
    }
    // A transfer that failed leaves the position behind the cluster reached:
    // the handle goes no further. (A full card takes no cluster it cannot fill.)
    if (result != status::ok && result != status::full)
        failed_ = true;
    return result;
}

// After a failed write the chain may hold clusters past the size (taken for
// a transfer that did not happen): they are let go, so the entry's size and
// chain agree.
status file::trim_chain() {
    volume& v = *volume_;
    const std::uint64_t clusterBytes = static_cast<std::uint64_t>(v.cluster_sectors_) * sector_size;
    const std::uint64_t keep = (size_ + clusterBytes - 1) / clusterBytes;
    std::vector<std::uint32_t> extra;
    std::uint32_t last = 0;
    std::uint32_t c = start_;
    for (std::uint64_t k = 0; c != 0 && v.is_cluster(c); ++k) {
        if (k > v.clusters_)
            return status::corrupt;
        std::uint32_t next = 0;
        if (const status s = v.fat_get(c, next); s != status::ok)
            return s;
        if (k < keep)
            last = c;
        else
            extra.push_back(c);
        if (v.is_end(next) || !v.is_cluster(next))
            break;
        c = next;
    }
    if (extra.empty())
        return status::ok;
    if (last != 0) {
        if (const status s = v.fat_put(last, 0x0FFFFFFF); s != status::ok)
            return s;
    } else {
        start_ = 0;
    }
    cluster_ = 0;
    position_ = 0;
    return v.free_clusters(extra);
}

status file::close() {
    if (volume_ == nullptr)
        return status::invalid_object;
    volume& v = *volume_;
    status result = status::ok;
    {
        std::lock_guard lock(v.mutex_);
        std::erase(v.open_files_, this);
        if (v.generation_ != generation_) {
            result = status::invalid_object;
        } else if ((mode_ & mode_write) != 0) {
            volume::dir_entry_place place;
            place.sector = entry_sector_;
            place.offset = entry_offset_;
            // A failed first transfer may have linked a cluster before
            // anything was written: the chain is trimmed whatever was.
            if (failed_)
                result = trim_chain();
            if ((modified_ || failed_) && result == status::ok)
                result = v.write_dir_entry(place, start_, size_, true);
            if (result == status::ok)
                result = v.sync();
        }
    }
    volume_ = nullptr;
    owner_.reset();
    return result;
}

}  // namespace velkor::fat
