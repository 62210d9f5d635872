// The benchmark summary (scripts/bench-summary) over small result files in the
// layout Google Benchmark writes: which rows it lists with which goal, how it
// names benchmarks, what it marks, and that it fails on a goal the results do
// not hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// The result of one run of the summary: status stays -1 when the child could not be started. Lines
// are squeezed so that tests can match table rows without depending on how wide the columns are
// padded.
struct Summary {
    int status = -1;
    std::string output;
    std::vector<std::string> lines;  // each with its runs of blanks made one
};

// Only the blank ' ' is squeezed, not tabs. Leading blanks are dropped, each run inside is cut to
// one, and the trailing blank is trimmed. For example, "  a   b  " gives "a b": the leading blanks
// are skipped while out is empty, one blank after 'a' is kept, and the blank left after 'b' is
// popped below.
std::string Squeezed(const std::string& line) {
    std::string out;
    for (const char c : line)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    // The loop above can still leave one blank at the end, so it is removed here.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The summary of `results` (files of the fixtures folder, or full paths)
// against `goals`.
Summary Summarize(const std::string& goals, const std::vector<std::string>& results) {
    // The goals file lives only for this call; the child is waited for before the folder goes
    // away.
    TempDir dir;
    WriteFile(dir / "goals.tsv", goals);
    std::vector<std::string> args{"--goals", dir / "goals.tsv"};
    for (const auto& r : results)
        args.push_back(r.rfind('/', 0) == 0 ? r : std::string(VELKOR_BENCH_FIXTURES) + "/" + r);
    ChildProcess summary(VELKOR_BENCH_SUMMARY, args);
    Summary s;
    // If the child did not start, lines stay empty and status stays -1, so every test's status
    // check fails.
    if (!summary.Started())
        return s;
    // The output is taken only after Wait has returned.
    s.status = summary.Wait();
    s.output = summary.Output();
    std::istringstream in(s.output);
    // The output is split at '\n', and each line is squeezed before it is kept.
    for (std::string line; std::getline(in, line);)
        s.lines.push_back(Squeezed(line));
    return s;
}

// Counts the lines that begin with `prefix`; rfind at position 0 works as a starts-with test.
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Tab-separated goal rows with the columns benchmark, counter, anchor and goal, plus an optional
// fifth column (strawman or empty) and a sixth that holds a note. The first line starts with '#'.
// A goal of "-" lists the counter without a goal. Rows name either a bare benchmark or one variant
// with its arguments.
const char kConverterGoals[] =
    "# benchmark\tcounter\tanchor\tgoal\n"
    "BM_ConvertModule\tshare_of_memcpy\tmemcpy of the same bytes\t-\n"
    "BM_ConvertModule\ttimes_naive\ta per-sample loop\t>= 10\n"
    "BM_ConvertModule/bits:16/channels:1/wrap:0\tshare_of_memcpy\tmemcpy of the same bytes\t>= "
    "0.5\n"
    "BM_ConvertModule/bits:16/channels:32/wrap:0\tshare_of_memcpy\tmemcpy of the same bytes\t>= "
    "0.5\n"
    "BM_ConvertModule/bits:32/channels:32/wrap:0\tshare_of_memcpy\tmemcpy of the same bytes\t>= "
    "0.5\t\tthe 32 rings are written 8 at a time\n"
    "BM_ReaderPass100kHz\tcold_share_of_10ms\tthe 10 ms of a pass (first pass)\t<= 1\n"
    "BM_ReaderPass100kHz\tshare_of_10ms\tthe 10 ms of a pass\t<= 1\n";

// Checks that a variant's own row wins over the bare benchmark's row, and that the bare row covers
// the variants that have none.
TEST(BenchSummaryTest, EachArgumentVariantShowsItsOwnGoal) {
    const Summary s = Summarize(kConverterGoals, {"converter.json"});
    ASSERT_EQ(s.status, 0) << s.output;
    // The row naming the variant speaks for it; a row naming only the
    // benchmark covers the variants without one of their own.
    const char* const rows[] = {
        "BM_ConvertModule/bits:16/channels:1/wrap:0 share_of_memcpy 0.610 >= 0.5 met memcpy of "
        "the same bytes",
        "BM_ConvertModule/bits:16/channels:4/wrap:0 share_of_memcpy 0.550 - memcpy of the same "
        "bytes",
        "BM_ConvertModule/bits:16/channels:32/wrap:0 share_of_memcpy 0.470 >= 0.5 NOT MET memcpy "
        "of the same bytes",
        "BM_ConvertModule/bits:32/channels:32/wrap:0 share_of_memcpy 0.520 >= 0.5 met memcpy of "
        "the same bytes",
        "BM_ConvertModule/bits:16/channels:1/wrap:0 times_naive 25.163 >= 10 met a per-sample "
        "loop",
        "BM_ConvertModule/bits:16/channels:32/wrap:0 times_naive 14.412 >= 10 met a per-sample "
        "loop",
    };
    for (const char* row : rows) {
        EXPECT_THAT(s.lines, Contains(row)) << s.output;
        // Once: the benchmark and counter, the first two words.
        const std::string line = row;
        // The key runs up to and including the blank after the second word. For the first row it
        // is "BM_ConvertModule/bits:16/channels:1/wrap:0 share_of_memcpy ". The trailing blank
        // keeps longer counter names that share this start from being counted, and a count of 1
        // shows that the variant is not listed a second time under the bare row.
        const std::string key = line.substr(0, line.find(' ', line.find(' ') + 1) + 1);
        EXPECT_EQ(Count(s.lines, key), 1) << key << "\n" << s.output;
    }
    // StartsWith is used because the summary line may go on after these words.
    EXPECT_THAT(s.lines, Contains(StartsWith("9 goals: 7 met, 2 not met")));
}

// Checks that a benchmark with a goal row has all of its counters listed, including those without
// a row of their own.
TEST(BenchSummaryTest, EveryCounterOfABenchmarkWithAGoalIsListed) {
    const Summary s = Summarize(kConverterGoals, {"converter.json"});
    ASSERT_EQ(s.status, 0) << s.output;
    // Counters whose names hold digits too; those without a row have no goal.
    const char* const rows[] = {
        "BM_ReaderPass100kHz cold_share_of_10ms 1.300 <= 1 NOT MET the 10 ms of a pass (first "
        "pass)",
        "BM_ReaderPass100kHz share_of_10ms 0.700 <= 1 met the 10 ms of a pass",
        "BM_ReaderPass100kHz cold_pass_ms 13.000 -",
        "BM_ReaderPass100kHz pass_ms 7.000 -",
        "BM_ReaderPass100kHz second_pass_ms 8.000 -",
        "BM_ConvertModule/bits:16/channels:1/wrap:0 bytes_per_second 6.051e+10 -",
        // A benchmark without any row: its ratios only, without a goal.
        "BM_Decimate/100 share_of_peak 0.400 - (no anchor in bench/goals.tsv)",
    };
    for (const char* row : rows)
        EXPECT_THAT(s.lines, Contains(row)) << s.output;
    // For a benchmark with no goal row, only its ratio counters are listed; MMAC_per_s is not.
    EXPECT_THAT(s.lines, Not(Contains(StartsWith("BM_Decimate/100 MMAC_per_s"))));
    // The run fields of the results file, such as iterations and real_time, are not listed as
    // counters.
    EXPECT_THAT(s.lines, Not(Contains(HasSubstr(" iterations "))));
    EXPECT_THAT(s.lines, Not(Contains(HasSubstr(" real_time "))));
}

// Run options are dropped from benchmark names, while name arguments such as /48/1000 stay part of
// the name.
TEST(BenchSummaryTest, RunOptionsLeaveTheNameArgumentsStay) {
    const Summary s = Summarize(
        "BM_FirmwareUpdateOverPty\tratio_to_line\tthe master's line time\t<= 1.2\n"
        "BM_GetterWhileStoreReplaced\tratio_to_quiet\tthe getter on a quiet store\t<= 1.5\n"
        "BM_PollTwice\tratio\tone poller\t-\n"
        "BM_RecorderDownload10MB/48/1000\tratio_to_ideal\t504 bytes per round trip\t>= 1\n"
        "BM_ParseFullAreas\treal_time / BM_CopyAreas\tmemcpy of the same areas\t<= 60\n"
        "BM_IdleAcquisitionCpu\tcpu_ratio\ta plain loop\t<= 1.3\n"
        "BM_Crc16Modbus\tratio\tthe bitwise CRC-16\t>= 3\tstrawman\n",
        {"lines.json"});
    // The status is 0 even with a NOT MET row below. A goal that is not met does not fail the run;
    // only a missing goal (1) or an unreadable row (2) does.
    ASSERT_EQ(s.status, 0) << s.output;
    const char* const rows[] = {
        "BM_FirmwareUpdateOverPty ratio_to_line 1.180 <= 1.2 met the master's line time",
        "BM_GetterWhileStoreReplaced ratio_to_quiet 1.200 <= 1.5 met the getter on a quiet store",
        "BM_PollTwice ratio 1.030 - one poller",
        "BM_RecorderDownload10MB/48/1000 ratio_to_ideal 5.800 >= 1 met 504 bytes per round trip",
        // 1.5 ms against 30 us.
        "BM_ParseFullAreas real_time / BM_CopyAreas 50.000 <= 60 met memcpy of the same areas",
        "BM_IdleAcquisitionCpu cpu_ratio NaN <= 1.3 NOT MET a plain loop",
    };
    for (const char* row : rows)
        EXPECT_THAT(s.lines, Contains(row)) << s.output;
}

// A strawman row is marked and explained. With no strawman row present, neither the mark nor the
// explanation appears.
TEST(BenchSummaryTest, StrawmanAnchorsAreMarked) {
    const std::string goals =
        "BM_FirmwareUpdateOverPty\tratio_to_line\tthe master's line time\t<= 1.2\n"
        "BM_Crc16Modbus\tratio\tthe bitwise CRC-16\t>= 3\tstrawman\n";
    const Summary s = Summarize(goals, {"lines.json"});
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_THAT(s.lines, Contains("BM_Crc16Modbus ratio 12.000 >= 3 met [strawman] the bitwise "
                                  "CRC-16"));
    EXPECT_THAT(s.lines, Contains("BM_FirmwareUpdateOverPty ratio_to_line 1.180 <= 1.2 met the "
                                  "master's line time"));
    // Exactly one line begins with "[strawman]:", and exactly two lines hold the mark: that
    // explaining line and the Crc16 row.
    EXPECT_EQ(Count(s.lines, "[strawman]:"), 1) << s.output;
    EXPECT_EQ(std::count_if(
                  s.lines.begin(), s.lines.end(),
                  [](const std::string& l) { return l.find("[strawman]") != std::string::npos; }),
              2)
        << s.output;

    // Keeps the goals text up to and including the first '\n', which is only the
    // BM_FirmwareUpdateOverPty row.
    const Summary fair = Summarize(goals.substr(0, goals.find('\n') + 1), {"lines.json"});
    ASSERT_EQ(fair.status, 0) << fair.output;
    EXPECT_THAT(fair.output, Not(HasSubstr("[strawman]")));
}

// A note in the sixth column is printed on the line directly after its row.
TEST(BenchSummaryTest, NotesFollowTheirRow) {
    const Summary s = Summarize(kConverterGoals, {"converter.json"});
    ASSERT_EQ(s.status, 0) << s.output;
    const auto row = std::find(s.lines.begin(), s.lines.end(),
                               "BM_ConvertModule/bits:32/channels:32/wrap:0 share_of_memcpy 0.520 "
                               ">= 0.5 met memcpy of the same bytes");
    ASSERT_NE(row, s.lines.end()) << s.output;
    ASSERT_NE(row + 1, s.lines.end());
    EXPECT_EQ(*(row + 1), "note: the 32 rings are written 8 at a time");
    // Only one row in kConverterGoals has a note, so exactly one note line is expected.
    EXPECT_EQ(Count(s.lines, "note:"), 1) << s.output;
}

// The values of one file's repetitions are 0.20, 0.70 and 0.90, so the median is 0.700.
TEST(BenchSummaryTest, RepeatedRunsShowTheirMedian) {
    const Summary s =
        Summarize("BM_RecorderModuleRawLink\tratio_to_tcp_echo\ta loopback TCP echo\t>= 0.4\n",
                  {"repeated.json"});
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_THAT(s.lines,
                Contains("BM_RecorderModuleRawLink ratio_to_tcp_echo 0.700 >= 0.4 met a loopback "
                         "TCP echo"));
    // The repetitions of this benchmark are shown as a single row.
    EXPECT_EQ(Count(s.lines, "BM_RecorderModuleRawLink "), 1) << s.output;
}

// One run of BM_Share with `share` as its counter, or one that stopped.
std::string OneRunFile(const std::string& share) {
    // Builds a results file holding a single benchmark, BM_Share. Its share value is inserted
    // without quotes, so "NaN" appears as a bare token.
    const std::string head =
        "{\n  \"context\": {\n    \"date\": \"2026-12-13\"\n  },\n"
        "  \"benchmarks\": [\n    {\n      \"name\": \"BM_Share\",\n"
        "      \"run_name\": \"BM_Share\",\n"
        "      \"run_type\": \"iteration\",\n"
        "      \"repetitions\": 1,\n      \"iterations\": 10,\n";
    const std::string tail = "      \"time_unit\": \"ms\"";
    // A stopped run carries error fields and has no times and no share. In both branches, tail
    // stays the last field of the object, which keeps the commas right.
    if (share == "stopped")
        return head + "      \"error_occurred\": true,\n      \"error_message\": \"no card\",\n" +
               tail + "\n    }\n  ]\n}\n";
    return head + "      \"real_time\": 2.0,\n      \"cpu_time\": 1.0,\n" + tail +
           ",\n      \"share\": " + share + "\n    }\n  ]\n}\n";
}

// Several result files of one benchmark are repeated runs as well: whatever
// their order, the median of the files' values stands for them.
TEST(BenchSummaryTest, SeveralFilesShowTheMedianOfTheirValues) {
    struct Case {
        std::vector<std::string> files;  // one run each; "repeated.json" from the fixtures
        const char* row;
    };
    // Sorted values give the median. 0.10, 0.45, 0.90 gives 0.45 in every order. 0.10, 0.35, 0.90
    // gives 0.35, which is below 0.4. With four values, 0.10, 0.45, 0.60, 0.90 gives (0.45+0.60)/2
    // = 0.525. The stopped case leaves 0.30 and 0.50, giving 0.40, which meets ">= 0.4" because
    // the bound is inclusive. The NaN case leaves 0.20, 0.70, 0.90, giving 0.70.
    const Case cases[] = {
        {{"0.10", "0.45", "0.90"}, "BM_Share share 0.450 >= 0.4 met one run"},
        {{"0.90", "0.10", "0.45"}, "BM_Share share 0.450 >= 0.4 met one run"},
        {{"0.45", "0.90", "0.10"}, "BM_Share share 0.450 >= 0.4 met one run"},
        {{"0.90", "0.35", "0.10"}, "BM_Share share 0.350 >= 0.4 NOT MET one run"},
        // Of an even number, the mean of the two in the middle.
        {{"0.90", "0.10", "0.45", "0.60"}, "BM_Share share 0.525 >= 0.4 met one run"},
        // A run that stopped gives no value; a value that is not a number is
        // outvoted by those that are.
        {{"0.30", "stopped", "0.50"}, "BM_Share share 0.400 >= 0.4 met one run"},
        {{"NaN", "0.70", "0.20", "0.90"}, "BM_Share share 0.700 >= 0.4 met one run"},
        {{"NaN"}, "BM_Share share NaN >= 0.4 NOT MET one run"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh folder, so files from an earlier case cannot join its median.
        TempDir dir;
        std::vector<std::string> results;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string file = dir / ("run" + std::to_string(i) + ".json");
            WriteFile(file, OneRunFile(c.files[i]));
            results.push_back(file);
        }
        const Summary s = Summarize("BM_Share\tshare\tone run\t>= 0.4\n", results);
        // EXPECT rather than ASSERT, so that every case runs even after one fails.
        EXPECT_EQ(s.status, 0) << c.row << "\n" << s.output;
        EXPECT_THAT(s.lines, Contains(c.row)) << s.output;
        // The trailing blank in "BM_Share " keeps the count to rows of exactly this benchmark.
        EXPECT_EQ(Count(s.lines, "BM_Share "), 1) << s.output;
    }
}

// A file with repeated runs counts with its median, as one file among others.
TEST(BenchSummaryTest, AFileOfRepeatedRunsCountsWithItsMedian) {
    // The single-run files are renamed so that they join the benchmark of repeated.json.
    TempDir dir;
    std::vector<std::string> results;
    for (const char* share : {"0.10", "0.20"}) {
        std::string text = OneRunFile(share);
        const std::string from = "BM_Share";
        // Every occurrence is replaced, in both name and run_name. The search resumes at the
        // replaced text, which does not contain "BM_Share", so the loop ends.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), "BM_RecorderModuleRawLink/iterations:50");
        // The 7 is the length of "\"share\"", quotes included.
        text.replace(text.find("\"share\""), 7, "\"ratio_to_tcp_echo\"");
        const std::string file = dir / (std::string("run") + share + ".json");
        WriteFile(file, text);
        results.push_back(file);
    }
    results.push_back("repeated.json");
    // 0.70 (the median of 0.20, 0.70, 0.90), 0.10 and 0.20: 0.20.
    const Summary s = Summarize(
        "BM_RecorderModuleRawLink\tratio_to_tcp_echo\ta loopback TCP echo\t>= 0.4\n", results);
    // The median of 0.10, 0.20 and 0.70 is 0.20, which is below 0.4, hence NOT MET.
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_THAT(s.lines, Contains("BM_RecorderModuleRawLink ratio_to_tcp_echo 0.200 >= 0.4 NOT MET "
                                  "a loopback TCP echo"))
        << s.output;
}

// A goal row whose counter is absent from the results sets status 1. The row is listed as MISSING,
// and one message on standard error says why.
TEST(BenchSummaryTest, AGoalTheResultsDoNotHoldFailsNamingIt) {
    struct Case {
        const char* row;      // of goals.tsv
        const char* listed;   // its line in the table
        const char* message;  // its line on standard error
    };
    // The last case names a benchmark whose run stopped, so the message quotes its error instead
    // of "not in the results".
    const Case cases[] = {
        {"BM_ConvertModule/bits:16/channels:8/wrap:0\tshare_of_memcpy\tmemcpy\t>= 0.5",
         "BM_ConvertModule/bits:16/channels:8/wrap:0 share_of_memcpy missing >= 0.5 MISSING memcpy",
         "bench-summary: missing: BM_ConvertModule/bits:16/channels:8/wrap:0 share_of_memcpy "
         "(goal >= 0.5): not in the results"},
        {"BM_ReaderPass100kHz\tshare_of_1ms\tthe 1 ms of a pass\t<= 1",
         "BM_ReaderPass100kHz share_of_1ms missing <= 1 MISSING the 1 ms of a pass",
         "bench-summary: missing: BM_ReaderPass100kHz share_of_1ms (goal <= 1): not in the "
         "results"},
        {"BM_ReaderPass100kHz\tpass_ms / BM_ReaderPass10kHz\tthe pass at 10 kHz\t-",
         "BM_ReaderPass100kHz pass_ms / BM_ReaderPass10kHz missing - MISSING the pass at 10 kHz",
         "bench-summary: missing: BM_ReaderPass100kHz pass_ms / BM_ReaderPass10kHz (goal -): not "
         "in the results"},
        {"BM_RecorderCommandRoundTrip\tratio_to_tcp_echo\ta loopback TCP echo\t<= 10",
         "BM_RecorderCommandRoundTrip ratio_to_tcp_echo missing <= 10 MISSING a loopback TCP echo",
         "bench-summary: missing: BM_RecorderCommandRoundTrip ratio_to_tcp_echo (goal <= 10): "
         "BM_RecorderCommandRoundTrip stopped: recorder module not reachable"},
    };
    const std::string found =
        "BM_RecorderModuleRawLink\tratio_to_tcp_echo\ta loopback TCP echo\t>= 0.4\n";
    for (const Case& c : cases) {
        // The found row is always met and is put first, so the rest of the table can be checked
        // next to the missing row.
        const Summary s = Summarize(found + c.row + "\n", {"converter.json", "repeated.json"});
        EXPECT_EQ(s.status, 1) << c.row << "\n" << s.output;
        EXPECT_THAT(s.lines, Contains(c.listed)) << s.output;
        EXPECT_THAT(s.lines, Contains(c.message)) << s.output;
        // Exactly one missing message is expected per case.
        EXPECT_EQ(Count(s.lines, "bench-summary: missing:"), 1) << s.output;
        // The rest of the table is still there.
        EXPECT_THAT(s.lines, Contains(StartsWith("BM_RecorderModuleRawLink ratio_to_tcp_echo 0.700 "
                                                 ">= 0.4 met")))
            << s.output;
    }
}

// A goal row that cannot be read sets status 2.
TEST(BenchSummaryTest, AGoalRowItCannotReadIsRefused) {
    struct Case {
        const char* row;
        const char* message;
    };
    const Case cases[] = {
        {"BM_ConvertModule\tshare_of_memcpy\tmemcpy\tat least 0.5",
         "goal \"at least 0.5\" is not \"<= x\", \">= x\" or \"-\""},
        {"BM_ConvertModule\tshare_of_memcpy\tmemcpy\t>= 0.5\tnaive",
         "the fifth column is \"strawman\" or empty, not \"naive\""},
        {"BM_ConvertModule\tshare_of_memcpy\t>= 0.5",
         "a row needs a benchmark, a counter, an anchor and a goal"},
    };
    for (const Case& c : cases) {
        const Summary s = Summarize(std::string("# goals\n") + c.row + "\n", {"converter.json"});
        EXPECT_EQ(s.status, 2) << c.row << "\n" << s.output;
        // The message is matched in the raw output, as one substring.
        EXPECT_THAT(s.output, HasSubstr("goals.tsv:2: " + std::string(c.message))) << s.output;
    }
}

}  // namespace
