// One harness for the device-list modules fed with what devices send: the
// module runs request by request as a master's worker runs it, each answer
// taken from the fuzzer's bytes (repeated on demand, so that long walks are
// reached), until the module ends or a bound that it must never reach.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ModbusFunctionModule.h"
#include "velkor/platform/clock.h"

namespace fuzz {

inline void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Two devices, at addresses 3 and 4. The modules' short pauses between
// devices pass on a virtual clock.
inline std::vector<std::unique_ptr<CModbusSlave>> TwoDevices() {
    static velkor::platform::VirtualClock clock;
    static velkor::platform::ScopedClock scoped(clock);
    std::vector<std::unique_ptr<CModbusSlave>> devices;
    for (std::uint8_t address : {3, 4}) {
        auto slave = std::make_unique<CModbusSlave>(DeviceIdentity{11, address});
        slave->ApplyIdentification(
            {}, {ImageBuilder().Identification(11, address, 0, address).Configuration()});
        devices.push_back(std::move(slave));
    }
    return devices;
}

struct Shaped {
    ExchangePackage answer;
    unsigned repeat = 1;
};

// An answer as a device might send it: mostly of the module's kind and
// function, its data from the fuzzer; `shape` may fix the data (a record's
// check, say) so that the walk goes deeper.
inline Shaped NextAnswer(FuzzedDataProvider& in, std::uint8_t kind, std::uint8_t function,
                         const std::function<void(ExchangePackage&, std::uint8_t)>& shape) {
    Shaped s;
    if (in.remaining_bytes() == 0)
        return s;  // kind 0: no answer
    const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
    s.answer.kind = (control & 0x01) ? 0 : kind;
    s.answer.function = (control & 0x02) ? in.ConsumeIntegral<std::uint8_t>() : function;
    s.answer.address = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 255);
    const auto data = in.ConsumeBytes<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), s.answer.data);
    s.answer.dataLength = static_cast<std::uint16_t>(data.size());
    if (shape)
        shape(s.answer, control);
    s.repeat = (control & 0x80) ? 1u + in.ConsumeIntegral<std::uint8_t>() * 16u : 1u;
    return s;
}

// Runs `module` over the answers; `checkStep` after every answer. Aborts when
// the module asks for more than `maxRequests`.
inline void Run(FuzzedDataProvider& in, CModbusFunctionModule& module, std::uint8_t function,
                std::size_t maxRequests,
                const std::function<void(ExchangePackage&, std::uint8_t)>& shape,
                const std::function<void()>& checkStep) {
    std::size_t requests = 0;
    Shaped current;
    current.repeat = 0;
    for (;;) {
        ExchangePackage request;
        if (module.FillRequest(request) < 0)
            break;
        Check(++requests <= maxRequests);
        Check(request.address == 3 || request.address == 4);
        if (current.repeat == 0)
            current = NextAnswer(in, module.GetKind(), function, shape);
        --current.repeat;
        module.OnResponse(current.answer);
        const int progress = module.GetProgress();
        Check(progress >= 0 && progress <= 100);
        checkStep();
    }
}

}  // namespace fuzz
