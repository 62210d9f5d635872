// A FAT file system (FAT12, FAT16, FAT32) with long file names on 512-byte
// sectors, over any block device: enough to find, create, write and read files
// on the N104 recorder's memory card. One volume object holds the file-system
// state and a few cached sectors (each card sector read costs a block on a slow
// SPI link, so a folder walk keeps its FAT sector while it reads the folder);
// every call takes the volume's lock, so files of one volume may be used from
// several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::fat {

enum class status : int {
    ok = 0,
    disk_error = 1,      // the device failed a transfer
    corrupt = 2,         // the FAT or a directory contradicts itself
    not_ready = 3,       // the device could not be opened
    no_file = 4,         // no such file
    no_path = 5,         // a folder on the way is missing
    invalid_name = 6,    // a name FAT cannot hold, or text that is not UTF-8
    denied = 7,          // a folder or a read-only file, or the file is not open for it
    invalid_object = 9,  // the file is not open, or its volume went away
    invalid_drive = 11,  // a volume number out of range
    not_enabled = 12,    // no volume object is registered for the number
    no_filesystem = 13,  // no FAT boot record on the device
    full = 14,           // no free cluster, or the fixed root folder is full
};

const char* describe(status s);

inline constexpr std::uint32_t sector_size = 512;

// Whole sectors in and out; true on success.
class block_device {
public:
    virtual ~block_device() = default;
    // Called once at every mount; false: the device is not there.
    virtual bool open() { return true; }
    virtual bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) = 0;
    virtual bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) = 0;
};

enum class fat_type { none, fat12, fat16, fat32 };

enum open_mode : unsigned {
    mode_read = 1,
    mode_write = 2,
    mode_create_always = 8,  // create, or cut an existing file to nothing
};

class file;

class volume {
public:
    volume() = default;
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    // Reads the boot record (at sector 0 or in the first partition) and the
    // geometry; the device stays in use until unmount().
    status mount(block_device& device);
    void unmount();
    bool mounted() const;
    fat_type type() const;

    // `path` is UTF-8, folders separated by '/' or '\'.
    status open(file& f, std::string_view path, unsigned mode);

private:
    friend class file;
    struct dir_entry_place;
    struct name_plan;
    struct folder_cursor;
    struct cached_sector {
        std::uint32_t sector = 0xFFFFFFFF;  // none
        bool dirty = false;
        std::uint64_t used = 0;     // when last used (0: free)
        std::uint64_t dirtied = 0;  // when first changed since it was written
        std::uint8_t data[sector_size] = {};
    };
    static constexpr std::size_t kCachedSectors = 8;

    status mount_locked(block_device& device);
    status load(std::uint32_t sector, cached_sector*& out);
    // A cached sector for one that is about to be written whole: zeroed, not read.
    status claim(std::uint32_t sector, cached_sector*& out);
    status take_slot(std::uint32_t sector, cached_sector*& out, bool& found);
    void mark_dirty(cached_sector& s);
    status write_back(cached_sector& s);
    status flush();
    // Forgets the cached sectors (`keep_changed`: but those not yet written).
    void drop_cache(bool keep_changed = false);
    // The FSInfo record (FAT32), then every changed sector, out to the device.
    status sync();
    status fat_get(std::uint32_t cluster, std::uint32_t& value);
    status fat_put(std::uint32_t cluster, std::uint32_t value);
    status fat_byte(std::uint64_t offset, cached_sector*& sector, std::uint8_t*& p);
    status allocate_after(std::uint32_t previous, std::uint32_t& out);
    status free_clusters(const std::vector<std::uint32_t>& chain);
    status count_free();
    status check_chain(std::uint32_t start, std::uint32_t size);
    // Before an opening changes anything: the folder it writes (`dir`, 0 the
    // fixed root; `dir_place` its entry, none for the root) and the file it
    // writes or frees (`own`, none for a new one) must share no cluster with
    // any other entry's chain, and no chain may hold a cluster the FAT marks
    // free. With `replace` the file's own chain may be damaged:
    // `own_clusters` gets those of its clusters that may be freed.
    status guard(std::uint32_t dir, const dir_entry_place* dir_place, const dir_entry_place* own,
                 std::uint32_t own_start, bool replace, std::vector<std::uint32_t>& own_clusters);
    bool is_bad(std::uint32_t value) const;
    std::uint32_t cluster_sector(std::uint32_t cluster) const;
    bool is_end(std::uint32_t value) const;
    bool is_cluster(std::uint32_t value) const;
    std::uint32_t entry_sector(const folder_cursor& c) const;
    status next_entry(folder_cursor& c);
    status dir_sector(std::uint32_t dir_cluster, std::uint32_t index, bool extend,
                      std::uint32_t& sector);
    status search(std::uint32_t dir_cluster, const std::u16string& name, name_plan* plan,
                  dir_entry_place& out);
    status create_entry(std::uint32_t dir_cluster, const std::u16string& name,
                        const name_plan& plan, dir_entry_place& out);
    status write_dir_entry(const dir_entry_place& place, std::uint32_t start, std::uint32_t size,
                           bool touch);
    status direct(bool write, std::uint32_t sector, std::uint32_t count, std::uint8_t* data);

