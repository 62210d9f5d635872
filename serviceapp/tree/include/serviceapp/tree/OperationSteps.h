// The fixed chain of the main window's operations: the texts each mode shows
// and what follows when it ends. Toolkit-free; the window runs the steps.
#pragma once

#include <cstdint>

struct OperationTexts {
    const char* status = "";  // status bar; empty for none
    const char* abort = "";   // the abort button
};

// Modes 1 to 19; empty texts for any other.
OperationTexts OperationTextsOf(std::uint16_t mode);

// What the window does when an operation of a mode ended.
enum class FollowUp {
    Nothing,
    AfterSearch,          // tree rebuild, backup, restore or alignment
    StartFirmwareUpdate,  // mode 5
    RestartAfterUpdate,   // mode 8
    SearchAfterRestart,   // mode 2
    Search,               // mode 1
    BaudStepThenSearch,   // the initialisation rate on each line, then mode 3
    OpenAddressTables,
    RestoreStep,  // pending configurations dropped, rates restored, then mode 1
    CloseDiagnostics,
    StopOpcServer,
};

FollowUp FollowUpOf(std::uint16_t mode, bool interrupted);

// Searches that may each be followed by a line-settings alignment before the
// window stops aligning (a device that keeps answering with other settings
// would otherwise restart the cycle for ever).
inline constexpr int kMaxAlignmentRounds = 3;
