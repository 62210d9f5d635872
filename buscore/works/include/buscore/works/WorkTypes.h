// The connection types: the kinds of line the facade can hold a work for.
// Their codes are those of the converters' models (and 1000 for serial ports).
#pragma once

#include <cstdint>

#include "buscore/records/DeviceIdentity.h"

constexpr bool IsSupportedWorkType(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::UsbRs485 ||
           type == DeviceTypes::EthernetCan || type == DeviceTypes::EthernetRs485 ||
           type == DeviceTypes::SerialPort;
}

constexpr bool IsRs485ConverterType(std::int32_t type) {
    return type == DeviceTypes::UsbRs485 || type == DeviceTypes::EthernetRs485;
}

constexpr bool IsUsbConverterType(std::int32_t type) {
    return type == DeviceTypes::UsbCan || type == DeviceTypes::UsbRs485;
}

constexpr bool IsEthernetConverterType(std::int32_t type) {
    return type == DeviceTypes::EthernetCan || type == DeviceTypes::EthernetRs485;
}
