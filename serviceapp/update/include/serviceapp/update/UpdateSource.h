// The update source of the main window: its state, decided once; the folder
// the firmware files are read from (the configured one, or a private
// temporary folder while files come from the web server); what edit 1009 and
// buttons 1003 and 1010 show; and the downloads, made on a thread of their own
// so that the window never waits for the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "serviceapp/update/UpdateTransfer.h"

struct UpdateSourceView {
    std::string text;                 // edit 1009
    bool chooseFolderEnabled = true;  // button 1010
    bool updateEnabled = true;        // button 1003
};

class CUpdateSource {
public:
    explicit CUpdateSource(UpdateSourceOptions options);
    // Stops the downloads and removes the temporary folder.
    ~CUpdateSource();
    CUpdateSource(const CUpdateSource&) = delete;
    CUpdateSource& operator=(const CUpdateSource&) = delete;

    // Decides the state: 2 for local work without a probe, else the check of
    // `folder`. Later calls keep the first decision.
    int Decide(bool local, const std::string& folder);
    int State() const { return state_; }

    // The configured folder changed (or is shown for the first time): the
    // folder to read from and what the window shows.
    UpdateSourceView Show(const std::string& configuredPath);
    // The folder firmware files are read from; never written to the settings.
    const std::string& EffectivePath() const { return effectivePath_; }

    // Web state: the board's ".upd" is fetched in the background, once per run
    // (a failed fetch is not retried). Other states, and unsafe names: nothing.
    void RequestDownload(const std::string& boardName);
    // Downloads that stored a file; grows so the window knows to rebuild.
    std::uint64_t CompletedDownloads() const { return completed_.load(); }
    // Requests not finished yet.
    std::size_t PendingDownloads() const;

private:
    void DownloadLoop();

    UpdateSourceOptions options_;
    int state_ = -1;
    std::string effectivePath_;
    std::string tempFolder_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;  // board, folder
    std::set<std::string> requested_;
    std::size_t running_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> completed_{0};
    std::thread worker_;
};
