// The crawlers keep the registry in step with the outside world: a worker
// thread checks ten times a second that the data server is alive and crawls
// about once a second over the bus-sensor records of "MyDataN000" and the data
// server's channels, registering what it finds and purging what vanished.
//
#pragma once

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "velkor/devicemanager/factory.h"

namespace velkor {

class server;
namespace nxxx {
class crawler;
}

class crawler_interface {
public:
    crawler_interface() = default;
    virtual ~crawler_interface() = default;
    crawler_interface(const crawler_interface&) = delete;
    crawler_interface& operator=(const crawler_interface&) = delete;
    virtual int crawl() = 0;
};

// Thrown at an interruption point of a crawl whose thread was asked to stop.
struct crawl_interrupted {};

class crawler : public crawler_interface {
public:
    // Called on the worker thread while the data server is gone (every 100 ms):
    // the main window closes on it.
    using close_request = ::std::function<void()>;

    // How often the worker asks whether the data server is alive; the first
    // answer comes this long after the start.
    static constexpr int check_interval_ms = 100;

    // Starts the worker thread at once; the first crawl follows about one
    // second later. Throws the thread library's error when it cannot start.
    crawler(::std::shared_ptr<factory> registry, close_request on_gone);
    // Stops the worker and waits for it, so no crawl outlives the crawler.
    ~crawler() override;

    // One full crawl on the calling thread (the worker uses it; tests too).
    int crawl() override;

    // Crawls run only while set; the main window clears it while a properties
    // dialog is open.
    ::std::atomic<bool> enabled{true};

    boost::signals2::signal<void()>& finished() { return finished_; }
    // The standard crawler's data-server control.
    velkor::server& control() { return *control_; }
    ::std::uint64_t crawls() const { return crawls_.load(); }
    ::std::uint64_t liveness_checks() const { return checks_.load(); }
    // Whether a liveness check has found the data server: a close request
    // without it means there was never a server to show.
    bool server_seen() const { return seen_.load(); }
    // The last crawl found the data server showing a playback in place of
    // its devices (none of them is registered meanwhile).
    bool playback() const;

private:
    void run(::std::stop_token stop);
    int crawl(::std::stop_token stop);

    ::std::shared_ptr<factory> factory_;
    ::std::shared_ptr<crawler_interface> std_;  // the standard crawler
    velkor::server* control_ = nullptr;
    ::std::shared_ptr<velkor::nxxx::crawler> nxxx_;
    close_request on_gone_;
    boost::signals2::signal<void()> finished_;
    ::std::atomic<::std::uint64_t> crawls_{0};
    ::std::atomic<::std::uint64_t> checks_{0};
    ::std::atomic<bool> seen_{false};
    ::std::jthread thread_;  // last: started when everything else exists
};

// Sleeps on the suite's clock; true when `stop` came first.
bool sleep_or_stop(::std::stop_token stop, int ms);

}  // namespace velkor
