// The server's address space: a tree of branches and leaves named by full
// paths with one delimiter ("A.B.C"). Each leaf holds a value of its canonical
// type, access rights, a quality and a UTC time stamp. Any number of threads
// may read while one thread writes; every read returns a copy.
//
// A backslash in a full name takes the character after it as part of the
// element: "A.B.Темп\.вход" is the leaf "Темп\.вход" under "A.B". A name
// that holds the delimiter, a backslash or a control character is made an
// element by EscapeNameElement; every other name is an element as it is.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/opckit/Variant.h"

namespace velkor::opckit {

// Qualities of the data access standard.
inline constexpr std::uint16_t kQualityBad = 0;
inline constexpr std::uint16_t kQualityNotConnected = 8;
inline constexpr std::uint16_t kQualityUncertain = 64;
inline constexpr std::uint16_t kQualityGood = 192;

// Access rights of a leaf.
inline constexpr std::uint32_t kAccessReadable = 1;
inline constexpr std::uint32_t kAccessWritable = 2;

// Result codes of the address space.
inline constexpr int kSpaceOk = 0;
inline constexpr int kSpaceNotBuilt = -1;     // FinalConstruct not called yet
inline constexpr int kSpaceInvalidName = -2;  // empty element, control character, too long,
                                              // a backslash with nothing after it
inline constexpr int kSpaceExists = -3;       // the name is a branch or a leaf already
inline constexpr int kSpaceNoParent = -4;     // the part before the last delimiter is no branch
inline constexpr int kSpaceNoLeaf = -5;
inline constexpr int kSpaceNoBranch = -6;
inline constexpr int kSpaceBadType = -7;  // the value does not convert to the leaf's type

// Longest full name accepted, in bytes.
inline constexpr std::size_t kMaxNameBytes = 1024;

// A reader-writer lock that lets a waiting writer in before new readers, so
// clients that read all the time cannot starve the one writer.
class WriterFirstMutex {
public:
    WriterFirstMutex();
    ~WriterFirstMutex();
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// A name as one element of a full name: each delimiter and backslash gets a
// backslash before it, a tab is "\t", a new line "\n", any other control
// character "\xHH". A name without these characters is returned as it is.
std::string EscapeNameElement(std::string_view name, char delimiter = '.');
// The name an element stands for; false when `element` is no escaped element
// (a lone backslash at its end, an unknown escape or an unescaped delimiter).
bool UnescapeNameElement(std::string_view element, std::string& name, char delimiter = '.');
// Where the last element of a full name begins: the position after the last
// delimiter that no backslash escapes, 0 when there is none; npos when the
// name ends in a lone backslash.
std::size_t LastElementStart(std::string_view fullName, char delimiter = '.');

struct LeafState {
    Variant value;
    VARTYPE canonicalType = VT_EMPTY;
    std::uint32_t access = kAccessReadable;
    std::uint16_t quality = kQualityGood;
    platform::FILETIME timeStamp;
};

struct BrowseEntry {
    std::string fullName;
    std::string name;  // the last element
    bool isLeaf = false;
};

class AddressSpace {
public:
    AddressSpace() = default;
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Creates the root branch (full name "") with the delimiter; once only.
    int FinalConstruct(char delimiter);
    bool IsBuilt() const;
    char Delimiter() const { return delimiter_; }

    bool IsBranch(std::string_view fullName) const;
    bool IsLeaf(std::string_view fullName) const;
    // A branch or a leaf.
    bool Exists(std::string_view fullName) const;

    // Adds under the branch named by the part before the last delimiter.
    int AddBranch(std::string_view fullName);
    // A new leaf: empty value, readable, quality 192, the current time.
    int AddLeaf(std::string_view fullName);

    // Converts the leaf's value to `type` in place and makes it the canonical type.
    int SetCanonicalType(std::string_view fullName, VARTYPE type);
    int SetAccessRights(std::string_view fullName, std::uint32_t access);
    // The leaf takes a copy of `value` (converted to its canonical type, unless
    // that is VT_EMPTY), quality 192 and the current UTC time.
    int WriteValue(std::string_view fullName, const Variant& value);
    int SetQuality(std::string_view fullName, std::uint16_t quality);
    int ReadLeaf(std::string_view fullName, LeafState& out) const;

    // The children of a branch in the order they were added.
    int Browse(std::string_view branch, std::vector<BrowseEntry>& out) const;
    // Every leaf below a branch (depth first, in order of adding), or the leaf
    // itself when `fullName` names one, with copies of their states.
    int ReadSubtree(std::string_view fullName,
                    std::vector<std::pair<std::string, LeafState>>& out) const;

    std::size_t LeafCount() const;

private:
    struct Branch {
        std::vector<BrowseEntry> children;
    };

    int CheckNewName(std::string_view fullName, std::string& parent) const;
    void CollectLeaves(const std::string& branch,
                       std::vector<std::pair<std::string, LeafState>>& out) const;

    mutable WriterFirstMutex mutex_;
    char delimiter_ = '.';
    bool built_ = false;
    std::map<std::string, Branch, std::less<>> branches_;
    std::map<std::string, LeafState, std::less<>> leaves_;
};

}  // namespace velkor::opckit
