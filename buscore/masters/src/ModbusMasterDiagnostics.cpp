// The line diagnostics of a master: the four starters, the queries on the
// running diagnostician and its diagnostic, and the worker's hand-off of the
// line's records.
#include <algorithm>
#include <limits>
#include <memory>

#include "buscore/diagnostics/DataExchangeDiagnostician.h"
#include "buscore/diagnostics/DataQualityDiagnostician.h"
#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/diagnostics/FunctionModuleException.h"
#include "buscore/diagnostics/LineSynchronizationDiagnostician.h"
#include "buscore/diagnostics/NetSynchronizationDiagnostician.h"
#include "buscore/masters/ModbusMaster.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/ResultCodes.h"

namespace {

using modbus::diagnostic::CDiagnostic;

// A device holds a structure type when its location is set; an offset of 0xFFFF or a zero length
// means it is absent.
bool Holds(const CModbusDevice& device, int type) {
    const StructureLocation at = device.GetStructureLocation(type);
    return at.offset != 0xFFFF && at.length != 0;
}

// Checks that an int fits a uint8_t, so negative or larger kinds and addresses are left out rather
// than truncated.
bool IsByte(int v) {
    return v >= 0 && v <= std::numeric_limits<std::uint8_t>::max();
}

}  // namespace

// Runs fn on the running diagnostician's diagnostic under moduleMutex_; when there is no process
// or the module is not a diagnostician, the result is NoProcess.
template <class Fn>
int CModbusMaster::WithDiagnostic(Fn&& fn) {
    return WithRunningModule([&](CFunctionModule& module) {
        auto* diagnostician = dynamic_cast<CDiagnostician*>(&module);
        return diagnostician != nullptr ? fn(diagnostician->Diagnostic()) : Result::NoProcess;
    });
}

void CModbusMaster::HandToDiagnostic(const modbus::diagnostic::CDiagnosticInfo& info) {
    // The worker's own module: only the worker deletes it.
    if (auto* diagnostician = dynamic_cast<CDiagnostician*>(module_.get()))
        diagnostician->Diagnostic().Add(info, true);
}

// The four starters differ only in the module kind they pass to StartDiagnostics.
int CModbusMaster::StartLineDiagnostics() {
    return StartDiagnostics(ModuleKind::DataExchangeDiagnostician);
}

int CModbusMaster::StartLineSynchronizationDiagnostics() {
    return StartDiagnostics(ModuleKind::LineSynchronizationDiagnostician);
}

int CModbusMaster::StartNetSynchronizationDiagnostics() {
    return StartDiagnostics(ModuleKind::NetSynchronizationDiagnostician);
}

int CModbusMaster::StartDataQualityDiagnostics() {
    return StartDiagnostics(ModuleKind::DataQualityDiagnostician);
}

// Builds and starts one of the four diagnosticians. The net synchronization kind lists only the
// own device, and only if it holds the NetSynchronization structure. The others list the own
// device followed by every slave. Every kind except data exchange resolves its list in
// StartProcess, with emptyListResult set to NoDevice.
int CModbusMaster::StartDiagnostics(std::uint8_t kind) {
    using namespace modbus::diagnostic;
    std::vector<DeviceIdentity> ids;
    {
        std::lock_guard lock(slaveMutex_);
        if (kind == ModuleKind::NetSynchronizationDiagnostician) {
            if (ownDevice_ && Holds(*ownDevice_, StructureTypes::NetSynchronization))
                ids.push_back(identity_);
        } else {
            if (ownDevice_)
                ids.push_back(identity_);
            for (const auto& entry : slaves_)
                ids.push_back(entry.first);
        }
    }

    ProcessStart start;
    switch (kind) {
        case ModuleKind::DataExchangeDiagnostician:
            start.startText = ": начало процесса диагностики линии";
            break;
        case ModuleKind::LineSynchronizationDiagnostician:
            start.startText = ": начало процесса диагностики синхронизации";
            break;
        case ModuleKind::NetSynchronizationDiagnostician:
            start.startText = ": начало процесса диагностики синхронизации сети";
            break;
        // Any kind not named above falls to data quality, here and in create.
        default:
            start.startText = ": начало процесса диагностики качества данных";
            break;
    }
    // The data exchange keeps a line without devices busy too.
    const bool needsDevices = kind != ModuleKind::DataExchangeDiagnostician;
    start.usesDevices = needsDevices;
    start.devices = ids;
    start.emptyListResult = Result::NoDevice;
    // create captures by reference. It runs inside StartProcess while this frame is alive, so ids,
    // kind and needsDevices stay valid.
    start.create = [&](const std::vector<CModbusDevice*>& listed,
                       std::unique_ptr<CFunctionModule>& module) {
        // Data exchange skips the resolution in StartProcess, so it resolves ids here, and its
        // list may be empty.
        const std::vector<CModbusDevice*> devices = needsDevices ? listed : DevicesOf(ids);
        try {
            switch (kind) {
                case ModuleKind::DataExchangeDiagnostician:
                    module = std::make_unique<CDataExchangeDiagnostician>(
                        devices, std::make_unique<CDataExchangeDiagnostic>());
                    break;
                case ModuleKind::LineSynchronizationDiagnostician:
                    module = std::make_unique<CLineSynchronizationDiagnostician>(
                        devices, std::make_unique<CLineSynchronizationDiagnostic>());
                    break;
                case ModuleKind::NetSynchronizationDiagnostician:
                    module = std::make_unique<CNetSynchronizationDiagnostician>(
                        devices, std::make_unique<CNetSynchronizationDiagnostic>());
                    break;
                default:
                    module = std::make_unique<CDataQualityDiagnostician>(
                        devices, std::make_unique<CDataQualityDiagnostic>());
                    break;
            }
        } catch (const modbus::CFunctionModuleException& e) {
            module.reset();
            return static_cast<int>(e.GetCode());
        }
        return static_cast<int>(Result::Done);
    };
    return StartProcess(start);
}

