// Round trip of a 240-byte payload over a library link against a plain
// blocking TCP socket doing the same exchange with the same echo peer, in one
// run. The ratio shows what the event loop and the polling receive add.
//
// The run makes its own network namespace when it may (so no port of the
// machine is touched); otherwise it uses the loopback with free ports only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../OwnNetwork.h"
#include "buscore/netlib/EthLib.h"
#include "sim/netconv/KdcpConverterSim.h"

namespace {

constexpr int kPayload = 240;
std::uint16_t g_kdcpPort = 21847;

double NowUs() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint16_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A blocking echo peer, one thread per client.
class EchoPeer {
public:
    EchoPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    break;
                clients_.emplace_back([c] {
                    const int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    char buf[4096];
                    ssize_t got;
                    while ((got = recv(c, buf, sizeof buf, 0)) > 0)
                        if (send(c, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
                            break;
                    close(c);
                });
            }
        });
    }
    // Every client must have gone before: its thread ends with its connection.
    ~EchoPeer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        for (auto& t : clients_)
            t.join();
    }
    std::uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// The baseline: a blocking socket, send, then receive until the payload is back.
double BlockingRoundTripUs(std::uint16_t port, std::int64_t rounds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    char out[kPayload], in[kPayload];
    std::memset(out, 0x5A, sizeof out);
    const double start = NowUs();
    for (std::int64_t i = 0; i < rounds; ++i) {
        send(fd, out, sizeof out, MSG_NOSIGNAL);
        for (int got = 0; got < kPayload;) {
            const ssize_t n = recv(fd, in + got, sizeof in - static_cast<std::size_t>(got), 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            got += static_cast<int>(n);
        }
    }
    const double us = (NowUs() - start) / static_cast<double>(rounds);
    close(fd);
    return us;
}

void BM_LinkRoundTrip240(benchmark::State& state) {
    EchoPeer peer;
    // A converter that names the echo peer as its data port.
    velkor::sim::KdcpConverterOptions o;
    o.id = {0xBE00, 46, 0};
    o.addressNet = htonl(INADDR_LOOPBACK);
    o.kdcpPort = g_kdcpPort;
    velkor::sim::KdcpConverterSim converter(o);
    std::string error;
    if (converter.Start(error) != 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    converter.Advertise(htonl(INADDR_LOOPBACK), peer.Port());

    EthLibOptions options;
    options.kdcpPort = g_kdcpPort;
    options.addresses = EthLibMachineAddresses(true);
    options.timings.probeMs = 200;
    EthLibInit();
    EthLibContext* ctx = nullptr;
    EthLibCreateEx(&ctx, options);
    EthLibStartDiscovery(ctx);
    const EthLibDeviceId id = o.id;
    EthLibSetFlags(ctx, &id, kEthLibWantLink);
    int linkState = 0;
    const double giveUp = NowUs() + 30e6;
    while (linkState != kEthLibLinkUp && NowUs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EthLibGetState(ctx, &id, &linkState, nullptr, nullptr);
    }
    if (linkState != kEthLibLinkUp) {
        state.SkipWithError("no link to the simulated converter");
    } else {
        char out[kPayload], in[kPayload];
        std::memset(out, 0x5A, sizeof out);
        std::int64_t rounds = 0;
        const double start = NowUs();
        for (auto _ : state) {
            EthLibSend(ctx, &id, 0, out, kPayload);
            for (int got = 0; got < kPayload;) {
                int n = kPayload - got;
                if (EthLibReceive(ctx, &id, kEthLibFirstChannel, in + got, &n) != 0) {
                    state.SkipWithError("link lost");
                    break;
                }
                if (n == 0)
                    std::this_thread::yield();
                got += n;
            }
            ++rounds;
        }
        const double libraryUs =
            (NowUs() - start) / static_cast<double>(std::max<std::int64_t>(rounds, 1));
        const double blockingUs =
            BlockingRoundTripUs(peer.Port(), std::max<std::int64_t>(rounds, 1000));
        state.counters["library_us"] = libraryUs;
        state.counters["blocking_us"] = blockingUs;
        if (blockingUs > 0)
            state.counters["ratio_to_blocking"] = libraryUs / blockingUs;
    }
    EthLibDestroy(&ctx);
    EthLibShutdown();
}
BENCHMARK(BM_LinkRoundTrip240)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the namespace is the process's own from here on.
    if (!OwnNetwork())
        g_kdcpPort = FreeUdpPort();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
