/*
 * Hosts an opckit Server over an address space and checks each request before it reaches that
 * space. Start must run first: it builds the space with '.' as the name separator, creates the
 * server and tries to start its endpoint. The endpoint error and problem text are kept under
 * endpointMutex_ because other threads read them. ServeAgain retries a stopped endpoint. Tags are
 * added readable with uncertain quality, and reads and writes act only on existing leaves.
 */
#include "serviceapp/opc/OpcServerHost.h"

#include <new>

using namespace velkor::opckit;

COpcServerHost::COpcServerHost(std::string clsid, std::string vendor, std::string description,
                               std::string progId, std::string version)
    : identity_{std::move(clsid), std::move(progId), std::move(vendor), std::move(description),
                std::move(version)} {}

COpcServerHost::~COpcServerHost() {
    // Ends the endpoint and removes the registration before the address space goes.
    server_.reset();
}

int COpcServerHost::Start() {
    // A second Start returns -1 and a failed allocation returns -2. Otherwise the result is 0 even
    // when the endpoint fails, and that failure is reported through EndpointError.
    if (started_)
        return -1;
    space_.FinalConstruct('.');
    server_.reset(new (std::nothrow) velkor::opckit::Server(space_, identity_));
    if (!server_)
        return -2;
    // This is set before the endpoint starts, so branches and tags can be added even while no
    // endpoint is serving.
    started_ = true;
    std::lock_guard lock(endpointMutex_);
    endpointError_.clear();
    // The fallback text keeps the error non-empty when Start fails without describing why.
    if (server_->Start(&endpointError_, &endpointProblem_) != kServerOk && endpointError_.empty())
        endpointError_ = "the endpoint did not start";
    return 0;
}

std::string COpcServerHost::EndpointError() const {
    std::lock_guard lock(endpointMutex_);
    return endpointError_;
}

StartProblem COpcServerHost::EndpointProblem() const {
    std::lock_guard lock(endpointMutex_);
    return endpointProblem_;
}

bool COpcServerHost::ServeAgain() {
    if (!started_)
        return false;
    std::lock_guard lock(endpointMutex_);
    // Returns false when the endpoint is already serving, and true only when a new start succeeds.
    if (server_->Serving())
        return false;
    endpointError_.clear();
    if (server_->Start(&endpointError_, &endpointProblem_) == kServerOk)
        return true;
    if (endpointError_.empty())
        endpointError_ = "the endpoint did not start";
    return false;
}

int COpcServerHost::AddBranch(const std::string& parent, const std::string& fullName) {
    if (!started_)
        return kSpaceNotBuilt;
    if (fullName.empty())
        return kSpaceInvalidName;
    // An empty parent means the top level. Otherwise the parent must already be a branch.
    if (!parent.empty() && !space_.IsBranch(parent))
        return kSpaceNoParent;
    if (space_.Exists(fullName))
        return kSpaceExists;
    return space_.AddBranch(fullName);
}

int COpcServerHost::AddTag(const std::string& parent, const std::string& fullName, VARTYPE type) {
    if (!started_)
        return kSpaceNotBuilt;
    if (fullName.empty())
        return kSpaceInvalidName;
    if (!parent.empty() && !space_.IsBranch(parent))
        return kSpaceNoParent;
    if (space_.Exists(fullName))
        return kSpaceExists;
    if (const int rc = space_.AddLeaf(fullName); rc != kSpaceOk)
        return rc;
    space_.SetCanonicalType(fullName, type);
    // A new tag is readable and keeps uncertain quality until SetQuality changes it.
    space_.SetAccessRights(fullName, kAccessReadable);
    space_.SetQuality(fullName, kQualityUncertain);
    return kSpaceOk;
}

bool COpcServerHost::IsLeaf(const std::string& fullName) const {
    return started_ && space_.IsLeaf(fullName);
}

bool COpcServerHost::IsBranch(const std::string& fullName) const {
    return started_ && space_.IsBranch(fullName);
}

bool COpcServerHost::LeafReady(const std::string& fullName) const {
    return started_ && !fullName.empty() && space_.IsLeaf(fullName);
}

void COpcServerHost::WriteValue(const std::string& fullName, const VARIANT& value) {
    if (LeafReady(fullName))
        space_.WriteValue(fullName, value);
}

void COpcServerHost::SetQuality(std::uint16_t quality, const std::string& fullName) {
    if (LeafReady(fullName))
        space_.SetQuality(fullName, quality);
}

void COpcServerHost::ReadValue(const std::string& fullName, VARIANT* out) const {
    *out = VARIANT();
    // The output is reset first, so a name that is not a leaf, or a failed read, leaves an empty
    // VARIANT.
    LeafState leaf;
    if (LeafReady(fullName) && space_.ReadLeaf(fullName, leaf) == kSpaceOk)
        *out = std::move(leaf.value);
}

void COpcServerHost::ReadTimestamp(const std::string& fullName, FILETIME* out) const {
    *out = FILETIME{};
    // Without a leaf this returns a zeroed FILETIME.
    LeafState leaf;
    if (LeafReady(fullName) && space_.ReadLeaf(fullName, leaf) == kSpaceOk)
        *out = leaf.timeStamp;
}

void COpcServerHost::ReadQuality(const std::string& fullName, std::uint16_t* out) const {
    *out = kQualityUncertain;
    // Without a leaf the quality stays uncertain.
    LeafState leaf;
    if (LeafReady(fullName) && space_.ReadLeaf(fullName, leaf) == kSpaceOk)
        *out = leaf.quality;
}
