#include "serviceapp/opc/OpcWork.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>
#include <utility>

#include "buscore/modules/registers/Registers.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/TimeUtils.h"
#include "buscore/works/SystemTimeDifference.h"
#include "serviceapp/opc/OpcDefaultTags.h"
#include "shared/XmlKeep.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/runtime_dir.h"

using namespace velkor::opckit;
using velkor::platform::FileTimeToSystemTime;
using velkor::platform::SYSTEMTIME;

namespace {

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t RegisterWord(std::uint16_t reg, std::uint16_t size) {
    return reg | static_cast<std::uint32_t>(size) << 16;
}

// The most registers one request reads.
constexpr std::uint16_t kMostRegisters = 125;

bool IsReadableBlock(const OpcTagInfo& tag) {
    return tag.size >= 1 && tag.size <= kMostRegisters &&
           static_cast<unsigned>(tag.reg) + tag.size <= 0x10000u;
}

// The registers a value type takes; 0 for a text (any number) and for a type
// without a read.
std::uint16_t WordsOf(std::int32_t type) {
    switch (type) {
        case 2:
        case 4:
            return 1;
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 12:
        case 17:
            return 2;
        case 13:
        case 14:
            return 4;
        default:
            return 0;
    }
}

// The first `characters` characters of a UTF-8 text.
std::string FirstCharacters(const std::string& text, std::size_t characters) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < characters; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

// A line or device as the log names it: "COM21", "Kiv N110 № 20c4".
std::string DeviceText(const DeviceIdentity& device) {
    if (device.type == DeviceTypes::SerialPort)
        return "COM" + std::to_string(device.serial);
    char serial[32];
    std::snprintf(serial, sizeof serial, " № %" PRIx64, device.serial);
    return DeviceTypeNames::NameOr(device.type) + serial;
}

// The program of a process: the file name it was started as; empty when
// that cannot be read (a process of another user, one that has ended).
std::string ProgramOf(std::int32_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    if (!std::getline(cmdline, first, '\0') || first.empty())
        return {};
    first = first.substr(first.rfind('/') + 1);
    // A name is shown, not a path or whatever else a process may claim.
    if (first.empty() || first.size() > 64 || std::any_of(first.begin(), first.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        }))
        return {};
    return first;
}

// Why a private folder of the user cannot be used, in Russian.
std::string WhyFolderUnusable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return velkor::platform::SystemErrorInRussian(errno);
    if (!S_ISDIR(st.st_mode))
        return "это не папка";
    if (st.st_uid != geteuid())
        return "она принадлежит другому пользователю";
    return "она открыта другим пользователям и закрыть её не удалось";
}

std::string DescribeStartProblem(const StartProblem& problem) {
    switch (problem.code) {
        case kServerOk:
        case kServerAlreadyStarted:
            return {};
        case kServerInUse: {
            std::string text = std::string("имя ") + kOpcProgId + " занято другим OPC-сервером";
            if (problem.holder > 0) {
                const std::string program = ProgramOf(problem.holder);
                text += " (" + (program.empty() ? std::string() : program + ", ") + "процесс " +
                        std::to_string(problem.holder) + ")";
            }
            return text;
        }
        case kServerNoRuntimeDir:
            return "папка " + problem.path +
                   " для его сокета непригодна: " + WhyFolderUnusable(problem.path);
        case kServerSocketFailed:
            if (problem.path.size() > 7 &&
                problem.path.compare(problem.path.size() - 7, 7, ".server") == 0)
                return "файл " + problem.path +
                       " не записан: " + velkor::platform::SystemErrorInRussian(problem.error);
            return "сокет " + problem.path +
                   " не создан: " + velkor::platform::SystemErrorInRussian(problem.error);
        default:
            return "описание сервера недопустимо";
    }
}

}  // namespace

