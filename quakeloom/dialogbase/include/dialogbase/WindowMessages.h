// Messages of the common dialog base: between a program and its host, and from
// the program's own threads.
#pragma once

#include <cstdint>

namespace dialogbase {

enum : std::uint32_t {
    WM_CLOSE = 0x0010,
    WM_COPYDATA = 0x004A,
    WM_COMMAND = 0x0111,
    WM_SET_HOST_WINDOW = 0x0464,
    WM_SEND_PARAMETERS = 0x0466,
    WM_PROGRAM_NOTIFY = 0x0471,
    WM_PROGRAM_HELP_FAILED = 0x0472,
    WM_PROGRAM_CLOSED = 0x0497,
    WM_UNIT_SERVER_DATA = 0x0498,
    WM_RELOAD_CONFIG = 0x0499,
    WM_MEMORY_PING = 0x0592,
    WM_SUITE_COMMAND = 0x05F6,
    WM_SUITE_COMMAND2 = 0x05F7,
    WM_CLOSE_REQUEST = 0x05F8,
};

// WM_COMMAND's wParam of the help command.
inline constexpr std::uint64_t ID_HELP = 0xE146;

}  // namespace dialogbase
