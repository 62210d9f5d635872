// What the main window asks of the OPC bridge during the OPC server mode,
// behind an interface so that its controller can be driven without a server in
// tests. COpcWorkBridge passes the calls to COpcWork.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "buscore/records/DeviceIdentity.h"

class CModbusWork;
class COpcWork;

class IOpcBridge {
public:
    virtual ~IOpcBridge() = default;

    virtual void SetTagFile(const std::string& path) = 0;
    // The tag file's tags, or the default ones, published and refreshed.
    virtual void LoadTags() = 0;
    virtual int SetupPolling() = 0;
    virtual void SaveTags(const std::string& path) = 0;
    // The leaves keep their last value, quality and time; no line is started
    // again by the bridge from its return on.
    virtual void StopPublishing() = 0;
    // The bridge's log lines since the last call, earliest first.
    virtual std::vector<std::string> TakeLog() = 0;
    // The lines the user keeps connected: the bridge opens no other line.
    virtual void SetConnectedLines(const std::vector<DeviceIdentity>& lines) = 0;
    // Why other programs cannot reach the server (its name taken, say), in
    // the log's words; empty while they can.
    virtual std::string EndpointProblem() = 0;
    // The bridge the tag window shows; null when there is none.
    virtual COpcWork* Work() = 0;
};

// The program's bridge, hosting the OPC server over the bus core.
class COpcWorkBridge final : public IOpcBridge {
public:
    explicit COpcWorkBridge(CModbusWork& core);
    ~COpcWorkBridge() override;

    void SetTagFile(const std::string& path) override;
    void LoadTags() override;
    int SetupPolling() override;
    void SaveTags(const std::string& path) override;
    void StopPublishing() override;
    std::vector<std::string> TakeLog() override;
    void SetConnectedLines(const std::vector<DeviceIdentity>& lines) override;
    std::string EndpointProblem() override;
    COpcWork* Work() override { return work_.get(); }

private:
    std::unique_ptr<COpcWork> work_;
};
