// The whole calculation behind "Рассчитать": arrival times, the report and the
// synthetic signals of every station.
#pragma once

#include <string>
#include <vector>

#include "seismic/QuakeloomStrings.h"
#include "seismic/SeismicTypes.h"
#include "seismic/SyntheticSignalWriter.h"

namespace seismic {

struct CalculationInput {
    std::vector<SeismicStation> stations;
    RegionParams region;
    HypocenterParams hypocenter;
    std::string noiseFolder;
    std::string pFolder;
    std::string sFolder;
    std::string outputFolder;
    int biasMinutes = 0;                    // time zone bias for the report's seconds (TimeStamp)
    Language language = Language::Russian;  // of the refusal texts
};

struct CalculationResult {
    // Why the calculation was refused (the inputs or the templates cannot be
    // used): nothing was written. Empty when it ran.
    std::string refusal;
    bool reportWritten = false;
    std::string reportPath;
    // The report, the headers and the signals are one set, put in place only
    // when every file of it was written; otherwise the earlier files stay and
    // the failures name what could not be written.
    SignalOutcome written;
    // Whether the output folder held results of this network before (the
    // report or a station's folder): what a failure keeps as it was.
    bool hadEarlierResults = false;
    // The results of a calculation killed while they were put in place in
    // the output folder, finished before this one started.
    InterruptedSet interrupted;
    // Folders beside the results that this calculation did not write (the
    // stations of an earlier network, the user's own), sorted by name; they
    // are left as they are. Only when the results were put in place.
    std::vector<std::string> foldersNotWritten;
};

CalculationResult RunCalculation(const CalculationInput& in, CSyntheticSignalWriter& writer);

}  // namespace seismic