COpcWork::COpcWork(CModbusWork* facade)
    : host_(std::make_unique<COpcServerHost>(kOpcClsid, kOpcVendor, kOpcDescription, kOpcProgId,
                                             kOpcVersion)),
      facade_(facade) {
    host_->Start();
    problem_ = DescribeStartProblem(host_->EndpointProblem());
    if (!problem_.empty()) {
        Log("OPC-сервер недоступен другим программам: " + problem_ +
            (host_->EndpointProblem().code == kServerInUse
                 ? "; он займёт имя, как только оно освободится"
                 : "; программа пробует запустить его снова раз в секунду"));
    }
    run_ = true;
    worker_ = std::thread([this] { WorkerLoop(); });
}

COpcWork::~COpcWork() {
    ready_ = false;
    {
        std::lock_guard lock(wakeMutex_);
        run_ = false;
    }
    wake_.notify_all();
    // The worker's waits end at once and a pass under way ends on its own, so
    // the join ends; nothing is freed under a running worker.
    if (worker_.joinable())
        worker_.join();
    host_.reset();
}

std::string COpcWork::EndpointProblem() const {
    std::lock_guard lock(problemMutex_);
    return problem_;
}

void COpcWork::TryServing() {
    const bool served = host_->ServeAgain();
    // Described here, on the worker: the holder's name is read from the system.
    const std::string problem =
        served ? std::string() : DescribeStartProblem(host_->EndpointProblem());
    {
        std::lock_guard lock(problemMutex_);
        if (problem == problem_)
            return;
        problem_ = problem;
    }
    if (served)
        Log(std::string("OPC-сервер ") + kOpcProgId + " доступен другим программам");
    else
        Log("OPC-сервер недоступен другим программам: " + problem);
}

void COpcWork::WorkerLoop() {
    SYSTEMTIME lastPass, lastTry;
    GetSystemTimeNow(lastPass);
    lastTry = lastPass;
    while (run_) {
        // A name another server held is taken once it is free.
        if (SecondsSince(lastTry) > 1.0) {
            GetSystemTimeNow(lastTry);
            TryServing();
        }
        // Taken before the look at the ready flag: a stop that comes between
        // the two is seen by the pass, which then starts no line.
        const std::uint64_t generation = stops_.load();
        if (ready_) {
            if (SecondsSince(lastPass) > 1.0) {
                GetSystemTimeNow(lastPass);
                RunPass(generation);
            }
            Pause(std::chrono::milliseconds(20));
        } else {
            Pause(std::chrono::milliseconds(100));
        }
    }
}

void COpcWork::Pause(std::chrono::milliseconds length) {
    std::unique_lock lock(wakeMutex_);
    velkor::platform::Clock().WaitFor(wake_, lock, length, [this] { return !run_.load(); });
}

void COpcWork::Log(std::string line) {
    std::lock_guard lock(logMutex_);
    log_.push_back(std::move(line));
}

std::vector<std::string> COpcWork::TakeLog() {
    std::lock_guard lock(logMutex_);
    return std::exchange(log_, {});
}

void COpcWork::SetTagFile(const std::string& path) {
    std::lock_guard lock(tagsMutex_);
    tagFile_ = path;
}

void COpcWork::LoadTags() {
    std::string path;
    {
        std::lock_guard lock(tagsMutex_);
        path = tagFile_;
    }
    if (path.empty()) {
        BuildDefaultTags();
    } else {
        std::vector<OpcTagInfo> loaded;
        std::vector<std::string> problems;
        const TagFileResult result = LoadTagFile(path, loaded, &problems);
        // The reason a file that is there was not read, and what follows, in one line.
        std::string unread;
        if (result == TagFileResult::Unusable && FileExists(path)) {
            if (problems.empty()) {
                unread = "Файл тегов OPC " + path + " не прочитан";
            } else {
                unread = std::move(problems.back());
                problems.pop_back();
            }
        }
        for (std::string& p : problems)
            Log(std::move(p));
        if (result == TagFileResult::Unusable) {
            if (!unread.empty()) {
                std::lock_guard lock(tagsMutex_);
                unreadFile_ = path;
                Log(unread + "; построены теги по умолчанию, сам файл не будет перезаписан");
            }
            BuildDefaultTags();
        } else if (result == TagFileResult::NoConfig) {
            // Not a tag file: the list stays, and the file is not written over.
            std::lock_guard lock(tagsMutex_);
            unreadFile_ = path;
            if (readFile_ == path)
                readFile_.clear();
            Log("Файл тегов OPC " + path + " без элемента Config; список тегов не изменён");
        } else {
            std::lock_guard lock(tagsMutex_);
            readFile_ = path;
            readTags_ = loaded;
            tags_ = std::move(loaded);
            unplaced_.clear();
            EscapeReadNames();
            Publish();
        }
    }
    ready_ = true;
}

