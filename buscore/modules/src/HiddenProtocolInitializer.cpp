#include "buscore/modules/HiddenProtocolInitializer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/Crc.h"

namespace {

constexpr std::uint8_t kRequestMark = 0xEB;
constexpr std::uint8_t kAnswerMark = 0xED;
constexpr std::uint8_t kDiscovery[10] = {kRequestMark, 0xAA, 0xFE, 0xEF, 0x11,
                                         0x22,         0x33, 0x44, 0x55, 0x66};
// Each round assigns a free address, so a few rounds per address end it; the
// bound only guards against a mistake.
constexpr int kMaxRounds = 4 * 256;
// A main address (0..255) plus a distance to a further one (0..255).
constexpr std::size_t kAddressRoom = 512;

std::string Hex(std::uint64_t serial) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(serial));
    return text;
}

bool NeedsMove(std::uint8_t address) {
    return address == CHiddenProtocolInitializer::kFirstFree || address == 0 ||
           address > CHiddenProtocolInitializer::kLastFree;
}

}  // namespace

CHiddenProtocolInitializer::CHiddenProtocolInitializer(KnownAddresses known)
    : known_(std::move(known)) {
    kind_ = ModuleKind::HiddenProtocolInitializer;
    keepKind_ = 1;
    endText_ = "окончание инициализации устройств";
    std::copy(std::begin(kDiscovery), std::end(kDiscovery), requestData_);
    requestDataLength_ = sizeof kDiscovery;
    answerTimeout_ = kWindowMs;
}

int CHiddenProtocolInitializer::FillRequest(ExchangePackage& package) {
    package.Clear();
    if (phase_.load() == Done)
        return -1;
    CFunctionModule::FillRequest(package);
    package.dataLength = requestDataLength_;
    std::copy_n(requestData_, requestDataLength_, package.data);
    streamScanned_ = false;
    return 0;
}

void CHiddenProtocolInitializer::ScanAnswers(
    const std::uint8_t* bytes, std::size_t n,
    const std::function<void(std::uint8_t, std::uint64_t)>& found) {
    if (n < kFrameSize)
        return;
    for (std::size_t i = 0; i + kFrameSize <= n; ++i) {
        const std::uint8_t* f = bytes + i;
        if (f[0] != kAnswerMark)
            continue;
        // The check goes out as a Modbus RTU frame's: the result's high byte first.
        const std::uint16_t crc = Crc16Modbus(0xFFFF, f, kFrameSize - 2);
        if (f[10] != static_cast<std::uint8_t>(crc >> 8) ||
            f[11] != static_cast<std::uint8_t>(crc & 0xFF)) {
            continue;
        }
        std::uint64_t serial = 0;
        for (int b = 7; b >= 0; --b)
            serial = serial << 8 | f[2 + b];
        found(f[1], serial);
    }
}

void CHiddenProtocolInitializer::WorkOutAddresses(Devices& devices, const KnownAddresses& known) {
    // Every address a device answers at, as its distance from the main one: a
    // device's further channels follow it when it moves. Unknown devices
    // answer at their main address alone.
    std::map<std::uint64_t, std::vector<std::uint8_t>> spans;
    // Addresses of devices the search found that did not answer here: they
    // stay where they are, so nobody else may go there.
    std::array<std::uint32_t, kAddressRoom> fixed{};
    for (const auto& [serial, addresses] : known) {
        if (addresses.empty())
            continue;
        if (devices.count(serial) == 0) {
            for (const std::uint8_t a : addresses)
                ++fixed[a];
            continue;
        }
        std::vector<std::uint8_t>& span = spans[serial];
        for (const std::uint8_t a : addresses) {
            if (a >= addresses.front())
                span.push_back(static_cast<std::uint8_t>(a - addresses.front()));
        }
        std::sort(span.begin(), span.end());
        span.erase(std::unique(span.begin(), span.end()), span.end());
    }
    static const std::vector<std::uint8_t> kMainOnly{0};
    const auto spanOf = [&](std::uint64_t serial) -> const std::vector<std::uint8_t>& {
        const auto it = spans.find(serial);
        return it == spans.end() ? kMainOnly : it->second;
    };
    // A device also moves when one of its further addresses lies past the bus
    // (named channels behind 63) or where a device that stays answers.
    const auto needsMove = [&](const Devices::value_type& d) {
        if (NeedsMove(d.second.second))
            return true;
        const std::vector<std::uint8_t>& span = spanOf(d.first);
        return std::any_of(span.begin(), span.end(), [&](std::uint8_t off) {
            const std::uint32_t a = d.second.second + off;
            return a > kLastFree || fixed[a] != 0;
        });
    };
    const auto overlap = [&](const Devices::value_type& x, const Devices::value_type& y) {
        if (x.first == y.first)
            return false;
        for (const std::uint8_t ox : spanOf(x.first)) {
            for (const std::uint8_t oy : spanOf(y.first)) {
                if (x.second.second + ox == y.second.second + oy)
                    return true;
            }
        }
        return false;
    };

    for (int round = 0; round < kMaxRounds && !devices.empty(); ++round) {
        std::array<std::uint32_t, kAddressRoom> holders{};
        bool anyToMove = false;
        for (const auto& d : devices) {
            for (const std::uint8_t off : spanOf(d.first))
                ++holders[d.second.second + off];
            anyToMove = anyToMove || needsMove(d);
        }
        // The first device X that another conflicts with, or any device at all
        // while one needs moving; Y is the first device that conflicts with X or
        // needs moving.
        auto x = devices.begin();
        if (!anyToMove) {
            x = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
                const std::vector<std::uint8_t>& span = spanOf(d.first);
                return std::any_of(span.begin(), span.end(), [&](std::uint8_t off) {
                    return holders[d.second.second + off] > 1;
                });
            });
            if (x == devices.end())
                return;
        }
        const auto y = std::find_if(devices.begin(), devices.end(),
                                    [&](const auto& d) { return overlap(*x, d) || needsMove(d); });
        if (y == devices.end())
            return;
        const std::vector<std::uint8_t>& span = spanOf(y->first);
        std::uint32_t free = kFirstFree;
        for (; free <= kLastFree; ++free) {
            const bool fits = std::all_of(span.begin(), span.end(), [&](std::uint8_t off) {
                const std::uint32_t a = free + off;
                return a <= kLastFree && holders[a] == 0 && fixed[a] == 0;
            });
            if (fits)
                break;
        }
        if (free > kLastFree)
            return;
        y->second.second = static_cast<std::uint8_t>(free);
    }
}

