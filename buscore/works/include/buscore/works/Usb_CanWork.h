#pragma once

#include "buscore/works/MasterWork.h"

// The USB-CAN converters (connection type 6); their masters come and go with
// the converters (the USB converter watcher).
class CUsb_CanWork : public CMasterWork {
public:
    CUsb_CanWork();
    ~CUsb_CanWork() override = default;
};
