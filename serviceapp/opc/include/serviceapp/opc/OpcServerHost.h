// The program's OPC server: one address space of branches and leaves ("."
// delimited) that the bridge fills and refreshes, served read-only to other
// processes of the user through the kit's local endpoint.
//
// Every operation but Start drops the kit's refusals silently: a name that is
// invalid, taken, or has no parent branch simply adds nothing, and the reads
// of a missing leaf give the empty results (no value, time 0, quality 64).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "velkor/opckit/AddressSpace.h"
#include "velkor/opckit/Server.h"

class COpcServerHost {
public:
    using VARIANT = velkor::opckit::Variant;
    using VARTYPE = velkor::opckit::VARTYPE;
    using FILETIME = velkor::platform::FILETIME;

    COpcServerHost(std::string clsid, std::string vendor, std::string description,
                   std::string progId, std::string version);
    ~COpcServerHost();
    COpcServerHost(const COpcServerHost&) = delete;
    COpcServerHost& operator=(const COpcServerHost&) = delete;

    // -1 already started, -2 the server could not be made, 0 otherwise. A
    // server that cannot be registered or listen leaves the address space
    // working for the program (no client can connect then).
    int Start();
    bool IsStarted() const { return started_; }
    // Why the endpoint is not serving; empty while it is.
    const std::string& EndpointError() const { return endpointError_; }

    void AddBranch(const std::string& parent, const std::string& fullName);
    // A read-only leaf of the canonical type with its zero value and quality 64.
    void AddTag(const std::string& parent, const std::string& fullName, VARTYPE type);
    // The leaf takes a copy, quality 192 and the current UTC time.
    void WriteValue(const std::string& fullName, const VARIANT& value);
    void SetQuality(std::uint16_t quality, const std::string& fullName);
    void ReadValue(const std::string& fullName, VARIANT* out) const;
    void ReadTimestamp(const std::string& fullName, FILETIME* out) const;
    void ReadQuality(const std::string& fullName, std::uint16_t* out) const;

    velkor::opckit::AddressSpace& AddressSpace() { return space_; }
    const velkor::opckit::Server* Server() const { return server_.get(); }

private:
    bool LeafReady(const std::string& fullName) const;

    const velkor::opckit::ServerIdentity identity_;
    velkor::opckit::AddressSpace space_;
    std::unique_ptr<velkor::opckit::Server> server_;
    std::atomic<bool> started_{false};
    std::string endpointError_;
};
