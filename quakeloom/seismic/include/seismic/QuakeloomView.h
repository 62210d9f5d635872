// What the configurator's dialog asks of its window beyond the dialog base.
#pragma once

#include <optional>
#include <string>

#include "dialogbase/DialogView.h"

class IQuakeloomView : public virtual IDialogView {
public:
    // The text of a dialog item (0: the window's title).
    virtual void SetItemText(int item, const std::string& text) = 0;
    // A file-open dialog whose file may be new; nothing when cancelled.
    // `filter` is "description|pattern|..." pairs.
    virtual std::optional<std::string> ChooseOpenFile(const std::string& filter,
                                                      const std::string& defaultExtension,
                                                      const std::string& initialPath) = 0;
    // The folder browser; empty when cancelled (a chosen folder never is).
    virtual std::string BrowseFolder(const std::string& title, const std::string& start) = 0;
    // The calculation runs; the window may show that it is busy.
    virtual void SetBusy(bool) {}
};
