/*
 * Implements the address space as two maps keyed by full name, branches holding their children in
 * order of adding and leaves holding their states, guarded by one writer-first lock.
 * FinalConstruct must come first: it sets the delimiter and creates the root branch "", and
 * CheckNewName refuses every add until it has run. Each add validates the name and inserts into a
 * map and the parent's children under one exclusive lock, so a leaf entry never exists without its
 * state. Reads take the shared lock and hand back copies; Browse and ReadSubtree walk the children
 * lists, so results keep the order of adding.
 */
#include "velkor/opckit/AddressSpace.h"

#include <mutex>
#include <shared_mutex>

namespace velkor::opckit {

WriterFirstMutex::WriterFirstMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // With writer preference, a waiting writer blocks new readers, so a thread already holding the
    // shared lock must not take it again; the methods below never nest locks, and CollectLeaves
    // runs under its caller's lock.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

WriterFirstMutex::~WriterFirstMutex() {
    pthread_rwlock_destroy(&lock_);
}

int AddressSpace::FinalConstruct(char delimiter) {
    std::unique_lock lock(mutex_);
    // A second call returns kSpaceExists and keeps the first delimiter.
    if (built_)
        return kSpaceExists;
    delimiter_ = delimiter;
    branches_.emplace(std::string(), Branch{});
    built_ = true;
    return kSpaceOk;
}

bool AddressSpace::IsBuilt() const {
    std::shared_lock lock(mutex_);
    return built_;
}

bool AddressSpace::IsBranch(std::string_view fullName) const {
    std::shared_lock lock(mutex_);
    return branches_.find(fullName) != branches_.end();
}

bool AddressSpace::IsLeaf(std::string_view fullName) const {
    std::shared_lock lock(mutex_);
    return leaves_.find(fullName) != leaves_.end();
}

bool AddressSpace::Exists(std::string_view fullName) const {
    std::shared_lock lock(mutex_);
    return branches_.find(fullName) != branches_.end() || leaves_.find(fullName) != leaves_.end();
}

namespace {

bool IsControl(char c) {
    // Only ASCII controls count; bytes of 0x80 and above pass, so UTF-8 names such as Cyrillic
    // ones are accepted.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// The positions of the delimiters that separate elements, or false for a
// name that ends in a lone backslash.
bool Delimiters(std::string_view fullName, char delimiter, std::vector<std::size_t>& out) {
    out.clear();
    // The backslash skips the byte after it, so "A.B\.C" yields only position 1: at i=3 the
    // backslash moves i to 4, the escaped '.', and the loop goes on at 5.
    for (std::size_t i = 0; i < fullName.size(); ++i) {
        if (fullName[i] == '\\') {
            if (++i >= fullName.size())
                return false;
        } else if (fullName[i] == delimiter) {
            out.push_back(i);
        }
    }
    return true;
}

}  // namespace

std::string EscapeNameElement(std::string_view name, char delimiter) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == delimiter || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (IsControl(c)) {
            static const char kHex[] = "0123456789ABCDEF";
            // Each control byte becomes two uppercase hex digits, high nibble first: byte 0x01
            // gives "\x01".
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool UnescapeNameElement(std::string_view element, std::string& name, char delimiter) {
    name.clear();
    const auto hex = [](char c) {
        // Only uppercase hex digits are taken, matching what EscapeNameElement writes; "\x4a" is
        // refused.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (std::size_t i = 0; i < element.size(); ++i) {
        const char c = element[i];
        if (c == delimiter)
            return false;
        if (c != '\\') {
            name += c;
            continue;
        }
        if (++i >= element.size())
            return false;
        const char e = element[i];
        if (e == 't') {
            name += '\t';
        } else if (e == 'n') {
            name += '\n';
        } else if (e == 'x' && i + 2 < element.size() && hex(element[i + 1]) >= 0 &&
                   hex(element[i + 2]) >= 0) {
            name += static_cast<char>(hex(element[i + 1]) * 16 + hex(element[i + 2]));
            i += 2;
        } else if (e == delimiter || e == '\\') {
            name += e;
        } else {
            return false;
        }
    }
    return true;
}

std::size_t LastElementStart(std::string_view fullName, char delimiter) {
    std::vector<std::size_t> at;
    if (!Delimiters(fullName, delimiter, at))
        return std::string_view::npos;
    // "A.B\.C" gives 2, the start of "B\.C"; "A\" gives npos.
    return at.empty() ? 0 : at.back() + 1;
}

// Names reach clients as lines of text: no control characters, no empty
// element (which would make two spellings of one path). A backslash takes
// the character after it into its element.
int AddressSpace::CheckNewName(std::string_view fullName, std::string& parent) const {
    // The caller must hold the lock exclusively, since this reads both maps without taking it.
    if (!built_)
        return kSpaceNotBuilt;
    if (fullName.empty() || fullName.size() > kMaxNameBytes)
        return kSpaceInvalidName;
    for (const char c : fullName) {
        if (IsControl(c))
            return kSpaceInvalidName;
    }
    std::vector<std::size_t> at;
    if (!Delimiters(fullName, delimiter_, at))
        return kSpaceInvalidName;
    std::size_t start = 0;
    // An element is empty when a delimiter sits where one starts: "A..B" gives positions {1, 2};
    // after d=1 start is 2, and d=2 equals it. ".A" fails at d=0.
    for (const std::size_t d : at) {
        if (d == start)
            return kSpaceInvalidName;
        start = d + 1;
    }
    // A trailing delimiter, as in "A." (start 2 equals size 2), leaves an empty last element.
    if (start == fullName.size())
        return kSpaceInvalidName;
    if (branches_.find(fullName) != branches_.end() || leaves_.find(fullName) != leaves_.end())
        return kSpaceExists;
    // The parent keeps its escapes, so it matches the full name the branch was added under; with
    // no delimiter the parent is the root "".
    parent = at.empty() ? std::string() : std::string(fullName.substr(0, at.back()));
    if (branches_.find(parent) == branches_.end())
        return kSpaceNoParent;
    return kSpaceOk;
}

int AddressSpace::AddBranch(std::string_view fullName) {
    std::unique_lock lock(mutex_);
    std::string parent;
    if (const int rc = CheckNewName(fullName, parent); rc != kSpaceOk)
        return rc;
    const std::string name(fullName);
    branches_.emplace(name, Branch{});
    // The parent exists, as CheckNewName found it; the child's name is the text after the parent
    // and its delimiter, still escaped.
    branches_[parent].children.push_back(
        {name, name.substr(parent.empty() ? 0 : parent.size() + 1), false});
    return kSpaceOk;
}

int AddressSpace::AddLeaf(std::string_view fullName) {
    // The clock is read before taking the lock so the exclusive hold stays short.
    const platform::FILETIME now = FileTimeNow();
    std::unique_lock lock(mutex_);
    std::string parent;
    if (const int rc = CheckNewName(fullName, parent); rc != kSpaceOk)
        return rc;
    const std::string name(fullName);
    LeafState leaf;
    leaf.timeStamp = now;
    leaves_.emplace(name, std::move(leaf));
    branches_[parent].children.push_back(
        {name, name.substr(parent.empty() ? 0 : parent.size() + 1), true});
    return kSpaceOk;
}

int AddressSpace::SetCanonicalType(std::string_view fullName, VARTYPE type) {
    std::unique_lock lock(mutex_);
    const auto it = leaves_.find(fullName);
    if (it == leaves_.end())
        return kSpaceNoLeaf;
    if (ChangeType(it->second.value, type) != kVariantOk)
        return kSpaceBadType;
    it->second.canonicalType = type;
    return kSpaceOk;
}

int AddressSpace::SetAccessRights(std::string_view fullName, std::uint32_t access) {
    std::unique_lock lock(mutex_);
    const auto it = leaves_.find(fullName);
    if (it == leaves_.end())
        return kSpaceNoLeaf;
    it->second.access = access;
    return kSpaceOk;
}

int AddressSpace::WriteValue(std::string_view fullName, const Variant& value) {
    // The copy and its conversion are made before the lock, so readers wait
    // only for the swap.
    Variant copy = value;
    const platform::FILETIME now = FileTimeNow();
    VARTYPE type = VT_EMPTY;
    {
        // Only the canonical type is needed here, so a shared lock suffices while the conversion
        // runs unlocked.
        std::shared_lock lock(mutex_);
        const auto it = leaves_.find(fullName);
        if (it == leaves_.end())
            return kSpaceNoLeaf;
        type = it->second.canonicalType;
    }
    if (type != VT_EMPTY && ChangeType(copy, type) != kVariantOk)
        return kSpaceBadType;
    std::unique_lock lock(mutex_);
    // The lock was released in between, so the leaf is looked up again under the exclusive lock
    // before the swap.
    const auto it = leaves_.find(fullName);
    if (it == leaves_.end())
        return kSpaceNoLeaf;
    // Swapping leaves the old value in `copy`, which is destroyed after the lock is released at
    // return.
    std::swap(it->second.value, copy);
    it->second.quality = kQualityGood;
    it->second.timeStamp = now;
    return kSpaceOk;
}

int AddressSpace::SetQuality(std::string_view fullName, std::uint16_t quality) {
    std::unique_lock lock(mutex_);
    const auto it = leaves_.find(fullName);
    if (it == leaves_.end())
        return kSpaceNoLeaf;
    it->second.quality = quality;
    return kSpaceOk;
}

int AddressSpace::ReadLeaf(std::string_view fullName, LeafState& out) const {
    std::shared_lock lock(mutex_);
    const auto it = leaves_.find(fullName);
    if (it == leaves_.end())
        return kSpaceNoLeaf;
    // A full copy, text included, so the caller keeps it after the lock is released.
    out = it->second;
    return kSpaceOk;
}

int AddressSpace::Browse(std::string_view branch, std::vector<BrowseEntry>& out) const {
    // Cleared before locking, so `out` is empty on every failure.
    out.clear();
    std::shared_lock lock(mutex_);
    const auto it = branches_.find(branch);
    if (it == branches_.end())
        return built_ ? kSpaceNoBranch : kSpaceNotBuilt;
    out = it->second.children;
    return kSpaceOk;
}

void AddressSpace::CollectLeaves(const std::string& branch,
                                 std::vector<std::pair<std::string, LeafState>>& out) const {
    // No lock is taken here; the caller holds the shared lock. Recursion depth follows nesting: a
    // name of at most 1024 bytes holds at most 512 elements.
    const auto it = branches_.find(branch);
    if (it == branches_.end())
        return;
    for (const BrowseEntry& child : it->second.children) {
        if (child.isLeaf)
            out.emplace_back(child.fullName, leaves_.find(child.fullName)->second);
        else
            CollectLeaves(child.fullName, out);
    }
}

int AddressSpace::ReadSubtree(std::string_view fullName,
                              std::vector<std::pair<std::string, LeafState>>& out) const {
    out.clear();
    std::shared_lock lock(mutex_);
    // A name is never both leaf and branch, since CheckNewName refuses names in either map, so
    // checking the leaf first loses nothing.
    if (const auto leaf = leaves_.find(fullName); leaf != leaves_.end()) {
        out.emplace_back(leaf->first, leaf->second);
        return kSpaceOk;
    }
    const auto branch = branches_.find(fullName);
    if (branch == branches_.end())
        return built_ ? kSpaceNoBranch : kSpaceNotBuilt;
    // For the root "" this collects every leaf in the space.
    CollectLeaves(branch->first, out);
    return kSpaceOk;
}

std::size_t AddressSpace::LeafCount() const {
    std::shared_lock lock(mutex_);
    return leaves_.size();
}

}  // namespace velkor::opckit
