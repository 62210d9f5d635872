/*
 * Sets up a master work for the USB CAN device type.
 */
#include "buscore/works/Usb_CanWork.h"

#include "buscore/records/DeviceIdentity.h"

CUsb_CanWork::CUsb_CanWork() : CMasterWork(DeviceTypes::UsbCan) {}
