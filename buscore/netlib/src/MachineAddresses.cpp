// The machine's adapter addresses from getifaddrs: IPv4 addresses of
// interfaces that are up and running, the first of each interface marked.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "buscore/netlib/EthLib.h"

EthLibAddressProvider EthLibMachineAddresses(bool includeLoopback) {
    return [includeLoopback](std::vector<EthLibAdapterAddress>& out) {
        // The output is cleared first, so a failed getifaddrs call leaves an empty list and
        // returns false.
        out.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return false;
        std::vector<std::string> seen;
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // Entries without an address, and every non-IPv4 family, are skipped. getifaddrs lists
            // one entry per address, so an interface can appear more than once.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
                continue;
            const unsigned flags = i->ifa_flags;
            if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0)
                continue;
            if ((flags & IFF_LOOPBACK) != 0 && !includeLoopback)
                continue;
            EthLibAdapterAddress a;
            // Address and netmask keep network byte order. The netmask keeps its default when it
            // is missing or not IPv4.
            a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
            if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET)
                a.netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
            const std::string name = i->ifa_name != nullptr ? i->ifa_name : "";
            // Flag bit 1 marks the first address seen for each interface name; later addresses of
            // the same interface stay unmarked.
            bool first = true;
            for (const auto& s : seen)
                first = first && s != name;
            if (first) {
                a.flags |= 1;
                seen.push_back(name);
            }
            out.push_back(a);
        }
        freeifaddrs(list);
        return true;
    };
}
