/*
 * Holds nine baud rates in ascending order and steps a listed rate one place up or down, clamping
 * at both ends.
 */
#include "buscore/works/Usb_Rs485Work.h"

#include <algorithm>

#include "buscore/records/DeviceIdentity.h"

CUsb_Rs485Work::CUsb_Rs485Work()
    : CMasterWork(DeviceTypes::UsbRs485), bauds_{2400,  4800,  9600,   14400, 19200,
                                                 38400, 57600, 115200, 230400} {}

int CUsb_Rs485Work::GetHigherBaudRate(int baud) {
    const auto it = std::find(bauds_.begin(), bauds_.end(), static_cast<std::uint32_t>(baud));
    // An unlisted or non-positive rate gives 0, while 230400 steps up to itself and 2400 down to
    // itself.
    if (baud <= 0 || it == bauds_.end())
        return 0;
    return static_cast<int>(it + 1 == bauds_.end() ? *it : *(it + 1));
}

int CUsb_Rs485Work::GetLowerBaudRate(int baud) {
    const auto it = std::find(bauds_.begin(), bauds_.end(), static_cast<std::uint32_t>(baud));
    if (baud <= 0 || it == bauds_.end())
        return 0;
    return static_cast<int>(it == bauds_.begin() ? *it : *(it - 1));
}
