// Test support of the bus-core tests: the texts of an object's log.
#pragma once

#include <string>
#include <vector>

#include "buscore/records/ModbusBase.h"

namespace test {

// Takes the object's log (as the user interface does) and keeps only the texts.
inline std::vector<std::string> LogTexts(CModbusBase& object) {
    std::vector<LogEntry> lines;
    object.TakeLog(lines);
    std::vector<std::string> texts;
    for (auto& l : lines)
        texts.push_back(l.text);
    return texts;
}

}  // namespace test
