// A recorded signal used as a template: its header, its samples (mapped, not
// copied) and its duration.
#pragma once

#include <string>
#include <vector>

#include "seismic/AnaData.h"
#include "seismic/AnpHeader.h"

struct SignalTemplate {
    std::string anpPath;
    std::string anaPath;
    AnpHeader header;
    double duration = 0.0;   // seconds: samples / FRQ
    double frequency = 0.0;  // FRQ of the header, 0.0 when unreadable
    AnaData samples;         // not open when the sample file could not be mapped
    // How the header and the sample file were read (why not, when they were not).
    velkor::platform::FileReadResult headerRead;
    velkor::platform::FileReadResult samplesRead;
};

namespace seismic {

// Fills the list with the folder's signals: every "<name>.ana" file beside a
// "<name>.anp" header, in the order of their names (letters compared without
// regard to case), so that the list's order does not depend on the file system.
void LoadSignalTemplates(const std::string& folder, std::vector<SignalTemplate>& list);

}  // namespace seismic
