// The unit-server control stand-in: the control panel leaves a program's unit
// data in a file and names it in $VELKOR_UNIT_DATA. The file is read again at
// every call, so the panel can change it while the program runs. Only a
// regular file of at most kMaxUnitDataBytes is taken, opened without waiting;
// anything else is said once on standard error, naming the file.
#pragma once

#include <string>

#include "controls/IUnitServerControl.h"

namespace velkor::controls {

class UnitServerControl final : public IUnitServerControl {
public:
    enum : std::int32_t { kOk = 0, kNotOpen = -1, kNoData = -2, kBufferTooSmall = -3 };
    // A unit hands a program its parameters, a block of a few kilobytes
    // (Quakeloom's is 3604 bytes): anything near this is not unit data.
    static constexpr std::uint32_t kMaxUnitDataBytes = 1 << 20;

    UnitServerControl();
    explicit UnitServerControl(std::string dataFile);

    std::int32_t OpenUnitServer() override;
    std::int32_t CloseUnitServer() override;
    std::int32_t ReadUnitData(UnitDataRecord* record) override;
    std::int32_t GetUnitDataSize(std::uint32_t* size) override;

private:
    std::string dataFile_;
    bool open_ = false;
};

}  // namespace velkor::controls
