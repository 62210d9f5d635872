// Starting and stopping every module together with one common start time,
// pausing on a client's request, the modules' clocks, the device list kept in
// step with the devices, and the two threads that notice Ethernet modules and
// USB devices coming and going.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velkor/dataserver/ClientHolds.h"
#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// Starts DACs, fixes the common start time, starts the ADC modules and gives
// each channel its start sample. `keep` continues the counters and the first
// start time.
void StartAcquisition(ServerContext& ctx, std::int32_t keep);
// Stops the DACs that run generators and every ADC module that runs.
void StopAcquisition(ServerContext& ctx);
// Stops and starts the ADC modules `modules` alone (their settings changed),
// while every other module streams on: their consumption starts at the new
// stream's start, and their channels' sample numbers continue at the time of
// the restart, so the gap shows in the numbering. Call between a stop and
// the table's rebuild (`stop` true) and after it (`stop` false).
// Only the modules are touched here, so that it may run beside the thread
// that reads the others: a start returns what NumberRestartedChannels, on
// that thread, then writes into the channels.
struct ModuleRestart {
    int Module = 0;
    // Milliseconds from the first start of the acquisition to this start.
    std::int64_t SinceFirstStartMs = 0;
};
std::vector<ModuleRestart> RestartModules(ServerContext& ctx, const std::vector<int>& modules,
                                          bool stop);
// The restarted modules' channels: levels anew, sample numbers continued at
// the time of each module's start.
void NumberRestartedChannels(ServerContext& ctx, const std::vector<ModuleRestart>& started);
// Whether RestartModules serves for `modules`: not while the modules start
// together on a common time or an external start, which only a start of
// every module gives them, nor for a module that plays generators. `why`,
// where given, receives the reason when they cannot.
bool ModulesRestartAlone(const ServerContext& ctx, const std::vector<int>& modules,
                         std::string* why = nullptr);
// While a client asks for a pause: stopped, then started again with `keep`
// (each aside, ServerContext::Aside). `holds`, where given, hears the pause
// begin and end and is asked every 20 ms whether it goes on, once `supervise`
// has freed the records of the clients that are gone: a pause ends with the
// last client that holds it.
void WaitPauseRequest(ServerContext& ctx, std::int32_t keep, CClientHolds* holds = nullptr,
                      const std::function<void()>& supervise = {});

// Logs the device's time against the computer's and sets the device's clock;
// 0 when the set command was answered, 1 otherwise.
std::int32_t CheckDeviceClock(ServerContext& ctx, int type, int number);

// Rebuilds the channel parameters from the device list and writes an entry
// for every module that has none. While the list does not parse the channels
// keep what the last list that parsed gave them (the defaults when none did)
// and nothing is written over it. A recorder's channel (type 12) takes the
// sensor last read of it (ServerContext::RecorderSensors; the defaults when
// none was): reading it waits on the recorder, see ReadRecorderSensor.
void SyncDeviceConfig(ServerContext& ctx);

// The sensor a recorder (a device of type 12) reports for its active group:
// its settings block, then the profile chosen in that group, under the
// recorder's command lock, which another program may hold. It waits on the
// recorder, so the reader runs it aside. Only the device known as `serial`
// is read: another one found at (type, number) now is Replaced.
struct RecorderReading {
    enum class Outcome { Read, Held, Failed, Replaced };
    Outcome Result = Outcome::Failed;
    RecorderSensorKept Sensor;  // its fields, when Read
};
RecorderReading ReadRecorderSensor(int type, int number, std::int32_t serial);
// Keeps a reading of recorder `mod` for its channel: another program holding
// the recorder's commands is said once (the channel keeps what was read
// before), and so is the reading that follows once it has let go; any other
// failure leaves the channel its defaults. True when what the channel shows
// changes (SyncDeviceConfig then puts it in place).
bool TakeRecorderReading(ServerContext& ctx, const SrvModule& mod, const RecorderReading& reading);
// Reads every recorder of the table here and now (the start-up).
void ReadRecorders(ServerContext& ctx);

// A list that did not parse is read again while it changes; once it has
// stayed as it is for the settle time it is damaged: said once, naming a copy
// kept aside ("devices.cfg.unreadable-<UTC time>"), and left in its place for
// the user (or a writer still at it). True when it parses now after all
// (written again within the same time stamp): to be applied as a change.
bool JudgeDeviceList(ServerContext& ctx);

// The recorder's settings block (command 0x131, 68 bytes) and one sensor
// profile (command 0x139, 188 bytes); false leaves `out` untouched.
bool SendReceive305(int type, int number, std::uint8_t* out68);
bool SendReceive313(int type, int number, int group, int profile, std::uint8_t* out188);

// Worker threads; they run until the run flag is cleared and only count
// device changes.
void EthernetWatchThread(ServerContext& ctx);
// One USB arrival or removal; only one finder runs, and it scans once more
// for every change that arrives meanwhile.
void UsbFinderThread(ServerContext& ctx);

// "devices.cfg" as it is now, and whether it changed between two looks.
ServerContext::FileWatch LookAtListFile(const std::string& path);
// The watch of a list whose stamp is known (one the server just wrote).
ServerContext::FileWatch ListWatchOf(const platform::FileStamp& stamp);
bool ListFileChanged(const ServerContext::FileWatch& before, const ServerContext::FileWatch& now);

}  // namespace velkor::dataserver
