// The configuration a data server runs on, published to the processes of
// its user: one shared-memory record (named like the suite's shared memory,
// mode 0600) with the server's process identity, the configuration file's
// absolute path and its text. A client's KADC takes it instead of its own
// file while that server runs, so that both see the same devices with the
// same settings (a simulated device's shared object has the size its
// configuration gives it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KadcConfig.h"
#include "velkor/ipc/ProcessIdentity.h"

namespace velkor::ipc {
class SharedMemory;
}

namespace velkor::kadc {

inline constexpr std::uint32_t kPublishedMagic = 0x4B434647;  // "KCFG"
inline constexpr std::uint32_t kPublishedLayout = 1;
inline constexpr std::size_t kPublishedMaxPath = 4096;
inline constexpr std::size_t kPublishedMaxError = 1024;

// The record, named kConfigPublicationName (KadcLibrary.h). Written once by
// the publisher, Magic last; afterwards only Magic changes (to 0 when the
// publisher withdraws), so a reader that sees Magic set reads a finished
// record.
struct PublishedRecord {
    std::uint32_t Magic;
    std::uint32_t Layout;
    std::int32_t Pid;
    std::uint32_t Reserved;
    std::uint64_t StartTicks;
    std::uint32_t PathBytes;
    std::uint32_t ErrorBytes;
    std::uint32_t TextBytes;
    std::uint32_t Reserved2;
    char Path[kPublishedMaxPath];
    char Error[kPublishedMaxError];
    char Text[kMaxConfigBytes];
};

class ConfigPublication {
public:
    // Publishes `text` for this process (its path made absolute) until the
    // object is withdrawn or destroyed. Null with `error` when another live
    // process publishes one, or the record cannot be made.
    static std::unique_ptr<ConfigPublication> Publish(const ConfigText& text, std::string* error);

    ~ConfigPublication();
    ConfigPublication(const ConfigPublication&) = delete;
    ConfigPublication& operator=(const ConfigPublication&) = delete;

    // Clears the record and removes its name.
    void Withdraw();

private:
    explicit ConfigPublication(std::unique_ptr<ipc::SharedMemory> shm);
    std::unique_ptr<ipc::SharedMemory> shm_;
};

struct PublishedConfig {
    ipc::ProcessIdentity Publisher;
    ConfigText Text;
};

// Who publishes a configuration now: a live process other than this one
// that holds the data server's lock; nothing when none does. Reads only the
// record's head.
std::optional<ipc::ProcessIdentity> ConfigPublisher();

// The published configuration; nothing when no such process publishes a
// sound record (lengths within their bounds, an absolute path or none, no
// NUL in the path).
std::optional<PublishedConfig> ReadPublishedConfig();

}  // namespace velkor::kadc
