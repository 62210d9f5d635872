#include "velkor/platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::platform {
namespace {

// The first mistake of `args` (after a program name) as the reader words it;
// empty when every argument is understood.
std::string FirstMistake(std::vector<std::string> args, Language language) {
    static const option kOptions[] = {
        {"com", required_argument, nullptr, 'c'},
        {"colour", required_argument, nullptr, 'k'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CommandLine line(static_cast<int>(args.size()), argv.data(), "c:v", kOptions, language);
    for (int opt; (opt = line.Next()) != -1;)
        if (opt == '?')
            return line.Error();
    return "";
}

TEST(CommandLine, MistakesAreWordedInTheProgramsLanguage) {
    struct Case {
        std::vector<std::string> args;
        std::string english;
        std::string russian;
    };
    const Case cases[] = {
        {{"--com", "7", "-v"}, "", ""},
        {{"--bogus"}, "unknown option --bogus", "неизвестный параметр --bogus"},
        {{"-x"}, "unknown option -x", "неизвестный параметр -x"},
        // A word of letters is named whole, as typed: not by a letter of it.
        {{"-platform", "xcb"}, "unknown option -platform", "неизвестный параметр -platform"},
        {{"-vx"}, "unknown option -vx", "неизвестный параметр -vx"},
        {{"-v", "-display=:1"}, "unknown option -display=:1", "неизвестный параметр -display=:1"},
        {{"--com"}, "option --com needs a value", "параметр --com ждёт значение"},
        {{"-c"}, "option -c needs a value", "параметр -c ждёт значение"},
        {{"--verbose=1"},
         "option --verbose takes no value",
         "параметр --verbose не принимает значения"},
        {{"-v", "stray"}, "unexpected argument stray", "лишний аргумент stray"},
        {{"-5"}, "unexpected argument -5", "лишний аргумент -5"},
        // An abbreviation is taken when it names one option, and named with
        // the options it could be otherwise.
        {{"--verb", "--com", "7"}, "", ""},
        {{"--verb=1"},
         "option --verbose takes no value",
         "параметр --verbose не принимает значения"},
        {{"--co", "7"},
         "ambiguous option --co (--com, --colour)",
         "неоднозначный параметр --co (--com, --colour)"},
        {{"--colo"}, "option --colour needs a value", "параметр --colour ждёт значение"},
        // An option word is never a value; a negative number is one.
        {{"--com", "--verbose"}, "option --com needs a value", "параметр --com ждёт значение"},
        {{"--col", "-v"}, "option --colour needs a value", "параметр --colour ждёт значение"},
        {{"-c", "--"}, "option -c needs a value", "параметр -c ждёт значение"},
        {{"--com", "-x"}, "option --com needs a value", "параметр --com ждёт значение"},
        {{"--com", "-5", "-c", "-.5", "--colour=--x"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(FirstMistake(c.args, Language::English), c.english);
        EXPECT_EQ(FirstMistake(c.args, Language::Russian), c.russian);
    }
}

// A one-dash word is one option letter, or one letter that takes a value
// with its value; anything else is one unknown word, named whole: "-hidex"
// never reaches the program as "-h", even where "-i" takes a value.
TEST(CommandLine, AOneDashWordIsALetterOrALetterWithItsValue) {
    static const option kOptions[] = {
        {"com", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    struct Case {
        const char* letters;  // the program's short options
        std::vector<std::string> args;
        std::string codes;  // what Next() returned, up to the first mistake
        std::string error;
    };
    const char* const kMonitor = "s:l:c:i:w:p:rh";
    const char* const kSearch = "c:b:p:a:h";
    const char* const kPeer = "l:f:h";
    const Case cases[] = {
        {"c:h", {"-hidex"}, "?", "unknown option -hidex"},
        {"c:h", {"-hx"}, "?", "unknown option -hx"},
        {"c:h", {"-helpme"}, "?", "unknown option -helpme"},
        {"c:h", {"-h", "-hx"}, "h?", "unknown option -hx"},
        // Letters are not grouped, known or not, with a value letter or not.
        {"c:h", {"-hh"}, "?", "unknown option -hh"},
        {"c:h", {"-hc7"}, "?", "unknown option -hc7"},
        {kMonitor, {"-hidex"}, "?", "unknown option -hidex"},
        {kMonitor, {"-hide"}, "?", "unknown option -hide"},
        {kMonitor, {"-hi"}, "?", "unknown option -hi"},
        {kMonitor, {"-rh"}, "?", "unknown option -rh"},
        {kSearch, {"-hcx"}, "?", "unknown option -hcx"},
        {kSearch, {"-hbx"}, "?", "unknown option -hbx"},
        {kSearch, {"-hax"}, "?", "unknown option -hax"},
        {kSearch, {"-hpx"}, "?", "unknown option -hpx"},
        {kPeer, {"-hlx"}, "?", "unknown option -hlx"},
        {kPeer, {"-hfx"}, "?", "unknown option -hfx"},
        // A letter alone, and a value after the letter that takes one.
        {"c:h", {"-h", "-c7", "-c", "8"}, "hcc", ""},
        {"c:h", {"-c7x"}, "c", ""},
        {kMonitor, {"-i5", "-h"}, "ih", ""},
        {kPeer, {"-lhx"}, "l", ""},
    };
    for (Case c : cases) {
        SCOPED_TRACE(std::string(c.letters) + " " + c.args.front());
        c.args.insert(c.args.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& a : c.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        CommandLine line(static_cast<int>(c.args.size()), argv.data(), c.letters, kOptions);
        std::string codes;
        for (int opt; (opt = line.Next()) != -1;) {
            codes += static_cast<char>(opt);
            if (opt == '?')
                break;
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(codes.ends_with('?') ? line.Error() : "", c.error);
    }
}

// Operands may stand before, among and after the options; "--" ends the
// options, and a negative number is an operand.
TEST(CommandLine, OperandsStandAmongTheOptionsWhereTheProgramTakesThem) {
    static const option kOptions[] = {
        {"com", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    struct Case {
        std::vector<std::string> args;
        std::string values;  // of --com, in their order
        std::vector<std::string> operands;
        std::string error;
    };
    const Case cases[] = {
        {{"--com", "7", "DIR"}, "7", {"DIR"}, ""},
        {{"DIR", "--com=7", "NAME", "-c", "8"}, "78", {"DIR", "NAME"}, ""},
        {{"--com=7"}, "7", {}, ""},
        {{"--", "-DIR", "--com"}, "", {"-DIR", "--com"}, ""},
        {{"-5", "--com", "-6", "-"}, "-6", {"-5", "-"}, ""},
        {{"--com", "7", "DIR", "--com"}, "7", {"DIR"}, "option --com needs a value"},
        {{"read", "-hh"}, "", {"read"}, "unknown option -hh"},
        {{"read", "--bogus", "NAME"}, "", {"read"}, "unknown option --bogus"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.args.front());
        c.args.insert(c.args.begin(), "prog");
        std::vector<char*> argv;
        for (std::string& a : c.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        CommandLine line(static_cast<int>(c.args.size()), argv.data(), "c:h", kOptions);
        line.AllowOperands();
        std::string values;
        int opt = 0;
        while ((opt = line.Next()) == 'c')
            values += line.Value();
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(opt == '?' ? line.Error() : "", c.error);
        EXPECT_EQ(std::vector<std::string>(line.Operands().begin(), line.Operands().end()),
                  c.operands);
    }
}

TEST(CommandLine, ARefusalIsOneLineThatPointsToHelp) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RefuseInvocation("tool", "unknown option --bogus"), 2);
    EXPECT_EQ(RefuseInvocation("Программа", "лишний аргумент x", Language::Russian), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tool: unknown option --bogus (see tool --help)\n"
              "Программа: лишний аргумент x (см. Программа --help)\n");
}

}  // namespace
}  // namespace velkor::platform
