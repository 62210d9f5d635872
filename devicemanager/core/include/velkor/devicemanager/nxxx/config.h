// A bus sensor's configuration as the server answered it in "MyDataN000":
// pages (one per configuration structure) and parameters (one per parameter
// descriptor), each pointing into a private copy of the block's two areas,
// which every page and parameter keeps alive. Edited texts are written into
// the copy's value area, which the apply request writes back into the block
// for the server to take.
//
// Reached as velkor::nxxx::device::config (and ::page, ::page::param).
//
// Every count and length comes from another process: the area byte counts are
// clamped to the areas, and a structure, parameter list, value, list or text
// that runs past what holds it is cut or refused, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "velkor/devicemanager/nxxx/shared_block.h"

namespace velkor::nxxx {

class device_config {
public:
    class page {
    public:
        class param {
        public:
            // Why a text was not taken.
            enum class refusal {
                none,
                unreadable,  // not a value of the type (or a type that is never written)
                off_list,    // not one of the items the parameter's descriptor lists
                too_long,    // a text longer than its field
                off_bus,     // a bus address no device on the line answers at
            };

            ::std::string name;
            ::std::string built_text;  // the reference for modified (writable only)
            // The value's bytes as read (writable only): what revert, and the
            // built text set again, put back.
            ::std::vector<::std::uint8_t> built_value;
            int type = 0;
            int structure_type = 0;                      // of the page it is on
            ::std::size_t value_offset = 0;              // of the value in its structure
            ::std::uint8_t* value = nullptr;             // in the value area
            ::std::size_t value_bytes = 0;               // count x element size
            const ::std::uint8_t* descriptor = nullptr;  // in the descriptor area
            ::std::size_t descriptor_bytes = 0;          // the whole entry, lists included
            int count = 0;
            bool writable = false;
            bool modified = false;
            // The last text set_text did not take while it differs from the
            // built text (the value kept what it held), until a text is taken
            // or the parameter is reverted: such an edit must not pass for saved.
            refusal refused = refusal::none;
            ::std::string refused_text;
            ::std::shared_ptr<const void> storage;  // what value and descriptor point into

            // The value's text and, for list types, the items to choose from.
            // An address (type 15) shows its 32-bit number with the first
            // field in the highest byte, "127.0.0.1"; a pair of floats (18)
            // both numbers exactly, "1 | 2".
            void text(::std::string& out, ::std::vector<::std::string>& items) const;
            ::std::string text() const;
            // Writable only: parses `text` by type and writes the value; a text
            // that does not parse, a value its field cannot hold whole (a text
            // longer than the field, a float that is no finite number), or a
            // change the descriptor does not allow (a list parameter takes only
            // one of its items, a bus address only one the line can reach)
            // writes nothing. The built text puts back the bytes as read. False
            // when nothing was written. Texts: see text(); type 15 a dotted
            // address (or its 32 bits as a number), type 18 two numbers
            // ("1 | 2", "{1 | 2}", "1;2" or "1 2").
            bool set_text(const ::std::string& text);
            // Writes the value back as it was read, even where its descriptor
            // would not allow it; true when the parameter was modified.
            bool revert();
            // The item names (types 9, 10) or allowed values (7, 8) of the entry,
            // as many as it holds.
            ::std::vector<::std::string> items() const;
        };

        ::std::string name;
        ::std::string description;
        int type = 0;
        int group = 0;
        ::std::uint8_t* values = nullptr;  // the value structure
        ::std::vector<::std::shared_ptr<param>> params;
        ::std::shared_ptr<const void> storage;  // what values points into
    };

    device_config() = default;
    // Parses the two areas of `block`, which the caller keeps alive; a stop
    // request ends the parse early.
    explicit device_config(shared_block* block, ::std::stop_token stop = {});
    // Parses the two areas of a copy of the block, which the configuration,
    // its pages and parameters keep alive.
    explicit device_config(::std::shared_ptr<shared_block> copy, ::std::stop_token stop = {});

    ::std::vector<::std::shared_ptr<page>> pages;
    // The copy the pages point into (null when parsed from a caller's block):
    // its value area holds the edits the apply request hands over.
    ::std::shared_ptr<shared_block> storage;
};

// Every sensor has configuration pages: an answer without any says that the
// bus-sensor server could not read them from the sensor (the neutral text;
// the dialog takes its own from the string table).
inline constexpr const char* unread_config_text =
    "the bus-sensor server has no configuration pages of it: it could not read them from the "
    "sensor";

// The text of a value of `type` (Unix time shown in local time).
::std::string format_value(int type, const ::std::uint8_t* value, ::std::size_t bytes);

}  // namespace velkor::nxxx
