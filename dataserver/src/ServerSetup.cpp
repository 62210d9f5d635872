#include "velkor/dataserver/ServerSetup.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/arcfile/arcfile.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/DevicesConfig.h"
#include "velkor/kadc/kadc.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

constexpr int kArcBuffer = 300;
constexpr std::size_t kCompared = 1176;  // the block's bytes the list describes
constexpr int kListCodes = 32;

// One "%lg" conversion: skips blanks, reads a number, advances `text`.
bool ScanDouble(std::string_view& text, double* value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *value);
    if (ec != std::errc())
        return false;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    return true;
}

// A comma-separated list of decimal 16-bit codes: stored from the start up to
// the first value that does not convert, at most 32. False when it stopped at
// such a value.
bool ApplyCodes(const std::string& list, std::uint16_t* codes) {
    std::string_view text(list);
    for (int i = 0; i < kListCodes && !text.empty(); ++i) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (item.empty() || ec != std::errc() || ptr != item.data() + item.size() || value > 0xFFFF)
            return false;
        codes[i] = static_cast<std::uint16_t>(value);
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
    return true;
}

// A correction value must be a finite float: the channel's scale is one.
bool FitsFloat(double v) {
    return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max();
}

}  // namespace

void ResetSrvInfo(SrvInfo& info) {
    for (std::int32_t* word : {&info.Alive,
                               &info.Demo,
                               &info.FileMode,
                               &info.FileCommand,
                               &info.FilePause,
                               &info.FileRealTime,
                               &info.KeepChannels,
                               &info.FileBusy,
                               &info.QuantityModule,
                               &info.QuantityModuleDAC,
                               &info.QuantityChannel,
                               &info.QuantityChannelPhys,
                               &info.QuantityChannelGen,
                               &info.QuantityChannelVirt,
                               &info.QuantityChannelFile,
                               &info.DacActive,
                               &info.GeneratorChanged,
                               &info.QuantityGenerator,
                               &info.VirtChanged,
                               &info.PauseRequest})
        SrvStore(*word, 0);
    for (int i = 0; i < kSrvMaxChannels; ++i) {
        SrvChanParam& p = info.ChanParam[i];
        p.Sense = 0.001;
        platform::Utf8ToUtf16Field("mV", p.Units, 200);
        p.Amplify = 1.0;
        p.Preamplifier = 0;
        p.Reference = 0.001;
        std::memset(p.Text, 0, sizeof p.Text);
        p.Shift = 0.0;
        platform::Utf8ToUtf16Field("Signal " + std::to_string(i + 1), p.Name, 400);
        info.CorrADC[i] = {1.0, 0.0};
        info.CorrPRUS[i] = 1.0;
        info.FileChan[i].Open = 0;
        info.FileChan[i].File = 0;
    }
}

void ReadCorrectionFiles(SrvInfo& info, const std::string& folder, const ListLog& log) {
    for (const bool adc : {true, false}) {
        const char* file = adc ? "ADC.dat" : "prus.dat";
        const std::string path = folder + file;
        if (ArcfileOpen(path.c_str()) != ARCFILE_OK) {
            // A missing file is the usual case: the defaults are the
            // corrections. Anything else in its place is said.
            const platform::FileReadResult there = platform::CheckRegularFile(path);
            if (there.status != platform::FileReadStatus::NotFound && log)
                log("KivServer: " + path + ": " +
                    (there ? std::string("it cannot be read as a correction table")
                           : platform::FileReadFailureInEnglish(there)) +
                    "; the default corrections stay");
            continue;
        }
        char buffer[kArcBuffer];
        for (int n = 1; n <= kSrvMaxChannels; ++n) {
            // Cleared for every key: a key that is not stored must not take
            // the value of the one before.
            std::memset(buffer, 0, sizeof buffer);
            ArcfileRead(std::to_string(n).c_str(), buffer, sizeof buffer);
            std::string_view text(buffer, strnlen(buffer, sizeof buffer));
            const std::string line(text);
            double first = 0, second = 0;
            if (!ScanDouble(text, &first))
                continue;
            const bool hasSecond = adc && ScanDouble(text, &second);
            // A value beyond a float would make the channel publish infinities:
            // the whole line is refused and the defaults stay.
            if (!FitsFloat(first) || (hasSecond && !FitsFloat(second))) {
                if (log)
                    log(std::string("KivServer: ") + file + ", channel " + std::to_string(n) +
                        ": \"" + line + "\" does not fit a float; the channel keeps its default");
                continue;
            }
            if (adc) {
                info.CorrADC[n - 1].Amplitude = first;
                if (hasSecond)
                    info.CorrADC[n - 1].Offset = second;
            } else {
                info.CorrPRUS[n - 1] = first;
            }
        }
    }
}

