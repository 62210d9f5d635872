// The masters' prompts as message boxes: a worker thread hands a prompt over,
// the box shows on the user-interface thread without blocking it, OK answers
// the prompt, and a stop of the process that asked closes the box.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "buscore/modules/UserPrompt.h"

class CQtUserPrompter final : public IUserPrompter {
public:
    // The boxes belong to `window`, which must outlive the bus core's workers.
    explicit CQtUserPrompter(QWidget& window);

    // Any thread; returns at once.
    void Show(std::shared_ptr<CUserPrompt> prompt) override;

private:
    static void ShowBox(QWidget* window, const std::shared_ptr<CUserPrompt>& prompt);

    QWidget* window_;
};
