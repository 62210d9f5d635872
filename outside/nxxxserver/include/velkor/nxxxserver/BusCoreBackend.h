// The stand-in's devices from the project's own bus core: the sensors found on
// one serial line (a COM port of the port map, real or simulated), with the
// configuration and descriptor images the bus core read from them. An apply
// writes the image through the bus core's configuration write and reads the
// line again, so what is published next is what the devices hold. The device
// is the one of that type and serial; a line that lost its devices (its port
// went away meanwhile) is searched for it again first.
//
// A device whose descriptors could not be read whole (after a few tries) is
// published without descriptors, so without pages, and reported: pages made
// from part of them would pass for its whole configuration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "velkor/nxxxserver/NxxxServer.h"

class CComportWork;

namespace velkor::nxxxserver {

class BusCoreBackend : public INxxxBackend {
public:
    // `addresses`: the bus addresses to search (empty: all of 1..63).
    BusCoreBackend(unsigned com, std::set<int> addresses,
                   std::chrono::seconds limit = std::chrono::seconds(120));
    ~BusCoreBackend() override;

    // Opens the port and reads the line; 0, or a negative code with `error`.
    int Start(std::string& error);
    // Searches the line again and reads every device's images.
    int Scan(std::string& error);

    static constexpr int kDescriptionTries = 3;
    // Gets one line for every device published without pages, after each
    // scan (the first one and those after an apply).
    void SetReporter(std::function<void(const std::string&)> report) {
        report_ = std::move(report);
    }

    std::vector<PublishedDevice> Devices() override;
    int Apply(const PublishedDevice& device, const ConfigurationImage& image,
              std::string& error) override;

private:
    bool WaitIdle();
    // Whether the line's master holds `device` among its slaves now.
    bool OnLine(const DeviceIdentity& device);
    // Why the line's last process (`what`) did not do its work because of the
    // port: the line is off, or its port went away under it; empty otherwise.
    std::string LineState(const std::string& what);

    const unsigned com_;
    const std::set<int> addresses_;
    const std::chrono::seconds limit_;
    std::unique_ptr<CComportWork> work_;
    std::mutex mutex_;
    std::vector<PublishedDevice> devices_;
    std::function<void(const std::string&)> report_;
};

}  // namespace velkor::nxxxserver