namespace {

// One element of a device's entry into its block field: a value that is
// there but does not read leaves the device's setting and is reported.
template <class T, class Reader>
void Take(const CDevicesConfig& list, const char* element, T* field, Reader read,
          const std::string& where, const ListLog& log) {
    T value{};
    switch ((list.*read)(element, &value)) {
        case ListValue::Read:
            *field = value;
            break;
        case ListValue::Missing:
            *field = T{};
            break;
        case ListValue::Unreadable:
            if (log)
                log("KivServer: devices.cfg, " + where + ": <" + element + "> \"" +
                    list.GetText(element) + "\" cannot be read; the device keeps its setting");
            break;
    }
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// What of the entry the device refused, as far as the device tells its own
// limits: a mask naming channels it does not have, a gain code beyond its
// ranges, ICP inputs it lacks. Where none of those explains the refusal, the
// elements in which the entry asks for something else than the device has.
std::string RefusedFields(std::int32_t type, std::int32_t number, const knet::AdcInfo& now,
                          const knet::AdcInfo& wanted) {
    std::vector<std::string> found;
    const int channels = std::clamp<int>(now.QuantityChannelADC, 0, 32);
    const std::uint32_t all = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    for (const auto& [element, mask] :
         {std::pair{"Channel", wanted.Channel}, std::pair{"ChannelDiff", wanted.ChannelDiff},
          std::pair{"HCPChannel", wanted.HCPChannel}})
        if ((mask & ~all) != 0)
            found.push_back("<" + std::string(element) + "> " + Hex(mask) +
                            " names channels the device does not have (it has " +
                            std::to_string(channels) + ")");
    std::int32_t icp = 1;
    if (wanted.HCPChannel != 0 && (wanted.HCPChannel & ~all) == 0 &&
        KFindHCPADC(type, number, &icp) == KADC_OK && icp == 0)
        found.push_back("<HCPChannel> " + Hex(wanted.HCPChannel) +
                        " asks for ICP inputs, which the device does not have");
    std::int32_t ranges = 0;
    if (KGetNumberInputADC(type, number, &ranges) == KADC_OK && ranges > 0)
        for (int c = 0; c < kListCodes; ++c)
            if (wanted.KodAmplify[c] >= ranges && wanted.KodAmplify[c] != now.KodAmplify[c])
                found.push_back("<KodAmplify> code " + std::to_string(wanted.KodAmplify[c]) +
                                " for channel " + std::to_string(c) +
                                " (the device has gain codes 0 to " + std::to_string(ranges - 1) +
                                ")");
    if (!found.empty()) {
        std::string text;
        for (const std::string& f : found)
            text += (text.empty() ? "" : "; ") + f;
        return text;
    }
    std::string differ;
    const auto note = [&](const char* element, bool same) {
        if (!same)
            differ += std::string(differ.empty() ? "" : ", ") + "<" + element + ">";
    };
    note("Channel", wanted.Channel == now.Channel);
    note("ChannelDiff", wanted.ChannelDiff == now.ChannelDiff);
    note("HCPChannel", wanted.HCPChannel == now.HCPChannel);
    note("EnaExtFreq", wanted.EnaExtFreq == now.EnaExtFreq);
    note("EnaExtFreqDAC", wanted.EnaExtFreqDAC == now.EnaExtFreqDAC);
    note("EnaExtStart", wanted.EnaExtStart == now.EnaExtStart);
    note("EnaExtStartDAC", wanted.EnaExtStartDAC == now.EnaExtStartDAC);
    note("ExtOporFreq", std::memcmp(&wanted.ExtOporFreq, &now.ExtOporFreq, 8) == 0);
    note("DigitalOutEnable", wanted.DigitalOutEnable == now.DigitalOutEnable);
    note("DigitalOutput", wanted.DigitalOutput == now.DigitalOutput);
    note("ModaADC", wanted.ModaADC == now.ModaADC);
    note("Rate", wanted.Rate == now.Rate);
    note("RateDAC", wanted.RateDAC == now.RateDAC);
    note("FreqADC", std::memcmp(&wanted.FreqADC, &now.FreqADC, 8) == 0);
    note("FreqDAC", std::memcmp(&wanted.FreqDAC, &now.FreqDAC, 8) == 0);
    note("KodAmplify", std::memcmp(wanted.KodAmplify, now.KodAmplify, sizeof now.KodAmplify) == 0);
    note("PRUS", std::memcmp(wanted.PRUS, now.PRUS, sizeof now.PRUS) == 0);
    return "one of " + (differ.empty() ? std::string("its values") : differ) +
           ", where the entry asks for other settings than the device has";
}

}  // namespace

int ApplyDeviceList(SrvInfo& info, const std::string& path, const ListLog& log,
                    std::vector<int>* changed) {
    int written = 0;
    const int modules = ModuleCount(info);
    for (int m = 0; m < modules; ++m) {
        SrvModule& module = info.Module[m];
        const std::int32_t type = module.typeADC;
        const std::int32_t number = module.nDSP;
        CDevicesConfig list;
        if (!list.FindDevice(path, type, module.SerialNumber, log)) {
            SrvStore(module.ListRefused, 0);
            continue;
        }
        knet::AdcInfo block{};
        if (AdcGetInfo(type, number, &block) != KADC_OK)
            continue;
        const knet::AdcInfo device = block;
        const std::string where = "device type " + std::to_string(type) + " serial " +
                                  std::to_string(module.SerialNumber);
        unsigned char before[kCompared];
        std::memcpy(before, &block, kCompared);
        const auto u32 = &CDevicesConfig::ReadUint32;
        const auto u16 = &CDevicesConfig::ReadUint16;
        Take(list, "Channel", &block.Channel, u32, where, log);
        Take(list, "ChannelDiff", &block.ChannelDiff, u32, where, log);
        Take(list, "EnaExtFreq", &block.EnaExtFreq, u16, where, log);
        Take(list, "EnaExtFreqDAC", &block.EnaExtFreqDAC, u16, where, log);
        Take(list, "EnaExtStart", &block.EnaExtStart, u16, where, log);
        Take(list, "EnaExtStartDAC", &block.EnaExtStartDAC, u16, where, log);
        Take(list, "ExtOporFreq", &block.ExtOporFreq, &CDevicesConfig::ReadDouble, where, log);
        Take(list, "HCPChannel", &block.HCPChannel, u32, where, log);
        Take(list, "DigitalOutEnable", &block.DigitalOutEnable, u32, where, log);
        Take(list, "DigitalOutput", &block.DigitalOutput, u32, where, log);
        Take(list, "ModaADC", &block.ModaADC, u16, where, log);
        Take(list, "Rate", &block.Rate, u32, where, log);
        Take(list, "RateDAC", &block.RateDAC, u32, where, log);
        // The sampling frequencies the list holds are the ones the user chose;
        // a list without them (or 0, a device without a DAC) leaves the
        // device's own.
        for (const auto& [element, field] :
             {std::pair{"FreqADC", &block.FreqADC}, std::pair{"FreqDAC", &block.FreqDAC}}) {
            double hz = 0;
            const ListValue read = list.ReadDouble(element, &hz);
            if (read == ListValue::Read && std::isfinite(hz) && hz > 0)
                *field = hz;
            else if (read != ListValue::Missing && !(read == ListValue::Read && hz == 0) && log)
                log("KivServer: devices.cfg, " + where + ": <" + element + "> \"" +
                    list.GetText(element) +
                    "\" is not a usable frequency; the device keeps its setting");
        }
        for (const char* element : {"KodAmplify", "PRUS"})
            if (!ApplyCodes(list.GetText(element),
                            std::strcmp(element, "PRUS") == 0 ? block.PRUS : block.KodAmplify) &&
                log)
                log("KivServer: devices.cfg, " + where + ": <" + element + "> \"" +
                    list.GetText(element) +
                    "\" stops at a value that cannot be read; the codes from there on stay");
        if (std::memcmp(before, &block, kCompared) == 0 || type == 12) {
            SrvStore(module.ListRefused, 0);
            continue;
        }
        if (const std::int32_t refused = AdcPutInfo(type, number, &block); refused != KADC_OK) {
            // The device keeps what it had; the entry stays what the user
            // wrote, and no writer of the list puts the device's settings
            // over it while it is refused.
            SrvStore(module.ListRefused, 1);
            if (log)
                log("KivServer: devices.cfg, " + where + ": the device refuses the entry (error " +
                    std::to_string(refused) + "): " + RefusedFields(type, number, device, block) +
                    "; the device keeps its own settings and the list keeps the entry");
            continue;
        }
        SrvStore(module.ListRefused, 0);
        if (changed != nullptr)
            changed->push_back(m);
        KGetDataExt(type, number, &module.Info);
        std::int64_t role = 0;
        const std::string roleText = list.GetText("MasterSync");
        if (!ParseListInteger(roleText.c_str(), &role) || role < INT16_MIN || role > INT16_MAX) {
            // An unreadable role leaves the device's own.
            if (!roleText.empty()) {
                if (log)
                    log("KivServer: devices.cfg, " + where + ": <MasterSync> \"" + roleText +
                        "\" cannot be read; the device keeps its setting");
                ++written;
                continue;
            }
            role = 0;
        }
        KSetMasterSynchr(type, number, static_cast<std::int16_t>(role));
        ++written;
    }
    return written;
}

ListFileState LookUpDeviceList(const std::string& path) {
    ListFileState state;
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        state = {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            state.Exists = true;
            state.Modified = st.st_mtime;
            state.Length = st.st_size;
            if (state.Length >= 100)
                break;
        }
    }
    return state;
}

}  // namespace velkor::dataserver
