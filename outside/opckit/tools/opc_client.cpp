// opc-client: looks at a kit server of this user on this machine.
//
//   opc-client [--progid P | --clsid C | --socket S] info
//   opc-client [...] browse [BRANCH]     the children of a branch (root when omitted)
//   opc-client [...] tree [BRANCH]       the whole tree below a branch
//   opc-client [...] read [NAME]         a leaf, or every leaf below a branch
//
// The ProgID defaults to Kiv.NxxxOPC. Exit status 0 on success, 1 when the
// server refused the request, 2 when it could not be reached.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velkor/opckit/Client.h"
#include "velkor/platform/command_line.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/program_start.h"
#include "velkor/platform/runtime_dir.h"

using namespace velkor::opckit;

namespace {

constexpr const char* kUsage =
    "usage: opc-client [--progid P | --clsid C | --socket S] "
    "info | browse [BRANCH] | tree [BRANCH] | read [NAME]\n"
    "Looks at an OPC kit server of this user on this machine.\n"
    "  --progid P   the server's ProgID (Kiv.NxxxOPC by default)\n"
    "  --clsid C    the server's class id instead of its ProgID, as info prints it\n"
    "               ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})\n"
    "  --socket S   the server's socket, found from its descriptor otherwise\n"
    "  --help       this text\n"
    "  info                 the server's identity\n"
    "  browse [BRANCH]      the children of a branch (root when omitted)\n"
    "  tree [BRANCH]        the whole tree below a branch\n"
    "  read [NAME]          a leaf, or every leaf below a branch: name, value, type,\n"
    "                       quality and time stamp (UTC), tab separated\n"
    "The options may follow the command too; a name that begins with \"-\" follows\n"
    "\"--\".\n"
    "Names: a \"\\\" takes the next character into the name, as in\n"
    "\"COM21_15.Kiv N110_20c4.Темп\\.вход\" (a channel named \"Темп.вход\").\n"
    "Exit status: 0 done, 1 the server refused the request, 2 no server answered (or\n"
    "other programs held all its connections) or a wrong invocation.\n";

int Refuse(const std::string& text) {
    return velkor::platform::RefuseInvocation("opc-client", text);
}

// An empty address space is a server that publishes nothing yet: said on
// stderr, with how KivNxxxServiceWork, the suite's server, is made to publish.
void SayNoTags(Client& client, std::string server) {
    if (ServerIdentity id; client.Info(id) == kClientOk && !id.progId.empty())
        server = id.progId;
    std::string how;
    if (server == "Kiv.NxxxOPC")
        how =
            "; KivNxxxServiceWork publishes its devices' tags once its OPC server runs "
            "(menu \"Действия > Работа с OPC > Запуск OPC-сервера\", or started with "
            "--opc-server)";
    std::fprintf(stderr, "opc-client: the server %s holds no tags yet%s\n", server.c_str(),
                 how.c_str());
}

// A refused request names what was asked for. A name that is not there
// because the server holds nothing at all says that instead.
int Fail(Client& client, int rc, const std::string& name, const std::string& server) {
    // Turned away for others' sake: the server works, the client may come again.
    if (rc == kClientRefused && client.LastErrorCode() == kErrTooManyClients) {
        std::fprintf(stderr,
                     "opc-client: the server %s turned the connection away (%s): other programs "
                     "hold every connection it serves at once; it closes a connection that asks "
                     "nothing for 10 s, try again then\n",
                     server.c_str(), client.LastError().c_str());
        return 2;
    }
    if (rc == kClientRefused && client.LastErrorCode() == kErrIdle) {
        std::fprintf(stderr, "opc-client: the server %s %s\n", server.c_str(),
                     client.LastError().c_str());
        return 2;
    }
    if (rc == kClientRefused) {
        if (client.LastErrorCode() == kErrNotFound) {
            const std::string why = client.LastError();
            if (std::vector<BrowseEntry> root; client.Browse("", root) == kClientOk && root.empty())
                SayNoTags(client, server);
            else
                std::fprintf(stderr, "opc-client: %s: %s\n", name.c_str(), why.c_str());
        } else {
            std::fprintf(stderr, "opc-client: %s\n", client.LastError().c_str());
        }
        return 1;
    }
    std::fprintf(stderr, "opc-client: the server %s %s: %s\n", server.c_str(),
                 rc == kClientBadAnswer ? "gave an answer that cannot be read" : "does not answer",
                 client.LastError().c_str());
    return 2;
}

// A class id in its registry form, as `info` prints it.
bool IsClassId(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

int Tree(Client& client, const std::string& branch, const std::string& server, int depth) {
    std::vector<BrowseEntry> children;
    if (const int rc = client.Browse(branch, children); rc != kClientOk)
        return Fail(client, rc, branch, server);
    for (const BrowseEntry& e : children) {
        std::printf("%*s%s%s\n", depth * 2, "", e.name.c_str(), e.isLeaf ? "" : "/");
        if (!e.isLeaf) {
            if (const int rc = Tree(client, e.fullName, server, depth + 1); rc != 0)
                return rc;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    velkor::platform::StartProgram("opc-client");
    std::string progId = "Kiv.NxxxOPC", clsid, socket;
    static const option kOptions[] = {
        {"progid", required_argument, nullptr, 'p'},
        {"clsid", required_argument, nullptr, 'c'},
        {"socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The command and its name are operands, the options may stand around them.
    velkor::platform::CommandLine line(argc, argv, "h", kOptions);
    line.AllowOperands();
    for (int opt; (opt = line.Next()) != -1;) {
        switch (opt) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'p':
                progId = line.Value();
                if (progId.empty())
                    return Refuse("--progid: no ProgID given");
                break;
            case 'c':
                clsid = line.Value();
                if (!IsClassId(clsid))
                    return Refuse("--clsid " + clsid +
                                  ": not a class id ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, "
                                  "hexadecimal digits)");
                progId.clear();
                break;
            case 's':
                socket = line.Value();
                if (socket.empty())
                    return Refuse("--socket: no socket given");
                break;
            default:
                return Refuse(line.Error());
        }
    }
    const auto& words = line.Operands();
    if (words.empty())
        return Refuse("no command (info, browse, tree or read)");
    const std::string command(words[0]);
    if (command != "info" && command != "browse" && command != "tree" && command != "read")
        return Refuse("unknown command " + command + " (info, browse, tree or read)");
    if (const std::size_t most = command == "info" ? 1 : 2; words.size() > most)
        return Refuse(velkor::platform::DescribeMistake(
            velkor::platform::Mistake::UnexpectedArgument, words[most]));
    const std::string argument = words.size() > 1 ? std::string(words[1]) : std::string();
    const bool named = !socket.empty();
    // How the messages name the server: by the socket when that was given.
    const std::string server =
        named ? "at the socket " + socket : (progId.empty() ? clsid : progId);
    ServerRegistration found;
    if (!named) {
        found = FindServer(progId, clsid);
        socket = found.ended ? std::string() : found.socket;
    }
    Client client;
    if (socket.empty()) {
        // Servers register in the runtime folder: one of another folder (a
        // demo's private one) is not seen from here. One whose process has
        // ended left its registration behind: no server runs all the same.
        const std::string folder = velkor::platform::RuntimeDirectoryPath();
        if (found.ended)
            std::fprintf(stderr,
                         "opc-client: no server %s is running (process %d, which registered it "
                         "in %s, has ended)\n",
                         server.c_str(), static_cast<int>(found.pid), folder.c_str());
        else
            std::fprintf(stderr, "opc-client: no server %s is running (none registered in %s)\n",
                         server.c_str(), folder.c_str());
        return 2;
    }
    if (client.Connect(socket) != kClientOk) {
        if (named)
            std::fprintf(stderr, "opc-client: no server answers at the socket %s: %s\n",
                         socket.c_str(), client.LastError().c_str());
        else
            std::fprintf(stderr, "opc-client: the server %s does not answer at %s: %s\n",
                         server.c_str(), socket.c_str(), client.LastError().c_str());
        return 2;
    }
    if (command == "info") {
        ServerIdentity id;
        if (const int rc = client.Info(id); rc != kClientOk)
            return Fail(client, rc, "", server);
        std::printf("ProgID: %s\nCLSID: %s\nvendor: %s\ndescription: %s\nversion: %s\n",
                    id.progId.c_str(), id.clsid.c_str(), id.vendor.c_str(), id.description.c_str(),
                    id.version.c_str());
        return 0;
    }
    if (command == "browse" || command == "tree") {
        std::vector<BrowseEntry> children;
        if (const int rc = client.Browse(argument, children); rc != kClientOk)
            return Fail(client, rc, argument, server);
        if (children.empty() && argument.empty()) {
            SayNoTags(client, server);
            return 0;
        }
        if (command == "tree")
            return Tree(client, argument, server, 0);
        for (const BrowseEntry& e : children)
            std::printf("%s\t%s\n", e.isLeaf ? "leaf" : "branch", e.fullName.c_str());
        return 0;
    }
    if (command == "read") {
        std::vector<ReadItem> items;
        if (const int rc = client.Read(argument, items); rc != kClientOk)
            return Fail(client, rc, argument, server);
        if (items.empty() && argument.empty()) {
            SayNoTags(client, server);
            return 0;
        }
        for (const ReadItem& item : items) {
            std::printf("%s\t%s\t%s\t%s\t%s\n", item.fullName.c_str(),
                        EscapeValue(ToText(item.state.value)).c_str(),
                        TypeName(item.state.value.vt), QualityText(item.state.quality),
                        FormatFileTimeUtc(item.state.timeStamp).c_str());
        }
        return 0;
    }
    return Refuse("unknown command " + command);
}
