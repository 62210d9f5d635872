// The stand-in's devices from the project's own bus core: the sensors found on
// one serial line (a COM port of the port map, real or simulated), with the
// configuration and descriptor images the bus core read from them. An apply
// writes the image through the bus core's configuration write and reads the
// line again, so what is published next is what the devices hold.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

    std::vector<PublishedDevice> Devices() override;
    int Apply(const PublishedDevice& device, const ConfigurationImage& image,
              std::string& error) override;

private:
    bool WaitIdle();

    const unsigned com_;
    const std::set<int> addresses_;
    const std::chrono::seconds limit_;
    std::unique_ptr<CComportWork> work_;
    std::mutex mutex_;
    std::vector<PublishedDevice> devices_;
};

}  // namespace velkor::nxxxserver
