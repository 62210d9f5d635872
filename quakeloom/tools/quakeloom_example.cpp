// Writes an example to try Quakeloom on: a station network with its region and
// hypocentre, noise, P-phase and S-phase template signals, an output folder, the
// path settings and the program's parameter file.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "seismic/ExampleNetwork.h"
#include "seismic/SyntheticSignalWriter.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"

namespace {

// Printed to stdout on --help; the run line it mentions is the one PrintSummary prints last.
void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: quakeloom-example [--frequency HZ] [--overwrite] FOLDER\n"
                 "Writes an example station network and template signals below FOLDER.\n"
                 "A file already there with other content (one you edited) is kept and\n"
                 "named.\n"
                 "  --frequency HZ  sampling frequency of every template, 1 to 100000\n"
                 "                  (default 100); written to each header's FRQ as given\n"
                 "  --overwrite     write every file anew, also those kept otherwise\n"
                 "  --help          this text\n"
                 "Then run Quakeloom on it with VELKOR_PATHS_INI=FOLDER/paths.ini, as the\n"
                 "last line printed says.\n");
}

int Refuse(const std::string& why) {
    return velkor::platform::RefuseInvocation("quakeloom-example", why);
}

// `text` as one word of a shell command line.
std::string ShellWord(const std::string& text) {
    // A text made only of these characters needs no quoting; empty text, or any other character
    // such as a space, goes on to quoting.
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_/.,+:=@%-") == std::string::npos)
        return text;
    // Single quotes keep everything literal except a quote itself, which closes the quote, adds an
    // escaped one and reopens: it's becomes 'it'\''s', and empty text becomes ''.
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command that starts Quakeloom from where this program was run: the one
// beside this program (the build tree's or the installed one), by its name
// alone when the search path finds that same program.
std::string QuakeloomCommand() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The running program's own path is read from /proc/self/exe; a quakeloom in that same folder
    // is the candidate.
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "quakeloom";
    // Without a readable link or an executable there, the bare name is the only guess left.
    if (ec || access(beside.c_str(), X_OK) != 0)
        return "quakeloom";
    const char* path = std::getenv("PATH");
    // An unset PATH is walked as empty, so the loop is skipped and the full quoted path is
    // returned.
    for (std::string_view rest = path != nullptr ? path : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        // An empty PATH entry stands for the current folder, as the shell treats it.
        const fs::path found = fs::path(folder.empty() ? "." : folder) / "quakeloom";
        // Only the first executable quakeloom on the search path counts, as the shell would pick
        // it; if it is a different file, or equivalence cannot be checked, the full path is given.
        if (access(found.c_str(), X_OK) == 0)
            return fs::equivalent(found, beside, ec) ? "quakeloom" : ShellWord(beside);
    }
    return ShellWord(beside);
}

// What was kept, what Quakeloom will start with and the line that starts it.
void PrintSummary(const seismic::ExampleLayout& layout) {
    if (!layout.kept.empty()) {
        std::printf(
            "kept as they are (they differ from the example's; --overwrite writes them "
            "anew):\n");
        for (const std::string& file : layout.kept)
            std::printf("  %s\n", file.c_str());
    }
    if (!layout.notWritten.empty()) {
        std::printf(
            "not written, since the file they belong with is kept (--overwrite writes "
            "both):\n");
        for (const std::string& file : layout.notWritten)
            std::printf("  %s\n", file.c_str());
    }
    // What Quakeloom starts with is what the parameter file in place names,
    // a kept one's folders too.
    const auto& use = layout.inUse;
    const auto folder = [](const std::string& path) {
        return path.empty() ? std::string("(none chosen)") : path;
    };
    // One line when the hypocentre file is the one in the config folder, two when the parameter
    // file points elsewhere.
    if (use.hypocenter == layout.config + "Hypocenter.xml")
        std::printf("stations, region, hypocentre: %s\n", layout.config.c_str());
    else
        std::printf("stations, region: %s\nhypocentre: %s\n", layout.config.c_str(),
                    folder(use.hypocenter).c_str());
    // When the kept parameter file cannot be used, its problem is shown instead of the template
    // and output folders.
    if (!layout.parametersProblem.empty())
        std::printf("parameters: %squakeloom00.cfg is kept and Quakeloom cannot use it: %s\n",
                    layout.config.c_str(), layout.parametersProblem.c_str());
    else
        std::printf(
            "templates: %s %s %s\n"
            "output:    %s\n",
            folder(use.noise).c_str(), folder(use.pPhase).c_str(), folder(use.sPhase).c_str(),
            folder(use.output).c_str());
    // The paths file is quoted so the line can be pasted into a shell as it stands.
    std::printf("run:       VELKOR_PATHS_INI=%s %s\n", ShellWord(layout.pathsIni).c_str(),
                QuakeloomCommand().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("quakeloom-example");
    // Long-option codes start at 1000 so they cannot collide with '?' or any character option
    // code.
    enum { kHelp = 1000, kFrequency, kOverwrite };
    const option options[] = {{"help", no_argument, nullptr, kHelp},
                              {"frequency", required_argument, nullptr, kFrequency},
                              {"overwrite", no_argument, nullptr, kOverwrite},
                              {nullptr, 0, nullptr, 0}};
    seismic::ExampleOptions example;
    // The folder, with the options before or after it.
    velkor::platform::CommandLine line(argc, argv, "", options);
    line.AllowOperands();
    for (int opt; (opt = line.Next()) != -1;) {
        if (opt == '?')
            return Refuse(line.Error());
        if (opt == kHelp) {
            Usage(stdout);
            return 0;
        }
        if (opt == kOverwrite) {
            example.overwrite = true;
            continue;
        }
        // Help and overwrite are handled above, so any other code is taken as --frequency and its
        // argument.
        const std::string_view value = line.Value();
        double hz = 0.0;
        // from_chars must consume the whole value and takes no leading plus or spaces: 250 passes,
        // while 12abc and +5 are refused.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), hz);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too; 0.5 fails below, inf above.
        if (ec != std::errc() || end != value.data() + value.size() ||
            !(hz >= 1.0 && hz <= seismic::CSyntheticSignalWriter::kMaxFrequency))
            return Refuse("--frequency " + std::string(value) +
                          ": the frequency must be a number from 1 to 100000 Hz");
        example.frequency = hz;
    }
    const auto& operands = line.Operands();
    // Exactly one folder is required; the second of several is named in the refusal.
    if (operands.empty())
        return Refuse("the folder to write the example to is missing");
    if (operands.size() > 1)
        return Refuse(velkor::platform::DescribeMistake(
            velkor::platform::Mistake::UnexpectedArgument, operands[1]));
    const std::string root(operands[0]);

    seismic::ExampleLayout layout;
    std::string error;
    // A failure while writing exits 1 with the writer's own message rather than a usage refusal.
    if (!seismic::WriteExampleNetwork(root, example, layout, error)) {
        std::fprintf(stderr, "quakeloom-example: %s\n", error.c_str());
        return 1;
    }
    PrintSummary(layout);
    return 0;
}
