/*
 * Serves the simulated module on three loopback TCP ports from one I/O thread: Start binds the
 * command, ADC and DAC acceptors, and each accepted connection gets a greeting and then reads
 * fixed 1024-byte blocks. Command blocks go through OnBlock, which either hands recorder codes to
 * the recorder model or builds a reply (descriptor, configuration, digital I/O, settings, echo)
 * and may start or stop the ADC and DAC streams. The ADC stream is driven by a 1 ms timer or, when
 * unpaced, by its own write completions; DAC requests come from a 2 ms timer. The settings block
 * kept from the last configuration command supplies the descriptor and the block sizes, and Stats
 * is guarded by statsMutex because GetStats copies it from other threads. Stop and DropConnections
 * post their work to the I/O thread.
 */
#include "sim/knetmod/Module.h"

#include <utility>

#include <boost/asio.hpp>

#include "velkor/platform/clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace sim::knetmod {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Every block on every connection has exactly this size, and reads complete only when a whole
// block has arrived.
constexpr std::size_t kBlock = 1024;
constexpr std::uint16_t kReadEthernet = 0x150;
constexpr std::uint16_t kSaveEthernet = 0x151;
constexpr std::uint16_t kReadPtp = 0x152;
constexpr std::uint16_t kSavePtp = 0x153;
constexpr std::uint16_t kFeatureRecorder = 0x08;
using Block = std::array<std::uint8_t, kBlock>;

// Little-endian, as the wire layout is: bytes 0x50, 0x01 read as 0x150.
std::uint16_t Rd16(const std::uint8_t* p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
}
// Built from two 16-bit halves, low half first.
std::uint32_t Rd32(const std::uint8_t* p, std::size_t at) {
    return static_cast<std::uint32_t>(Rd16(p, at)) | static_cast<std::uint32_t>(Rd16(p, at + 2))
                                                         << 16;
}
// Only the low 16 bits of v are stored.
void Wr16(std::uint8_t* p, std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Wr32(std::uint8_t* p, std::size_t at, std::uint32_t v) {
    Wr16(p, at, v & 0xFFFF);
    Wr16(p, at + 2, v >> 16);
}
// memcpy moves the float's bit pattern into an integer so that it goes out little-endian like
// every other field.
void WrF(std::uint8_t* p, std::size_t at, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    Wr32(p, at, u);
}

// 32-bit samples, two words each: every E611 module, and E622 modules from
// type 4 on; 16-bit below.
bool WideSamples(const ModuleConfig& config) {
    // For E611 the device type is not consulted; the E622 default type 3 gives 16-bit samples.
    return config.family == Family::E611 || config.deviceType >= 4;
}

}  // namespace

// Deterministic, so a test can recompute any sample from the counter and index alone; the mask
// keeps it in 0..32767. Counter 2, index 1: 15838 + 31 = 15869.
std::int16_t Module::Sample(std::uint64_t counter, std::uint32_t i) {
    return static_cast<std::int16_t>((counter * 7919u + i * 31u) & 0x7FFF);
}

// Works on the config as passed, so an E622 config still holding deviceType 0 gets the standard
// 25000 Hz.
double Module::LabelledFrequency(const ModuleConfig& config) {
    if (config.family == Family::E611)
        return 2500.0;
    // E622: the fast mode of type 2 modules, else the standard one.
    return config.deviceType == 2 ? 250000.0 : 25000.0;
}

// Any other text, including other letter case, sets *ok to false and returns E611, so callers must
// check ok.
Family ParseFamily(const std::string& text, bool* ok) {
    *ok = text == "E611" || text == "E622";
    return text == "E622" ? Family::E622 : Family::E611;
}

