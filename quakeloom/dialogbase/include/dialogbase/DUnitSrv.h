// Wrapper of the unit-server control (the data of a program started with "-u").
#pragma once

#include "controls/IUnitServerControl.h"
#include "shared/ControlWrapper.h"

class CDUnitSrv : public CControlWrapper<velkor::controls::IUnitServerControl> {
public:
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kUnitServerControlClass, siteId);
    }

    std::int32_t OpenUnitServer();
    std::int32_t CloseUnitServer();
    std::int32_t ReadUnitData(velkor::controls::UnitDataRecord* record);
    std::int32_t GetUnitDataSize(std::uint32_t* size);
};
