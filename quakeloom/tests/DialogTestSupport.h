// Test support for dialogs on the dialog base: a private environment (folders,
// path settings, runtime and log folders) and a view that records what the
// controller asks of it and runs its posted tasks when the test says so.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialogbase/DialogView.h"
#include "velkor/testing/TempDir.h"

namespace test {

// Sets environment variables for its lifetime and puts the old values back.
class ScopedEnv {
public:
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

private:
    void Save(const std::string& name) {
        for (const auto& s : saved_)
            if (s.first == name)
                return;
        const char* v = getenv(name.c_str());
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The suite's folders below a temporary folder, the path settings naming them,
// and private runtime and log folders.
class DialogEnvironment {
public:
    DialogEnvironment() {
        for (const char* key :
             {"DirConfig", "DirSignal", "DirCompressed", "DirResult", "DirCorrect", "DirHelp"}) {
            folders_[key] = tmp / key + "/";
            std::filesystem::create_directories(folders_[key]);
        }
        WriteSettings();
        env.Set("VELKOR_PATHS_INI", tmp / "paths.ini");
        env.Set("VELKOR_RUNTIME_DIR", tmp / "run");
        env.Set("VELKOR_LOG_DIR", tmp / "log");
        env.Set("XDG_DATA_HOME", tmp / "data");
        for (const char* name : {"VELKOR_UNIT", "VELKOR_UNIT_DATA", "VELKOR_HELP_VIEWER"})
            env.Unset(name);
    }

    std::string Folder(const std::string& key) { return folders_[key]; }
    // Points a key at another folder (which need not exist).
    void SetFolder(const std::string& key, const std::string& folder) {
        folders_[key] = folder;
        WriteSettings();
    }
    std::string RuntimeDir() const { return tmp / "run/"; }

    velkor::testing::TempDir tmp;
    ScopedEnv env;

private:
    void WriteSettings() {
        std::string ini = "[Paths]\n";
        for (const auto& [key, folder] : folders_)
            ini += key + "=" + folder + "\n";
        velkor::testing::WriteFile(tmp / "paths.ini", ini);
    }
    std::map<std::string, std::string> folders_;
};

class FakeView : public virtual IDialogView {
public:
    void PostToDialog(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    void SetTimer(int id, int ms) override { timers[id] = ms; }
    void KillTimer(int id) override { timers.erase(id); }
    void EndDialog() override { ++ended; }
    void ShowMessage(const std::string& caption, const std::string& text) override {
        messages.emplace_back(caption, text);
    }
    // Questions are answered from `answers` in turn, Yes once they run out.
    bool AskYesNo(const std::string& caption, const std::string& text) override {
        questions.emplace_back(caption, text);
        if (answers.empty())
            return true;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }

    bool TimerActive(int id) const { return timers.count(id) != 0; }

    // Runs the tasks posted so far.
    void RunPosted() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty())
                    return;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
        }
    }
    // Runs posted tasks as they come until `done` holds; false when `limit`
    // passes first. `done` may also wait on other threads: it is checked again
    // every few milliseconds.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            RunPosted();
            if (done())
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now > end)
                return false;
            std::unique_lock lock(mutex_);
            cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(2)),
                           [&] { return !posted_.empty(); });
        }
    }

    std::map<int, int> timers;
    int ended = 0;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::pair<std::string, std::string>> questions;
    std::deque<bool> answers;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
};

// Something that is not a regular file, made at `path`: "folder", "FIFO",
// "socket", "device" (a character device like /dev/null, which needs the
// right to make one), or "link to " one of these, made beside `path` as
// "<path>.target". False when it could not be made.
inline bool MakeNotRegularFile(const std::string& kind, const std::string& path) {
    const std::string link = "link to ";
    if (kind.rfind(link, 0) == 0) {
        const std::string target = path + ".target";
        if (!MakeNotRegularFile(kind.substr(link.size()), target))
            return false;
        std::error_code ec;
        std::filesystem::create_symlink(target, path, ec);
        return !ec;
    }
    if (kind == "folder")
        return std::filesystem::create_directory(path);
    if (kind == "FIFO")
        return mkfifo(path.c_str(), 0600) == 0;
    if (kind == "device")
        return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (kind == "socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool made =
            fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        return made;
    }
    return false;
}

// The type bits of what is at `path`, and of what a link there names.
inline std::pair<mode_t, mode_t> TypesAt(const std::string& path) {
    struct stat here {};
    struct stat named {};
    lstat(path.c_str(), &here);
    stat(path.c_str(), &named);
    return {here.st_mode & S_IFMT, named.st_mode & S_IFMT};
}

// The names below `folder` that hold ".damaged".
inline std::vector<std::string> DamagedNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().find(".damaged") != std::string::npos)
            names.push_back(e.path().filename().string());
    return names;
}

}  // namespace test
