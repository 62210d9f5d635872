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
        case Mistake::Ambiguous:
            return (russian ? "неоднозначный параметр " : "ambiguous option ") + w;
        case Mistake::UnexpectedArgument:
            break;
    }
    return (russian ? "лишний аргумент " : "unexpected argument ") + w;
}

bool LooksLikeOption(std::string_view word) {
    return word.size() >= 2 && word[0] == '-' && word[1] != '.' && (word[1] < '0' || word[1] > '9');
}

CommandLine::CommandLine(int argc, char** argv, const char* shortOptions, const option* longOptions,
                         Language language)
    : argc_(argc),
      argv_(argv),
      // '+': getopt reads only the option word it is given; ':': a missing
      // value is reported apart.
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

// "--name" of "--name=value".
std::string_view WithoutValue(std::string_view word) {
    return word.substr(0, word.find('='));
}

}  // namespace

int CommandLine::Refuse(Mistake mistake, std::string_view word) {
    value_ = "";
    error_ = DescribeMistake(mistake, word, language_);
    return '?';
}

std::string CommandLine::LongName(std::string_view typed) const {
    const std::string_view name = WithoutValue(typed).substr(2);
    const option* only = nullptr;
    int prefixes = 0;
    for (const option* o = longOptions_; o != nullptr && o->name != nullptr; ++o) {
        if (name == o->name)
            return "--" + std::string(o->name);
        if (!name.empty() && std::string_view(o->name).starts_with(name)) {
            only = o;
            ++prefixes;
        }
    }
    return prefixes == 1 ? "--" + std::string(only->name) : std::string(WithoutValue(typed));
}

int CommandLine::Next() {
    if (!started_) {
        started_ = true;
        optind = 0;  // getopt starts over, whoever used it before
        opterr = 0;  // the messages are ours
        // Started on no word at all: from here on optind moves only between
        // whole words, and getopt is given option words alone.
        getopt_long(1, argv_, shortOptions_.c_str(), longOptions_, nullptr);
    }
    value_ = "";
    option_.clear();
    for (;;) {
        const int at = optind;
        if (at >= argc_)
            return -1;
        const std::string_view word = argv_[at];
        if (!ended_ && word == "--") {
            ended_ = true;
            ++optind;
            continue;
        }
        if (ended_ || !LooksLikeOption(word)) {
            ++optind;
            if (!operands_)
                return Refuse(Mistake::UnexpectedArgument, word);
            operandList_.push_back(word);
            continue;
        }
        // A word of letters is looked at whole before getopt takes its first
        // letter: "-hidex" is no "-h" followed by mistakes, but one unknown word.
        if (word.size() > 2 && word[1] != '-' &&
            !LetterWithValue(word, std::string_view(shortOptions_).substr(2))) {
            ++optind;
            return Refuse(Mistake::UnknownOption, word);
        }
        const int opt = getopt_long(argc_, argv_, shortOptions_.c_str(), longOptions_, nullptr);
        const bool longWord = word.starts_with("--");
        if (opt == -1)
            return -1;
        if (opt != '?' && opt != ':') {
            // The next word as the value: never an option word ("--play
            // --wait 0"); a negative number is a value.
            if (optarg != nullptr && optind == at + 2 && optarg == argv_[at + 1] &&
                LooksLikeOption(optarg)) {
                optind = at + 1;
                return Refuse(Mistake::NeedsValue, longWord ? LongName(word) : word);
            }
            value_ = optarg != nullptr ? optarg : "";
            option_ = longWord ? LongName(word) : std::string(word.substr(0, 2));
            return opt;
        }
        // The option as written ("--name" without its value; a one-dash word
        // whole), or the option an abbreviation stands for.
        if (opt == ':')
            return Refuse(Mistake::NeedsValue, longWord ? LongName(word) : word);
        if (longWord && optopt != 0 && word.find('=') != word.npos)
            return Refuse(Mistake::TakesNoValue, LongName(word));  // a known flag given "=value"
        if (longWord) {
            // An abbreviation of several options names them.
            const std::string_view typed = WithoutValue(word);
            std::string candidates;
            int count = 0;
            for (const option* o = longOptions_; o != nullptr && o->name != nullptr; ++o) {
                if (typed.size() > 2 && std::string_view(o->name).starts_with(typed.substr(2)))
                    candidates += (count++ == 0 ? "" : ", ") + std::string("--") + o->name;
            }
            if (count > 1) {
                Refuse(Mistake::Ambiguous, typed);
                error_ += " (" + candidates + ")";
                return '?';
            }
            return Refuse(Mistake::UnknownOption, typed);
        }
        return Refuse(Mistake::UnknownOption, word);
    }
}

int RefuseInvocation(std::string_view program, std::string_view text, Language language) {
    const std::string name(program);
    std::fprintf(stderr, "%s: %.*s (%s %s --help)\n", name.c_str(), static_cast<int>(text.size()),
                 text.data(), language == Language::Russian ? "см." : "see", name.c_str());
    return 2;
}

}  // namespace velkor::platform
