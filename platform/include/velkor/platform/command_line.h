// Options of the suite's command-line tools, read with getopt_long: values as
// "--com 7" or "--com=7", unambiguous abbreviations ("--verb" for
// "--verbose"), and the usual messages for unknown or ambiguous options,
// missing values and stray arguments, in the program's language, with the
// tool's name left to the caller.
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform {

// The language a program speaks to its user; its refusals follow it.
enum class Language { English, Russian };

// The mistakes every command line can hold, worded alike in every program.
enum class Mistake { UnknownOption, NeedsValue, TakesNoValue, UnexpectedArgument, Ambiguous };
// "unknown option --bogus", "option --com needs a value" ... `word` is the
// option as written (without its value) or the stray argument.
std::string DescribeMistake(Mistake mistake, std::string_view word,
                            Language language = Language::English);

// Whether a word stands for an option ("--wait", "-h", "--"), so that it is
// never taken as another option's value or as an operand: a dash and
// anything but a digit or a point ("-5" and "-.5" are negative numbers).
bool LooksLikeOption(std::string_view word);

class CommandLine {
public:
    // `shortOptions` in getopt's form without the leading "+:" (added here);
    // `longOptions` ends with a zero entry. Both must outlive the reader.
    CommandLine(int argc, char** argv, const char* shortOptions, const option* longOptions,
                Language language = Language::English);

    // The next option's code; -1 once every argument is read; '?' on a mistake,
    // which Error() then names. Starts getopt afresh on the first call.
    // A value is never an option word: "--play --wait 0" is --play without
    // its value ("--play=--wait" gives it one).
    int Next();
    // For a program that takes operands: they may stand before, among or
    // after the options; "--" ends the options, and a word such as "-5" is an
    // operand. Otherwise an operand is a mistake.
    void AllowOperands() { operands_ = true; }
    // The operands in their order, once Next() has returned -1.
    const std::vector<std::string_view>& Operands() const { return operandList_; }
    // The value of the option Next() returned ("" for none).
    std::string_view Value() const { return value_; }
    // That option as the user gave it: the letter ("-c") or the long
    // option's whole name ("--count" for "--cou"), to name it in a refusal.
    const std::string& Option() const { return option_; }
    const std::string& Error() const { return error_; }

private:
    // Error() set to `mistake` with `word`; the code of a mistake.
    int Refuse(Mistake mistake, std::string_view word);
    // "--name" of the long option `typed` ("--verb") stands for, else `typed`.
    std::string LongName(std::string_view typed) const;

    int argc_;
    char** argv_;
    std::string shortOptions_;
    const option* longOptions_;
    Language language_;
    bool started_ = false;
    bool ended_ = false;  // after "--"
    bool operands_ = false;
    std::vector<std::string_view> operandList_;
    std::string_view value_;
    std::string option_;
    std::string error_;
};

// A wrong invocation as every program of the suite reports it: one line
// "PROGRAM: TEXT (see PROGRAM --help)" on stderr ("(см. PROGRAM --help)" in
// Russian). Returns 2, the exit status of a wrong invocation.
int RefuseInvocation(std::string_view program, std::string_view text,
                     Language language = Language::English);

}  // namespace velkor::platform