void COpcWork::SaveTags(const std::string& path) {
    std::lock_guard lock(tagsMutex_);
    if (FileExists(path) && !IsRegularFile(path)) {
        // A folder or a device where the tag file should be is the user's, not ours.
        Log("Файл тегов OPC " + path + " не записан: это не обычный файл");
        unreadFile_.clear();
        return;
    }
    // The user's file that could not be read is kept beside the new one
    // rather than lost, under a name no earlier one has. A file that is a
    // link stays one: the file it names is what is kept.
    const auto keepAside = [&]() {
        const std::string backup = velkor::xmlkeep::KeepFileAside(path, ".bak");
        if (backup.empty()) {
            Log("Файл тегов OPC " + path + " не прочитан и не перезаписан");
            return false;
        }
        Log("Непрочитанный файл тегов OPC сохранён как " + backup);
        return true;
    };
    bool whole = true;
    if (!unreadFile_.empty() && path == unreadFile_ && FileExists(path)) {
        if (!keepAside())
            return;
    } else if (path != readFile_ && FileExists(path)) {
        // A tag file this list was not read from (the default tree after
        // the setting was lost, say) is the user's: it is kept beside.
        const std::string backup = velkor::xmlkeep::KeepFileAside(path, ".bak");
        if (backup.empty()) {
            Log("Файл тегов OPC " + path +
                " не перезаписан: его не удалось сохранить под другим именем");
            return;
        }
        Log("Прежний файл тегов OPC " + path + " сохранён как " + backup);
    } else if (path == readFile_) {
        // The list read from this file goes into it as it is now: what the
        // reader did not take stays.
        switch (MergeTagFile(path, tags_, readTags_)) {
            case TagFileMerge::Written:
            case TagFileMerge::Unchanged:
                whole = false;
                break;
            case TagFileMerge::NotATagFile:
                if (!keepAside())
                    return;
                break;
            case TagFileMerge::Failed:
                Log("Файл тегов OPC " + path +
                    " не записан: " + velkor::platform::WriteErrorInRussian(errno));
                return;
            case TagFileMerge::Changing:
                Log("Файл тегов OPC " + path +
                    " не записан: он ещё меняется, его записывает другая программа");
                return;
        }
    }
    unreadFile_.clear();
    if (whole && !SaveTagFile(path, tags_))
        Log("Файл тегов OPC " + path +
            " не записан: " + velkor::platform::WriteErrorInRussian(errno));
}

void COpcWork::StopPublishing() {
    ready_ = false;
    // Waits for a start of a line under way, if any: a moment.
    std::lock_guard lock(recoveryMutex_);
    ++stops_;
}

int COpcWork::SetupPolling() {
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (const int rc = facade_->GetMasters(masters, count); rc != 0)
        return rc;
    for (const DeviceIdentity& master : masters)
        facade_->ClearPolledRegisters(master);
    std::lock_guard lock(tagsMutex_);
    PlaceTags();
    AddPolledRegisters(nullptr);
    return 0;
}

