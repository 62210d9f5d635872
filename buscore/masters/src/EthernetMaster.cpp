#include "buscore/masters/EthernetMaster.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"
#include "buscore/records/Stopwatch.h"
#include "velkor/platform/clock.h"

namespace {

// Without descriptors to wait on, a wait looks at the stop request this often.
constexpr double kPollStepMs = 1;

// Rounded up: a wait never ends before its limit, and never lasts nothing.
velkor::platform::Nanoseconds ToNanoseconds(double ms) {
    return std::chrono::ceil<velkor::platform::Nanoseconds>(
        std::chrono::duration<double, std::milli>(ms));
}

}  // namespace

CEthernetMaster::CEthernetMaster(EthLibContext* context, const EthLibDeviceId& id)
    : link_(context, id), context_(context), id_(id) {
    notifyFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifyFd_ >= 0 && EthLibSetReceiveNotify(context_, &id_, notifyFd_) != kEthLibOk) {
        close(notifyFd_);
        notifyFd_ = -1;
    }
}

CEthernetMaster::~CEthernetMaster() {
    if (notifyFd_ >= 0) {
        // After this returns the library writes nothing more to it.
        EthLibSetReceiveNotify(context_, &id_, -1);
        close(notifyFd_);
    }
}

void CEthernetMaster::StartEthernet() {
    identity_ = DeviceIdentity{static_cast<std::int32_t>(id_.type), id_.serial};
    if (const auto name = DeviceTypeNames::Find(identity_.type))
        modelName_ = *name;
    RefreshLinkText();
}

void CEthernetMaster::RefreshLinkText() {
    char ip[16];
    std::uint16_t port = 0;
    if (EthLibGetAddress(context_, &id_, ip, &port) != kEthLibOk)
        return;  // not reported yet: the text stays as it is
    std::lock_guard lock(linkTextMutex_);
    linkText_ = std::string(ip) + ":" + std::to_string(port);
}

void CEthernetMaster::EndLink() {
    int wanted = 0;
    if (EthLibGetState(context_, &id_, nullptr, nullptr, &wanted) == kEthLibOk &&
        (wanted & kEthLibWantLink) != 0)
        EthLibClearFlags(context_, &id_, kEthLibWantLink);
    SetActivationState(ActivationState::Deactivated);
}

int CEthernetMaster::Open() {
    if (GetActivationState() != ActivationState::Deactivated)
        return Result::SameStateOrAbsent;
    int wanted = 0;
    if (EthLibGetState(context_, &id_, nullptr, nullptr, &wanted) != kEthLibOk)
        return Result::LinkOpenFailed;
    if ((wanted & kEthLibWantLink) != 0)
        return Result::SameStateOrAbsent;
    return EthLibSetFlags(context_, &id_, kEthLibWantLink) == kEthLibOk ? Result::Done
                                                                        : Result::LinkOpenFailed;
}

int CEthernetMaster::Close() {
    int wanted = 0;
    if (EthLibGetState(context_, &id_, nullptr, nullptr, &wanted) != kEthLibOk)
        return Result::LinkCloseFailed;
    // A link asked for and never made (the library keeps trying) is withdrawn
    // too: the activation alone would call that master closed.
    if ((wanted & kEthLibWantLink) == 0)
        return Result::SameStateOrAbsent;
    // A running module holds pointers to the slaves about to be deleted: end
    // its process first, as the user would.
    if (IsActive() && GetProcessState() == ProcessState::Running)
        Interrupt();
    if (EthLibClearFlags(context_, &id_, kEthLibWantLink) != kEthLibOk)
        return Result::LinkCloseFailed;
    // A process that the lost link left without a worker still holds them.
    if (GetProcessState() == ProcessState::Idle)
        ClearSlaves();
    return Result::Done;
}

bool CEthernetMaster::LinkLost() const {
    int state = kEthLibLinkNone;
    return EthLibGetState(context_, &id_, &state, nullptr, nullptr) != kEthLibOk ||
           state != kEthLibLinkUp;
}

int CEthernetMaster::GetLinkText(std::string& out) {
    std::lock_guard lock(linkTextMutex_);
    out = linkText_;
    return Result::Done;
}

void CEthernetMaster::SetActivationState(std::uint8_t state) {
    if (state != GetActivationState())
        linkChanged_.store(true);
    CModbusMaster::SetActivationState(state);
    // The converter may have moved: the text follows the address reported now.
    RefreshLinkText();
    if (state == ActivationState::Activated)
        EthLibSetFlags(context_, &id_, kEthLibWantDropStream);
}

bool CEthernetMaster::BeginExchange(CPackageManager& manager, const ExchangePackage& request,
                                    ExchangePackage& answer,
                                    modbus::diagnostic::CExchangeInfo& info, std::uint8_t* frame,
                                    std::size_t& length) {
    // Cleared before the stop is looked at: a stop asked for from now on sets
    // it again and ends every wait of the exchange at once.
    ExchangeWake().Reset();
    ClearPokes();
    if (TakeLinkChanged())
        framer_.ClearReceived();
    length = 0;
    manager.SetRequest(request);
    const int encoded = manager.Encode(frame, CEthernetFramer::kBufferSize, length);
    info.Begin(request.address, request.function, static_cast<std::uint32_t>(length));
    answer.Clear();
    answer.reg = request.reg;
    answer.keepKind = request.keepKind;
    return encoded >= 0;
}

bool CEthernetMaster::StopOrClearWake() {
    // Reset first: a stop asked for after it sets the event again.
    ExchangeWake().Reset();
    return StopRequested();
}

int CEthernetMaster::WaitForLink(double ms) {
    if (ms <= 0 || StopOrClearWake())
        return 0;
    const int wakeFd = ExchangeWake().Fd();
    // Without either descriptor, in slices, so that a stop or a byte is seen within one.
    if (notifyFd_ < 0 || wakeFd < 0) {
        velkor::platform::SleepMs(std::min(ms, kPollStepMs));
        return 0;
    }
    std::array<pollfd, 2> fds{{{notifyFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    const auto ns = ToNanoseconds(ms);
    const timespec ts{static_cast<time_t>(ns.count() / 1'000'000'000),
                      static_cast<long>(ns.count() % 1'000'000'000)};
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR)
        return -1;
    return 0;
}

bool CEthernetMaster::PauseUnlessStopped(double ms) {
    CStopwatch watch;
    for (;;) {
        if (StopOrClearWake())
            return false;
        const double left = ms - watch.ElapsedMs();
        if (left <= 0)
            return true;
        ExchangeWake().WaitFor(ToNanoseconds(left));
    }
}

void CEthernetMaster::ClearPokes() {
    if (notifyFd_ < 0)
        return;
    eventfd_t count = 0;
    [[maybe_unused]] const int ignored = eventfd_read(notifyFd_, &count);
}
