// A client program for the tests: connects its own data-server control to the
// block and answers one command per input line.
//   name N / count / status N / events / instance / quit / crash
//   request CODE TYPE NUMBER ARG ARG2: "STATUS RESULT"
//   repeat K CODE TYPE NUMBER ARG ARG2: each answer with how often it came,
//     "STATUS RESULT xCOUNT;" in order
//   enable DEVICE CHANNEL ON: a channel switched on or off through KADC, as
//     the device manager switches it: "STATUS"
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "velkor/controls/DataServerCtrl.h"

int main() {
    velkor::controls::CDataServerCtrl control;
    std::cout << "connect " << control.Connect() << " " << control.ClientIndex() << std::endl;
    std::string command;
    while (std::cin >> command) {
        if (command == "name") {
            int channel = 0;
            std::cin >> channel;
            std::cout << control.GetChannelName(channel) << std::endl;
        } else if (command == "count") {
            std::cout << control.GetChannelCount() << std::endl;
        } else if (command == "status") {
            int channel = 0;
            std::cin >> channel;
            std::cout << control.GetChannelStatus(channel) << std::endl;
        } else if (command == "events") {
            SrvEvent e{};
            std::string line;
            while (control.NextEvent(&e))
                line += std::to_string(e.Kind) + ":" + std::to_string(e.Value) + ";";
            std::cout << line << std::endl;
        } else if (command == "instance") {
            std::cout << control.GetInstanceNumber() << std::endl;
        } else if (command == "request" || command == "repeat") {
            int times = 1;
            if (command == "repeat")
                std::cin >> times;
            std::int32_t code = 0, type = 0, number = 0, arg = 0, arg2 = 0;
            std::cin >> code >> type >> number >> arg >> arg2;
            std::map<std::pair<std::int32_t, std::int32_t>, int> answers;
            for (int i = 0; i < times; ++i) {
                std::int32_t result = 0;
                const std::int32_t status =
                    control.PostRequest(code, type, number, arg, arg2, &result);
                ++answers[{status, result}];
            }
            std::string line;
            for (const auto& [answer, count] : answers) {
                line += std::to_string(answer.first) + " " + std::to_string(answer.second);
                if (command == "repeat")
                    line += " x" + std::to_string(count) + ";";
            }
            std::cout << line << std::endl;
        } else if (command == "enable") {
            std::int32_t device = 0, channel = 0, on = 0;
            std::cin >> device >> channel >> on;
            std::cout << control.SetChannelEnabled(device, channel, on) << std::endl;
        } else if (command == "quit") {
            std::cout << "bye " << control.Disconnect() << std::endl;
            return 0;
        } else if (command == "crash") {
            std::cout << "crashing" << std::endl;
            raise(SIGKILL);
        }
    }
    return 0;
}
