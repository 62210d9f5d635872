// The device manager's own wrapper classes of the data-server and path
// controls: the same wrappers under the names its code uses.
#pragma once

#include "shared/DKivPath.h"
#include "shared/DSRV.h"

namespace velkor {

class server : public CDSRV {};

// Created by the program identifier "KIVPATH.KivPathCtrl.1".
class path : public CDKivPath {};

}  // namespace velkor
