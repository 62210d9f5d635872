/*
 * Runs a diagnostic over the bus addresses of Modbus slaves. BuildAddressTable enters every
 * address a slave claims, requests are then prepared address by address, and each answer goes to
 * HandleAnswer. FillRequest and OnResponse form the exchange loop: a pending restart is taken
 * first, then either a local pause or the prepared request goes out. The reply to that pause ends
 * it, while any other reply is handled as an answer. BeginDevice switches to idle pauses after two
 * empty passes over the table, and PrepareRequest resets that count.
 */
#include "buscore/diagnostics/Diagnostician.h"

#include <tuple>

#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ModuleKinds.h"

CDiagnostician::CDiagnostician(std::unique_ptr<modbus::diagnostic::CDiagnostic> diagnostic,
                               std::uint8_t kind, std::string endText,
                               std::vector<std::uint8_t> requestKinds)
    : diagnostic_(std::move(diagnostic)) {
    kind_ = kind;
    endText_ = std::move(endText);
    // The flags are atomics (see load and store below), which cannot be copied or moved, so each
    // one is built in place. A kind listed twice keeps one entry.
    for (std::uint8_t k : requestKinds)
        requestKinds_.emplace(std::piecewise_construct, std::forward_as_tuple(k),
                              std::forward_as_tuple(std::uint8_t{1}));
    addresses_.clear();
}

// Scans addresses 1 to 63 for the slave whose first address matches and enters all of that slave's
// bus addresses as selected.
void CDiagnostician::BuildAddressTable(const std::vector<CModbusDevice*>& devices) {
    addresses_.clear();
    addresses_.reserve(63);
    std::vector<std::uint8_t> own;
    for (int a = 1; a <= 63; ++a) {
        CModbusSlave* device = nullptr;
        for (CModbusDevice* d : devices) {
            auto* slave = dynamic_cast<CModbusSlave*>(d);
            if (slave != nullptr && slave->GetFirstAddress() == a) {
                device = slave;
                break;
            }
        }
        if (device == nullptr) {
            EnterEmptyAddress(static_cast<std::uint8_t>(a));
            continue;
        }
        device->GetBusAddresses(own);
        for (std::uint8_t b : own) {
            // Two devices (or one listing an address twice) never give an
            // address two entries.
            if (HasAddress(b))
                continue;
            addresses_.emplace_back(b, true, device);
            SetAddressSelected(b, true);
        }
        // Skips the addresses the device just covered: a slave at 5 listing {5, 6, 7} moves a to
        // 7, and the loop's ++a continues at 8.
        a += static_cast<int>(own.size()) - 1;
    }
}

// Does nothing here, so empty addresses get no table entry.
void CDiagnostician::EnterEmptyAddress(std::uint8_t /*address*/) {}

std::uint8_t CDiagnostician::IsKindEnabled(std::uint8_t kind) const {
    const auto it = requestKinds_.find(kind);
    // Kinds never given to the constructor read as disabled (0).
    return it == requestKinds_.end() ? 0 : it->second.load();
}

// Unknown kinds are ignored, and disabling is refused when no other kind is enabled. A
// diagnostician with only kind 3 therefore keeps it on.
void CDiagnostician::EnableKind(std::uint8_t kind, bool enabled) {
    const auto it = requestKinds_.find(kind);
    if (it == requestKinds_.end())
        return;
    if (!enabled) {
        int others = 0;
        for (const auto& [k, on] : requestKinds_)
            others += k != kind && on.load() != 0;
        if (others == 0)
            return;
    }
    it->second.store(enabled ? 1 : 0);
}

int CDiagnostician::FillRequest(ExchangePackage& package) {
    // exchange clears the flag as it reads it, so a restart requested once is acted on once.
    if (restart_.exchange(false)) {
        idlePause_ = false;
        emptyWraps_ = 0;
        Start();
    }
    if (idlePause_) {
        // During an idle pause, a local pause replaces the request and 0 is returned.
        CFunctionModule::FillRequest(package);
        package.kind = ModuleKind::LocalPause;
        return 0;
    }
    // Once the addresses are done no wait is added; otherwise a pause shorter than kMinimumPauseMs
    // means sleeping kMinimumPauseMs.
    if (currentAddress_.load() < kDone && GetPause() < kMinimumPauseMs)
        SleepUnlessCancelled(kMinimumPauseMs);
    return CModbusFunctionModule::FillRequest(package);
}

void CDiagnostician::OnResponse(const ExchangePackage& answer) {
    // A pause reply carries no device answer, so it only ends the pause and starts the next
    // device. The base OnResponse follows in both cases.
    if (idlePause_) {
        idlePause_ = false;
        BeginDevice();
    } else {
        HandleAnswer(answer);
    }
    CFunctionModule::OnResponse(answer);
}

void CDiagnostician::BeginDevice() {
    // A first arrival at the end of the table restarts from FirstAddress. A second one with no
    // PrepareRequest in between means a whole pass sent nothing, so an idle pause starts.
    if (currentAddress_.load() >= kDone) {
        if (++emptyWraps_ > 1) {
            emptyWraps_ = 0;
            idlePause_ = true;
            return;
        }
        FirstAddress();
        // FirstAddress can still leave kDone when the table gives no address.
        if (currentAddress_.load() >= kDone)
            return;
    }
    BeginAddress();
}

void CDiagnostician::PrepareRequest(std::uint8_t function, std::uint16_t reg, std::uint16_t count) {
    function_ = function;
    register_ = reg;
    count_ = count;
    requestDataLength_ = 0;
    // A prepared request shows the pass is not empty, so BeginDevice's count starts over.
    emptyWraps_ = 0;
}

CModbusSlave* CDiagnostician::DeviceAtCurrentAddress() {
    // Only slaves are ever entered in the table.
    const AddressEntry* entry = EntryOfCurrentAddress();
    // nullptr when the current address has no entry.
    return entry != nullptr ? static_cast<CModbusSlave*>(entry->device) : nullptr;
}
