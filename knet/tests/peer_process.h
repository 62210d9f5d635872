// Test support: a knet-peer child process driven through its standard input
// and output, one answer line per command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

// Spawns knet-peer with pipes on its standard input and output and exchanges newline-ended command
// and answer lines with it. The constructor builds the child's environment from environ with the
// runtime directory replaced, and passes KNET_PEER, KNET_LIB_DIR and the family as arguments. Send
// writes a line, Read buffers output until a whole line arrives or a poll times out, and Ask pairs
// the two. The destructor closes the child's input, waits for it to exit and kills it if it
// lingers.
extern char** environ;

namespace knet::testing {

class PeerProcess {
public:
    // `errFile`: where its standard error goes (the test's own when empty).
    PeerProcess(const std::string& family, const std::string& runtimeDir,
                const std::string& errFile = "") {
        int in[2], out[2];
        // If the pipes cannot be made, pid_, to_ and from_ stay -1, so Running is false and the
        // destructor does nothing.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The dup2 copies become the child's stdin and stdout without the close-on-exec flag,
        // while the originals close at exec.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (!errFile.empty())
            posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        // Any inherited VELKOR_RUNTIME_DIR is dropped, so the child sees only the one given here.
        std::vector<std::string> env = {"VELKOR_RUNTIME_DIR=" + runtimeDir};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("VELKOR_RUNTIME_DIR=", 0) != 0)
                env.emplace_back(*e);
        // envp points into env's strings, which must outlive the posix_spawn call.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = KNET_PEER, dirArg = KNET_LIB_DIR, fam = family;
        std::string a1 = "--lib-dir", a2 = "--family";
        char* argv[] = {exe.data(), a1.data(), dirArg.data(), a2.data(), fam.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes the child's ends so that reads on from_ see end of file once the child
        // exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~PeerProcess() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            // Closing its input ends the program; a stuck one is killed.
            if (!WaitExit(20000)) {
                kill(pid_, SIGKILL);
                WaitExit(20000);
            }
        }
        if (from_ >= 0)
            close(from_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    void Send(const std::string& line) {
        const std::string l = line + "\n";
        // The result is not checked; if no answer comes, Read returns empty.
        [[maybe_unused]] ssize_t n = write(to_, l.data(), l.size());
    }
    // The next answer line; empty after `limitMs` without one.
    std::string Read(int limitMs = 60000) {
        for (;;) {
            // Lines already buffered are returned before any poll, so one chunk holding several
            // answers serves several calls.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            // limitMs applies to each poll, not to the whole call, so a trickle of bytes without a
            // newline can wait longer.
            if (poll(&p, 1, limitMs) <= 0)
                return {};
            char chunk[512];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            // End of file or a read error gives an empty answer, and any partial line stays in
            // buffer_.
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return Read();
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitExit(20000);
        }
    }
    // True once the child has ended (within `limitMs`).
    bool WaitExit(int limitMs) {
        for (int waited = 0; pid_ > 0 && waited <= limitMs; waited += 5) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            usleep(5000);
        }
        // Also true when there was no child to wait for.
        return pid_ <= 0;
    }

private:
    // This is -1 before a child is started and again once it has been reaped.
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    // Holds the bytes read past the last line returned.
    std::string buffer_;
};

// The blank-separated words of one of the peer's answers.
inline std::vector<std::string> Words(const std::string& line) {
    // Runs of whitespace separate words, so an empty line gives no words.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

}  // namespace knet::testing
