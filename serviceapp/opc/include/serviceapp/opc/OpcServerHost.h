// The program's OPC server: one address space of branches and leaves ("."
// delimited) that the bridge fills and refreshes, served read-only to other
// processes of the user through the kit's local endpoint.
//
// A name that is invalid, taken, or has no parent branch adds nothing (the
// adding operations say which, for the caller to tell), and the reads of a
// missing leaf give the empty results (no value, time 0, quality 64).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
    // working for the program (no client can connect then) until ServeAgain
    // gets it served.
    int Start();
    bool IsStarted() const { return started_; }
    // Why the endpoint is not serving (the kit's short English reason); empty
    // while it is.
    std::string EndpointError() const;
    // The same in parts; code kServerOk while it serves.
    velkor::opckit::StartProblem EndpointProblem() const;
    // Tries the endpoint again when it is not serving (the name another
    // server held may be free now); true when it serves from this call on.
    bool ServeAgain();

    // The kit's result (velkor::opckit::kSpace...): kSpaceOk for a new
    // branch, kSpaceExists for a name already there, kSpaceNoParent when the
    // parent is no branch, kSpaceNotBuilt before Start.
    int AddBranch(const std::string& parent, const std::string& fullName);
    // A read-only leaf of the canonical type with its zero value and quality 64.
    int AddTag(const std::string& parent, const std::string& fullName, VARTYPE type);
    bool IsLeaf(const std::string& fullName) const;
    bool IsBranch(const std::string& fullName) const;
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
    mutable std::mutex endpointMutex_;  // guards the two below and the server's start
    std::string endpointError_;
    velkor::opckit::StartProblem endpointProblem_;
};