void COpcWork::PlaceTags() {
    unplaced_.clear();
    std::map<DeviceIdentity, std::map<DeviceIdentity, std::vector<std::uint8_t>>> lines;
    // One line per device and what became of its tags, in the order first met.
    enum What { Bound, Moved, Missing };
    using Key = std::tuple<DeviceIdentity, DeviceIdentity, What>;
    std::vector<Key> order;
    std::map<Key, std::string> said;
    std::set<DeviceIdentity> unsearched;
    const auto say = [&](const DeviceIdentity& line, const DeviceIdentity& device, What what,
                         std::string text) {
        const Key key{line, device, what};
        if (said.emplace(key, std::move(text)).second)
            order.push_back(key);
    };
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        OpcTagInfo& tag = tags_[i];
        if (!tag.isTag)
            continue;
        auto found = lines.find(tag.master);
        if (found == lines.end())
            found = lines.emplace(tag.master, LineDeviceAddresses(*facade_, tag.master)).first;
        const auto& devices = found->second;
        if (devices.empty()) {
            // Nothing to check against: the line holds no search result.
            if (tag.HasDevice())
                unsearched.insert(tag.master);
            continue;
        }
        if (!tag.HasDevice()) {
            // A tag of an earlier tag file: it belongs to the device found at its address.
            for (const auto& [device, addresses] : devices) {
                const auto at = std::find(addresses.begin(), addresses.end(), tag.address);
                if (at == addresses.end())
                    continue;
                tag.device = device;
                tag.addressIndex = static_cast<std::uint16_t>(at - addresses.begin());
                say(tag.master, device, Bound,
                    "Теги OPC без устройства в файле тегов, адрес " + std::to_string(tag.address) +
                        " линии " + DeviceText(tag.master) + ", отнесены к устройству " +
                        DeviceText(device) +
                        ", которое там отвечает; дальше они читаются у него, где бы оно ни "
                        "отвечало");
                break;
            }
            continue;
        }
        const auto device = devices.find(tag.device);
        if (device == devices.end()) {
            unplaced_.insert(i);
            say(tag.master, tag.device, Missing,
                "Теги OPC устройства " + DeviceText(tag.device) +
                    " не читаются (качество BAD): на линии " + DeviceText(tag.master) +
                    " последний поиск его не нашёл; запустите OPC-сервер снова после поиска, "
                    "когда устройство будет на линии");
            continue;
        }
        const std::vector<std::uint8_t>& addresses = device->second;
        const std::uint8_t address =
            addresses[std::min<std::size_t>(tag.addressIndex, addresses.size() - 1)];
        if (address != tag.address) {
            say(tag.master, tag.device, Moved,
                "Теги OPC устройства " + DeviceText(tag.device) + " читаются там, где оно " +
                    "теперь отвечает: по адресу " + std::to_string(address) + " линии " +
                    DeviceText(tag.master) + " (в списке тегов был адрес " +
                    std::to_string(tag.address) + ")");
            tag.address = address;
        }
    }
    for (const auto& key : order)
        Log(said[key]);
    for (const DeviceIdentity& line : unsearched)
        Log("Линия " + DeviceText(line) +
            ": поиск устройств на ней не проводился или не нашёл ни одного, теги OPC её устройств "
            "читаются по адресам из списка тегов без проверки, что там отвечают эти устройства");
}

void COpcWork::AddPolledRegisters(const DeviceIdentity* onlyMaster) {
    // One block per line, address and register, of the widest size asked
    // there: two blocks of one register would replace each other's value in
    // the line's store, and each tag reads only its own words of it.
    using Key = std::tuple<DeviceIdentity, std::uint8_t, std::uint16_t>;
    std::map<Key, std::size_t> at;
    struct Block {
        DeviceIdentity master;
        std::uint8_t address;
        std::uint16_t reg, size;
        std::int32_t type;
    };
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const OpcTagInfo& tag = tags_[i];
        if (!tag.isTag || unplaced_.count(i) != 0 ||
            (onlyMaster != nullptr && !(tag.master == *onlyMaster)))
            continue;
        if (!IsReadableBlock(tag)) {
            // Refused by the reader as it stands: no other tag's block grows from it.
            blocks.push_back({tag.master, tag.address, tag.reg, tag.size, tag.type});
            continue;
        }
        const auto [it, added] = at.emplace(Key{tag.master, tag.address, tag.reg}, blocks.size());
        if (added)
            blocks.push_back({tag.master, tag.address, tag.reg, tag.size, tag.type});
        else
            blocks[it->second].size = std::max(blocks[it->second].size, tag.size);
    }
    for (const Block& b : blocks)
        facade_->AddPolledRegister(b.master, b.address, RegisterWord(b.reg, b.size), b.type);
}

