// The device manager's tests against a real data server: KivServer on KADC's
// simulated devices, for the tests of one suite. Its folder holds kadc.ini and
// paths.ini (the folder is the configuration and correction folder) and the
// logs; the settings are this process's too, since it drives the same devices
// through KADC and the server. A crawl puts the server's objects in a registry.
// Include it after the headers that name the standard library inside
// namespace velkor: it opens velkor::std.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "velkor/devicemanager/factory.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace devicemanager_test {

class ServedDevices {
public:
    // `kadc` is KADC's configuration; `folders` name more path settings that
    // are the folder too ("DirSignal"); shared memory names begin with
    // `prefix` and the process id.
    ServedDevices(const std::string& kadc, const std::string& prefix,
                  std::initializer_list<const char*> folders = {}) {
        velkor::testing::WriteFile(dir_ / "kadc.ini", kadc);
        std::string paths = "[Paths]\n";
        for (const char* name : {"DirConfig", "DirCorrect"})
            paths += std::string(name) + "=" + dir_.Path() + "/\n";
        for (const char* name : folders)
            paths += std::string(name) + "=" + dir_.Path() + "/\n";
        velkor::testing::WriteFile(dir_ / "paths.ini", paths);
        env_ = {"VELKOR_KADC_CONFIG=" + (dir_ / "kadc.ini"),
                "VELKOR_PATHS_INI=" + (dir_ / "paths.ini"), "VELKOR_LOG_DIR=" + dir_.Path(),
                "VELKOR_RUNTIME_DIR=" + runtime_.Path(),
                "VELKOR_SHM_PREFIX=" + prefix + std::to_string(getpid()) + "-"};
        for (const std::string& e : env_) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
    ~ServedDevices() {
        crawler_.reset();
        registry_.reset();
        if (server_ && server_->Started())
            server_->Stop(SIGTERM);
    }
    ServedDevices(const ServedDevices&) = delete;
    ServedDevices& operator=(const ServedDevices&) = delete;

    // Starts the server (`program`) on what the folder holds by then.
    void Start(const std::string& program) {
        server_ = std::make_unique<velkor::testing::ChildProcess>(program,
                                                                  std::vector<std::string>{}, env_);
    }
    bool Started() const { return server_ && server_->Started(); }
    // Sends `signal` to the server (SIGCONT after Pause).
    void Signal(int signal) {
        if (server_)
            server_->Signal(signal);
    }
    // Stops the server until SIGCONT: a server that does not answer.
    bool Pause() { return server_ && server_->Pause(); }

    // Crawls into a new registry until `ready` says the server shows what the
    // tests need: the control connects when it is made, and the server opens
    // the devices a while after it started. False when three minutes pass.
    bool CrawlUntil(const std::function<bool()>& ready) {
        return velkor::testing::WaitUntil(
            [&] {
                crawler_.reset();
                registry_ = std::make_shared<velkor::factory>();
                crawler_ = std::make_unique<velkor::std::crawler>(registry_);
                crawler_->crawl();
                return ready();
            },
            std::chrono::minutes(3));
    }
    // Whether the registry holds each of these standard devices.
    bool Has(std::initializer_list<const char*> devices) const {
        const auto held = registry_->lock();
        for (const char* name : devices)
            if (velkor::std::device_of(registry_->find(name)) == nullptr)
                return false;
        return true;
    }

    const velkor::testing::TempDir& Dir() const { return dir_; }
    velkor::factory& Registry() const { return *registry_; }

private:
    velkor::testing::TempDir dir_;
    velkor::testing::TempDir runtime_;
    std::vector<std::string> env_;
    std::unique_ptr<velkor::testing::ChildProcess> server_;
    std::shared_ptr<velkor::factory> registry_ = std::make_shared<velkor::factory>();
    std::unique_ptr<velkor::std::crawler> crawler_;
};

}  // namespace devicemanager_test
