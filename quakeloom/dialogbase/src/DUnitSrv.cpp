/*
 * Each unit-server method forwards one call to the control through Numeric together with
 * kNoControlWindow and returns the int32 it gives; the record and size pointers go through as
 * passed.
 */
#include "dialogbase/DUnitSrv.h"

std::int32_t CDUnitSrv::OpenUnitServer() {
    return Numeric<std::int32_t>(kNoControlWindow, [](auto& c) { return c.OpenUnitServer(); });
}

std::int32_t CDUnitSrv::CloseUnitServer() {
    return Numeric<std::int32_t>(kNoControlWindow, [](auto& c) { return c.CloseUnitServer(); });
}

std::int32_t CDUnitSrv::ReadUnitData(velkor::controls::UnitDataRecord* record) {
    return Numeric<std::int32_t>(kNoControlWindow, [&](auto& c) { return c.ReadUnitData(record); });
}

std::int32_t CDUnitSrv::GetUnitDataSize(std::uint32_t* size) {
    return Numeric<std::int32_t>(kNoControlWindow,
                                 [&](auto& c) { return c.GetUnitDataSize(size); });
}
