// What a client sets on the server and holds: a pause of acquisition
// (PauseRequest, held through SrvClient::PauseHeld) and a playback
// (FileMode, held through SrvClient::PlaybackHeld). Each ends once the client
// that holds it is gone, however it went (its process killed, its record
// released without resuming or leaving), and what the pause let it change on
// the devices is put back, with log lines saying who went and what was done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

class CClientHolds {
public:
    explicit CClientHolds(ServerContext& ctx) : ctx_(ctx) {}

    // A pause begins (before the modules stop): the settings a pausing client
    // may change on the devices are noted, and who asked is logged.
    void PauseBegins();
    // Looked at while the pause lasts, after the dead clients' records were
    // freed: false once every client that held the pause has resumed or is
    // gone (the pause is then ended here).
    bool PauseGoesOn();
    // The pause is over (before the modules start): what a client that went
    // while it held the pause left changed on the devices is put back.
    void PauseEnds();

    // Once a pass, after the dead clients' records were freed: a playback
    // whose client is gone is left (FileMode -1), and said.
    void WatchPlayback();

private:
    // A client that holds something, as its record named it.
    struct Holder {
        int Record = 0;
        std::int32_t Pid = 0;
        std::uint64_t Start = 0;
        std::string Program;
    };
    // The settings of an ADC module a blinking client changes.
    struct ModuleSettings {
        std::int32_t Type = 0;
        std::int32_t Number = 0;
        std::int32_t Serial = 0;
        std::string Name;
        bool MaskKnown = false;
        std::uint32_t Mask = 0;
        std::uint32_t IcpKnown = 0;  // channels whose ICP supply could be read
        std::uint32_t Icp = 0;
    };

    static Holder HolderOf(const SrvClient& c, int record);
    static bool SameClient(const SrvClient& c, const Holder& h);
    static std::string Describe(const Holder& h);
    static std::string Describe(const std::vector<Holder>& holders);
    std::vector<Holder> PauseHolders() const;
    void NoteModules();
    void PutModulesBack();

    ServerContext& ctx_;
    std::vector<Holder> pauseHolders_;  // as last seen holding the pause
    std::vector<Holder> pauseGone_;     // went while they held it
    bool pauseOwned_ = false;           // some client was seen holding it
    std::vector<ModuleSettings> before_;
    std::uint32_t playbackEpoch_ = 0;  // the playback whose holder is known
    Holder playbackHolder_;
};

}  // namespace velkor::dataserver