// out stays 0 when no diagnostician runs or the kind is outside 0..255; such a kind still reports
// Done.
int CModbusMaster::IsDiagnosticKindEnabled(int kind, std::uint8_t& out) {
    out = 0;
    return WithRunningModule([&](CFunctionModule& module) {
        auto* diagnostician = dynamic_cast<CDiagnostician*>(&module);
        if (diagnostician == nullptr)
            return Result::NoProcess;
        out = IsByte(kind) ? diagnostician->IsKindEnabled(static_cast<std::uint8_t>(kind)) : 0;
        return Result::Done;
    });
}

// A kind outside a byte is ignored, but the call still reports Done.
int CModbusMaster::EnableDiagnosticKind(int kind, bool enabled) {
    return WithRunningModule([&](CFunctionModule& module) {
        auto* diagnostician = dynamic_cast<CDiagnostician*>(&module);
        if (diagnostician == nullptr)
            return Result::NoProcess;
        if (IsByte(kind))
            diagnostician->EnableKind(static_cast<std::uint8_t>(kind), enabled);
        return Result::Done;
    });
}

// Lists the diagnostic's kinds whose needed structure the own device or any slave holds; a kind
// needing none (0) is always listed.
int CModbusMaster::GetDiagnosticKinds(std::vector<std::uint8_t>& out) {
    out.clear();
    std::vector<std::uint8_t> kinds;
    const int r = WithDiagnostic([&](CDiagnostic& d) {
        d.GetKinds(kinds);
        return Result::Done;
    });
    if (r != Result::Done)
        return r;
    // A structure counts when the own device has it or, failing that, a slave.
    std::map<std::uint16_t, bool> present;
    {
        std::lock_guard lock(slaveMutex_);
        // present is filled only for these types; a needed type outside them reads false through
        // operator[], so its kinds are left out.
        for (std::uint16_t type : {122, 45, 328, 549, 530}) {
            bool has = ownDevice_ && Holds(*ownDevice_, type);
            for (auto it = slaves_.begin(); !has && it != slaves_.end(); ++it)
                has = Holds(*it->second, type);
            present[type] = has;
        }
    }
    for (std::uint8_t k : kinds) {
        const std::uint16_t needed = modbus::diagnostic::StructureNeededBy(k);
        if (needed == 0 || present[needed])
            out.push_back(k);
    }
    return Result::Done;
}

int CModbusMaster::GetDiagnosticHistoryLength(std::uint32_t& out) {
    out = 0;
    return WithDiagnostic([&](CDiagnostic& d) {
        out = d.GetHistoryLength();
        return Result::Done;
    });
}

int CModbusMaster::GetDiagnosticHistoryTimes(std::vector<double>& out) {
    out.clear();
    return WithDiagnostic([&](CDiagnostic& d) {
        d.CopyHistoryTimes(out);
        return Result::Done;
    });
}

// Nothing is copied for an address or kind outside a byte, and the call still reports Done.
int CModbusMaster::GetDiagnosticHistoryValues(int address, int kind, std::vector<float>& out) {
    out.clear();
    return WithDiagnostic([&](CDiagnostic& d) {
        if (IsByte(address) && IsByte(kind))
            d.CopyHistoryValues(static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(kind),
                                out);
        return Result::Done;
    });
}

int CModbusMaster::RestartDiagnostics() {
    // The worker carries the restart out before its next request, so the cycle
    // never changes under it; the diagnostic is emptied at once.
    return WithRunningModule([&](CFunctionModule& module) {
        auto* diagnostician = dynamic_cast<CDiagnostician*>(&module);
        if (diagnostician == nullptr)
            return Result::NoProcess;
        diagnostician->RequestRestart();
        diagnostician->Diagnostic().Clear();
        return Result::Done;
    });
}

// out starts at 0, and any non-zero result from GetAddressValue becomes NoDiagnosticValue.
int CModbusMaster::GetDiagnosticValue(std::uint8_t address, std::uint8_t kind, double& out) {
    out = 0;
    return WithDiagnostic([&](CDiagnostic& d) {
        return d.GetAddressValue(address, kind, out) == 0 ? Result::Done
                                                          : Result::NoDiagnosticValue;
    });
}

int CModbusMaster::GetDiagnosticLineValue(std::uint8_t kind, double& out) {
    out = 0;
    return WithDiagnostic([&](CDiagnostic& d) {
        return d.GetLineValue(kind, out) == 0 ? Result::Done : Result::NoDiagnosticValue;
    });
}

// The line's request rate is clamped to the uint32 range before the cast, so a negative rate gives
// 0 and a huge one the maximum; 12.7 truncates to 12.
int CModbusMaster::GetDiagnosticRequestRate(std::uint32_t& out) {
    out = 0;
    double v = 0;
    const int r = GetDiagnosticLineValue(modbus::diagnostic::Kinds::RequestsPerSecond, v);
    if (r == Result::Done)
        out = static_cast<std::uint32_t>(
            std::clamp<double>(v, 0, std::numeric_limits<std::uint32_t>::max()));
    return r;
}

// The flow is clamped to [0, 1.8e19] before the cast. That bound stays below the uint64 maximum of
// about 1.84e19, so the conversion never overflows.
int CModbusMaster::GetDiagnosticDataFlow(std::uint64_t& out) {
    out = 0;
    double v = 0;
    const int r = GetDiagnosticLineValue(modbus::diagnostic::Kinds::DataFlow, v);
    if (r == Result::Done)
        out = static_cast<std::uint64_t>(std::clamp<double>(v, 0, 1.8e19));
    return r;
}
