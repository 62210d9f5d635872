/*
 * Shared helpers for the data server: wrapping ring positions, locating a channel's level ring
 * within the shared float data with bounds checks, and tracking which ring areas need zeroing. It
 * also provides a logger that says each device-list fault once per state of the list file, an
 * odd/even version counter around table edits, reference counts of opened devices, and growth of
 * the work buffers that conversion uses.
 */
#include "velkor/dataserver/ServerContext.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace velkor::dataserver {

// Reads a shared count and clamps it to [0, max], so a negative or oversized value cannot index
// past the arrays.
int Quantity(const std::int32_t& count, int max) {
    return std::clamp(SrvLoad(count, std::memory_order_relaxed), 0, max);
}

// Always in [0, size): Wrap(-3, 10) is 7 and Wrap(1014, 1000) is 14; a size of zero or less gives
// 0.
std::int32_t Wrap(std::int64_t value, std::int32_t size) {
    if (size <= 0)
        return 0;
    const std::int64_t r = value % size;
    return static_cast<std::int32_t>(r < 0 ? r + size : r);
}

RingRef ServerContext::RingOf(const SrvPhysChan& phys, int level) const {
    return CheckedRing(phys, level, Data, DataFloats);
}

// Returns an empty ref unless base sits at the level offset plus a whole number of slots, the area
// index is below kRingSlots, the recorded length matches the level, and the ring fits within
// floats.
RingRef CheckedRing(const SrvPhysChan& phys, int level, float* data, std::size_t floats) {
    RingRef ring;
    if (data == nullptr || level < 0 || level >= kLevels)
        return ring;
    const std::int64_t base = phys.Base[level];
    const std::int64_t inArea = base - kLevelOffset[level];
    if (base < 0 || inArea < 0 || inArea % kSlotFloats != 0 ||
        phys.SizeBufFile[level] != kLevelLength[level])
        return ring;
    const std::int64_t area = inArea / kSlotFloats;
    if (area >= kRingSlots || static_cast<std::size_t>(base + kLevelLength[level]) > floats)
        return ring;
    ring.Data = data + base;
    ring.Size = kLevelLength[level];
    ring.Area = static_cast<int>(area);
    return ring;
}

// Rings in an area marked clean are not zeroed again.
void ServerContext::ZeroRing(const RingRef& ring) {
    if (!ring || AreaClean[static_cast<std::size_t>(ring.Area)])
        return;
    std::memset(ring.Data, 0, static_cast<std::size_t>(ring.Size) * sizeof(float));
}

// Marks every level ring of the first count physical channels (at most kRingSlots) as not clean,
// so ZeroRing clears them.
void ServerContext::MarkAreasInUse(int count) {
    if (Info == nullptr)
        return;
    for (int s = 0; s < std::min(count, kRingSlots); ++s)
        for (int k = 0; k < kLevels; ++k)
            if (const RingRef ring = RingOf(Info->PhysChan[s], k))
                AreaClean[static_cast<std::size_t>(ring.Area)] = false;
}

// The logger captures this and must not outlive the context. The file's identity is type, device
// and inode, plus size and time for regular files. A change, or a failed stat (all zeros), forgets
// what was said.
std::function<void(const std::string&)> ServerContext::ListLog() {
    return [this](const std::string& text) {
        std::array<std::int64_t, 6> now{};
        struct stat st {};
        if (!ListPath.empty() && stat(ListPath.c_str(), &st) == 0) {
            now = {static_cast<std::int64_t>(st.st_mode & S_IFMT),
                   static_cast<std::int64_t>(st.st_dev),
                   static_cast<std::int64_t>(st.st_ino),
                   0,
                   0,
                   1};
            // A file changes with its size and time. Anything else keeps its
            // identity while its times move with use (a folder whose entries
            // change, a FIFO written to, a terminal): only another object in
            // its place is a change.
            if (S_ISREG(st.st_mode)) {
                now[3] = static_cast<std::int64_t>(st.st_size);
                now[4] = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
            }
        }
        {
            std::lock_guard lock(ListNotesKept.Mutex);
            ListNotes& notes = ListNotesKept;
            if (now != notes.Seen) {
                notes.Seen = now;
                notes.Said.clear();
            }
            // A text already said for this state of the file is not logged again.
            if (std::find(notes.Said.begin(), notes.Said.end(), text) != notes.Said.end())
                return;
            // A few lines per device at most; the bound only keeps a list of
            // very many devices from growing this without end.
            if (notes.Said.size() >= 1024)
                notes.Said.clear();
            notes.Said.push_back(text);
        }
        Log(kCategoryFault, kCodeFault, text);
    };
}

// Only turns an even version odd, so a second call before TableSettled changes nothing; the fence
// orders the odd value before the table writes that follow.
void ServerContext::TableChanging() {
    if (Info == nullptr || SrvLoad(Info->TableVersion, std::memory_order_relaxed) % 2 != 0)
        return;
    SrvStore(Info->TableVersion, SrvLoad(Info->TableVersion, std::memory_order_relaxed) + 1,
             std::memory_order_relaxed);
    // What is changed from here on is never seen before the odd value.
    SrvFence(std::memory_order_release);
}

// Turns an odd version even again; an even version is left alone.
void ServerContext::TableSettled() {
    if (Info != nullptr && SrvLoad(Info->TableVersion, std::memory_order_relaxed) % 2 != 0)
        SrvStore(Info->TableVersion, SrvLoad(Info->TableVersion, std::memory_order_relaxed) + 1);
}

// Counts opens per type and number and keeps the latest serial; the entry is erased when the count
// falls to zero.
void ServerContext::NoteOpened(int type, int number, std::int32_t serial) {
    std::lock_guard lock(OpenedMutex);
    OpenedDevice& d = Opened[{type, number}];
    d.Serial = serial;
    ++d.Opens;
}

void ServerContext::NoteClosed(int type, int number) {
    std::lock_guard lock(OpenedMutex);
    const auto found = Opened.find({type, number});
    if (found != Opened.end() && --found->second.Opens <= 0)
        Opened.erase(found);
}

bool ServerContext::IsOpened(int type, int number, std::int32_t* serial) {
    std::lock_guard lock(OpenedMutex);
    const auto found = Opened.find({type, number});
    if (found == Opened.end())
        return false;
    if (serial != nullptr)
        *serial = found->second.Serial;
    return true;
}

// Buffers only grow, to at least 4096 words. Channel32 holds half as many entries and
// ChannelFloats one more, and WorkFloats holds at least one level-0 ring.
void ServerContext::ReserveWork(std::size_t words) {
    words = std::max<std::size_t>(words, 4096);
    if (WorkWords.size() < words) {
        WorkWords.resize(words);
        Channel16.resize(words);
        Channel32.resize(words / 2 + 1);
        ChannelFloats.resize(words + 1);
    }
    if (WorkFloats.size() < static_cast<std::size_t>(kLevelLength[0]))
        WorkFloats.resize(static_cast<std::size_t>(kLevelLength[0]));
}

}  // namespace velkor::dataserver
