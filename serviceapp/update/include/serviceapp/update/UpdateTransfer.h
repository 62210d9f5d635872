// Where firmware files come from: the update folder, the update web server, or
// nothing. Decided once at start-up; the folder probe never holds the caller
// longer than its limit, and every HTTP request has a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// UpdateSourceState values.
namespace UpdateSourceStates {
inline constexpr int Folder = 0;       // the update folder is reachable
inline constexpr int Web = 1;          // the folder is not, the web server answers
inline constexpr int Local = 2;        // "-local": no probe
inline constexpr int Unreachable = 3;  // neither
}  // namespace UpdateSourceStates

// A firmware file is the device's whole flash region; a download never keeps more.
inline constexpr std::size_t kMaxUpdateFileSize = 0x50000;

struct UpdateSourceOptions {
    // Base URL of the web server, "http://" or "https://", ending with '/'.
    std::string serverUrl;
    std::chrono::milliseconds probeLimit{1000};
    std::chrono::milliseconds connectTimeout{3000};
    // Whole request, answer included.
    std::chrono::milliseconds requestTimeout{10000};
    std::size_t maxFileSize = kMaxUpdateFileSize;
    // Whether a path is a directory; may block (a hung network file system).
    std::function<bool(const std::string&)> isDirectory = {};
    // Set by another thread to end a request early (it then fails).
    const std::atomic<bool>* cancel = nullptr;
};

// The folder probe's answer within its limit.
enum class FolderProbe { Directory, NotDirectory, TimedOut, NoThread };

// Runs `options.isDirectory` (a stat by default) on a detached thread and
// waits for it at most `options.probeLimit`.
FolderProbe ProbeUpdateDirectory(const std::string& path, const UpdateSourceOptions& options);

// 0 when the folder is reachable, else 1 when the server answers 200 for
// "firmware/index.html", else 3.
int CheckUpdateSource(const std::string& folder, const UpdateSourceOptions& options);

// GET "firmware/<name>" into `folder` (ending with '/'): 0 when a complete 200
// answer was stored under `name`, -1 otherwise (the folder then holds no new
// or partial file). `name` is a board name and ".upd".
int DownloadUpdateFile(const std::string& name, const std::string& folder,
                       const UpdateSourceOptions& options);

// The HTTP status of a GET below the server, 0 when there was no answer
// (exposed for the probe and the tests).
long HttpGetStatus(const std::string& path, const UpdateSourceOptions& options);

// Letters, digits, '_' and '-' only, 1 to 16 of them: a board name that may
// build a file name or a URL.
bool IsSafeBoardName(std::string_view name);

// The host (and port) of a URL, for the window's text.
std::string HostOfUrl(const std::string& url);

// Whether an argument after the program's path holds "-local", also inside
// another word; the words "-local" are taken out, every other argument stays
// as it is (a value that holds "-local" is still that value).
bool TakeLocalArgument(std::vector<std::string>& arguments);

// A new private folder (0700) under the system's temporary folder, ending with
// '/'; empty when it cannot be made.
std::string MakePrivateTempFolder(const std::string& prefix);

// Initialises libcurl once for the program (call before starting threads that
// use it; the functions above call it too).
void InitHttp();
