// Writes the synthetic signals of a station network: per station sixteen
// recorded signals of 1200 s (four sensors x the components X, Y, Z, p), built
// from noise, P-phase and S-phase templates placed on the station's arrivals.
//
// Samples are built and written in chunks of one work buffer, so a signal of
// any length needs no more memory than the buffer.
#pragma once

#include <string>
#include <vector>

#include "seismic/Kivanprecorderctrl1.h"
#include "seismic/OutputSet.h"
#include "seismic/QuakeloomStrings.h"
#include "seismic/SeismicTypes.h"
#include "seismic/SignalTemplate.h"
#include "velkor/platform/file_write.h"

namespace seismic {

struct StationArrival {
    SeismicStation station;
    double pTravelTime = 0.0;  // seconds after the origin
    double spDelay = 0.0;      // seconds from P to S
    float amplitude = 1.f;     // AmplitudeFactor of the station
};

struct SignalOutcome {
    int filesWritten = 0;                // sample files put in place
    std::vector<WriteFailure> failures;  // files that could not be written
    bool earlierKept = true;             // none of the earlier files was replaced
};

// The folder of a station below the output folder: "<Name> (Сейсмостанция <ID>)",
// with quotes, slashes, back-slashes, ".." and control characters left out of
// the name, and the blanks around it; "Сейсмостанция <ID>" when nothing is left.
std::string StationFolderName(const SeismicStation& station);

class CSyntheticSignalWriter {
public:
    static constexpr double kSignalSeconds = 1200.0;
    static constexpr double kLeadSeconds = 300.0;  // the signal starts this long before the origin
    static constexpr std::size_t kDefaultBufferSamples = 400'000;
    // The highest sampling frequency signals are built at: 1200 s of it are
    // 480 MB a file already, and a FRQ beyond it is a slip (100000 for 100).
    static constexpr double kMaxFrequency = 100'000.0;

    explicit CSyntheticSignalWriter(CKivanprecorderctrl1& recorder,
                                    std::size_t bufferSamples = kDefaultBufferSamples);

    // Why these three template lists (noise, P, S) cannot be used; empty when
    // they can: four signals each, readable samples, noise that is not empty,
    // one sampling frequency for all twelve, above 0 and at most kMaxFrequency.
    static std::string CheckTemplates(const std::vector<SignalTemplate>& noise,
                                      const std::vector<SignalTemplate>& p,
                                      const std::vector<SignalTemplate>& s,
                                      const std::string& noiseFolder, const std::string& pFolder,
                                      const std::string& sFolder,
                                      Language language = Language::Russian);

    // Writes every station's signals below `outputFolder` into `set`, to be
    // put in place with the rest of it, and stops at the set's first failure;
    // `date` and `start` are the DATE and START of every header. Each signal
    // holds the 1200 s and what of its phases falls within them. The
    // templates must have passed CheckTemplates. The sample files written.
    int Write(const std::string& outputFolder, const std::vector<StationArrival>& stations,
              const std::vector<SignalTemplate>& noise, const std::vector<SignalTemplate>& p,
              const std::vector<SignalTemplate>& s, const std::string& date,
              const std::string& start, OutputSet& set);
    // The same as a set of its own, put in place when whole.
    void Write(const std::string& outputFolder, const std::vector<StationArrival>& stations,
               const std::vector<SignalTemplate>& noise, const std::vector<SignalTemplate>& p,
               const std::vector<SignalTemplate>& s, const std::string& date,
               const std::string& start, SignalOutcome& outcome);

private:
    struct Segment;
    class Outputs;

    // The four sensors' files of component k of a station; false when the
    // set failed.
    bool WriteComponent(int k, const std::string& outputFolder, const StationArrival& station,
                        const SignalTemplate& noise, const SignalTemplate& p,
                        const SignalTemplate& s, const std::string& date, const std::string& start,
                        OutputSet& set);
    void Fill(const Segment& seg, std::int64_t offset, std::int64_t count);
    float Mean(const Segment& seg, std::int64_t from, std::int64_t count);
    void Emit(const Segment& seg, Outputs& outputs);

    CKivanprecorderctrl1& recorder_;
    std::vector<float> buffer_;
};

}  // namespace seismic
