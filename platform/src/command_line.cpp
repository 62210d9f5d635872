#include "velkor/platform/command_line.h"

#include <cstdio>

namespace velkor::platform {

std::string DescribeMistake(Mistake mistake, std::string_view word, Language language) {
    const std::string w(word);
    const bool russian = language == Language::Russian;
    switch (mistake) {
        case Mistake::UnknownOption:
            return (russian ? "неизвестный параметр " : "unknown option ") + w;
        case Mistake::NeedsValue:
            return russian ? "параметр " + w + " ждёт значение" : "option " + w + " needs a value";
        case Mistake::TakesNoValue:
            return russian ? "параметр " + w + " не принимает значения"
                           : "option " + w + " takes no value";
        case Mistake::UnexpectedArgument:
            break;
    }
    return (russian ? "лишний аргумент " : "unexpected argument ") + w;
}

CommandLine::CommandLine(int argc, char** argv, const char* shortOptions, const option* longOptions,
                         Language language)
    : argc_(argc),
      argv_(argv),
      // '+': stop at the first non-option; ':': report a missing value apart.
      shortOptions_(std::string("+:") + shortOptions),
      longOptions_(longOptions),
      language_(language) {}

namespace {

// Whether a one-dash word of more than one letter is a letter of
// `shortOptions` that takes a value, with its value ("-c7"). Letters are
// never grouped: "-hi" is no "-h", whatever "-i" is.
bool LetterWithValue(std::string_view word, std::string_view shortOptions) {
    const std::size_t at = word[1] == ':' ? shortOptions.npos : shortOptions.find(word[1]);
    return at != shortOptions.npos && at + 1 < shortOptions.size() && shortOptions[at + 1] == ':';
}

}  // namespace

int CommandLine::Next() {
    if (!started_) {
        started_ = true;
        optind = 0;  // getopt starts over, whoever used it before
        opterr = 0;  // the messages are ours
    }
    const int previous = optind == 0 ? 1 : optind;
    // A word of letters is looked at whole before getopt takes its first
    // letter: "-hidex" is no "-h" followed by mistakes, but one unknown word.
    if (previous != checked_ && previous < argc_) {
        checked_ = previous;
        const std::string_view word = argv_[previous];
        if (word.size() > 2 && word[0] == '-' && word[1] != '-' &&
            !LetterWithValue(word, std::string_view(shortOptions_).substr(2))) {
            value_ = "";
            error_ = DescribeMistake(Mistake::UnknownOption, word, language_);
            return '?';
        }
    }
    const int opt = getopt_long(argc_, argv_, shortOptions_.c_str(), longOptions_, nullptr);
    value_ = optarg != nullptr ? optarg : "";
    if (opt == -1) {
        operandsAt_ = optind;
        if (optind < argc_ && !operands_) {
            error_ = DescribeMistake(Mistake::UnexpectedArgument, argv_[optind], language_);
            return '?';
        }
        return -1;
    }
    if (opt != '?' && opt != ':')
        return opt;
    // The option as written: "--name" without its value; a letter the
    // program does not know as the whole word it stands in ("-platform",
    // "-hidex"), never as a letter the user did not type alone.
    const std::string_view element = previous < argc_ ? argv_[previous] : "";
    std::string name = element.starts_with("--") ? std::string(element.substr(0, element.find('=')))
                                                 : std::string("-") + static_cast<char>(optopt);
    Mistake mistake = Mistake::UnknownOption;
    if (opt == '?' && !element.starts_with("--") && element.size() > 2)
        name = std::string(element);
    if (opt == ':')
        mistake = Mistake::NeedsValue;
    else if (optopt != 0 && element.starts_with("--") && element.find('=') != element.npos)
        mistake = Mistake::TakesNoValue;  // a known flag given "=value"
    error_ = DescribeMistake(mistake, name, language_);
    return '?';
}

int RefuseInvocation(std::string_view program, std::string_view text, Language language) {
    const std::string name(program);
    std::fprintf(stderr, "%s: %.*s (%s %s --help)\n", name.c_str(), static_cast<int>(text.size()),
                 text.data(), language == Language::Russian ? "см." : "see", name.c_str());
    return 2;
}

}  // namespace velkor::platform
