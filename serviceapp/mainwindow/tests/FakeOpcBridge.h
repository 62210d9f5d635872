// An OPC bridge that records what the main window asks of it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "serviceapp/mainwindow/OpcBridge.h"

namespace serviceapp_test {

// Each command appends its name, plus its path where it takes one, to the test's calls vector,
// which is held by reference, so the test still reads it after the bridge is gone. Queries answer
// from the public fields that the test sets.
class FakeOpcBridge : public IOpcBridge {
public:
    explicit FakeOpcBridge(std::vector<std::string>& calls) : calls(calls) {}
    void SetTagFile(const std::string& path) override { calls.push_back("SetTagFile " + path); }
    void LoadTags() override { calls.push_back("LoadTags"); }
    int SetupPolling() override {
        calls.push_back("SetupPolling");
        return 0;
    }
    void SaveTags(const std::string& path) override { calls.push_back("SaveTags " + path); }
    void StopPublishing() override {
        calls.push_back("StopPublishing");
        // Runs after the call is recorded, so a test can act at the moment publishing stops.
        if (onStop)
            onStop();
    }
    // Hands over the queued lines and empties the queue, so a second call with nothing new returns
    // nothing.
    std::vector<std::string> TakeLog() override { return std::exchange(log, {}); }
    void SetConnectedLines(const std::vector<DeviceIdentity>& lines) override {
        connectedLines = lines;
    }
    std::string EndpointProblem() override { return endpointProblem; }
    // No work lies behind the fake, so callers must cope with null.
    COpcWork* Work() override { return nullptr; }

    std::vector<std::string>& calls;
    std::string endpointProblem;
    std::function<void()> onStop;
    std::vector<std::string> log;
    std::vector<DeviceIdentity> connectedLines;
};

}  // namespace serviceapp_test
