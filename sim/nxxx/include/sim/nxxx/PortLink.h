// A port published in the port map folder (velkor::platform::PortsFolder()):
// a symbolic link named exactly COM<n> pointing at the tty device path. The
// suite's port map reads the same folder, so a simulated line shows up to it
// as port n.
//
// Beside the link a lock file ".COM<n>.lock" (the port map ignores it) holds
// the publisher's process id and target under an flock that only a living
// publisher holds: a link whose lock nobody holds was left by a publisher that
// died (kill -9), and the next one replaces it. A link of a live publisher, or
// one without a lock file (made by hand), is left alone.
#pragma once

#include <string>

namespace velkor::sim {

// One published COM<n> link, removed again by Remove or the destructor.
class PortLink {
public:
    PortLink() = default;
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // Creates `folder` (0700) when missing and the link COM<com> -> target. With
    // com 0 the first number from 1 up that neither the folder nor the machine's
    // serial hardware uses is taken (a folder link would hide a real port of the
    // same number). A link left behind by a publisher that died (its lock is
    // free, or its target is gone) is replaced; any other existing entry is
    // left alone. 0 on success, else -1 with `error` set.
    int Publish(const std::string& folder, unsigned com, const std::string& target,
                std::string& error);
    // Removes the link if it still points at our target.
    void Remove();

    unsigned Com() const { return com_; }
    const std::string& Path() const { return path_; }

private:
    // 1 published, 0 the number is taken (`error` says by whom), -1 failure.
    int TryNumber(const std::string& folder, unsigned n, const std::string& target,
                  std::string& error);

    unsigned com_ = 0;
    std::string path_;
    std::string target_;
    std::string lockPath_;
    int lockFd_ = -1;
};

}  // namespace velkor::sim
