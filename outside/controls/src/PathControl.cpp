#include "controls/PathControl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "ReportOnce.h"
#include "velkor/platform/file_read.h"

namespace velkor::controls {
namespace {

// A paths file of a few folders; anything near this is not one.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Home() {
    return Env("HOME");
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string ExpandHome(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0)
        return Home() + path.substr(1);
    return path;
}

// Default subfolders of the data root for the folder keys of the suite.
const std::map<std::string, std::string>& DefaultFolders() {
    static const std::map<std::string, std::string> folders = {
        {"dirconfig", "config"}, {"dirsignal", "signal"},   {"dircompressed", "compressed"},
        {"dirresult", "result"}, {"dircorrect", "correct"}, {"dirhelp", "help"},
    };
    return folders;
}

std::string ProgramFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : WithSlash(exe.parent_path().string());
}

}  // namespace

PathControl::PathControl() : PathControl(DefaultSettingsFile()) {}

PathControl::PathControl(std::string settingsFile) : settingsFile_(std::move(settingsFile)) {}

std::string PathControl::DefaultSettingsFile() {
    std::string file = Env("VELKOR_PATHS_INI");
    if (!file.empty())
        return file;
    const std::string xdg = Env("XDG_CONFIG_HOME");
    return (xdg.empty() ? Home() + "/.config" : xdg) + "/velkor/paths.ini";
}

std::string PathControl::DefaultDataRoot() {
    const std::string xdg = Env("XDG_DATA_HOME");
    return (xdg.empty() ? Home() + "/.local/share" : xdg) + "/velkor/";
}

std::optional<std::string> PathControl::Lookup(const std::string& key) const {
    // The name comes from the environment: a FIFO or a device there is
    // refused at once instead of holding the program.
    const platform::FileReadResult file =
        platform::ReadRegularFile(settingsFile_, kMaxSettingsBytes);
    if (!file) {
        if (file.status != platform::FileReadStatus::NotFound)
            detail::ReportOnce(settingsFile_ + ": " + platform::FileReadFailureInEnglish(file) +
                               "; the default folders are used");
        return std::nullopt;
    }
    // Binary junk (a control character no text holds) is no paths file:
    // none of its "keys" is taken.
    for (std::size_t i = 0; i < file.bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(file.bytes[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            detail::ReportOnce(settingsFile_ + ": not a settings file of paths: byte " +
                               std::to_string(i) +
                               " is a control character, not text; the default folders are used");
            return std::nullopt;
        }
    }
    std::istringstream in(file.bytes);
    const std::string wanted = Lower(key);
    bool inPaths = false, anySection = false, anyEntry = false;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        anyEntry = true;
        if (line.front() == '[') {
            inPaths = Lower(line) == "[paths]";
            anySection = anySection || inPaths;
            continue;
        }
        const auto eq = line.find('=');
        if (!inPaths || eq == std::string::npos)
            continue;
        if (Lower(Trim(line.substr(0, eq))) == wanted)
            found = Trim(line.substr(eq + 1));  // the last entry counts
    }
    // A file with something in it but no [Paths] names no folder: said, as
    // the defaults that stand for all of it would be unexpected.
    if (anyEntry && !anySection)
        detail::ReportOnce(settingsFile_ +
                           ": not a settings file of paths: it has no [Paths] section; the "
                           "default folders are used");
    return found;
}

std::string PathControl::GetValue(const std::string& key) {
    return Lookup(key).value_or(std::string());
}

std::string PathControl::GetPath(const std::string& key) {
    if (auto configured = Lookup(key); configured && !configured->empty())
        return WithSlash(ExpandHome(*configured));
    const std::string k = Lower(key);
    if (k == "installlocation")
        return ProgramFolder();
    auto it = DefaultFolders().find(k);
    if (it == DefaultFolders().end())
        return {};
    const std::string folder = DefaultDataRoot() + it->second;
    std::error_code ignored;  // a folder that cannot be made shows when it is used
    std::filesystem::create_directories(folder, ignored);
    return folder + "/";
}

}  // namespace velkor::controls