void COpcWork::RepollMaster(const DeviceIdentity& master) {
    std::lock_guard lock(tagsMutex_);
    AddPolledRegisters(&master);
}

void COpcWork::SetConnectedLines(const std::vector<DeviceIdentity>& lines) {
    std::lock_guard lock(linesMutex_);
    connectedLines_.emplace(lines.begin(), lines.end());
}

void COpcWork::BuildDefaultTags() {
    // Built outside the lock: the facade calls may take a while and a pass
    // must not wait for them.
    std::vector<OpcTagInfo> tags;
    BuildDefaultTagList(*facade_, tags);
    std::lock_guard lock(tagsMutex_);
    tags_ = std::move(tags);
    unplaced_.clear();
    readFile_.clear();
    Publish();
}

void COpcWork::PublishTags() {
    std::lock_guard lock(tagsMutex_);
    Publish();
}

struct COpcWork::PublishReport {
    std::set<std::string> names;  // the full names of the list met so far
    std::vector<std::string> lines;
    std::size_t failed = 0;
};

void COpcWork::Publish() {
    PublishReport report;
    PublishFrom(std::string(), report, 0);
    // Records hanging under a name no node of the list has are never reached.
    for (const OpcTagInfo& t : tags_) {
        if (report.names.count(t.fullName) != 0 ||
            (t.isTag ? host_->IsLeaf(t.fullName) : host_->IsBranch(t.fullName)))
            continue;
        ++report.failed;
        report.lines.push_back((t.isTag ? "Тег OPC " : "Узел OPC ") + t.fullName +
                               " не опубликован: нет узла «" + t.fullParentName +
                               "» в списке тегов");
    }
    // Each record that is not served is said; a list of thousands in a few lines.
    constexpr std::size_t kMostLines = 10;
    for (std::size_t i = 0; i < report.lines.size() && i < kMostLines; ++i)
        Log(report.lines[i]);
    if (report.failed > kMostLines)
        Log("Ещё " + std::to_string(report.failed - kMostLines) +
            " записей списка тегов OPC не опубликованы, клиенты их не видят");
}

void COpcWork::PublishFrom(const std::string& parent, PublishReport& report, int depth) {
    // A node listed as its own ancestor would recurse for ever.
    if (depth > 512)
        return;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const OpcTagInfo& t = tags_[i];
        if (t.fullParentName != parent)
            continue;
        const int rc = t.isTag ? host_->AddTag(t.fullParentName, t.fullName, ToVarType(t.type))
                               : host_->AddBranch(t.fullParentName, t.fullName);
        const bool again = !report.names.insert(t.fullName).second;
        std::string why;
        switch (rc) {
            case kSpaceExists:
                // Published by an earlier start of the mode, or taken by another record.
                if (again)
                    why = "другая запись списка уже носит это имя";
                else if (t.isTag ? !host_->IsLeaf(t.fullName) : !host_->IsBranch(t.fullName))
                    why = t.isTag ? "это имя уже носит узел" : "это имя уже носит тег";
                break;
            case kSpaceInvalidName:
                why =
                    "недопустимое имя (пустая часть, управляющий символ, \\ в конце или "
                    "длиннее 1024 байт)";
                break;
            case kSpaceNoParent: {
                const std::size_t start = LastElementStart(t.fullName);
                why = "нет узла «" +
                      (start == 0 || start == std::string::npos ? t.fullParentName
                                                                : t.fullName.substr(0, start - 1)) +
                      "», под которым стоит это имя";
                break;
            }
            default:
                break;
        }
        if (!why.empty()) {
            ++report.failed;
            report.lines.push_back((t.isTag ? "Тег OPC " : "Узел OPC ") + t.fullName +
                                   " не опубликован: " + why);
        }
        if (!t.isTag && t.fullName != parent)
            PublishFrom(t.fullName, report, depth + 1);
    }
}

void COpcWork::EscapeReadNames() {
    std::string example;
    if (const std::size_t count = EscapeJoinedNames(tags_, &example); count != 0)
        Log("Записей файла тегов OPC, чьё имя содержит точку, обратную косую черту или "
            "управляющий символ: " +
            std::to_string(count) +
            "; они опубликованы под именами, где перед точкой и \\ стоит \\ (например, " + example +
            ") и будут так сохранены");
}

