/*
 * Does the network and file work behind the update source. It runs a time-limited folder probe on
 * a detached thread and makes libcurl GET requests through NewRequest with one fixed set of rules.
 * A download writes a size-capped 200 body through a file replacement that is committed only on
 * success. CheckUpdateSource chains the probe and a status request. DownloadUpdateFile checks the
 * name before any request is made, so only names that pass IsSafeBoardName reach a URL or a path.
 */
#include "serviceapp/update/UpdateTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "velkor/platform/replace_file.h"

namespace {

constexpr const char* kAgent = "KivNxxxServiceWork";

bool StatIsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rfind at position 0 can only match at the start, so this is a prefix test.
bool IsHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A nonzero return makes libcurl abort the transfer, so perform fails once the flag is set.
int Cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// A GET request with the rules every request of the program keeps: its agent,
// time limits, no redirects, http and https only, certificates verified.
CurlHandle NewRequest(const std::string& path, const UpdateSourceOptions& options) {
    InitHttp();
    if (!IsHttpUrl(options.serverUrl))
        return nullptr;
    CurlHandle h(curl_easy_init());
    if (!h)
        return nullptr;
    std::string url = options.serverUrl;
    // Reached only with a non-empty serverUrl, since the scheme test passed first, so url.back()
    // is valid.
    if (url.back() != '/')
        url += '/';
    url += path;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kAgent);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which requests made on worker
    // threads need.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.requestTimeout.count()));
    // The progress callback is switched on only when there is a flag to poll.
    if (options.cancel != nullptr) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Cancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.cancel);
    }
    return h;
}

// Claims every byte, so a body nobody reads does not fail the request.
std::size_t DropBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

struct Download {
    CURL* curl = nullptr;
    velkor::platform::FileReplacement* file = nullptr;
    std::size_t written = 0;
    std::size_t limit = 0;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    // The status is checked on every chunk, so an error page's body is never written. Testing
    // bytes > limit - written cannot wrap because written never exceeds limit: with limit 0x50000
    // and 0x4FF00 written, a chunk of 0x200 bytes fails.
    long status = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    // Another answer than 200 or a body larger than a firmware file: stop.
    if (status != 200 || bytes > d->limit - d->written)
        return CURL_WRITEFUNC_ERROR;
    if (!d->file->Write(std::string_view(data, bytes)))
        return CURL_WRITEFUNC_ERROR;
    d->written += bytes;
    return bytes;
}

}  // namespace

// call_once runs curl_global_init once even when several threads arrive at the same time.
void InitHttp() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FolderProbe ProbeUpdateDirectory(const std::string& path, const UpdateSourceOptions& options) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool directory = false;
    };
    // The state is shared so that a probe thread outliving a timed-out wait still has somewhere to
    // write; the lambda copies probe and path for the same reason.
    auto shared = std::make_shared<Shared>();
    auto probe = options.isDirectory ? options.isDirectory : StatIsDirectory;
    try {
        // Detached: a probe stuck in the file system is left behind, not waited for.
        std::thread([shared, probe, path] {
            const bool directory = probe(path);
            std::lock_guard lock(shared->mutex);
            shared->finished = true;
            shared->directory = directory;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return FolderProbe::NoThread;
    }
    std::unique_lock lock(shared->mutex);
    // The predicate covers a probe that finished before the wait began, and spurious wake-ups.
    if (!shared->done.wait_for(lock, options.probeLimit, [&] { return shared->finished; }))
        return FolderProbe::TimedOut;
    return shared->directory ? FolderProbe::Directory : FolderProbe::NotDirectory;
}

// Redirects are not followed, so a 3xx answer comes back as its own status. 0 means there was no
// handle or the transfer failed (refused, timed out or cancelled).
long HttpGetStatus(const std::string& path, const UpdateSourceOptions& options) {
    CurlHandle h = NewRequest(path, options);
    if (!h)
        return 0;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, DropBody);
    long status = 0;
    if (curl_easy_perform(h.get()) == CURLE_OK)
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

int CheckUpdateSource(const std::string& folder, const UpdateSourceOptions& options) {
    switch (ProbeUpdateDirectory(folder, options)) {
        case FolderProbe::Directory:
            return UpdateSourceStates::Folder;
        // Without a thread the folder's state is unknown and the web is not tried either; a probe
        // that only timed out falls through to the web check.
        case FolderProbe::NoThread:
            return UpdateSourceStates::Unreachable;
        case FolderProbe::NotDirectory:
        case FolderProbe::TimedOut:
            break;
    }
    return HttpGetStatus("firmware/index.html", options) == 200 ? UpdateSourceStates::Web
                                                                : UpdateSourceStates::Unreachable;
}

// ASCII only: the bytes of a UTF-8 letter fall outside every range, so "Плата" fails.
bool IsSafeBoardName(std::string_view name) {
    if (name.empty() || name.size() > 16)
        return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-';
    });
}

int DownloadUpdateFile(const std::string& name, const std::string& folder,
                       const UpdateSourceOptions& options) {
    constexpr std::string_view kExtension = ".upd";
    // ".upd" alone is rejected by the size test, and the part before the extension must pass
    // IsSafeBoardName.
    if (name.size() <= kExtension.size() || !name.ends_with(kExtension) ||
        !IsSafeBoardName(std::string_view(name).substr(0, name.size() - kExtension.size())) ||
        folder.empty())
        return -1;
    std::string dir = folder;
    if (dir.back() != '/')
        dir += '/';
    CurlHandle h = NewRequest("firmware/" + name, options);
    if (!h)
        return -1;

    // Written beside the file and put in its place only when the answer was
    // whole; what a killed download left there goes now.
    velkor::platform::FileReplacement file(dir + name);
    if (!file)
        return -1;
    Download d{h.get(), &file, 0, options.maxFileSize};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
    // With this, libcurl refuses a body whose announced length is too large before any of it
    // arrives; WriteBody's limit covers answers that announce no length.
    curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options.maxFileSize));
    long status = 0;
    bool ok = curl_easy_perform(h.get()) == CURLE_OK;
    // The status is checked again after perform, because a non-200 answer with an empty body never
    // calls WriteBody and perform can then succeed. A body cut short makes perform fail; in both
    // cases Commit is never called.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    ok = ok && status == 200 && file.Commit();
    return ok ? 0 : -1;
}

std::string HostOfUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool TakeLocalArgument(std::vector<std::string>& arguments) {
    // "-local" counts anywhere, inside another word too, but not in the
    // program's own path: a folder named "x-local" must not switch off the
    // update check. Only the word "-local" itself is taken out: a value that
    // holds it ("--screenshot /tmp/x-local.png") stays the value it is.
    if (arguments.size() < 2)
        return false;
    const auto first = arguments.begin() + 1;
    const bool local = std::any_of(first, arguments.end(), [](const std::string& arg) {
        return arg.find("-local") != std::string::npos;
    });
    arguments.erase(std::remove(first, arguments.end(), std::string("-local")), arguments.end());
    return local;
}

std::string MakePrivateTempFolder(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700; if the temporary
    // path cannot be found, "/tmp" is used.
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern + "/";
}
