// The path control stand-in. Keys and values come from the [Paths] section of
// an INI file (keys compared without regard to case):
//
//   [Paths]
//   DirConfig=/home/me/velkor/config
//   DirSignal=~/signals/
//
// The file is $VELKOR_PATHS_INI, else $XDG_CONFIG_HOME/velkor/paths.ini, else
// ~/.config/velkor/paths.ini, and it is read again at every call, so edits take
// effect at once. Only a regular file of at most 1 MiB is read (a FIFO is never
// waited on); anything else, a file with a control character that no text
// holds (binary junk) and a file without a [Paths] section are told once on
// standard error, and the defaults stand. A folder key the file does not name gets a default folder
// below $XDG_DATA_HOME/velkor (else ~/.local/share/velkor), created on first use;
// "InstallLocation" defaults to the folder of the running program.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "controls/IPathControl.h"

namespace velkor::controls {

class PathControl final : public IPathControl {
public:
    PathControl();
    explicit PathControl(std::string settingsFile);

    std::string GetValue(const std::string& key) override;
    std::string GetPath(const std::string& key) override;

    const std::string& SettingsFile() const { return settingsFile_; }

    static std::string DefaultSettingsFile();
    static std::string DefaultDataRoot();

private:
    std::optional<std::string> Lookup(const std::string& key) const;

    std::string settingsFile_;
};

}  // namespace velkor::controls
