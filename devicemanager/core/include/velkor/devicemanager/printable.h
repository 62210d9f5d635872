// Texts that come from other processes (sensor names from the bus-sensor
// block, names from the data server) as they may reach a terminal.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// `text` with the control characters (C0, DEL and C1, where an escape
// sequence would start) and the backslash shown as escapes ("\x1b", "\u0098",
// "\\"), so that another process cannot drive the operator's terminal through
// a name. Everything else, UTF-8 included, is kept.
::std::string printable(::std::string_view text);

}  // namespace velkor
