// A SimLine behind a pseudo-terminal: a master program opens the published tty
// like any serial port. Requests end at a silence of FrameGapMs(); answers are
// written paced at the line's baud rate (11 bits a character), so a 245-byte
// answer at 19200 baud takes about 140 ms. The pty runs in real time: pacing
// uses the steady clock and poll(), so do not install a virtual clock while it
// serves.
//
// A program that set the tty to another baud rate than the line's gets the
// answers as garbage of the same length, as a real line at the wrong rate
// would deliver them (the pty tells the speed the program set).
// Parity is not carried by a pty, so a parity mismatch is not simulated.
//
// Like a real port, the tty forgets an opener's exclusive claim (TIOCEXCL) once
// every program has closed it, even one that died without releasing it; the
// server holds the tty open itself, so it watches the opens and closes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "sim/nxxx/PortLink.h"
#include "sim/nxxx/SimLine.h"

namespace velkor::sim {

class PtyLineServer {
public:
    explicit PtyLineServer(SimLine& line);
    ~PtyLineServer();
    PtyLineServer(const PtyLineServer&) = delete;
    PtyLineServer& operator=(const PtyLineServer&) = delete;

    // Opens a raw pty, publishes it as COM<com> in `folder` (empty: PortsFolder();
    // com 0: the first free number) and starts serving. 0, or -1 with Error().
    int Start(unsigned com = 0, const std::string& folder = {});
    // Stops serving, removes the link and closes the pty. Idempotent.
    void Stop();

    unsigned Com() const { return link_.Com(); }
    const std::string& LinkPath() const { return link_.Path(); }
    const std::string& TtyPath() const { return tty_; }
    const std::string& Error() const { return error_; }
    // Bytes lost because nobody read the tty (kMaxPendingBytes, full pty queue).
    std::uint64_t DroppedBytes() const { return dropped_.load(); }
    // Requests that came at another baud rate than the line's.
    std::uint64_t BaudMismatches() const { return baudMismatches_.load(); }
    // Times the serving thread ran kLateMs or more behind the line's timing (a
    // byte or the end of a request due earlier): a host that held the
    // simulator up, which may cost a master an answer as a silent device would.
    // A request counts too when the thread, idle, woke kLateMs or more after
    // its beat of kIdleBeatMs and found it: when its bytes came is not known,
    // and they may have waited that long.
    static constexpr double kLateMs = 25;
    static constexpr double kIdleBeatMs = 10;
    std::uint64_t LateServes() const { return lateServes_.load(); }
    // Answer bytes taken from the devices and not yet put on the tty.
    std::size_t PendingBytes() const { return pending_.load(); }
    // Nothing on the line is left to serve: every byte a program wrote is
    // read, no request is waiting for its end, no answer for the tty. The
    // counts above then hold everything the line has seen so far.
    bool Settled() const;

private:
    void Serve();
    void CloseAll();
    void TakeOpenEvents();
    // The rate the program on the tty set, when the pty tells it; 0 otherwise.
    std::uint32_t ProgramBaudRate() const;

    SimLine& line_;
    int master_ = -1;
    int slave_ = -1;  // held open so the pty stays up while no program has it open
    int wake_ = -1;
    int watch_ = -1;  // inotify on the tty: opens and closes by the programs
    int openers_ = 0;
    std::thread thread_;
    PortLink link_;
    std::string tty_;
    std::string error_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> baudMismatches_{0};
    std::atomic<std::uint64_t> lateServes_{0};
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> holding_{false};  // bytes read that are no whole request yet
};

}  // namespace velkor::sim
