// An example to try the configurator on: a small station network with its
// region and hypocentre, three folders of template signals (noise, P phase,
// S phase; components X, Y, Z, p as sig0001 to sig0004), an empty output
// folder, the path settings that point the suite at them and the program's
// parameter file that names them.
#pragma once

#include <string>
#include <vector>

namespace seismic {

struct ExampleOptions {
    double frequency = 100.0;  // Hz, of every template
    double noiseSeconds = 60.0;
    double pSeconds = 10.0;
    double sSeconds = 20.0;
    unsigned seed = 2013;
    // Writes every file anew, also those that differ from the example's
    // (edited since, or of another frequency); otherwise they are kept.
    bool overwrite = false;
};

struct ExampleLayout {
    std::string root;    // ends in '/'
    std::string config;  // DirConfig: station, region, hypocentre and parameter files
    std::string noise;   // template folders
    std::string pPhase;
    std::string sPhase;
    std::string output;    // where the calculation writes
    std::string pathsIni;  // settings of the path control
    // Files that were there already and differ from the example's, left as
    // they are (without ExampleOptions::overwrite).
    std::vector<std::string> kept;
    // Files not written because the file they belong with is kept: a
    // template's samples beside a kept header, or its header beside kept
    // samples (a header and its samples are of one run, one rate).
    std::vector<std::string> notWritten;
    // What Quakeloom starts with: the hypocentre file and the folders the
    // parameter file in place names (a kept one may name others than the
    // example's), or why it cannot be used.
    struct InUse {
        std::string hypocenter;
        std::string noise;
        std::string pPhase;
        std::string sPhase;
        std::string output;
    } inUse;
    std::string parametersProblem;
};

// Writes the example below `root` (created when missing). Only regular files
// (or new ones) are written, opened without waiting; a file that is there
// with other bytes than the example's (the user's edit) is kept and named in
// `layout.kept`, unless `options.overwrite`, and one with the same bytes is
// left as it is. False, with the file and the reason in `error`, when a file
// cannot be written, or another program is writing the example there.
bool WriteExampleNetwork(const std::string& root, const ExampleOptions& options,
                         ExampleLayout& layout, std::string& error);

// Writes one template signal: its header through the recorder control and its
// samples. `header` holds the 21 values in field order. False, with
// "<file>: <reason>" in `error` when given, when a file cannot be written.
bool WriteSignalFiles(const std::string& folder, const std::string& baseName,
                      const std::string (&header)[21], const float* samples, std::size_t count,
                      std::string* error = nullptr);

}  // namespace seismic
