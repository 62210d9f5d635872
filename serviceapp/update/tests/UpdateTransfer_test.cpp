/*
 * Runs the update code end to end against a local TestHttpServer and temporary folders.
 * CheckUpdateSource and ProbeUpdateDirectory pick a state, DownloadUpdateFile stores one file,
 * CUpdateSource keeps the decided state and a private temporary folder, and CUpdateNotes asks that
 * source for background downloads. The tests pin the returned state numbers: 0 for a reachable
 * directory, 1 when the server answers its index page, 2 for local work, and 3 when neither is
 * reachable. Each test owns its own server and folders. The server's request log is how a test
 * checks what was, or was not, asked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "TestHttpServer.h"
#include "TestVersions.h"
#include "serviceapp/update/UpdateNotes.h"
#include "serviceapp/update/UpdateSource.h"
#include "serviceapp/update/UpdateTransfer.h"
#include "sim/nxxx/FirmwareImage.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using Fault = TestHttpServer::Fault;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

// The timeouts are long enough that only tests which lower them on purpose can reach them.
UpdateSourceOptions OptionsFor(const std::string& url) {
    UpdateSourceOptions o;
    o.serverUrl = url;
    o.connectTimeout = 5s;
    o.requestTimeout = 10s;
    return o;
}

// Hidden dot files count too, so a leftover partial download shows up as one extra entry.
std::size_t EntriesIn(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

// Nothing listens on port 1 of loopback, so a 0 here shows that a reachable folder is accepted
// without asking the server.
TEST(UpdateSourceCheck, AReachableFolderNeedsNoServer) {
    TempDir dir;
    EXPECT_EQ(CheckUpdateSource(dir.Path() + "/", OptionsFor("http://127.0.0.1:1/")), 0);
}

// One answer of the index page, paired with the state CheckUpdateSource must return for it.
struct CheckCase {
    const char* name;
    TestHttpServer::Reply index;
    int state;
};

class UpdateSourceCheckWeb : public ::testing::TestWithParam<CheckCase> {};

// Each of the two calls must make exactly one request, for the index page and with the fixed agent
// string. A total of two requests also shows that the "/elsewhere" redirect target is never
// fetched.
TEST_P(UpdateSourceCheckWeb, AnUnreachableFolderAsksTheServer) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", GetParam().index);
    server.Serve("/elsewhere", {200, "moved here", Fault::None, {}});
    TempDir dir;
    const std::string file = dir / "plain-file";
    velkor::testing::WriteFile(file, "x");

    // "missing/" is never created under the temporary folder, so the folder check fails and the
    // server decides.
    EXPECT_EQ(CheckUpdateSource(dir / "missing/", OptionsFor(server.Url())), GetParam().state);
    // A file in place of the folder is no folder either.
    EXPECT_EQ(CheckUpdateSource(file, OptionsFor(server.Url())), GetParam().state);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/firmware/index.html");
    EXPECT_EQ(requests[0].agent, "KivNxxxServiceWork");
}

// The lambda turns each case's name field into its test name.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateSourceCheckWeb,
    ::testing::Values(CheckCase{"Ok", {200, "<html/>", Fault::None, {}}, 1},
                      CheckCase{"NotFound", {404, "", Fault::None, {}}, 3},
                      CheckCase{"ServerError", {500, "", Fault::None, {}}, 3},
                      // Redirects are not followed, even to a page that answers.
                      CheckCase{"Redirect", {302, "", Fault::None, "/elsewhere"}, 3}),
    [](const auto& p) { return std::string(p.param.name); });

// ClosedPort yields an address with no listener, so the web check has nobody to answer it.
TEST(UpdateSourceCheck, NoListenerIsUnreachable) {
    TempDir dir;
    const TestHttpServer::ClosedPort closed;
    const std::string url = closed.Url();
    EXPECT_EQ(CheckUpdateSource(dir / "missing/", OptionsFor(url)), 3);
    // Only web addresses are asked.
    EXPECT_EQ(CheckUpdateSource(dir / "missing/", OptionsFor("file:///etc/")), 3);
}

// The folder check is injected through options.isDirectory and blocked on a gate.
// ProbeUpdateDirectory must give up after probeLimit (50 ms) with TimedOut rather than wait.
// CheckUpdateSource must then go on to the server and return 1 while the folder check is still
// hung.
TEST(UpdateSourceCheck, AHungFolderProbeIsLeftBehindAfterItsLimit) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", Fault::None, {}});
    // Held by shared_ptr because an abandoned probe thread may still be inside the lambda after
    // the check calls return, and it must find the gate alive.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        bool left = false;
    };
    auto gate = std::make_shared<Gate>();
    UpdateSourceOptions options = OptionsFor(server.Url());
    options.probeLimit = 50ms;
    // Blocks until the test opens the gate, then sets left so the test knows a probe has come out.
    options.isDirectory = [gate](const std::string&) {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->left = true;
        gate->cv.notify_all();
        return true;
    };

    EXPECT_EQ(ProbeUpdateDirectory("/net/hung/", options), FolderProbe::TimedOut);
    // The web probe follows at once.
    EXPECT_EQ(CheckUpdateSource("/net/hung/", options), 1);

    // Opens the gate and waits until at least one blocked probe has returned before the server and
    // gate go out of scope.
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->left; });
}

// The 3000-byte answer must be stored under its own name in the folder. The stale partial file
// beside it must be removed, leaving exactly one entry.
TEST(UpdateDownload, ACompleteAnswerIsStoredUnderItsName) {
    TestHttpServer server;
    const std::string image(3000, '\x5a');
    server.Serve("/firmware/KivN109i.upd", {200, image, Fault::None, {}});
    TempDir dir;
    // What a download that was killed left beside the file goes too.
    velkor::testing::WriteFile(dir / ".KivN109i.upd.Xy12Zw", "half");
    EXPECT_EQ(DownloadUpdateFile("KivN109i.upd", dir.Path() + "/", OptionsFor(server.Url())), 0);
    EXPECT_EQ(ReadFile(dir / "KivN109i.upd"), image);
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

// One faulty answer that must make the download fail.
struct FailCase {
    const char* name;
    TestHttpServer::Reply reply;
};

class UpdateDownloadFails : public ::testing::TestWithParam<FailCase> {};

// With a 1000-byte size limit, every faulty answer must make DownloadUpdateFile return -1. The
// existing file must keep its "old" contents, and no temporary file may remain, so the folder
// still holds one entry.
TEST_P(UpdateDownloadFails, LeavesNoFileAndAnOldOneIntact) {
    TestHttpServer server;
    server.Serve("/firmware/N2.upd", GetParam().reply);
    server.Serve("/elsewhere", {200, "moved here", Fault::None, {}});
    TempDir dir;
    velkor::testing::WriteFile(dir / "N2.upd", "old");
    UpdateSourceOptions options = OptionsFor(server.Url());
    options.maxFileSize = 1000;
    options.requestTimeout = 300ms;  // only the stalled answer reaches it

    EXPECT_EQ(DownloadUpdateFile("N2.upd", dir.Path() + "/", options), -1);
    EXPECT_EQ(ReadFile(dir / "N2.upd"), "old");
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

// The cases are a not-found answer, a redirect that must not be followed, a body cut short, a body
// that stalls past the 300 ms timeout, and bodies over the limit both with and without a length.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateDownloadFails,
    ::testing::Values(FailCase{"NotFound", {404, "missing", Fault::None, {}}},
                      FailCase{"Redirect", {301, "", Fault::None, "/elsewhere"}},
                      FailCase{"Truncated", {200, std::string(800, 'a'), Fault::Truncated, {}}},
                      FailCase{"Stalled", {200, std::string(800, 'a'), Fault::Stall, {}}},
                      // Larger than a firmware file: with a length, and without one.
                      FailCase{"TooLarge", {200, std::string(1001, 'a'), Fault::None, {}}},
                      FailCase{"TooLargeUnannounced",
                               {200, std::string(5000, 'a'), Fault::NoLength, {}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Bad destinations and names are refused before any request is made, so the server log stays
// empty. The rejected names cover parent paths, a name without ".upd", an empty stem, slashes,
// spaces, percent escapes, non-ASCII letters, and a 17-character stem.
TEST(UpdateDownload, RefusesWhatItCannotStoreOrName) {
    TestHttpServer server;
    server.Serve("/firmware/N2.upd", {200, "image", Fault::None, {}});
    const UpdateSourceOptions options = OptionsFor(server.Url());
    TempDir dir;
    // A folder that does not exist: no file can be made, which is a failure.
    EXPECT_EQ(DownloadUpdateFile("N2.upd", dir / "missing/", options), -1);
    // Streaming the name into the expectation shows which name was wrongly accepted.
    for (const char* name : {"../N2.upd", "N2", ".upd", "a/b.upd", "N 2.upd", "N2%2f.upd",
                             "Имя.upd", "ABCDEFGHIJKLMNOPQ.upd"})
        EXPECT_EQ(DownloadUpdateFile(name, dir.Path() + "/", options), -1) << name;
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(EntriesIn(dir.Path()), 0u);
}

// A Decide result of 1 is kept: a later call with local work still returns 1. Show names the
// server's host and port, disables choosing a folder and enables updating. EffectivePath is a
// fresh 0700 folder, ending in '/', independent of the configured folder, and removed when the
// source is destroyed.
TEST(UpdateSourceState, WebStateReadsFromAPrivateTemporaryFolder) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", Fault::None, {}});
    std::string temp;
    {
        CUpdateSource source(OptionsFor(server.Url()));
        EXPECT_EQ(source.Decide(false, "/nonexistent/velkor/"), 1);
        // Decided once.
        EXPECT_EQ(source.Decide(true, "/"), 1);
        const UpdateSourceView view = source.Show("/srv/fw/");
        EXPECT_EQ(view.text, "Возможно обновление ПО с 127.0.0.1:" + std::to_string(server.Port()));
        EXPECT_FALSE(view.chooseFolderEnabled);
        EXPECT_TRUE(view.updateEnabled);
        temp = source.EffectivePath();
        ASSERT_FALSE(temp.empty());
        EXPECT_NE(temp, "/srv/fw/");
        EXPECT_EQ(temp.back(), '/');
        // Masking with 0777 keeps only the permission bits, so the type bits do not affect the
        // comparison.
        struct stat st {};
        ASSERT_EQ(stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Another configured folder keeps the temporary one.
        source.Show("/srv/other/");
        EXPECT_EQ(source.EffectivePath(), temp);
    }
    // Checked after the scope closes, so the destructor must have removed the temporary folder.
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// State 0 shows the configured folder, enables choosing a folder, and uses that folder as
// EffectivePath. State 2 with local work returns without any request. State 3 shows the no-access
// text and disables both choosing and updating.
TEST(UpdateSourceState, OtherStatesShowTheConfiguredFolder) {
    TempDir dir;
    {
        CUpdateSource source(OptionsFor("http://127.0.0.1:1/"));
        EXPECT_EQ(source.Decide(false, dir.Path() + "/"), 0);
        const UpdateSourceView view = source.Show("/srv/fw/");
        EXPECT_EQ(view.text, "/srv/fw/");
        EXPECT_TRUE(view.chooseFolderEnabled);
        EXPECT_EQ(source.EffectivePath(), "/srv/fw/");
    }
    {
        // Local work asks nobody.
        TestHttpServer server;
        CUpdateSource source(OptionsFor(server.Url()));
        EXPECT_EQ(source.Decide(true, "/nonexistent/"), 2);
        EXPECT_EQ(source.Show("/srv/fw/").text, "/srv/fw/");
        EXPECT_TRUE(server.Requests().empty());
    }
    {
        const TestHttpServer::ClosedPort closed;
        CUpdateSource source(OptionsFor(closed.Url()));
        EXPECT_EQ(source.Decide(false, "/nonexistent/"), 3);
        const UpdateSourceView view = source.Show("/srv/fw/");
        EXPECT_EQ(view.text, "Нет доступа к обновлению");
        EXPECT_FALSE(view.chooseFolderEnabled);
        EXPECT_FALSE(view.updateEnabled);
    }
}

// The search callback records the folder plus the searched name and returns an empty result, so
// every row counts as missing its file. Three rebuilds with repeated notes must still download
// each board file only once. A true flag asks for the name with "i" appended, a false flag for the
// plain name. The "../x" board makes no request.
TEST(UpdateNotesWeb, RowsFetchTheirBoardsFilesInTheBackgroundOnce) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", Fault::None, {}});
    server.Serve("/firmware/KivN109i.upd", {200, "device image", Fault::None, {}});
    server.Serve("/firmware/KivN109.upd", {200, "master image", Fault::None, {}});
    CUpdateSource source(OptionsFor(server.Url()));
    ASSERT_EQ(source.Decide(false, "/nonexistent/"), 1);
    source.Show("/srv/fw/");
    std::vector<std::string> searched;
    CUpdateNotes notes(source, [&](const std::string& folder, const DeviceVersionInfo& d) {
        searched.push_back(folder + d.boardName);
        return FirmwareSearchResult{};
    });

    // Repeating rows within one rebuild and across rebuilds checks that a download already asked
    // for is not asked for again.
    for (int rebuild = 0; rebuild < 3; ++rebuild) {
        notes.BeginRebuild();
        notes.NoteFor(Version("KivN109", 2, 4), true);
        notes.NoteFor(Version("KivN109", 2, 4), false);
        notes.NoteFor(Version("KivN109", 2, 4), true);
        notes.NoteFor(Version("../x", 2, 4), true);
    }
    // Downloads run in the background, so the test polls until none is pending before reading the
    // results.
    ASSERT_TRUE(WaitUntil([&] { return source.PendingDownloads() == 0; }));
    EXPECT_EQ(source.CompletedDownloads(), 2u);

    // Sorted because the two file requests may reach the server in either order.
    std::vector<std::string> targets;
    for (const auto& r : server.Requests())
        targets.push_back(r.target);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/firmware/KivN109.upd", "/firmware/KivN109i.upd",
                                                 "/firmware/index.html"}));
    // Downloaded files land in the source's private temporary folder.
    EXPECT_EQ(ReadFile(source.EffectivePath() + "KivN109i.upd"), "device image");
    EXPECT_EQ(ReadFile(source.EffectivePath() + "KivN109.upd"), "master image");
    // The next rebuild sees the new files and searches again.
    const std::size_t before = searched.size();
    notes.BeginRebuild();
    notes.NoteFor(Version("KivN109", 2, 4), true);
    // Exactly one search follows the new note, made in the temporary folder for the "i" file.
    EXPECT_EQ(searched.size(), before + 1);
    EXPECT_EQ(searched.back(), source.EffectivePath() + "KivN109i");
}

// The image is built with a deliberate CodeCrc flaw. Before the download the real
// SearchFirmwareFile reports the file as missing; after it, the same row reports the file as
// damaged.
TEST(UpdateNotesWeb, ADownloadedImageWithABadChecksumShowsAsDamaged) {
    const auto bytes = velkor::sim::BuildFirmwareImage(
        {"N2", 1, 1, 0x30000, 1, velkor::sim::FirmwareImageSpec::Flaw::CodeCrc});
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", Fault::None, {}});
    server.Serve("/firmware/N2.upd",
                 {200, std::string(bytes.begin(), bytes.end()), Fault::None, {}});
    CUpdateSource source(OptionsFor(server.Url()));
    ASSERT_EQ(source.Decide(false, "/nonexistent/"), 1);
    source.Show("/srv/fw/");
    CUpdateNotes notes(source, SearchFirmwareFile);
    notes.BeginRebuild();
    // The first note both reports the absence and starts the background download.
    EXPECT_EQ(notes.NoteFor(Version("N2", 1, 0), true), "Файл обновления отсутствует");
    ASSERT_TRUE(WaitUntil([&] { return source.PendingDownloads() == 0; }));
    ASSERT_EQ(source.CompletedDownloads(), 1u);
    notes.BeginRebuild();
    EXPECT_EQ(notes.NoteFor(Version("N2", 1, 0), true), "Файл обновления поврежден");
}

// The file answer stalls and never completes. Destroying the source must still return, ending the
// download and removing the temporary folder.
TEST(UpdateNotesWeb, StoppingTheSourceEndsAStalledDownload) {
    TestHttpServer server;
    server.Serve("/firmware/index.html", {200, "ok", Fault::None, {}});
    server.Serve("/firmware/N2.upd", {200, std::string(100, 'a'), Fault::Stall, {}});
    auto source = std::make_unique<CUpdateSource>(OptionsFor(server.Url()));
    ASSERT_EQ(source->Decide(false, "/nonexistent/"), 1);
    source->Show("");
    source->RequestDownload("N2");
    // Two requests means the index check and the stalled file request have both reached the
    // server.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }));
    const std::string temp = source->EffectivePath();
    source.reset();  // returns although the server never finishes the answer
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// The cases show that TakeLocalArgument returns true when any argument after the program path
// contains "-local", matching case-sensitively. Only an argument that is exactly "-local" is
// removed, and the program path itself is never looked at.
TEST(LocalArgument, CountsAnywhereAfterTheProgramPath) {
    struct Case {
        std::vector<std::string> args;
        bool local;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{"prog", "-local"}, true, {"prog"}},
        {{"prog", "--connect", "1000:21", "-local"}, true, {"prog", "--connect", "1000:21"}},
        {{"prog", "--connect", "-localhost"}, true, {"prog", "--connect", "-localhost"}},
        {{"/opt/x-local/prog"}, false, {"/opt/x-local/prog"}},
        {{"/opt/x-local/prog", "--print-log"}, false, {"/opt/x-local/prog", "--print-log"}},
        {{"prog", "work-local"}, true, {"prog", "work-local"}},
        {{"prog", "--screenshot", "/tmp/x-local.png"},
         true,
         {"prog", "--screenshot", "/tmp/x-local.png"}},
        {{"prog", "--screenshot=/tmp/x-local.png", "-local"},
         true,
         {"prog", "--screenshot=/tmp/x-local.png"}},
        {{"prog", "-LOCAL"}, false, {"prog", "-LOCAL"}},
    };
    // Copied because TakeLocalArgument edits the vector it is given. The last argument is streamed
    // to name the failing case.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        EXPECT_EQ(TakeLocalArgument(args), c.local) << c.args.back();
        EXPECT_EQ(args, c.rest);
    }
}

}  // namespace
