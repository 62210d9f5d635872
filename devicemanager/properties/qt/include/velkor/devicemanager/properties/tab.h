// The base of every property page (CTab) and the tab control that holds them
// (CTabs).
//
// The contract of a page, in the order the dialog and the tab control use it.
// Each call stands for one of the dialog's page messages:
//   CTabs::InsertPage    creates nothing itself: the page is constructed by
//                        CPropertiesDlg::CreatePage, inserted, then filled.
//   OnSetIndex(i)        configuration and calibration pages only, right after
//                        insertion: the page's tab index (WM_TAB_SETINDEX).
//   Fill(object)         once, right after insertion: the page reads what it
//                        shows from the object's payload. The object stays
//                        alive as long as the dialog (shared ownership).
//   Activate/Deactivate  the tab became visible / hidden (WM_TAB_ACTIVATE).
//   Leave()              the user leaves the tab (WM_TAB_LEAVE): configuration
//                        pages drop unsaved edits.
//   Apply()              OK, fixed pages only (WM_TAB_APPLY): write the page's
//                        settings and return every setting that the hardware
//                        or the server refused. A refused setting is never
//                        reported as saved.
//   Revert()             Cancel, fixed pages only (WM_TAB_REVERT): restore what
//                        the page changed live. What must still be sent to the
//                        device is returned as a step for the device's worker
//                        (empty: nothing); the step holds what it uses itself,
//                        never the page, and returns what it could not put back.
//   StopWork()           the user closes the dialog (Esc, the close box)
//                        while the page reports busy: the page stops its work
//                        at its next step and reports not busy once it has,
//                        and the dialog then closes. False when the page has
//                        nothing to stop (the dialog closes once it is idle).
//   SetProgramEnding()   before StopWork when the program itself ends (a
//                        termination signal, the data server gone): no window
//                        is left to show what the page tells the user, so it
//                        goes to the program's error output instead.
//   CopyToClipboard/PasteFromClipboard  the dialog's Copy and Paste (the
//                        channel page). Copy returns the line that says why
//                        nothing was copied (empty: copied).
// A page reports to its tab control with ReportModified (WM_TAB_MODIFIED)
// and ReportBusy (WM_TAB_BUSY), and asks for the device list to be saved with
// RequestSave (WM_TAB_APPLY to the main window). Enter presses the dialog's OK,
// Esc its Cancel. Everything runs on the user-interface thread, except the
// steps that Revert returns.
#pragma once

#include <QTabWidget>

#include <functional>
#include <string>

#include "velkor/devicemanager/object.h"
#include "velkor/devicemanager/properties/tab_model.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"

class CTabs;

class CTab : public CAnchoredDialog, public CLocalized {
public:
    // `template_id` is the page's dialog id; its string is the tab's title.
    CTab(int template_id, velkor::properties::page_kind kind);

    velkor::properties::page_kind Kind() const { return kind_; }
    int TabIndex() const { return tabIndex_; }

    // ---- messages from the dialog and the tab control ----
    virtual void OnSetIndex(int index) { tabIndex_ = index; }
    virtual void Fill(const velkor::object::ptr& /*object*/) {}
    virtual void Activate() {}
    virtual void Deactivate() {}
    virtual void Leave() {}
    virtual velkor::properties::apply_result Apply() { return {}; }
    virtual std::function<velkor::properties::revert_result()> Revert() { return {}; }
    virtual bool StopWork() { return false; }
    virtual std::string CopyToClipboard() { return {}; }
    virtual void PasteFromClipboard() {}
    virtual void InitTooltips();

    // ---- services for pages ----
    // The tooltip of child `control_id` from the string `string_id`.
    void AddTooltip(int control_id, int string_id);
    void ReportModified(bool modified);
    // A fixed page's controls, once filled: what the user then changes on
    // them (a choice, a typed text, a check box) marks the tab as changed.
    void WatchUserChanges();
    // The page's own handler of the user's input found it refused, with
    // nothing changed: that input does not mark the tab as changed (false:
    // it did change something after all).
    // The mark is of that input alone: it ends with the event that raised it.
    void NoteRefusedInput(bool refused = true);
    void ReportBusy(bool busy);
    void RequestSave();
    // Tells the user at once what a live change could not do (the dialog's
    // error line).
    void ShowFailure(const std::string& text);
    // Takes back a failure this page showed that is no longer true; the line
    // is left alone when it says something else by now.
    void WithdrawFailure(const std::string& text);
    // The anchored dialog's fitting (controls to their texts, the minimum
    // size, the layout's reference). Pages call it when their contents are
    // final (end of Fill); a page shown before that fits itself then.
    void FitToTexts(bool hidden_too = true);

    // Set by the tab control and the dialog.
    void SetHost(CTabs* tabs) { tabs_ = tabs; }
    void SetProgramEnding() { programEnding_ = true; }
    bool ProgramEnding() const { return programEnding_; }
    void SetSaveRequest(std::function<void()> save) { save_ = std::move(save); }
    void SetFailureShow(std::function<void(const std::string&)> show) {
        showFailure_ = std::move(show);
    }
    void SetFailureWithdraw(std::function<void(const std::string&)> withdraw) {
        withdrawFailure_ = std::move(withdraw);
    }

protected:
    bool OnInitDialog() override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    velkor::properties::page_kind kind_;
    bool fitPending_ = false;  // texts changed since the last fit
    int tabIndex_ = -1;
    int nextToolId_ = 1;
    CTabs* tabs_ = nullptr;
    std::function<void()> save_;
    std::function<void(const std::string&)> showFailure_;
    std::function<void(const std::string&)> withdrawFailure_;
    bool programEnding_ = false;
    bool refusedInput_ = false;
};

// The tab control (control 1001). The tab records (modified mark, title) live
// in a velkor::properties::tab_records and move with their tabs.
class CTabs : public QTabWidget {
public:
    explicit CTabs(QWidget* parent = nullptr);

    // Takes the page (it becomes a child of the control); the tab's index.
    int InsertPage(CTab* page, int position, bool modified);
    // Removes the tab and deletes its page.
    void RemovePage(int index);
    // The previous selection.
    int SelectPage(int index);
    void SetPageTitle(int index, const std::string& text);
    // The mark OK follows (the title keeps its "*" or lack of one).
    void SetPageModified(int index, bool modified);

    CTab* Page(int index) const;
    const velkor::properties::tab_records& Records() const { return records_; }
    // Every tab title shows whole: the tab bar is as wide as its titles (so
    // the dialog grows with it) unless that is wider than the screen, where
    // it scrolls.
    void FitTabBar();
    bool AllowChange() const { return records_.allow_change(); }

    // From the pages: what the user changed (the "*" of the tab's title) and
    // the mark OK follows.
    void OnPageModified(int index, bool modified);
    void OnPageBusy(bool busy);

    // The dialog's side of WM_TAB_MODIFIED and WM_TAB_BUSY (posted).
    std::function<void(bool)> modified_to_dialog;
    std::function<void(bool)> busy_to_dialog;

private:
    // Before and after a change of the current tab.
    bool OnSelChanging();
    void OnSelChange();
    void OnCurrentChanged(int index);
    void Report(const velkor::properties::tab_records::modified_effect& effect, int index,
                bool modified);

    velkor::properties::tab_records records_;
    bool selecting_ = false;  // SelectPage runs the two steps itself
    int shown_ = -1;          // the tab whose page was activated last
};
