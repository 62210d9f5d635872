// One node (OPC branch) or tag (OPC leaf, one register value) of the bridge's
// tree, the ".kopc" file that keeps the list between runs, and the mapping of
// a value type to the leaf's canonical type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "velkor/opckit/Variant.h"

struct OpcTagInfo {
    std::string fullName;        // names from the top down, joined by "."
    std::string fullParentName;  // empty at the top level
    std::string name;            // the last element
    std::string parentName;
    std::uint32_t lifeTime = 0;  // seconds a failing tag stays bad before "not connected"
    bool isTag = false;
    DeviceIdentity master;     // the line the register is read through
    std::uint16_t reg = 0;     // first holding register
    std::uint16_t size = 0;    // number of registers
    std::int32_t type = 0;     // value type (parameter type code)
    std::uint8_t address = 0;  // bus address of the device
    // The device the register belongs to: the tag reads it at its address of
    // the moment, the `addressIndex`-th of its bus addresses (its last when it
    // has fewer). Type 0 and serial 0: a tag of no known device, read at
    // `address` (a tag file of an earlier version, or a Modbus device the
    // search does not know).
    DeviceIdentity device;
    std::uint16_t addressIndex = 0;

    bool HasDevice() const { return device.type != 0 || device.serial != 0; }

    friend bool operator==(const OpcTagInfo&, const OpcTagInfo&) = default;
};

velkor::opckit::VARTYPE ToVarType(std::int32_t valueType);

// Results of LoadTagFile.
enum class TagFileResult {
    Loaded,    // `tags` holds the file's records
    Unusable,  // missing, unreadable or not well-formed XML
    NoConfig,  // well-formed without a "Config" root: nothing to take
};

// Reads the records of a ".kopc" file in document order (depth first). A
// number that does not fit its field is refused: the record is skipped and a
// line naming it goes to `problems`.
TagFileResult LoadTagFile(const std::string& path, std::vector<OpcTagInfo>& tags,
                          std::vector<std::string>* problems = nullptr);

// Writes the list as a ".kopc" file (UTF-8, tab indented), each record under
// its parent's element; records whose parent chain does not reach the top are
// left out. The file is replaced only once the new one is complete. False
// when it could not be written.
bool SaveTagFile(const std::string& path, const std::vector<OpcTagInfo>& tags);

// An earlier version joined a name with "." as it stood, so a channel
// "Темп.вход" made a full name no branch leads to: each record whose full
// name is its parent's joined with its name, and whose name is no element of
// a full name (velkor::opckit::EscapeNameElement), gets the escaped name, and
// the records under it follow. Returns how many names were escaped; the first
// as "«name» как full name" in `example`. LoadTagFile leaves the names as the
// file has them; MergeTagFile knows the file's records by these names.
std::size_t EscapeJoinedNames(std::vector<OpcTagInfo>& tags, std::string* example = nullptr);

// How MergeTagFile went.
enum class TagFileMerge {
    Written,      // the file holds the list
    Unchanged,    // it said so already and was not written again
    NotATagFile,  // what is there is no tag file (not XML, no "Config", too large,
                  // unreadable): left as it is
    Failed,       // could not be written (errno says why); the old file is intact
    Changing,     // not a tag file, and still changing: another program is writing it
};

// Writes the list into the tag file as it is now, where `asRead` is the list
// an earlier LoadTagFile of it gave: a record the caller changed gets the
// values it changed in its element, in place; one the caller dropped goes
// (unless its element holds elements of its own); a new one goes under its
// parent's element. Everything else stays as the file holds it: elements,
// attributes and comments the reader does not know, records it refused, the
// nesting, and a number whose text reads as the value ("0x1F"). A file that
// would say what it says is not written again. With no file there, the list
// is written as SaveTagFile writes it.
TagFileMerge MergeTagFile(const std::string& path, const std::vector<OpcTagInfo>& tags,
                          const std::vector<OpcTagInfo>& asRead);

// The default file: the folder joined with "KivNxxxServiceWork.kopc".
std::string DefaultTagFilePath(const std::string& workFolder);
