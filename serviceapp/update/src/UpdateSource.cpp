/*
 * Holds the update source, decided once, and downloads firmware files in the web state on a single
 * worker thread started on first need. Decide fixes the state and Show derives the effective
 * folder from it. RequestDownload queues each board name once for DownloadLoop; queue_,
 * requested_, running_ and completed_ are shared under mutex_.
 */
#include "serviceapp/update/UpdateSource.h"

#include <filesystem>

// Pointing the requests' cancel flag at stop_ lets the destructor abort a download in progress
// instead of waiting out its time limit.
CUpdateSource::CUpdateSource(UpdateSourceOptions options) : options_(std::move(options)) {
    options_.cancel = &stop_;
}

CUpdateSource::~CUpdateSource() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    if (!tempFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempFolder_, ignored);
    }
}

// Only a call made while state_ is negative decides; later calls return that state whatever their
// arguments.
int CUpdateSource::Decide(bool local, const std::string& folder) {
    if (state_ < 0)
        state_ = local ? UpdateSourceStates::Local : CheckUpdateSource(folder, options_);
    return state_;
}

UpdateSourceView CUpdateSource::Show(const std::string& configuredPath) {
    UpdateSourceView view;
    switch (state_) {
        case UpdateSourceStates::Web:
            // The temporary folder is made once; if that fails effectivePath_ is empty and
            // RequestDownload then queues nothing.
            if (tempFolder_.empty())
                tempFolder_ = MakePrivateTempFolder("KivNxxxServiceWork");
            effectivePath_ = tempFolder_;
            view.text = "Возможно обновление ПО с " + HostOfUrl(options_.serverUrl);
            view.chooseFolderEnabled = false;
            break;
        case UpdateSourceStates::Unreachable:
            effectivePath_ = configuredPath;
            view.text = "Нет доступа к обновлению";
            view.chooseFolderEnabled = false;
            view.updateEnabled = false;
            break;
        default:
            effectivePath_ = configuredPath;
            view.text = configuredPath;
            break;
    }
    return view;
}

void CUpdateSource::RequestDownload(const std::string& boardName) {
    if (state_ != UpdateSourceStates::Web || effectivePath_.empty() || !IsSafeBoardName(boardName))
        return;
    {
        std::lock_guard lock(mutex_);
        // A board is queued at most once for the object's life, even if its download failed; the
        // entry keeps the folder that was effective when it was requested.
        if (!requested_.insert(boardName).second)
            return;
        queue_.emplace_back(boardName, effectivePath_);
        if (!worker_.joinable())
            worker_ = std::thread([this] { DownloadLoop(); });
    }
    wake_.notify_one();
}

std::size_t CUpdateSource::PendingDownloads() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void CUpdateSource::DownloadLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
        if (stop_)
            return;
        // The download runs unlocked so callers can queue more meanwhile; running_ keeps
        // PendingDownloads counting it. On stop, entries still queued are dropped.
        const auto [board, folder] = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        const bool stored = DownloadUpdateFile(board + ".upd", folder, options_) == 0;
        lock.lock();
        --running_;
        if (stored)
            ++completed_;
    }
}
