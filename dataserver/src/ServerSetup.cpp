#include "velkor/dataserver/ServerSetup.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "velkor/arcfile/arcfile.h"
#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/DevicesConfig.h"
#include "velkor/kadc/kadc.h"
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
// the first value that does not convert, at most 32.
void ApplyCodes(const std::string& list, std::uint16_t* codes) {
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
            return;
        codes[i] = static_cast<std::uint16_t>(value);
        if (comma == std::string_view::npos)
            return;
        text.remove_prefix(comma + 1);
    }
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

void ReadCorrectionFiles(SrvInfo& info, const std::string& folder) {
    for (const bool adc : {true, false}) {
        const std::string path = folder + (adc ? "ADC.dat" : "prus.dat");
        if (ArcfileOpen(path.c_str()) != ARCFILE_OK)
            continue;
        char buffer[kArcBuffer];
        for (int n = 1; n <= kSrvMaxChannels; ++n) {
            // Cleared for every key: a key that is not stored must not take
            // the value of the one before.
            std::memset(buffer, 0, sizeof buffer);
            ArcfileRead(std::to_string(n).c_str(), buffer, sizeof buffer);
            std::string_view text(buffer, strnlen(buffer, sizeof buffer));
            double value = 0;
            if (adc) {
                if (ScanDouble(text, &value) && std::isfinite(value)) {
                    info.CorrADC[n - 1].Amplitude = value;
                    if (ScanDouble(text, &value) && std::isfinite(value))
                        info.CorrADC[n - 1].Offset = value;
                }
            } else if (ScanDouble(text, &value) && std::isfinite(value)) {
                info.CorrPRUS[n - 1] = value;
            }
        }
    }
}

int ApplyDeviceList(SrvInfo& info, const std::string& path) {
    int written = 0;
    const int modules = ModuleCount(info);
    for (int m = 0; m < modules; ++m) {
        SrvModule& module = info.Module[m];
        const std::int32_t type = module.typeADC;
        const std::int32_t number = module.nDSP;
        CDevicesConfig list;
        if (!list.FindDevice(path, type, module.SerialNumber))
            continue;
        knet::AdcInfo block{};
        if (AdcGetInfo(type, number, &block) != KADC_OK)
            continue;
        unsigned char before[kCompared];
        std::memcpy(before, &block, kCompared);
        block.Channel = list.GetUint32("Channel");
        block.ChannelDiff = list.GetUint32("ChannelDiff");
        block.EnaExtFreq = list.GetUint16("EnaExtFreq");
        block.EnaExtFreqDAC = list.GetUint16("EnaExtFreqDAC");
        block.EnaExtStart = list.GetUint16("EnaExtStart");
        block.EnaExtStartDAC = list.GetUint16("EnaExtStartDAC");
        block.ExtOporFreq = list.GetDouble("ExtOporFreq");
        block.HCPChannel = list.GetUint32("HCPChannel");
        block.DigitalOutEnable = list.GetUint32("DigitalOutEnable");
        block.DigitalOutput = list.GetUint32("DigitalOutput");
        block.ModaADC = list.GetUint16("ModaADC");
        block.Rate = list.GetUint32("Rate");
        block.RateDAC = list.GetUint32("RateDAC");
        ApplyCodes(list.GetText("KodAmplify"), block.KodAmplify);
        ApplyCodes(list.GetText("PRUS"), block.PRUS);
        if (std::memcmp(before, &block, kCompared) == 0 || type == 12)
            continue;
        if (AdcPutInfo(type, number, &block) != KADC_OK)
            continue;
        KGetDataExt(type, number, &module.Info);
        std::int64_t role = 0;
        if (!ParseListInteger(list.GetText("MasterSync").c_str(), &role) || role < INT16_MIN ||
            role > INT16_MAX)
            role = 0;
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
