// A progress bar with one line of text centred over it, drawn transparently so
// that the bar shows through. The text is drawn as given: no format codes are
// expanded in it. Positions outside the range are clamped to its ends.
#pragma once

#include <QProgressBar>
#include <QString>

class CProgressCtrlEx : public QProgressBar {
public:
    explicit CProgressCtrlEx(QWidget* parent = nullptr);

    // Stores the text; it shows at the next repaint (after a position change, say).
    void SetText(const QString& text);
    const QString& Text() const { return text_; }

    void SetRange(int lower, int upper);
    // The range 0 .. upper, kept to the 16 bits of the classic control.
    void SetRange(int upper);
    // There is no taskbar progress on this platform: only the bar moves.
    void SetPos(int pos);
    int GetPos() const { return value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};
