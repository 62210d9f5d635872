/*
 * Turns a device's version record into the update note shown for it. CUpdateNotes::BeginRebuild
 * lists the folder the update source reports as effective. Each NoteFor call then maps the board
 * name, asks the source to download that board's file and describes a search result.
 * CFirmwareLookup reruns the search only when the board's ".upd" files, or the folder's presence,
 * differ from what its cached entry saw. So BeginRebuild must come before a round of NoteFor
 * calls.
 */
#include "serviceapp/update/UpdateNotes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "buscore/modules/FirmwareFile.h"
#include "serviceapp/update/UpdateSource.h"

namespace {

std::string Lowered(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// "Доступно обновление %u.%u" and what follows it.
std::string Available(const DeviceVersionInfo& r, const char* tail) {
    return "Доступно обновление " + std::to_string(r.major) + "." + std::to_string(r.minor) + tail;
}

}  // namespace

// The field need not end with a NUL: strnlen stops at the field's size, so a name that fills the
// whole field is still read whole.
std::string BoardNameOf(const DeviceVersionInfo& version) {
    return std::string(version.boardName, strnlen(version.boardName, sizeof version.boardName));
}

// Only a device (isDevice true) whose board name is exactly "KivN109" is looked up under another
// name; "KivN1090" or a non-device record comes back unchanged. Trace: byte 7 holds the NUL after
// "KivN109", the memmove carries it to byte 8, then byte 7 becomes 'i', giving "KivN109i".
DeviceVersionInfo LookupVersionOf(const DeviceVersionInfo& version, bool isDevice) {
    DeviceVersionInfo out = version;
    if (isDevice && BoardNameOf(version) == "KivN109") {
        // The rest of the name moves one place on; its last byte drops out.
        std::memmove(out.boardName + 8, out.boardName + 7, sizeof out.boardName - 8);
        out.boardName[7] = 'i';
    }
    return out;
}

FirmwareSearchResult SearchFirmwareFile(const std::string& folder,
                                        const DeviceVersionInfo& device) {
    CFirmwareFile file;
    file.FindForDevice(folder, device);
    return {file.GetVersionInfo(), file.IsFolderMissing(), file.IsFileMissing(), file.IsDamaged()};
}

std::string DescribeUpdate(const DeviceVersionInfo& device, const FirmwareSearchResult& result) {
    const DeviceVersionInfo& r = result.found;
    // A search that settled on no image names no board: only its flags speak.
    if (BoardNameOf(r).empty() || BoardNameOf(r) != BoardNameOf(device)) {
        if (result.folderMissing)
            return "Нет доступа до директории обновлений";
        if (result.noFile)
            return "Файл обновления отсутствует";
        if (result.damaged)
            return "Файл обновления поврежден";
        return {};
    }
    if (r.major != device.major)
        return Available(r, " для другой версии платы");
    if (r.minor < device.minor)
        return Available(r, " более старой версии");
    if (r.minor > device.minor)
        return Available(r, "");
    return "Обновление не требуется";
}

CFirmwareLookup::CFirmwareLookup(FirmwareSearch search) : search_(std::move(search)) {}

// A new folder drops every cached entry; the same folder keeps them so Find can check them against
// the fresh listing. An empty or unopenable folder leaves the listing empty and marks the folder
// missing.
void CFirmwareLookup::BeginRebuild(const std::string& folder) {
    if (folder != folder_)
        cache_.clear();
    folder_ = folder;
    listing_.clear();
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    folderMissing_ = dir == nullptr;
    if (dir == nullptr)
        return;
    // Only regular files whose lowered names end in ".upd" are kept; symlinks are followed, since
    // fstatat gets no flag. Each is stamped with its modification time in nanoseconds, its size
    // and its inode, so rewriting a file in place or replacing it changes the stamp.
    while (const dirent* e = readdir(dir)) {
        std::string name = Lowered(e->d_name);
        if (name.size() < 4 || !name.ends_with(".upd"))
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        listing_.push_back(
            {std::move(name),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)});
    }
    closedir(dir);
    // Sorting by name lets CandidatesFor find a board's files as one contiguous run.
    std::sort(listing_.begin(), listing_.end(),
              [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
}

// Every name starting with the prefix sorts at or after lower_bound's position and before any name
// that does not, so the run ends at the first mismatch. Board "N2" gives prefix "n2": it matches
// "n2_v2.upd" and also a longer board's "n20.upd", but not "other.upd".
CFirmwareLookup::Range CFirmwareLookup::CandidatesFor(const std::string& board) const {
    const std::string prefix = Lowered(board);
    const auto first =
        std::lower_bound(listing_.begin(), listing_.end(), prefix,
                         [](const FileStamp& f, const std::string& p) { return f.name < p; });
    auto last = first;
    while (last != listing_.end() && last->name.starts_with(prefix))
        ++last;
    return {first, last};
}

// The key is the raw board-name bytes followed by the major version; the minor is not in it, so
// 2.4 and 2.9 of one board share one entry. A hit needs the same folder presence and files equal
// stamp for stamp; otherwise the entry is overwritten by a new search.
FirmwareSearchResult CFirmwareLookup::Find(const DeviceVersionInfo& device) {
    Key key{};
    std::memcpy(key.data(), device.boardName, sizeof device.boardName);
    std::memcpy(key.data() + sizeof device.boardName, &device.major, sizeof device.major);
    const Range files = CandidatesFor(BoardNameOf(device));
    const auto it = cache_.find(key);
    if (it != cache_.end() && it->second.folderMissing == folderMissing_ &&
        std::equal(files.first, files.second, it->second.files.begin(), it->second.files.end()))
        return it->second.result;
    ++searches_;
    Entry& entry = cache_[key];
    entry.folderMissing = folderMissing_;
    entry.files.assign(files.first, files.second);
    entry.result = search_(folder_, device);
    return entry.result;
}

CUpdateNotes::CUpdateNotes(CUpdateSource& source, FirmwareSearch search)
    : source_(source), lookup_(std::move(search)) {}

void CUpdateNotes::BeginRebuild() {
    lookup_.BeginRebuild(source_.EffectivePath());
}

// The download is asked for under the mapped name, so a "KivN109" device fetches "KivN109i.upd";
// RequestDownload ignores the call outside the web state.
std::string CUpdateNotes::NoteFor(const DeviceVersionInfo& version, bool isDevice) {
    const DeviceVersionInfo lookup = LookupVersionOf(version, isDevice);
    source_.RequestDownload(BoardNameOf(lookup));
    return DescribeUpdate(lookup, lookup_.Find(lookup));
}