struct Module::Impl {
    explicit Impl(ModuleConfig c) : cfg(std::move(c)) {
        // Resolving the type here means the descriptor, WideSamples and the recorder all see the
        // family's own type rather than 0.
        if (cfg.deviceType == 0)
            cfg.deviceType = cfg.family == Family::E611 ? 19 : 3;
        adcOffset = cfg.family == Family::E611 ? 1 : 0x200;
        dacOffset = cfg.family == Family::E611 ? 2 : 0x600;
        // Seeds the offsets that hold the samples per block before any configuration arrives: Spb
        // reads 192 (ADC) and the DAC path reads 194.
        settings.fill(0);
        Wr16(settings.data(), 192, cfg.family == Family::E611 ? 480 : 504);
        Wr16(settings.data(), 194, cfg.family == Family::E611 ? 500 : 512);
        // Enables every configured channel; 8 channels give 0xFF. From 32 on, all bits are set
        // directly, because shifting by 32 is undefined.
        const std::uint32_t all =
            cfg.adcChannels >= 32 ? 0xFFFFFFFFu : ((1u << cfg.adcChannels) - 1);
        Wr32(settings.data(), 20, all);
        stats.ethernet = cfg.ethernet;
        stats.ptp = cfg.ptp;
        if (cfg.recorder) {
            // Setting the feature bit here makes the descriptor advertise the recorder.
            cfg.features |= kFeatureRecorder;
            sim::recorder::RecorderConfig r = *cfg.recorder;
            r.DeviceType = cfg.deviceType;
            recorder = std::make_unique<sim::recorder::StandaloneRecorder>(std::move(r));
        }
    }

    // One connection of one of the three kinds.
    struct Conn : std::enable_shared_from_this<Conn> {
        Impl* m;
        int kind;
        tcp::socket sock;
        Block in{};
        // Buffers waiting to be written, oldest first; each is owned by a shared_ptr so it
        // outlives its async_write.
        std::deque<std::shared_ptr<std::vector<std::uint8_t>>> out;
        bool writing = false;
        bool open = true;
        Conn(Impl* impl, int k, tcp::socket s) : m(impl), kind(k), sock(std::move(s)) {}

