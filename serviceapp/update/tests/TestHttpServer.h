// A small HTTP/1.1 server on 127.0.0.1 at an ephemeral port for the update
// source's tests: fixed answers per path, and the faults a web server can show
// (a body cut short, an answer that stalls, a redirect). Every request is
// recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestHttpServer {
public:
    enum class Fault { None, Truncated, Stall, NoLength };
    struct Reply {
        unsigned status = 200;
        std::string body;
        Fault fault = Fault::None;
        std::string location;  // for 3xx
    };
    struct Request {
        std::string target;
        std::string agent;
    };

    TestHttpServer();
    ~TestHttpServer();

    std::uint16_t Port() const { return port_; }
    std::string Url() const;  // "http://127.0.0.1:<port>/"
    void Serve(const std::string& target, Reply reply);
    std::vector<Request> Requests() const;

    // A port on 127.0.0.1 where nothing listens: bound and never listening
    // while the object lives, so no other program can take it meanwhile.
    class ClosedPort {
    public:
        ClosedPort();
        ~ClosedPort();
        ClosedPort(const ClosedPort&) = delete;
        ClosedPort& operator=(const ClosedPort&) = delete;
        std::uint16_t Port() const { return port_; }
        std::string Url() const;  // "http://127.0.0.1:<port>/"

    private:
        int fd_ = -1;
        std::uint16_t port_ = 0;
    };

private:
    struct Impl;
    void AcceptLoop();
    void Handle(int fd);

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::map<std::string, Reply> replies_;
    std::vector<Request> requests_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};