void COpcWork::CollectChildren(const std::string& parent, std::vector<OpcTagInfo>* out) const {
    std::lock_guard lock(tagsMutex_);
    for (const OpcTagInfo& t : tags_) {
        if (t.fullParentName == parent)
            out->push_back(t);
    }
}

namespace {

void Subtree(const std::vector<OpcTagInfo>& tags, const std::string& parent,
             std::vector<OpcTagInfo>* out, int depth) {
    if (depth > 512)
        return;
    for (const OpcTagInfo& t : tags) {
        if (t.fullParentName != parent)
            continue;
        out->push_back(t);
        if (!t.isTag)
            Subtree(tags, t.fullName, out, depth + 1);
    }
}

}  // namespace

void COpcWork::CollectSubtree(const std::string& parent, std::vector<OpcTagInfo>* out) const {
    std::lock_guard lock(tagsMutex_);
    Subtree(tags_, parent, out, 0);
}

void COpcWork::FindTag(const std::string& fullName, OpcTagInfo* out) const {
    std::lock_guard lock(tagsMutex_);
    for (const OpcTagInfo& t : tags_) {
        if (t.fullName == fullName)
            *out = t;
    }
}

std::vector<OpcTagInfo> COpcWork::Tags() const {
    std::lock_guard lock(tagsMutex_);
    return tags_;
}

bool COpcWork::IsPublished(const OpcTagInfo& tag) const {
    return host_->IsLeaf(tag.fullName);
}

void COpcWork::ReadTagValue(const OpcTagInfo& tag, VARIANT* out) const {
    host_->ReadValue(tag.fullName, out);
}

void COpcWork::ReadTagTime(const OpcTagInfo& tag, FILETIME* out) const {
    host_->ReadTimestamp(tag.fullName, out);
}

void COpcWork::ReadTagQuality(const OpcTagInfo& tag, std::uint16_t* out) const {
    host_->ReadQuality(tag.fullName, out);
}

void COpcWork::FormatTagValue(const OpcTagInfo& tag, std::string* out) const {
    VARIANT v;
    ReadTagValue(tag, &v);
    char buf[64];
    switch (v.vt) {
        case VT_I2:
            std::snprintf(buf, sizeof buf, "%i", static_cast<int>(v.iVal));
            break;
        case VT_I4:
            std::snprintf(buf, sizeof buf, "%" PRId32, v.lVal);
            break;
        case VT_R4:
            std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v.fltVal));
            break;
        case VT_BSTR:
            *out = v.bstrVal;
            return;
        case VT_UI2:
            std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v.uiVal));
            break;
        case VT_UI4:
            std::snprintf(buf, sizeof buf, "%" PRIu32, v.ulVal);
            break;
        case VT_I8:
            std::snprintf(buf, sizeof buf, "%" PRId64, v.llVal);
            break;
        default:
            return;
    }
    *out = buf;
}

void COpcWork::FormatTagTime(const OpcTagInfo& tag, std::string* out) const {
    FILETIME ft;
    ReadTagTime(tag, &ft);
    // A tag with no leaf has no time (FILETIME 0 would read 01.01.1601).
    if (ft == FILETIME{})
        return;
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(ft, utc) || !velkor::platform::UtcToLocal(utc, local))
        return;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", local.wDay, local.wMonth,
                  local.wYear, local.wHour, local.wMinute, local.wSecond);
    *out = buf;
}

void COpcWork::FormatTagQuality(const OpcTagInfo& tag, std::string* out) const {
    // No OPC quality names a tag the server does not hold.
    if (!IsPublished(tag)) {
        *out = "не опубликован";
        return;
    }
    std::uint16_t quality = kQualityUncertain;
    ReadTagQuality(tag, &quality);
    *out = QualityText(quality);
}

void COpcWork::RunTagPass() {
    RunPass(stops_.load());
}

