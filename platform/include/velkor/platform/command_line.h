// Options of the suite's command-line tools, read with getopt_long: values as
// "--com 7" or "--com=7", unambiguous abbreviations, and the usual messages for
// unknown options, missing values and stray arguments, in the program's
// language, with the tool's name left to the caller.
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>

namespace velkor::platform {

// The language a program speaks to its user; its refusals follow it.
enum class Language { English, Russian };

// The mistakes every command line can hold, worded alike in every program.
enum class Mistake { UnknownOption, NeedsValue, TakesNoValue, UnexpectedArgument };
// "unknown option --bogus", "option --com needs a value" ... `word` is the
// option as written (without its value) or the stray argument.
std::string DescribeMistake(Mistake mistake, std::string_view word,
                            Language language = Language::English);

class CommandLine {
public:
    // `shortOptions` in getopt's form without the leading "+:" (added here);
    // `longOptions` ends with a zero entry. Both must outlive the reader.
    CommandLine(int argc, char** argv, const char* shortOptions, const option* longOptions,
                Language language = Language::English);

    // The next option's code; -1 once every argument is read; '?' on a mistake,
    // which Error() then names. Starts getopt afresh on the first call.
    int Next();
    // For a program that takes operands after its options: Next() then ends
    // with -1 at the first word that is no option (or after "--"), and the
    // operands begin at Operands(); otherwise such a word is a mistake.
    void AllowOperands() { operands_ = true; }
    int Operands() const { return operandsAt_; }
    // The value of the option Next() returned ("" for none).
    std::string_view Value() const { return value_; }
    const std::string& Error() const { return error_; }

private:
    int argc_;
    char** argv_;
    std::string shortOptions_;
    const option* longOptions_;
    Language language_;
    bool started_ = false;
    int checked_ = 0;  // the last word looked at whole
    bool operands_ = false;
    int operandsAt_ = 0;
    std::string_view value_;
    std::string error_;
};

// A wrong invocation as every program of the suite reports it: one line
// "PROGRAM: TEXT (see PROGRAM --help)" on stderr ("(см. PROGRAM --help)" in
// Russian). Returns 2, the exit status of a wrong invocation.
int RefuseInvocation(std::string_view program, std::string_view text,
                     Language language = Language::English);

}  // namespace velkor::platform
