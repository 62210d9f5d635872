/*
 * Implements the test server. One thread accepts connections on an ephemeral loopback port and
 * hands each to its own handler thread. That thread reads one request, records it and answers from
 * the replies table under mutex_. The destructor sets stop_, releases stalled handlers, wakes the
 * accept with a connection of its own and joins every thread.
 */
#include "TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free port, which is read back after bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // stop_ is set before the wake connection, so AcceptLoop returns on it; handlers are joined
    // after the acceptor, so none is added while they are joined.
    stopped_.notify_all();
    // Wakes the blocked accept with a connection of our own.
    {
        boost::system::error_code ignored;
        tcp::socket wake(impl_->io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        acceptor_.join();
    }
    for (std::thread& t : handlers_)
        t.join();
}

std::string TestHttpServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestHttpServer::Serve(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// getsockname reads back the port that bind chose; if socket or bind fails, port_ stays 0.
TestHttpServer::ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

TestHttpServer::ClosedPort::~ClosedPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TestHttpServer::ClosedPort::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestHttpServer::AcceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(impl_->io);
        // stop_ is checked after every accept, so the destructor's wake connection ends the loop,
        // and a failed accept is skipped. The descriptor is released to a handler thread, which
        // wraps it in its own io_context.
        impl_->acceptor.accept(socket, ec);
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        if (ec)
            continue;
        handlers_.emplace_back([this, fd = socket.release()] { Handle(fd); });
    }
}

void TestHttpServer::Handle(int fd) {
    asio::io_context io;
    tcp::socket socket(io, tcp::v4(), fd);
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec)
        return;
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {std::string(request.target()), std::string(request[http::field::user_agent])});
        const auto it = replies_.find(std::string(request.target()));
        // A target with no reply set gets 404 "not here".
        reply = it != replies_.end() ? it->second : Reply{404, "not here", Fault::None, {}};
    }

    if (reply.fault == Fault::None) {
        // 11 is HTTP/1.1; prepare_payload sets Content-Length from the body.
        http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
        response.set(http::field::content_type, "application/octet-stream");
        if (!reply.location.empty())
            response.set(http::field::location, reply.location);
        response.body() = reply.body;
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
    }
    // The faults are written by hand: headers that promise what the body breaks.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    // The status line says "OK" whatever the code. NoLength sends the whole body and ends it by
    // closing the connection. Truncated and Stall announce the full length but send only half: a
    // 10-byte body sends 5.
    if (reply.fault == Fault::NoLength)
        head += "Connection: close\r\n\r\n";
    else
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    const std::size_t half =
        reply.fault == Fault::NoLength ? reply.body.size() : reply.body.size() / 2;
    asio::write(socket, asio::buffer(reply.body.data(), half), ec);
    if (reply.fault == Fault::Stall) {
        // Holds the connection open until the server stops.
        std::unique_lock lock(mutex_);
        // Released by the destructor's notify_all, which comes before its joins.
        stopped_.wait(lock, [&] { return stop_; });
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
}
