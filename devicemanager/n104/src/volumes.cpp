/*
 * Maps volume numbers to FAT volumes in one mutex-guarded table, each slot pairing a volume with a
 * block device created on its first opening. Drives below kCardDrives read through card_device,
 * the others through read/write callbacks set process-wide. open_file takes the number from a "N:"
 * prefix, mounts on demand, and ties the volume and device to the opened file, so unregistering a
 * slot only unmounts and forgets it while open files keep working on their copies.
 */
#include "velkor/devicemanager/n104/volumes.h"

#include <array>
#include <mutex>

#include "velkor/devicemanager/n104/card.h"

namespace velkor::n104 {

namespace {

struct callbacks {
    read_callback read = nullptr;
    write_callback write = nullptr;
    std::uintptr_t context = 0;
};

callbacks current_callbacks();

// One sector per callback call; nothing is pretended when the callbacks are unset.
class callback_device final : public fat::block_device {
public:
    explicit callback_device(int drive) : drive_(drive) {}
    // Opening needs both callbacks and a nonzero context; read and write each check only what they
    // use.
    bool open() override {
        const callbacks c = current_callbacks();
        return c.read != nullptr && c.write != nullptr && c.context != 0;
    }
    bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
        // The callbacks are fetched again on every call, so a change made by set_drive_callbacks
        // applies from the next call on; a failed sector ends the loop with the earlier ones
        // already read.
        const callbacks c = current_callbacks();
        if (c.read == nullptr || c.context == 0)
            return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!c.read(drive_, sector + i, out + i * fat::sector_size, c.context))
                return false;
        }
        return true;
    }
    bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* in) override {
        const callbacks c = current_callbacks();
        if (c.write == nullptr || c.context == 0)
            return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!c.write(drive_, sector + i, in + i * fat::sector_size, c.context))
                return false;
        }
        return true;
    }

private:
    int drive_;
};

struct slot {
    std::shared_ptr<fat::volume> volume;
    std::shared_ptr<fat::block_device> device;
};

struct table {
    std::mutex mutex;
    std::array<slot, kVolumes> slots;
    callbacks drive_callbacks;
};

table& the_table() {
    static table t;
    return t;
}

callbacks current_callbacks() {
    table& t = the_table();
    std::lock_guard lock(t.mutex);
    return t.drive_callbacks;
}

}  // namespace

void set_drive_callbacks(read_callback read, write_callback write, std::uintptr_t context) {
    table& t = the_table();
    std::lock_guard lock(t.mutex);
    t.drive_callbacks = {read, write, context};
}

int split_volume(std::string_view path, std::string_view& rest) {
    rest = path;
    // Only the first four characters are searched, so a prefix has at most three digits.
    // "12:log.txt" gives 12 and rest "log.txt", or -1 with rest unchanged when kVolumes is 12 or
    // less; "log.txt" and ":x" give volume 0 with the whole path.
    const std::size_t colon = path.substr(0, 4).find(':');
    if (colon == std::string_view::npos || colon == 0)
        return 0;
    int number = 0;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = path[i];
        if (c < '0' || c > '9')
            return 0;  // not a prefix: the name itself is then refused
        number = number * 10 + (c - '0');
    }
    if (number >= kVolumes)
        return -1;
    rest = path.substr(colon + 1);
    return number;
}

fat::status register_volume(int number, const std::shared_ptr<fat::volume>& volume) {
    if (number < 0 || number >= kVolumes)
        return fat::status::invalid_drive;
    table& t = the_table();
    std::lock_guard lock(t.mutex);
    // The device is dropped too, so the next open_file makes a fresh one; the replaced volume is
    // not unmounted here.
    t.slots[static_cast<std::size_t>(number)] = slot{volume, nullptr};
    return fat::status::ok;
}

void unregister_volume(int number, const fat::volume* expected) {
    if (number < 0 || number >= kVolumes)
        return;
    slot gone;
    {
        table& t = the_table();
        std::lock_guard lock(t.mutex);
        slot& s = t.slots[static_cast<std::size_t>(number)];
        // With expected set, a slot already given to another volume is left untouched.
        if (expected != nullptr && s.volume.get() != expected)
            return;
        gone = std::move(s);
        s = slot{};
    }
    // Unmounting and closing happen after the lock is released: a callback device that unmount
    // reaches calls current_callbacks, which takes the same non-recursive mutex.
    if (gone.volume)
        gone.volume->unmount();
    if (number < kCardDrives)
        card_close(number);
}

// The registration stays, so the next open_file mounts again.
void unmount_volume(int number) {
    if (number < 0 || number >= kVolumes)
        return;
    std::shared_ptr<fat::volume> volume;
    {
        table& t = the_table();
        std::lock_guard lock(t.mutex);
        volume = t.slots[static_cast<std::size_t>(number)].volume;
    }
    if (volume)
        volume->unmount();
}

fat::status open_file(fat::file& file, std::string_view path, unsigned mode) {
    std::string_view rest;
    // A path without a prefix opens on volume 0.
    const int number = split_volume(path, rest);
    if (number < 0)
        return fat::status::invalid_drive;
    std::shared_ptr<fat::volume> volume;
    std::shared_ptr<fat::block_device> device;
    {
        table& t = the_table();
        std::lock_guard lock(t.mutex);
        slot& s = t.slots[static_cast<std::size_t>(number)];
        if (!s.volume)
            return fat::status::not_enabled;
        if (!s.device) {
            if (number < kCardDrives)
                s.device = std::make_shared<card_device>(number);
            else
                s.device = std::make_shared<callback_device>(number);
        }
        volume = s.volume;
        device = s.device;
    }
    // Mounted at the first opening, and again after a failed one.
    if (!volume->mounted()) {
        if (const fat::status s = volume->mount(*device); s != fat::status::ok)
            return s;
    }
    const fat::status s = volume->open(file, rest, mode);
    // After a disk or corruption error the volume is unmounted so that the next open mounts it
    // from scratch.
    if (s == fat::status::disk_error || s == fat::status::corrupt)
        volume->unmount();
    if (s == fat::status::ok) {
        // The file keeps its volume and device alive after an unregistration.
        file.hold(std::make_shared<
                  std::pair<std::shared_ptr<fat::volume>, std::shared_ptr<fat::block_device>>>(
            volume, device));
    }
    return s;
}

}  // namespace velkor::n104
