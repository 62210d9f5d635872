// Another program of the tests that uses a recorder beside the data server,
// as the device manager's recorder page does: it opens a device through KADC
// (the data server's configuration) and answers one line per command:
//   open TYPE NUMBER / lock / unlock / close: KADC's status
//   profile NAME UNITS SENSE: the status of writing the sensor profile the
//     recorder's settings choose for their active group (group 0, profile 0
//     of a fresh recorder)
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "velkor/kadc/kadc.h"

namespace {

template <class T>
void Put(std::uint8_t* block, std::size_t at, T value) {
    std::memcpy(block + at, &value, sizeof value);
}

std::int32_t WriteProfile(int type, int number, const std::string& name, const std::string& units,
                          float sense) {
    std::uint8_t block[KADC_COMMAND_SIZE] = {};
    Put<std::uint16_t>(block, 0, 312);  // write a profile: group 0, profile 0
    Put<std::uint32_t>(block, 4, KADC_COMMAND_SIZE);
    std::uint8_t* profile = block + 12;
    Put<std::uint32_t>(profile, 0, 188);
    std::memcpy(profile + 4, "CALIBR", 6);
    std::memcpy(profile + 28, name.data(), std::min<std::size_t>(name.size(), 127));
    std::memcpy(profile + 156, units.data(), std::min<std::size_t>(units.size(), 15));
    Put<float>(profile, 172, sense);
    Put<float>(profile, 180, 1.0f);
    std::uint32_t size = KADC_COMMAND_SIZE;
    if (const std::int32_t rc = KSendCommand(type, number, block, &size); rc != KADC_OK)
        return rc;
    size = KADC_COMMAND_SIZE;
    if (const std::int32_t rc = KReceiveCommand(type, number, block, &size); rc != KADC_OK)
        return rc;
    std::uint16_t status = 0;
    std::memcpy(&status, block + 2, 2);
    return status;
}

}  // namespace

int main() {
    int type = -1, number = -1;
    std::string command;
    while (std::cin >> command) {
        if (command == "open") {
            std::cin >> type >> number;
            std::cout << KOpen(type, number) << std::endl;
        } else if (command == "lock") {
            std::cout << KExclusive1Open(type, number) << std::endl;
        } else if (command == "unlock") {
            std::cout << KExclusive1Close(type, number) << std::endl;
        } else if (command == "profile") {
            std::string name, units;
            float sense = 0;
            std::cin >> name >> units >> sense;
            std::cout << WriteProfile(type, number, name, units, sense) << std::endl;
        } else if (command == "close") {
            std::cout << KClose(type, number) << std::endl;
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    return 0;
}