    mutable std::mutex mutex_;
    block_device* device_ = nullptr;
    fat_type type_ = fat_type::none;
    std::uint32_t base_ = 0;  // first sector of the volume
    std::uint32_t cluster_sectors_ = 0;
    std::uint32_t fat_start_ = 0;
    std::uint32_t fat_sectors_ = 0;
    std::uint32_t fats_ = 0;
    bool mirrored_ = true;  // FAT sectors go to every copy (else fat_start_ is the active one)
    std::uint32_t root_start_ = 0;  // FAT12/16: first sector of the fixed root
    std::uint32_t root_entries_ = 0;
    std::uint32_t root_cluster_ = 0;  // FAT32
    std::uint32_t data_start_ = 0;
    std::uint32_t clusters_ = 0;  // data clusters; valid numbers are 2 .. clusters_ + 1
    std::uint32_t info_sector_ = 0;
    // Free clusters for the FSInfo record (0xFFFFFFFF: not known). The record's
    // count is only a hint: a write is never refused on it.
    std::uint32_t free_count_ = 0xFFFFFFFF;
    bool no_free_ = false;  // a search of the whole FAT found none since the last freeing
    std::uint32_t next_free_ = 2;
    bool info_dirty_ = false;
    std::uint64_t generation_ = 0;  // grows at every mount and unmount
    cached_sector cache_[kCachedSectors];
    std::uint64_t uses_ = 0;
    std::vector<const file*> open_files_;  // of this generation
};

class file {
public:
    file() = default;
    ~file();
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    status read(void* buffer, std::size_t size, std::size_t& done);
    status write(const void* buffer, std::size_t size, std::size_t& done);
    // Writes back the folder entry (and the FAT32 free-cluster record).
    status close();
    bool is_open() const { return volume_ != nullptr; }
    std::uint32_t size() const { return size_; }
    // Keeps the volume's owner alive while the file is open.
    void hold(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

private:
    friend class volume;
    status advance_cluster(bool extend);
    status extend_run(bool write, std::uint32_t inCluster, std::size_t left, std::uint32_t& count);
    status trim_chain();

    volume* volume_ = nullptr;
    std::shared_ptr<void> owner_;
    std::uint64_t generation_ = 0;
    unsigned mode_ = 0;
    std::uint32_t entry_sector_ = 0;
    std::uint32_t entry_offset_ = 0;
    std::uint32_t start_ = 0;
    std::uint32_t cluster_ = 0;  // the cluster holding position - 1 (0 before the first)
    std::uint32_t position_ = 0;
    std::uint32_t size_ = 0;
    bool modified_ = false;
    bool failed_ = false;  // a transfer failed: the chain may hold clusters past the size
};

// Path helpers, shared with the volume table.
// UTF-8 to UTF-16; false for text that is not UTF-8.
bool utf8_to_utf16(std::string_view utf8, std::u16string& out);

}  // namespace velkor::fat
