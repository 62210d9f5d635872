// The six KADC calls the recorder exchanges make, behind one seam so tests can
// script every answer. The real one calls the process's KADC library.
#pragma once

#include <cstdint>

namespace velkor::recorder {

class IKadcCalls {
public:
    virtual ~IKadcCalls() = default;
    // Every call answers 0 on success, a KADC error code otherwise.
    virtual std::int32_t KOpen(std::int32_t type, std::int32_t dsp) = 0;
    virtual std::int32_t KClose(std::int32_t type, std::int32_t dsp) = 0;
    virtual std::int32_t KExclusive1Open(std::int32_t type, std::int32_t dsp) = 0;
    virtual std::int32_t KExclusive1Close(std::int32_t type, std::int32_t dsp) = 0;
    // `size` is 512 on entry; a receive leaves the reply's length in it.
    virtual std::int32_t KSendCommand(std::int32_t type, std::int32_t dsp, void* block,
                                      std::uint32_t* size) = 0;
    virtual std::int32_t KReceiveCommand(std::int32_t type, std::int32_t dsp, void* block,
                                         std::uint32_t* size) = 0;
};

// The calls of the KADC library linked into the program.
IKadcCalls& RealKadcCalls();

}  // namespace velkor::recorder
