/*
 * Register reads on one master of this work. Each clears its output first, then runs the master's
 * read through WithMaster, so a serial with no master returns WithMaster's code and leaves the
 * cleared value.
 */
#include "buscore/works/MasterWork.h"

using modbus::registers::RegisterRef;

int CMasterWork::GetRegisterText(const DeviceIdentity& master, RegisterRef ref, std::string& out) {
    out.clear();
    // Cleared first, so a call that reaches no master returns empty text.
    return WithMaster(master, [&](CModbusMaster& m) { return m.GetRegisterText(ref, out); });
}

int CMasterWork::GetRegisterUInt16(const DeviceIdentity& master, RegisterRef ref,
                                   std::uint16_t& out) {
    out = 0;
    return WithMaster(master, [&](CModbusMaster& m) { return m.GetRegisterUInt16(ref, out); });
}

int CMasterWork::GetRegisterUInt32(const DeviceIdentity& master, RegisterRef ref,
                                   std::uint32_t& out) {
    out = 0;
    return WithMaster(master, [&](CModbusMaster& m) { return m.GetRegisterUInt32(ref, out); });
}

int CMasterWork::GetRegisterTime(const DeviceIdentity& master, RegisterRef ref,
                                 velkor::platform::FILETIME& out) {
    // Value-initialising zeroes both halves of the time.
    out = velkor::platform::FILETIME{};
    return WithMaster(master, [&](CModbusMaster& m) { return m.GetRegisterTime(ref, out); });
}

int CMasterWork::GetRegisterUInt64(const DeviceIdentity& master, RegisterRef ref,
                                   std::uint64_t& out) {
    out = 0;
    return WithMaster(master, [&](CModbusMaster& m) { return m.GetRegisterUInt64(ref, out); });
}
