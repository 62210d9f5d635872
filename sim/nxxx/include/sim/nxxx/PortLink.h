// The port map folder: one symbolic link per published port, named exactly
// COM<n> and pointing at the tty device path. The bus core's port map reads the
// same folder, so a simulated line shows up to it as port n.
#pragma once

#include <string>

namespace velkor::sim {

// $VELKOR_PORTS_DIR, else $XDG_CONFIG_HOME/velkor/ports, else
// $HOME/.config/velkor/ports. Empty when none of the three can be formed.
std::string PortMapFolder();

// One published COM<n> link, removed again by Remove or the destructor.
class PortLink {
public:
    PortLink() = default;
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // Creates `folder` (0700) when missing and the link COM<com> -> target. With
    // com 0 the first free number from 1 up is taken. A link left behind by a
    // process that died (its target is gone) is replaced; any other existing
    // entry is left alone. 0 on success, else -1 with `error` set.
    int Publish(const std::string& folder, unsigned com, const std::string& target,
                std::string& error);
    // Removes the link if it still points at our target.
    void Remove();

    unsigned Com() const { return com_; }
    const std::string& Path() const { return path_; }

private:
    unsigned com_ = 0;
    std::string path_;
    std::string target_;
};

}  // namespace velkor::sim
