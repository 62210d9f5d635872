/*
 * Forwards each IKadcCalls method unchanged to the global KADC function of the same name.
 */
#include "velkor/devicemanager/recorder/kadc_calls.h"

#include "velkor/kadc/kadc.h"

namespace velkor::recorder {

namespace {

class real_kadc_calls final : public IKadcCalls {
public:
    std::int32_t KOpen(std::int32_t type, std::int32_t dsp) override { return ::KOpen(type, dsp); }
    std::int32_t KClose(std::int32_t type, std::int32_t dsp) override {
        return ::KClose(type, dsp);
    }
    std::int32_t KExclusive1Open(std::int32_t type, std::int32_t dsp) override {
        return ::KExclusive1Open(type, dsp);
    }
    std::int32_t KExclusive1Close(std::int32_t type, std::int32_t dsp) override {
        return ::KExclusive1Close(type, dsp);
    }
    std::int32_t KSendCommand(std::int32_t type, std::int32_t dsp, void* block,
                              std::uint32_t* size) override {
        return ::KSendCommand(type, dsp, block, size);
    }
    std::int32_t KReceiveCommand(std::int32_t type, std::int32_t dsp, void* block,
                                 std::uint32_t* size) override {
        return ::KReceiveCommand(type, dsp, block, size);
    }
};

}  // namespace

IKadcCalls& RealKadcCalls() {
    // A function-local static is created once, on the first call, and its construction is
    // thread-safe. Every caller shares the same instance.
    static real_kadc_calls calls;
    return calls;
}

}  // namespace velkor::recorder
