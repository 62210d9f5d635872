// A client program for the tests: connects its own data-server control to the
// block and answers one command per input line.
//   name N / count / status N / events / instance / quit / crash
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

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