void CHiddenProtocolInitializer::TakeAnswers(const std::uint8_t* bytes, std::size_t n) {
    ScanAnswers(bytes, n, [this](std::uint8_t address, std::uint64_t serial) {
        // A device answers the broadcast more than once in the window: it is
        // logged when first heard, at the address it gave then.
        const bool first = devices_.count(serial) == 0;
        devices_[serial] = {address, address};
        if (first)
            AddLog("найдено устройство с адресом " + std::to_string(address) + ": № " +
                   Hex(serial));
    });
}

void CHiddenProtocolInitializer::OnReceivedBytes(const std::uint8_t* bytes, std::size_t n) {
    if (phase_.load() != Discovery)
        return;
    TakeAnswers(bytes, n);
    streamScanned_ = true;
}

void CHiddenProtocolInitializer::EndDiscovery() {
    found_.store(static_cast<std::uint32_t>(devices_.size()));
    if (devices_.empty()) {
        // Nothing was assigned: the line keeps its rate (the master sees to it).
        endText_ =
            "окончание инициализации устройств: ни одно устройство не ответило, "
            "скорость линии не изменена";
        phase_.store(Done);
        return;
    }
    WorkOutAddresses(devices_, known_);
    phase_.store(Assignment);
    PrepareNextAssignment();
}

void CHiddenProtocolInitializer::PrepareNextAssignment() {
    const auto it = devices_.begin();
    const auto [present, assigned] = it->second;
    requestData_[0] = kRequestMark;
    for (int b = 0; b < 8; ++b)
        requestData_[1 + b] = static_cast<std::uint8_t>(it->first >> (8 * b));
    requestData_[9] = assigned;
    requestDataLength_ = 10;
    answerTimeout_ = 0;
    AddLog("инициализация устройства с адресом " + std::to_string(present) + ": № " +
           Hex(it->first) + " новый адрес - " + std::to_string(assigned));
    devices_.erase(it);
    left_.store(static_cast<std::uint32_t>(devices_.size()));
}

void CHiddenProtocolInitializer::OnResponse(const ExchangePackage& answer) {
    if (answer.kind == ModuleKind::HiddenProtocolInitializer) {
        if (phase_.load() == Discovery) {
            if (!streamScanned_)
                TakeAnswers(answer.data, answer.dataLength);
            EndDiscovery();
        } else if (phase_.load() == Assignment) {
            ++assigned_;
            if (devices_.empty())
                phase_.store(Done);
            else
                PrepareNextAssignment();
        }
    }
    CFunctionModule::OnResponse(answer);
}

int CHiddenProtocolInitializer::GetProgress() {
    switch (phase_.load()) {
        case Discovery:
            // A window that runs past 20 s (a line still talking) stays at 50.
            return std::min(50, static_cast<int>(stopwatch_.ElapsedMs() / kWindowMs * 50));
        case Assignment: {
            const std::uint32_t n = found_.load();
            return static_cast<int>(static_cast<double>(n - left_.load()) / n * 50 + 50);
        }
        default:
            return 100;
    }
}