void COpcWork::RunPass(std::uint64_t generation) {
    std::lock_guard lock(tagsMutex_);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        // Stopped meanwhile: the rest of the walk would start lines again.
        if (stops_.load() != generation)
            break;
        UpdateTagValue(i, generation);
    }
    std::set<DeviceIdentity> lines;
    for (const OpcTagInfo& tag : tags_) {
        if (lines.insert(tag.master).second)
            facade_->ClearRegisterValues(tag.master);
    }
}

void COpcWork::UpdateTagValue(std::size_t index, std::uint64_t generation) {
    const OpcTagInfo& tag = tags_[index];
    if (!tag.isTag)
        return;
    const modbus::registers::RegisterRef ref{tag.reg, tag.size, tag.type, tag.address};
    VARIANT value;
    int rc = -1;
    // A tag whose device was not found reads nothing at another's address; a
    // tag shorter than its type reads nothing of the words behind it.
    const bool readable =
        unplaced_.count(index) == 0 && tag.size >= 1 && tag.size >= WordsOf(tag.type);
    switch (readable ? tag.type : 0) {
        case 1:
        case 9: {
            std::string text;
            rc = facade_->GetRegisterText(tag.master, ref, text);
            // The register's block may be wider, for another tag of it.
            value = VARIANT::Text(FirstCharacters(text, 2u * tag.size));
            break;
        }
        case 2:
        case 4: {
            std::uint16_t v = 0;
            rc = facade_->GetRegisterUInt16(tag.master, ref, v);
            value = tag.type == 2 ? VARIANT::I2(static_cast<std::int16_t>(v)) : VARIANT::UI2(v);
            break;
        }
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 12:
        case 17: {
            std::uint32_t v = 0;
            rc = facade_->GetRegisterUInt32(tag.master, ref, v);
            if (tag.type == 5) {
                value = VARIANT::UI4(v);
            } else if (tag.type == 6 || tag.type == 7) {
                float f = 0;
                std::memcpy(&f, &v, sizeof f);
                value = VARIANT::R4(f);
            } else {
                value = VARIANT::I4(static_cast<std::int32_t>(v));
            }
            break;
        }
        case 11: {
            FILETIME time;
            rc = facade_->GetRegisterTime(tag.master, ref, time);
            if (rc == 0 && !VariantFromFileTime(time, value))
                rc = -1;
            break;
        }
        case 13:
        case 14: {
            std::uint64_t v = 0;
            rc = facade_->GetRegisterUInt64(tag.master, ref, v);
            value = VARIANT::I8(static_cast<std::int64_t>(v));
            break;
        }
        default:
            break;  // no getter: never a good value
    }
    if (rc == 0) {
        host_->WriteValue(tag.fullName, value);
        return;
    }
    FILETIME last;
    host_->ReadTimestamp(tag.fullName, &last);
    SYSTEMTIME lastTime, now;
    FileTimeToSystemTime(last, lastTime);
    now = velkor::platform::GetSystemTime();
    const double age = SystemTimeDifference(now, lastTime);
    host_->SetQuality(age > static_cast<double>(tag.lifeTime) ? kQualityNotConnected : kQualityBad,
                      tag.fullName);
    // The line is not why a tag of a device it does not hold fails.
    if (unplaced_.count(index) == 0)
        RecoverMaster(tag.master, generation);
}

void COpcWork::RecoverMaster(const DeviceIdentity& master, std::uint64_t generation) {
    // Never after a stop of publishing: the user's stop ends the lines' reading.
    std::lock_guard recovery(recoveryMutex_);
    if (stops_.load() != generation)
        return;
    if (facade_->HasMaster(master) != 0)
        return;
    std::uint8_t active = 0;
    if (facade_->IsMasterActive(master, active) != 0)
        return;
    if (active == 0) {
        // A line the user disconnected stays closed: only a line that went
        // down by itself is opened again.
        {
            std::lock_guard lock(linesMutex_);
            if (connectedLines_ && connectedLines_->count(master) == 0)
                return;
        }
        facade_->OpenMaster(master);
        return;
    }
    std::uint8_t state = 0;
    if (facade_->GetProcessState(master, state) == 0 && state == 1) {
        facade_->StartRegisterReading(master);
        AddPolledRegisters(&master);
    }
}
