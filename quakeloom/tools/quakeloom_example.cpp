// Writes an example to try Quakeloom on: a station network with its region and
// hypocentre, noise, P-phase and S-phase template signals, an output folder, the
// path settings and the program's parameter file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "seismic/ExampleNetwork.h"

namespace {

int Usage(int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: quakeloom-example [--frequency HZ] FOLDER\n"
                 "Writes an example station network and template signals below FOLDER.\n"
                 "Then run: VELKOR_PATHS_INI=FOLDER/paths.ini quakeloom\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    seismic::ExampleOptions options;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return Usage(0);
        if (arg == "--frequency" && i + 1 < argc) {
            char* end = nullptr;
            options.frequency = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(options.frequency >= 1.0 && options.frequency <= 100000.0)) {
                std::fprintf(stderr, "quakeloom-example: frequency must be 1 to 100000 Hz\n");
                return 2;
            }
        } else if (root.empty() && !arg.empty() && arg[0] != '-') {
            root = arg;
        } else {
            return Usage(2);
        }
    }
    if (root.empty())
        return Usage(2);

    seismic::ExampleLayout layout;
    std::string error;
    if (!seismic::WriteExampleNetwork(root, options, layout, error)) {
        std::fprintf(stderr, "quakeloom-example: %s\n", error.c_str());
        return 1;
    }
    std::printf(
        "stations, region, hypocentre: %s\n"
        "templates: %s %s %s\n"
        "output:    %s\n"
        "run:       VELKOR_PATHS_INI=%s quakeloom\n",
        layout.config.c_str(), layout.noise.c_str(), layout.pPhase.c_str(), layout.sPhase.c_str(),
        layout.output.c_str(), layout.pathsIni.c_str());
    return 0;
}
