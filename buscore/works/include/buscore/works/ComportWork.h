#pragma once

#include "buscore/works/MasterWork.h"

// The serial ports of the machine (connection type 1000): when it starts, every
// port of the port map becomes a master, filed under its COM number.
class CComportWork : public CMasterWork {
public:
    CComportWork();
    ~CComportWork() override = default;

    // The start line, then the listing. A listing keeps the masters of ports
    // that are still there, adds the new ones and deletes those whose port is
    // gone, so a work started again is never left with two masters of a port.
    void Start() override;
};
