// The Qt side of the anchored layout and of the string table: a widget's
// children reached by control id, the dialog base that relays the layout on
// every size change, and the replacement of placeholder texts ("{OK}") by the
// string-table texts of the controls' ids.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "velkor/devicemanager/ui/anchor_layout.h"
#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/ui/localized.h"

namespace velkor::qt {

// The control id of a widget (a dynamic property); -1 when it has none, as a
// static label without an id.
void set_control_id(QWidget* widget, int id);
int control_id(const QWidget* widget);

// Logical DPI of the primary screen, and DpiCache's default source set to it.
DpiValues screen_dpi();
void use_screen_dpi();

// Window title from the string `window_id` and the text of every descendant
// button, label and group box from the string of its control id (OK, id 1, and
// Cancel, id 2, from their own strings). A text the table lacks leaves the
// widget's text as it is.
void localize(QWidget& window, int window_id, CLocalized& texts);

}  // namespace velkor::qt

// A widget and its direct children as IAnchorWindow. Children are reached by
// the handles it hands out; a deleted child no longer answers.
class AnchorWidgetWindow : public IAnchorWindow {
public:
    explicit AnchorWidgetWindow(QWidget& window) : window_(window) {}

    AnchorRect WindowRect() override;
    AnchorRect ClientRect() override;
    AnchorHandle FindChild(int id) override;
    std::vector<Child> Children() override;
    bool ChildRect(AnchorHandle child, AnchorRect& rect) override;
    void BeginMoves() override;
    void MoveChild(AnchorHandle child, const AnchorRect& rect) override;
    void EndMoves() override;

    QWidget* Widget(AnchorHandle child) const;

private:
    AnchorHandle HandleOf(QWidget* child);

    QWidget& window_;
    std::vector<QPointer<QWidget>> handles_;  // handle h is handles_[h - 1]
    bool updatesWere_ = true;
};

// Base of the device manager's resizable dialogs: holds a layout and relays it
// on every size change. OnInitDialog runs once, when the dialog is first shown
// (or earlier through InitDialog), after the derived class built its controls.
class CAnchoredDialog : public QDialog {
public:
    explicit CAnchoredDialog(int template_id, QWidget* parent = nullptr);

    int TemplateId() const { return templateId_; }
    CAnchorLayout& Layout() { return layout_; }
    AnchorWidgetWindow& Window() { return window_; }

    // Runs OnInitDialog unless it ran already.
    void InitDialog();

    // Fits the window's controls to their texts (a control too small for its
    // text grows, its row and column make room; see text_room.h), makes the
    // window's minimum size hold them, and takes their new places as the
    // layout's reference. For windows whose controls no Qt layout places;
    // call it once the texts are in. Hidden controls are fitted too, as they
    // show in their places, unless `hidden_too` is false (the window moved
    // others into the places of controls it hid for good).
    void FitToTexts(bool hidden_too = true);

protected:
    // The base initialisation: InitAnchors(0). Overrides call it first.
    virtual bool OnInitDialog();
    // The layout takes this window, then lays out for its current rectangle.
    // The options word has no effect. A window with a layout of its own
    // overrides this and Relayout.
    virtual void InitAnchors(unsigned options);
    virtual void Relayout(const AnchorRect* window_rect);

    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int templateId_;
    bool initialised_ = false;
    AnchorWidgetWindow window_;
    CAnchorLayout layout_;
};
