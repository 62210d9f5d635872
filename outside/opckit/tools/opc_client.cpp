// opc-client: looks at a kit server of this user on this machine.
//
//   opc-client [--progid P | --clsid C | --socket S] info
//   opc-client [...] browse [BRANCH]     the children of a branch (root when omitted)
//   opc-client [...] tree [BRANCH]       the whole tree below a branch
//   opc-client [...] read [NAME]         a leaf, or every leaf below a branch
//
// The ProgID defaults to Kiv.NxxxOPC. Exit status 0 on success, 1 when the
// server refused the request, 2 when it could not be reached.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velkor/opckit/Client.h"

using namespace velkor::opckit;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: opc-client [--progid P | --clsid C | --socket S] "
                 "info | browse [BRANCH] | tree [BRANCH] | read [NAME]\n");
    return 2;
}

int Fail(Client& client, int rc) {
    if (rc == kClientRefused) {
        std::fprintf(stderr, "opc-client: %s\n", client.LastError().c_str());
        return 1;
    }
    std::fprintf(stderr, "opc-client: the server does not answer (%d)\n", rc);
    return 2;
}

int Tree(Client& client, const std::string& branch, int depth) {
    std::vector<BrowseEntry> children;
    if (const int rc = client.Browse(branch, children); rc != kClientOk)
        return Fail(client, rc);
    for (const BrowseEntry& e : children) {
        std::printf("%*s%s%s\n", depth * 2, "", e.name.c_str(), e.isLeaf ? "" : "/");
        if (!e.isLeaf) {
            if (const int rc = Tree(client, e.fullName, depth + 1); rc != 0)
                return rc;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string progId = "Kiv.NxxxOPC", clsid, socket;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--progid") {
            progId = argv[i + 1];
        } else if (option == "--clsid") {
            clsid = argv[i + 1];
            progId.clear();
        } else if (option == "--socket") {
            socket = argv[i + 1];
        } else {
            return Usage();
        }
    }
    if (i >= argc || argc - i > 2)
        return Usage();
    const std::string command = argv[i];
    const std::string argument = i + 1 < argc ? argv[i + 1] : "";
    if (socket.empty())
        socket = FindServerSocket(progId, clsid);
    Client client;
    if (socket.empty() || client.Connect(socket) != kClientOk) {
        std::fprintf(stderr, "opc-client: no server %s is running\n",
                     progId.empty() ? clsid.c_str() : progId.c_str());
        return 2;
    }
    if (command == "info") {
        ServerIdentity id;
        if (const int rc = client.Info(id); rc != kClientOk)
            return Fail(client, rc);
        std::printf("ProgID: %s\nCLSID: %s\nvendor: %s\ndescription: %s\nversion: %s\n",
                    id.progId.c_str(), id.clsid.c_str(), id.vendor.c_str(), id.description.c_str(),
                    id.version.c_str());
        return 0;
    }
    if (command == "browse") {
        std::vector<BrowseEntry> children;
        if (const int rc = client.Browse(argument, children); rc != kClientOk)
            return Fail(client, rc);
        for (const BrowseEntry& e : children)
            std::printf("%s\t%s\n", e.isLeaf ? "leaf" : "branch", e.fullName.c_str());
        return 0;
    }
    if (command == "tree")
        return Tree(client, argument, 0);
    if (command == "read") {
        std::vector<ReadItem> items;
        if (const int rc = client.Read(argument, items); rc != kClientOk)
            return Fail(client, rc);
        for (const ReadItem& item : items) {
            std::printf("%s\t%s\t%s\t%s\t%s\n", item.fullName.c_str(),
                        EscapeValue(ToText(item.state.value)).c_str(),
                        TypeName(item.state.value.vt), QualityText(item.state.quality),
                        FormatFileTimeUtc(item.state.timeStamp).c_str());
        }
        return 0;
    }
    return Usage();
}
