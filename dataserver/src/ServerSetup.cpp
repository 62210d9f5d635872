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
                               &info.PauseRequest,
                               &info.PlaybackServed})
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

// What of the entry the device refused, as far as the device tells its own
// limits: a mask naming channels it does not have, a gain code beyond its
// ranges, ICP inputs it lacks. Where none of those explains the refusal, the
// elements in which the entry asks for something else than the device has.
std::string RefusedFields(std::int32_t type, std::int32_t number, const knet::AdcInfo& now,
                          const knet::AdcInfo& wanted) {
    devlist::DeviceLimits limits;
    std::int32_t icp = 1;
    if (wanted.HCPChannel != 0 && KFindHCPADC(type, number, &icp) == KADC_OK && icp == 0)
        limits.NoIcpInputs = true;
    std::int32_t ranges = 0;
    if (KGetNumberInputADC(type, number, &ranges) == KADC_OK && ranges > 0)
        limits.GainRanges = ranges;
    return devlist::RefusedValuesText(devlist::RefusedValues(now, wanted, limits));
}

// The rates a device names for its ADC (or its DAC), in its own order;
// empty when it does not name them.
std::vector<double> DeviceRates(std::int32_t type, std::int32_t number, bool dac) {
    std::vector<double> rates;
    for (int i = 0; i < 256; ++i) {
        double hz = 0;
        const std::int32_t rc =
            dac ? KGetListFreqDAC(type, number, i, &hz) : KGetListFreqADC(type, number, i, &hz);
        if (rc != KADC_OK || !std::isfinite(hz) || hz <= 0)
            break;
        rates.push_back(hz);
    }
    return rates;
}

// The sampling frequencies of an entry that the device did not take as
// they are (it runs another of its own choosing), read back after the entry
// was put: said with the rates the device names. Empty when it runs them.
std::string RatesReplaced(std::int32_t type, std::int32_t number, const knet::AdcInfo& wanted,
                          const knet::AdcInfo& runs) {
    std::string replaced;
    for (const bool dac : {false, true}) {
        const double hz = dac ? wanted.FreqDAC : wanted.FreqADC;
        const double got = dac ? runs.FreqDAC : runs.FreqADC;
        if ((dac && runs.QuantityChannelDAC == 0) ||
            std::fabs(got - hz) <= 1e-6 * std::max(1.0, std::fabs(hz)))
            continue;
        std::string list;
        for (const double r : DeviceRates(type, number, dac))
            list += (list.empty() ? "" : ", ") + platform::NumberText(r);
        if (!replaced.empty())
            replaced += "; ";
        replaced += std::string("<") + (dac ? "FreqDAC" : "FreqADC") + "> " +
                    platform::NumberText(hz) + " Hz is not a rate it runs (it would run " +
                    platform::NumberText(got) + " Hz" +
                    (list.empty() ? std::string() : "; its rates: " + list + " Hz") + ")";
    }
    return replaced;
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
        list.PutEntryInto(block);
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
        // A rate the device does not run it replaces by one of its own: the
        // entry is then refused as a whole, the device put back as it was,
        // and the list keeps what the user wrote.
        knet::AdcInfo runs{};
        if (AdcGetInfo(type, number, &runs) == KADC_OK) {
            if (const std::string rates = RatesReplaced(type, number, block, runs);
                !rates.empty()) {
                knet::AdcInfo back = device;
                AdcPutInfo(type, number, &back);
                KGetDataExt(type, number, &module.Info);
                SrvStore(module.ListRefused, 1);
                if (log)
                    log("KivServer: devices.cfg, " + where + ": the device refuses the entry: " +
                        rates + "; the device keeps its own settings and the list keeps the entry");
                continue;
            }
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
