#include "serviceapp/opc/OpcWork.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "buscore/modules/registers/Registers.h"
#include "buscore/records/TimeUtils.h"
#include "buscore/works/SystemTimeDifference.h"
#include "serviceapp/opc/OpcDefaultTags.h"
#include "shared/XmlKeep.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_write.h"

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

std::uint32_t RegisterWord(const OpcTagInfo& tag) {
    return tag.reg | static_cast<std::uint32_t>(tag.size) << 16;
}

}  // namespace

COpcWork::COpcWork(CModbusWork* facade)
    : host_(std::make_unique<COpcServerHost>(kOpcClsid, kOpcVendor, kOpcDescription, kOpcProgId,
                                             kOpcVersion)),
      facade_(facade) {
    host_->Start();
    if (!host_->EndpointError().empty())
        Log("OPC-сервер недоступен другим программам: " + host_->EndpointError());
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

void COpcWork::WorkerLoop() {
    SYSTEMTIME lastPass;
    GetSystemTimeNow(lastPass);
    while (run_) {
        if (ready_) {
            if (SecondsSince(lastPass) > 1.0) {
                GetSystemTimeNow(lastPass);
                RunTagPass();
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
            PublishFrom(std::string());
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
}

int COpcWork::SetupPolling() {
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (const int rc = facade_->GetMasters(masters, count); rc != 0)
        return rc;
    for (const DeviceIdentity& master : masters)
        facade_->ClearPolledRegisters(master);
    std::lock_guard lock(tagsMutex_);
    AddPolledRegisters(nullptr);
    return 0;
}

void COpcWork::AddPolledRegisters(const DeviceIdentity* onlyMaster) {
    for (const OpcTagInfo& tag : tags_) {
        if (tag.isTag && (onlyMaster == nullptr || tag.master == *onlyMaster))
            facade_->AddPolledRegister(tag.master, tag.address, RegisterWord(tag), tag.type);
    }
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
    readFile_.clear();
    PublishFrom(std::string());
}

void COpcWork::PublishTags() {
    std::lock_guard lock(tagsMutex_);
    PublishFrom(std::string());
}

void COpcWork::PublishFrom(const std::string& parent) {
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        const OpcTagInfo& t = tags_[i];
        if (t.fullParentName != parent)
            continue;
        if (t.isTag) {
            host_->AddTag(t.fullParentName, t.fullName, ToVarType(t.type));
        } else {
            host_->AddBranch(t.fullParentName, t.fullName);
            // A node that names itself as its parent would never end.
            if (t.fullName != parent)
                PublishFrom(t.fullName);
        }
    }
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
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(ft, utc) || !velkor::platform::UtcToLocal(utc, local))
        return;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", local.wDay, local.wMonth,
                  local.wYear, local.wHour, local.wMinute, local.wSecond);
    *out = buf;
}

void COpcWork::FormatTagQuality(const OpcTagInfo& tag, std::string* out) const {
    std::uint16_t quality = kQualityUncertain;
    ReadTagQuality(tag, &quality);
    *out = QualityText(quality);
}

void COpcWork::RunTagPass() {
    std::lock_guard lock(tagsMutex_);
    for (const OpcTagInfo& tag : tags_)
        UpdateTagValue(tag);
    for (const OpcTagInfo& tag : tags_)
        facade_->ClearRegisterValues(tag.master);
}

void COpcWork::UpdateTagValue(const OpcTagInfo& tag) {
    if (!tag.isTag)
        return;
    const modbus::registers::RegisterRef ref{tag.reg, tag.size, tag.type, tag.address};
    VARIANT value;
    int rc = -1;
    switch (tag.type) {
        case 1:
        case 9: {
            std::string text;
            rc = facade_->GetRegisterText(tag.master, ref, text);
            value = VARIANT::Text(std::move(text));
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
    RecoverMaster(tag.master);
}

void COpcWork::RecoverMaster(const DeviceIdentity& master) {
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
