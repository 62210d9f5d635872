// Mix-in of the device manager's windows for their texts: loads string-table
// texts, in the current language, into one buffer.
#pragma once

#include <string>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"

class CLocalized {
public:
    virtual ~CLocalized() = default;

    // Loads the string `id` into the buffer; false (and an empty buffer) when
    // the table lacks it.
    bool LoadString(int id);
    // The buffer after LoadString(id): the text, or empty.
    const std::string& Text(int id);
    const std::string& Buffer() const { return buffer_; }

private:
    std::string buffer_;
};
