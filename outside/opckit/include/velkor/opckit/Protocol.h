// The local endpoint's protocol: one request line, an answer of lines ending
// with "END" or one "ERR <code> <text>" line. Fields are separated by tabs;
// names never hold control characters (the address space refuses them) and
// values are escaped.
//
//   INFO            -> I <clsid> <progid> <vendor> <description> <version>
//   BROWSE <branch> -> B|L <name> <fullname>         one line per child
//   READ <name>     -> V <fullname> <vartype> <quality> <filetime> <value>
//                      the leaf, or every leaf below a branch ("" is the root)
//
// A connection past the server's limit gets "ERR 5 <text>" at once and is
// closed; one that asked nothing for the server's idle limit gets "ERR 6 <text>"
// and is closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/opckit/AddressSpace.h"

namespace velkor::opckit {

inline constexpr std::size_t kMaxRequestBytes = 4096;

// Error codes of "ERR" lines.
inline constexpr int kErrUnknownRequest = 1;
inline constexpr int kErrNotFound = 2;
inline constexpr int kErrTooLong = 3;
inline constexpr int kErrAnswerTooLarge = 4;
// Sent, unasked, to a connection past the server's limit, which it then closes.
inline constexpr int kErrTooManyClients = 5;
// Sent, unasked, to a connection the server closes for asking nothing too long.
inline constexpr int kErrIdle = 6;

struct ServerIdentity {
    std::string clsid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string progId;
    std::string vendor;
    std::string description;
    std::string version;
};

struct ReadItem {
    std::string fullName;
    LeafState state;
};

// Value text with backslash escapes for '\\', tab, new line and every other
// control character (\xHH).
std::string EscapeValue(std::string_view text);
bool UnescapeValue(std::string_view text, std::string& out);

// Splits at tabs.
std::vector<std::string_view> SplitFields(std::string_view line);

std::string FormatReadLine(const std::string& fullName, const LeafState& state);
// A value line back into an item; false for a malformed line. The value is
// rebuilt from its text in the line's type.
bool ParseReadLine(std::string_view line, ReadItem& out);

// The time stamp as "YYYY-MM-DD HH:MM:SS.mmm UTC".
std::string FormatFileTimeUtc(const platform::FILETIME& ft);
// "GOOD", "BAD", "NOT CONNECTED" or "UNCERTAIN".
const char* QualityText(std::uint16_t quality);

}  // namespace velkor::opckit
