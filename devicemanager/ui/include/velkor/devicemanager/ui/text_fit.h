// Room for the texts of a window's controls. The controls are placed from a
// template (dialog units); a text in another language or a larger font may
// need more than its control was given. FitTexts grows each such control and
// makes room for it the way a column or a row is widened in a table: every
// control from the grown edge on moves by the growth, every control that
// spans that edge grows with it. Rows and columns stay aligned and no two
// controls come to overlap; the window grows instead (the template's size is
// a minimum, not a limit).
//
// Toolkit-free, over the rectangles of the controls (right and bottom
// exclusive); the Qt side measures the texts and applies the result.
#pragma once

#include <vector>

#include "velkor/devicemanager/ui/anchor_layout.h"

struct TextFitItem {
    AnchorRect rect;
    // The size the control's text needs to show whole; 0 for none.
    int needWidth = 0;
    int needHeight = 0;
    // A group frame: it holds the controls whose top-left corner lies inside
    // it; they start `frameTop` below its top (under its caption).
    bool frame = false;
    int frameTop = 0;
    // Moves and grows with the others but needs nothing itself (a hidden
    // control).
    bool passive = false;
};

// Grows and moves the items until every text has its room and every frame
// holds its controls with `margin_x` / `margin_y` to spare on the right and
// at the bottom. False when it gave up (a bound on the steps; never seen).
bool FitTexts(std::vector<TextFitItem>& items, int margin_x, int margin_y);

// The rectangle that covers every item that is not passive (empty when none).
AnchorRect TextFitBounds(const std::vector<TextFitItem>& items);
