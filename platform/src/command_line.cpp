#include "velkor/platform/command_line.h"

#include <cstdio>

namespace velkor::platform {

CommandLine::CommandLine(int argc, char** argv, const char* shortOptions, const option* longOptions)
    : argc_(argc),
      argv_(argv),
      // '+': stop at the first non-option; ':': report a missing value apart.
      shortOptions_(std::string("+:") + shortOptions),
      longOptions_(longOptions) {}

int CommandLine::Next() {
    if (!started_) {
        started_ = true;
        optind = 0;  // getopt starts over, whoever used it before
        opterr = 0;  // the messages are ours
    }
    const int previous = optind == 0 ? 1 : optind;
    const int opt = getopt_long(argc_, argv_, shortOptions_.c_str(), longOptions_, nullptr);
    value_ = optarg != nullptr ? optarg : "";
    if (opt == -1) {
        if (optind < argc_) {
            error_ = "unexpected argument " + std::string(argv_[optind]);
            return '?';
        }
        return -1;
    }
    if (opt != '?' && opt != ':')
        return opt;
    // The option as written: "--name" without its value, or the short letter.
    const std::string_view element = previous < argc_ ? argv_[previous] : "";
    const std::string name = element.starts_with("--")
                                 ? std::string(element.substr(0, element.find('=')))
                                 : std::string("-") + static_cast<char>(optopt);
    if (opt == ':')
        error_ = "option " + name + " needs a value";
    else if (optopt != 0 && element.starts_with("--") && element.find('=') != element.npos)
        error_ = "option " + name + " takes no value";  // a known flag given "=value"
    else
        error_ = "unknown option " + name;
    return '?';
}

int RefuseInvocation(std::string_view program, std::string_view text) {
    const std::string name(program);
    std::fprintf(stderr, "%s: %.*s (see %s --help)\n", name.c_str(), static_cast<int>(text.size()),
                 text.data(), name.c_str());
    return 2;
}

}  // namespace velkor::platform