        void Send(std::vector<std::uint8_t> bytes) {
            out.push_back(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)));
            Pump();
        }
        // The writing flag keeps at most one async_write outstanding, so buffers never interleave
        // on the socket. The front buffer is popped only when its write completes.
        void Pump() {
            if (writing || out.empty() || !open)
                return;
            writing = true;
            auto self = shared_from_this();
            auto buf = out.front();
            asio::async_write(sock, asio::buffer(*buf), [self, buf](auto ec, std::size_t) {
                self->writing = false;
                self->out.pop_front();
                if (ec) {
                    self->Close();
                    return;
                }
                // Each completed ADC write may refill the stream when it runs unpaced.
                if (self->kind == 1)
                    self->m->AdcWritten();
                self->Pump();
            });
        }
        // A short read or a peer close ends in an error and closes the connection. The next read
        // is issued only when OnBlock returns true; a delayed reply restarts reading itself.
        void Read() {
            auto self = shared_from_this();
            asio::async_read(sock, asio::buffer(in), [self](auto ec, std::size_t) {
                // A replaced or dropped connection stops reading here, even if its pending read
                // succeeded.
                if (ec || !self->open) {
                    self->Close();
                    return;
                }
                if (self->m->OnBlock(*self))
                    self->Read();
            });
        }
        // Idempotent. Errors are ignored because the peer may already be gone. Queued output is
        // abandoned: Pump sends nothing once open is false.
        void Close() {
            if (!open)
                return;
            open = false;
            boost::system::error_code ignored;
            sock.shutdown(tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        }
        // Counts buffers, not bytes; one ADC send can carry up to 256 blocks.
        std::size_t Queued() const { return out.size(); }
    };

    ModuleConfig cfg;
    std::uint16_t adcOffset, dacOffset;
    asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptors[3];
    // Only the latest connection of each kind; replies and streams always go to this slot.
    std::shared_ptr<Conn> conns[3];
    std::thread thread;
    std::uint16_t port = 0;
    std::string bindProblem;  // the port the last Bind could not take, and why
    asio::steady_timer adcTimer{io};
    asio::steady_timer dacTimer{io};
    std::chrono::steady_clock::time_point adcStart;
    // Blocks already sent in the current paced run; each tick compares it with elapsed time times
    // pace.
    std::uint64_t adcDue = 0;
    double pace = 0;  // ADC blocks per second of the current run

    mutable std::mutex statsMutex;
    Stats stats;
    Block settings{};
    // Counter of the next ADC block; it advances by 2 per block.
    std::uint64_t counter = 0;
    // Blocks made since the last StartAdc; the counter-jump and drop faults are measured against
    // it.
    std::uint64_t blocksThisRun = 0;
    // Set once and never cleared, so the drop fault fires at most once in the module's life.
    bool dropped = false;
    std::unique_ptr<sim::recorder::StandaloneRecorder> recorder;
    asio::steady_timer recorderTimer{io};

    // Whether a command block is the recorder's: its own codes, and a bare
    // poll (code 0, nothing else) while a format keeps it busy. Any other
    // code 0 is the driver's descriptor read, answered as always.
    bool ForRecorder(const std::uint8_t* q) const {
        // Codes 256 up to 0x14F go to the recorder; the settings codes from 0x150 stay with the
        // module. For a poll, only bytes 2 to 511 must be zero, so a code-0 block with a nonzero
        // byte at 4 is still answered with the descriptor.
        if (!recorder)
            return false;
        const std::uint16_t code = Rd16(q, 0);
        if (code == 0) {
            if (!recorder->Busy())
                return false;
            return std::all_of(q + 2, q + 512, [](std::uint8_t b) { return b == 0; });
        }
        return code >= 256 && code < 0x150;
    }

    // Sends what the recorder owes: a window of replies now, the rest paced.
    void RecorderPump() {
        // Recorder replies go out only on the current command connection; with none open the
        // recorder keeps its queue.
        auto& c = conns[0];
        if (!c || !c->open)
            return;
        int sent = 0;
        // At least one reply per round, so a zero or negative window still makes progress.
        const int window = std::max(1, cfg.recorderWindow);
        while (sent < window) {
            auto reply = recorder->Reply();
            if (!reply)
                break;
            std::vector<std::uint8_t> block(kBlock, 0);
            // Each reply is copied to the start of a zeroed block, so it must fit in kBlock bytes.
            std::memcpy(block.data(), reply->data(), reply->size());
            c->Send(std::move(block));
            ++sent;
        }
        const auto due = recorder->NextReplyDue();
        if (!due)
            return;
        // The wait runs until the recorder's next reply is due; after a full window it is at least
        // recorderPaceUs. With window 16, 16 sent and the due time already past, the next round
        // comes in 2000 µs. Negative waits are clamped to zero.
        std::chrono::nanoseconds wait = *due - velkor::platform::Clock().SteadyNow();
        if (sent == window)
            wait = std::max(wait, std::chrono::nanoseconds(
                                      std::chrono::microseconds(std::max(0, cfg.recorderPaceUs))));
        recorderTimer.expires_after(std::max(wait, std::chrono::nanoseconds(0)));
        // expires_after cancels any earlier wait, so only one pump chain runs; a cancel from
        // CloseAll ends it through ec.
        recorderTimer.async_wait([this](auto ec) {
            if (!ec)
                RecorderPump();
        });
    }

    void Accept(int kind) {
        // Re-armed after every connection; once Stop closes the acceptor, the error ends the loop.
        acceptors[kind]->async_accept([this, kind](auto ec, tcp::socket s) {
            if (ec)
                return;
            // The module takes its connections from one place: a new one
            // replaces the old.
            if (conns[kind])
                conns[kind]->Close();
            auto c = std::make_shared<Conn>(this, kind, std::move(s));
            conns[kind] = c;
            {
                std::lock_guard lock(statsMutex);
                (kind == 0   ? stats.commandConnections
                 : kind == 1 ? stats.adcConnections
                             : stats.dacConnections)++;
                // A new command connection marks both streams stopped, so their timer chains end
                // at the next tick without sending an end marker.
                if (kind == 0) {
                    stats.adcRunning = stats.dacRunning = false;
                }
            }
            std::vector<std::uint8_t> greeting(4 + 16, 0);
            // A 4-byte length and 16 bytes of text (15 characters plus a zero). The oversized
            // fault announces 4096 while still sending the same 20 bytes.
            Wr32(greeting.data(), 0, cfg.faults.oversizedGreeting ? 4096 : 16);
            std::memcpy(greeting.data() + 4, "KNETMOD-SIM-1.0", 15);
            c->Send(std::move(greeting));
            // Reading starts without waiting for the greeting to be written; the two run as
            // separate asynchronous operations.
            c->Read();
            Accept(kind);
        });
    }

    bool Running(bool adc) {
        std::lock_guard lock(statsMutex);
        return adc ? stats.adcRunning : stats.dacRunning;
    }

    // The codes list is a sliding window: past 256 entries the oldest is dropped.
    void Note(std::uint16_t code, bool error) {
        std::lock_guard lock(statsMutex);
        ++stats.commands;
        if (error)
            ++stats.protocolErrors;
        stats.codes.push_back(code);
        if (stats.codes.size() > 256)
            stats.codes.erase(stats.codes.begin());
    }

    // Only 1 starts a stream and 0xFFFF stops it; 0 and 2 pass validation but leave the stream as
    // it is.
    static bool ValidWord(std::uint16_t w) { return w == 0 || w == 1 || w == 2 || w == 0xFFFF; }

    void Descriptor(std::uint8_t* r) {
        // Starting from the last configuration block echoes back what the driver set; the fields
        // below then overwrite it.
        std::memcpy(r, settings.data(), kBlock);
        std::memset(r, 0, 8);
        Wr16(r, 8, 1);
        Wr16(r, 10, 1);
        Wr16(r, 12, cfg.features);
        Wr16(r, 14, cfg.adcChannels);
        Wr16(r, 16, 1);
        // A zero channel mask at 24 is reported as channel 0 alone.
        if (Rd32(r, 24) == 0)
            Wr32(r, 24, 1);
        std::memset(r + 268, 0, 32);
        // The 32-byte field was zeroed, and at most 31 bytes are copied, so a zero byte always
        // ends the name.
        std::strncpy(reinterpret_cast<char*>(r + 268), cfg.name.c_str(), 31);
        // Before Start the port is 0, so a module without a serial reports 0 until it is bound.
        Wr32(r, 260, cfg.serial.value_or(port));
        Wr16(r, 300, 0x0102);
        Wr16(r, 304, cfg.deviceType);
        // Volts per count of the samples the module streams: a +-10 V input
        // spans the whole count range, 32-bit on E611 modules and on E622
        // modules from type 4 on, 16-bit below.
        const bool wide = WideSamples(cfg);
        const float res = wide ? 10.0f / 2147483648.0f : 10.0f / 32768.0f;
        WrF(r, 320, res);
        WrF(r, 328, 5.0f / 32768.0f);
        for (int i = 0; i < 32; ++i)
            WrF(r, 336 + 4 * static_cast<std::size_t>(i), res);
        WrF(r, 464, 5.0f / 32768.0f);
        Wr16(r, 504, cfg.descriptorVersion);
        Wr32(r, 216, cfg.digitalInput);
        std::lock_guard lock(statsMutex);
        Wr32(r, 220, stats.digitalOutput);
        Wr32(r, 316, stats.digitalOutEnable);
    }

    // False when the module is busy with the block and reads on later.
    bool OnBlock(Conn& c) {
        // A DAC block records at most its first four samples. The samples-per-block word at 194 is
        // capped at 512; when it is 0 or 1, fewer samples are taken.
        if (c.kind == 2) {
            std::lock_guard lock(statsMutex);
            ++stats.dacBlocksReceived;
            const std::uint32_t spb = std::min<std::uint32_t>(Rd16(settings.data(), 194), 512);
            for (std::uint32_t i = 0; i < spb && i < 4; ++i)
                stats.dacSamples.push_back(static_cast<std::int16_t>(Rd16(c.in.data(), 2 * i)));
            // Trims 4096 of the oldest samples once past 65536, keeping the list bounded without
            // trimming on every block.
            if (stats.dacSamples.size() > 65536)
                stats.dacSamples.erase(stats.dacSamples.begin(), stats.dacSamples.begin() + 4096);
            return true;
        }
        // Blocks arriving on the ADC connection are read and discarded.
        if (c.kind != 0)
            return true;
        const std::uint8_t* q = c.in.data();
        const std::uint16_t code = Rd16(q, 0);
        if (ForRecorder(q)) {
            Note(code, false);
            // The recorder reads only the first 512 bytes of the request.
            if (!recorder->Request(q, 512)) {
                // A refused block the recorder does not otherwise answer:
                // its status is the only sign.
                std::vector<std::uint8_t> refusal(kBlock, 0);
                Wr16(refusal.data(), 0, code);
                Wr16(refusal.data(), 2, sim::recorder::kRecorderRefused);
                c.Send(std::move(refusal));
            }
            // Pumping after every request sends any replies the recorder has ready at once.
            RecorderPump();
            return true;
        }
        std::vector<std::uint8_t> r(kBlock, 0);
        bool error = false;
        bool slow = false;
        switch (code) {
            case 0:
                Descriptor(r.data());
                break;
            // The configuration is stored and answered even when a start or stop word is invalid;
            // only protocolErrors records the error. The descriptor is built after the copy so
            // that it reflects the new settings, and the streams start afterwards so that Spb uses
            // the new block size.
            case 18: {
                const std::uint16_t adc = Rd16(q, 4), dac = Rd16(q, 6);
                error = !ValidWord(adc) || !ValidWord(dac);
                // Settings are kept from every configuration; start and stop
                // words act on the streams.
                std::memcpy(settings.data(), q, kBlock);
                {
                    std::lock_guard lock(statsMutex);
                    stats.lastChannelWire = Rd32(q, 20);
                }
                Descriptor(r.data());
                if (adc == 1)
                    StartAdc();
                else if (adc == 0xFFFF)
                    StopAdc();
                if (dac == 1)
                    StartDac();
                else if (dac == 0xFFFF)
                    StopDac();
                break;
            }
            case 1:
                Wr32(r.data(), 216, cfg.digitalInput);
                break;
            case 2: {
                std::lock_guard lock(statsMutex);
                stats.digitalOutput = Rd32(q, 220);
                Wr32(r.data(), 220, stats.digitalOutput);
                break;
            }
            case 3: {
                std::lock_guard lock(statsMutex);
                stats.digitalOutEnable = Rd32(q, 316);
                Wr32(r.data(), 316, stats.digitalOutEnable);
                break;
            }
            case kReadEthernet:
            case kSaveEthernet:
            case kReadPtp:
            case kSavePtp:
                // With settings turned off, these codes fall through and are echoed like any other
                // block.
                if (cfg.settings) {
                    Settings(code, q, r.data());
                    break;
                }
                [[fallthrough]];
            default: {
                // Command blocks and pass-through functions: echo the block
                // with status 0; reads answer with a counting pattern.
                std::memcpy(r.data(), q, kBlock);
                // The echo's first word, where the code sits in a request, is cleared to 0, and
                // the second half of the block is zeroed.
                Wr16(r.data(), 0, 0);
                std::memset(r.data() + 512, 0, 512);
                // The capped length keeps the pattern within bytes 8 to 511: a request asking for
                // 10 gets bytes 8 to 17 set to 1 to 10.
                const std::uint32_t asked = std::min<std::uint32_t>(Rd32(q, 4), 504);
                if (code == 0x305 || code == 0x308 || code == 0x300) {
                    for (std::uint32_t i = 0; i < asked; ++i)
                        r[8 + i] = static_cast<std::uint8_t>(i + 1);
                }
                if (cfg.faults.replyLength != 0)
                    Wr32(r.data(), 4, cfg.faults.replyLength);
                // Only echoed blocks are delayed; descriptor, configuration, digital and settings
                // replies always go out at once.
                slow = cfg.faults.commandReplyDelayMs > 0;
                break;
            }
        }
        // The status fault writes 1 into the reply's first word, whatever the branch filled there.
        if (cfg.faults.statusCode >= 0 && code == cfg.faults.statusCode)
            Wr16(r.data(), 0, 1);
        Note(code, error);
        const int silentAfter = cfg.faults.silentAfterCommands;
        // Commands are still counted and reading goes on, but no reply goes out: with silentAfter
        // 3, the first three are answered and the fourth is not.
        if (silentAfter >= 0 && stats.commands > static_cast<std::uint64_t>(silentAfter))
            return true;
        if (!slow) {
            c.Send(std::move(r));
            return true;
        }
        // Busy with the command: the reply comes late and nothing else is
        // read before it.
        auto timer = std::make_shared<asio::steady_timer>(io);
        timer->expires_after(std::chrono::milliseconds(cfg.faults.commandReplyDelayMs));
        timer->async_wait([timer, self = c.shared_from_this(), r = std::move(r)](auto ec) mutable {
            if (ec || !self->open)
                return;
            self->Send(std::move(r));
            self->Read();
        });
        return false;
    }

    // Request and reply: uint16 code at 0, uint16 status at 2, uint32
    // length at 4, data from 8. Ethernet: address at 8, mask at 12, gateway
    // at 16, uint16 port at 20, MAC at 22, full duplex at 28, 100 Mbit/s at
    // 29, uint16 timeout (s) at 30, int32 extra at 32. PTP: master, slave,
    // domain, priority 1, priority 2 at 8 to 12.
    void Settings(std::uint16_t code, const std::uint8_t* q, std::uint8_t* r) {
        // The live settings are the copies in stats, so GetStats shows them as last written. A
        // refused save replies with the code and status 1 and changes nothing. Saves store the
        // request and then answer like a read, with length 28 for Ethernet (bytes 8 to 35) and 5
        // for PTP.
        Wr16(r, 0, code);
        std::lock_guard lock(statsMutex);
        EthernetSettings& e = stats.ethernet;
        PtpSettings& p = stats.ptp;
        if ((code == kSaveEthernet || code == kSavePtp) && cfg.faults.refuseSettings) {
            Wr16(r, 2, 1);
            return;
        }
        if (code == kSaveEthernet) {
            std::memcpy(e.ip.data(), q + 8, 4);
            std::memcpy(e.mask.data(), q + 12, 4);
            std::memcpy(e.gateway.data(), q + 16, 4);
            e.port = Rd16(q, 20);
            std::memcpy(e.mac.data(), q + 22, 6);
            e.fullDuplex = q[28] != 0;
            e.speed100 = q[29] != 0;
            e.timeout = Rd16(q, 30);
            e.extra = static_cast<std::int32_t>(Rd32(q, 32));
        } else if (code == kSavePtp) {
            p.master = q[8] != 0;
            p.slave = q[9] != 0;
            p.domain = q[10];
            p.priority1 = q[11];
            p.priority2 = q[12];
        }
        if (code == kReadEthernet || code == kSaveEthernet) {
            Wr32(r, 4, 28);
            std::memcpy(r + 8, e.ip.data(), 4);
            std::memcpy(r + 12, e.mask.data(), 4);
            std::memcpy(r + 16, e.gateway.data(), 4);
            // A stored port of 0 is reported as the port the module actually serves on.
            Wr16(r, 20, e.port != 0 ? e.port : port);
            std::memcpy(r + 22, e.mac.data(), 6);
            r[28] = e.fullDuplex ? 1 : 0;
            r[29] = e.speed100 ? 1 : 0;
            Wr16(r, 30, e.timeout);
            Wr32(r, 32, static_cast<std::uint32_t>(e.extra));
        } else {
            Wr32(r, 4, 5);
            r[8] = p.master ? 1 : 0;
            r[9] = p.slave ? 1 : 0;
            r[10] = p.domain;
            r[11] = p.priority1;
            r[12] = p.priority2;
        }
    }

    // Every start resets the counter and the clock, so a restarted stream repeats its counters
    // from firstCounter.
    void StartAdc() {
        {
            std::lock_guard lock(statsMutex);
            stats.adcRunning = true;
        }
        counter = cfg.firstCounter;
        blocksThisRun = 0;
        adcStart = std::chrono::steady_clock::now();
        adcDue = 0;
        pace = cfg.blocksPerSecond;
        if (cfg.paceByFrequency) {
            const std::uint32_t mask = Rd32(settings.data(), 20);
            const int channels = std::min<int>(std::popcount(mask), cfg.adcChannels);
            const int words = WideSamples(cfg) ? 2 : 1;
            // With an E611 module, mask 0xFF, 8 channels and 32-bit samples: 2500 × 8 × 2 / 480 ≈
            // 83.3 blocks per second. An empty mask counts as one channel.
            pace = LabelledFrequency(cfg) * std::max(channels, 1) * words / Spb();
        }
        {
            std::lock_guard lock(statsMutex);
            stats.adcBlocksPerSecond = pace;
            stats.adcSamplesPerBlock = Spb();
            stats.adcSeconds = 0;
        }
        // The quiet fault reports a running stream with a pace, but arms no timer.
        if (cfg.faults.quietAdc)
            return;
        if (pace <= 0) {
            PumpUnpaced();
            return;
        }
        adcTimer.expires_after(std::chrono::milliseconds(1));
        adcTimer.async_wait([this](auto ec) { OnAdcTick(ec); });
    }

    void StopAdc() {
        {
            std::lock_guard lock(statsMutex);
            // Only a running stream gets an end marker; a stream closed by the drop fault has
            // already been marked stopped and gets none.
            if (!stats.adcRunning)
                return;
            stats.adcRunning = false;
        }
        adcTimer.cancel();
        // An all-zero block marks the end of the stream.
        if (conns[1] && conns[1]->open)
            conns[1]->Send(std::vector<std::uint8_t>(kBlock, 0));
    }

    // Samples per block are clamped to 2..504 words, so 0 gives 2 and 1000 gives 504. 504 words
    // end at byte 1008, clear of the counter at 1016.
    std::uint16_t Spb() const {
        const std::uint16_t s = Rd16(settings.data(), 192);
        return s < 2 ? 2 : (s > 504 ? 504 : s);
    }

    void MakeBlock(std::uint8_t* b) {
        const std::uint16_t spb = Spb();
        std::uint64_t c = counter;
        // The jump shifts the samples and the counter written to the block, but not the internal
        // counter: block n then carries firstCounter + 2n + counterJump.
        if (cfg.faults.counterJumpAtBlock >= 0 &&
            static_cast<long>(blocksThisRun) >= cfg.faults.counterJumpAtBlock)
            c += cfg.faults.counterJump;
        for (std::uint32_t i = 0; i < spb; ++i)
            Wr16(b, 2 * i, static_cast<std::uint16_t>(Sample(c, i)));
        for (int k = 0; k < 8; ++k)
            b[1016 + k] = static_cast<std::uint8_t>(c >> (8 * k));
        counter += 2;
        ++blocksThisRun;
    }

    // All n blocks go out as a single buffer, so Queued counts them once.
    void SendAdcBlocks(std::uint64_t n) {
        auto& c = conns[1];
        if (!c || !c->open || n == 0)
            return;
        std::vector<std::uint8_t> bytes(n * kBlock, 0);
        for (std::uint64_t b = 0; b < n; ++b)
            MakeBlock(bytes.data() + b * kBlock);
        c->Send(std::move(bytes));
        std::lock_guard lock(statsMutex);
        stats.adcBlocksSent += n;
    }

    void CheckDrop() {
        const long after = cfg.faults.dropAdcAfterBlocks;
        // Closes the ADC connection without an end marker and marks the stream stopped, which ends
        // the tick chain.
        if (after >= 0 && !dropped && static_cast<long>(blocksThisRun) >= after && conns[1]) {
            dropped = true;
            conns[1]->Close();
            std::lock_guard lock(statsMutex);
            stats.adcRunning = false;
        }
    }

    void OnAdcTick(boost::system::error_code ec) {
        if (ec || !Running(true))
            return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - adcStart).count();
        // Catch-up pacing: with pace 2000 and 10.5 ms elapsed the target is 21, so if 18 have
        // gone, 3 are sent. At most 256 go per tick, and none while 64 buffers are queued; adcDue
        // counts only blocks sent, so a slow reader is caught up later.
        const auto target = static_cast<std::uint64_t>(elapsed * pace);
        if (target > adcDue && conns[1] && conns[1]->Queued() < 64) {
            std::uint64_t n = std::min<std::uint64_t>(target - adcDue, 256);
            SendAdcBlocks(n);
            adcDue += n;
            {
                std::lock_guard lock(statsMutex);
                stats.adcSeconds = elapsed;
            }
            CheckDrop();
        }
        // Re-armed on every tick whether or not blocks went out, until a cancel or a stopped
        // stream ends the chain.
        adcTimer.expires_after(std::chrono::milliseconds(1));
        adcTimer.async_wait([this](auto e) { OnAdcTick(e); });
    }

    void PumpUnpaced() {
        if (!Running(true))
            return;
        // Unpaced, 64 blocks are added whenever fewer than 4 buffers wait; write completions call
        // back here, so the stream runs as fast as the socket drains.
        if (conns[1] && conns[1]->open && conns[1]->Queued() < 4)
            SendAdcBlocks(64);
        CheckDrop();
    }

    void AdcWritten() {
        // Runs on every ADC write completion, the end marker included, and also when pace is
        // negative.
        if (pace <= 0)
            PumpUnpaced();
    }

    void StartDac() {
        {
            std::lock_guard lock(statsMutex);
            stats.dacRunning = true;
        }
        // The module requests a DAC block every 2 ms while at most 3 requests wait unwritten.
        dacTimer.expires_after(std::chrono::milliseconds(2));
        dacTimer.async_wait([this](auto ec) { OnDacTick(ec); });
    }

    void StopDac() {
        {
            std::lock_guard lock(statsMutex);
            stats.dacRunning = false;
        }
        dacTimer.cancel();
        // Unlike StopAdc, the zero block goes out even when the DAC stream was not running.
        if (conns[2] && conns[2]->open)
            conns[2]->Send(std::vector<std::uint8_t>(kBlock, 0));
    }

    void OnDacTick(boost::system::error_code ec) {
        if (ec || !Running(false))
            return;
        if (conns[2] && conns[2]->open && conns[2]->Queued() < 4)
            conns[2]->Send(std::vector<std::uint8_t>(kBlock, 0x11));
        dacTimer.expires_after(std::chrono::milliseconds(2));
        dacTimer.async_wait([this](auto e) { OnDacTick(e); });
    }

    bool Bind(std::uint16_t base) {
        const auto addr = asio::ip::make_address("127.0.0.1");
        boost::system::error_code ec;
        // With an E622 base of 40000, the ADC port is 40512 and the DAC port 41536; a sum above
        // 65535 makes the bind fail.
        const std::uint16_t offsets[3] = {0, adcOffset, dacOffset};
        for (int k = 0; k < 3; ++k) {
            acceptors[k] = std::make_unique<tcp::acceptor>(io);
            auto& a = *acceptors[k];
            a.open(tcp::v4(), ec);
            if (!ec)
                a.set_option(tcp::acceptor::reuse_address(true), ec);
            const std::uint32_t p = std::uint32_t{base} + offsets[k];
            if (ec || p > 0xFFFF || (k > 0 && base == 0)) {
                bindProblem = ec ? "a socket: " + ec.message()
                                 : "port " + std::to_string(p) + ": above 65535";
                return false;
            }
            a.bind(tcp::endpoint(addr, static_cast<std::uint16_t>(p)), ec);
            if (!ec)
                a.listen(16, ec);
            if (ec) {
                bindProblem = "port " + std::to_string(p) + ": " + ec.message();
                return false;
            }
            if (k == 0)
                base = a.local_endpoint().port();
        }
        port = base;
        return true;
    }

    void CloseAll() {
        // Connections and timers close, but the acceptors stay open so that clients can connect
        // again.
        for (auto& c : conns)
            if (c)
                c->Close();
        adcTimer.cancel();
        dacTimer.cancel();
        recorderTimer.cancel();
        std::lock_guard lock(statsMutex);
        stats.adcRunning = stats.dacRunning = false;
    }
};

