// A message that a master's worker thread shows the user and waits for, such as
// the restart's call to cycle the power ("Переподключите питание и нажмите
// ОК!!!", one OK button).
//
// The worker never waits for the user-interface thread itself, which may be
// waiting for the worker at that moment (a stop of the process, a facade call
// under a work's lock). It hands a CUserPrompt to the program's IUserPrompter,
// which only posts it to the user-interface thread and returns; the worker then
// waits on the prompt, and either the user's answer or a stop of the process
// (Interrupt, Close, the facade's Stop, a new start) ends that wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "buscore/records/NonCopyable.h"

class CUserPrompt : public CNonCopyable {
public:
    explicit CUserPrompt(std::string text);

    // UTF-8.
    const std::string& GetText() const { return text_; }

    // The user closed the message. Any thread; ignored once cancelled.
    void Answer();
    // The process that asked is being stopped: the message is no longer wanted.
    // Any thread; ignored once answered.
    void Cancel();
    bool IsAnswered() const;
    bool IsCancelled() const;

    // Runs `onCancel` when the prompt is cancelled (at once, on this thread,
    // when it already is); never when it was answered first. The user
    // interface closes its message with it (the call comes on the cancelling
    // thread, so it posts rather than touches widgets). One observer; a second
    // call replaces the first.
    void OnCancel(std::function<void()> onCancel);

    // Worker side: waits until answered (true) or cancelled (false).
    bool Wait();

private:
    enum class State { Pending, Answered, Cancelled };

    const std::string text_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Pending;
    std::function<void()> onCancel_;
};

// The program's way of showing prompts; the main window implements it with a
// message box. Show is called on a master's worker thread and must return
// without waiting for the user: it posts the prompt to the user-interface
// thread, which calls Answer() when the user presses OK and closes its box when
// the prompt is cancelled.
class IUserPrompter {
public:
    virtual ~IUserPrompter() = default;
    virtual void Show(std::shared_ptr<CUserPrompt> prompt) = 0;
};