// The Impl is built before Start, so the offsets and the resolved device type are available at
// once.
Module::Module(ModuleConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Module::~Module() {
    // Joining the I/O thread before the Impl is destroyed keeps handlers from running on freed
    // state.
    Stop();
}

bool Module::Start(std::uint16_t port) {
    bool bound = false;
    // An ephemeral P may leave P + offset taken: try a few.
    for (int attempt = 0; attempt < 64 && !bound; ++attempt) {
        bound = impl_->Bind(port);
        if (!bound) {
            for (auto& a : impl_->acceptors)
                a.reset();
            if (port != 0)
                break;
        }
    }
    if (!bound)
        return false;
    // The accept loops are queued before the thread starts, so io.run finds work and does not
    // return at once.
    for (int k = 0; k < 3; ++k)
        impl_->Accept(k);
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return true;
}

void Module::Stop() {
    // A module never started, or already stopped, has no joinable thread, so a repeated Stop
    // returns at once.
    if (!impl_->thread.joinable())
        return;
    // The close runs on the I/O thread, which owns the sockets and timers; stopping io ends run,
    // and join waits for it.
    asio::post(impl_->io, [this] {
        for (auto& a : impl_->acceptors)
            if (a)
                a->close();
        impl_->CloseAll();
        impl_->io.stop();
    });
    impl_->thread.join();
}

std::string Module::StartProblem() const {
    return impl_->bindProblem;
}

std::uint16_t Module::Port() const {
    return impl_->port;
}
std::uint32_t Module::Serial() const {
    // Without a configured serial this is the bound port, or 0 before Start.
    return impl_->cfg.serial.value_or(impl_->port);
}
std::uint16_t Module::AdcPortOffset() const {
    return impl_->adcOffset;
}
std::uint16_t Module::DacPortOffset() const {
    return impl_->dacOffset;
}

void Module::DropConnections() {
    // Blocks until the I/O thread has run CloseAll, so it needs a module that Start has set
    // running.
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        impl_->CloseAll();
        done.set_value();
    });
    done.get_future().wait();
}

sim::recorder::StandaloneRecorder* Module::Recorder() {
    return impl_->recorder.get();
}

Module::Stats Module::GetStats() const {
    // Returns a copy taken under the lock, consistent at one moment.
    std::lock_guard lock(impl_->statsMutex);
    return impl_->stats;
}

}  // namespace sim::knetmod
