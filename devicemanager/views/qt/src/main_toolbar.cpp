/*
 * Builds a non-movable toolbar of six command buttons whose icons are painted in code at a
 * DPI-scaled 16-pixel size, and can overlay a busy indicator at its right edge. The constructor
 * creates each button in a fixed order, keys it by command id in actions_, and wires its trigger
 * to the command signal with that id. retranslate, called at the end of construction, fills each
 * button's text and tooltip from the string table. ShowProgress and HideProgress create and
 * destroy the indicator, and resizeEvent keeps it pinned to the right edge.
 */
#include "velkor/devicemanager/views/main_toolbar.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QResizeEvent>

#include "velkor/devicemanager/ui/string_table.h"

namespace {

// The button icons, drawn at the toolbar's (DPI-scaled) size.
QIcon button_icon(int id, QSize size) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = size.width(), h = size.height();
    const QRectF r(0.5, 0.5, w - 1, h - 1);
    // The stroke grows with the icon but never goes below one pixel: 16 px gives 1.33, 32 px gives
    // 2.67.
    const double pen = qMax(1.0, w / 12);
    switch (id) {
        case CMainToolBar::id_save:  // a disk
            p.setPen(QPen(QColor(20, 50, 120), pen));
            p.setBrush(QColor(60, 110, 200));
            p.drawRect(r.adjusted(w * 0.08, h * 0.08, -w * 0.08, -h * 0.08));
            p.setBrush(Qt::white);
            p.drawRect(QRectF(w * 0.28, h * 0.12, w * 0.44, h * 0.3));
            p.drawRect(QRectF(w * 0.22, h * 0.58, w * 0.56, h * 0.3));
            break;
        case CMainToolBar::id_sensors: {  // a database cylinder
            p.setPen(QPen(QColor(90, 60, 20), pen));
            p.setBrush(QColor(220, 170, 80));
            const QRectF body(w * 0.15, h * 0.2, w * 0.7, h * 0.65);
            p.drawRect(body);
            p.drawEllipse(QRectF(body.left(), body.bottom() - h * 0.12, body.width(), h * 0.24));
            p.drawEllipse(QRectF(body.left(), body.top() - h * 0.12, body.width(), h * 0.24));
            break;
        }
        case CMainToolBar::id_detailed:  // lines of a list
            p.setPen(QPen(QColor(40, 40, 40), pen));
            for (int i = 0; i < 4; ++i) {
                const double y = h * (0.2 + i * 0.2);
                p.drawLine(QPointF(w * 0.12, y), QPointF(w * 0.22, y));
                p.drawLine(QPointF(w * 0.32 + (i % 2) * w * 0.1, y), QPointF(w * 0.88, y));
            }
            break;
        case CMainToolBar::id_properties:  // a sheet with a tick
            p.setPen(QPen(QColor(70, 70, 70), pen));
            p.setBrush(QColor(250, 250, 235));
            p.drawRect(QRectF(w * 0.18, h * 0.08, w * 0.64, h * 0.84));
            p.setPen(QPen(QColor(30, 140, 60), pen * 1.5));
            p.drawLine(QPointF(w * 0.3, h * 0.5), QPointF(w * 0.45, h * 0.68));
            p.drawLine(QPointF(w * 0.45, h * 0.68), QPointF(w * 0.72, h * 0.3));
            break;
        case CMainToolBar::id_refresh: {  // a circular arrow
            p.setPen(QPen(QColor(20, 130, 60), pen * 1.6));
            const QRectF ring = r.adjusted(w * 0.18, h * 0.18, -w * 0.18, -h * 0.18);
            // Angles are in sixteenths of a degree, so the arc starts at 60° and sweeps 280°,
            // leaving an 80° gap at the upper right where the arrow head is drawn.
            p.drawArc(ring, 60 * 16, 280 * 16);
            QPainterPath head;
            head.moveTo(w * 0.62, h * 0.06);
            head.lineTo(w * 0.9, h * 0.22);
            head.lineTo(w * 0.6, h * 0.36);
            head.closeSubpath();
            p.setBrush(QColor(20, 130, 60));
            p.drawPath(head);
            break;
        }
        case CMainToolBar::id_help: {  // a question mark in a disc
            p.setPen(QPen(QColor(20, 60, 140), pen));
            p.setBrush(QColor(70, 130, 220));
            p.drawEllipse(r.adjusted(w * 0.06, h * 0.06, -w * 0.06, -h * 0.06));
            QFont f = p.font();
            f.setPixelSize(qMax(6, static_cast<int>(h * 0.7)));
            f.setBold(true);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    }
    p.end();
    return QIcon(pm);
}

// The tooltip's string id of a button (the Properties button shows 144, Help
// 146, which has no text: an empty tip).
int tip_of(int id) {
    // Every other button uses its own command id as its string id.
    return id == CMainToolBar::id_properties ? 144 : id == CMainToolBar::id_help ? 146 : id;
}

QString text_of(int id) {
    const auto text = velkor::strings::find(id);
    // When the table has no entry, the result is an empty string, which gives an empty text and
    // tooltip.
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

}  // namespace

CMainToolBar::CMainToolBar(QWidget* parent, DpiCache::Source dpi)
    : QToolBar(parent), dpi_(std::move(dpi)) {
    setMovable(false);
    setFloatable(false);
    const QSize icon(dpi_.ScaleX(16), dpi_.ScaleY(16));
    setIconSize(icon);
    const int ids[] = {id_save, id_sensors, id_detailed, id_properties, id_refresh, id_help};
    // Separators go only between buttons, so six buttons give five separators and actions() holds
    // eleven entries.
    bool first = true;
    for (int id : ids) {
        if (!first)
            addSeparator();
        first = false;
        QAction* a = addAction(button_icon(id, icon), QString());
        a->setData(id);
        if (id == id_detailed)
            a->setCheckable(true);
        // The id is captured by value, so each action reports its own command.
        connect(a, &QAction::triggered, this, [this, id] { emit command(id); });
        actions_.insert(id, a);
    }
    retranslate();
}

QAction* CMainToolBar::action(int id) const {
    // Ids that are not buttons give nullptr.
    return actions_.value(id, nullptr);
}

// The index counts separators too, because actions() lists them: index 1 is the first separator
// and index 2 is the sensors button.
void CMainToolBar::set_item_visible(int index, bool visible) {
    const auto items = actions();
    if (index >= 0 && index < items.size())
        items[index]->setVisible(visible);
}

void CMainToolBar::retranslate() {
    for (auto it = actions_.begin(); it != actions_.end(); ++it) {
        const QString tip = text_of(tip_of(it.key()));
        // The action's text is the tip too (an empty one keeps the tip empty:
        // Qt would otherwise show the text as the tip).
        it.value()->setText(tip);
        it.value()->setToolTip(tip);
    }
}

void CMainToolBar::ShowProgress() {
    // Only one bar exists at a time; a second call leaves the current one in place.
    if (progress_)
        return;
    QRect r = rect();
    r.setTop(r.top() - dpi_.ScaleY(1));
    // Setting left to right + 1 - width makes the bar exactly progress_width scaled pixels wide,
    // flush with the right edge.
    r.setLeft(r.right() + 1 - dpi_.ScaleX(progress_width));
    // After the one-pixel lift above, this inset puts the top at 2 scaled pixels (-1 + 3), the
    // same y that resizeEvent uses.
    r.adjust(0, dpi_.ScaleY(3), 0, -dpi_.ScaleY(3));
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    // A range of 0..0 is Qt's marquee: busy, no value.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setGeometry(r);
    progress_->show();
}

void CMainToolBar::HideProgress() {
    // Deleting a null pointer does nothing, so this may be called when no bar is shown.
    delete progress_;
    progress_ = nullptr;
}

void CMainToolBar::resizeEvent(QResizeEvent* event) {
    QToolBar::resizeEvent(event);
    if (progress_)
        progress_->move(width() - dpi_.ScaleX(progress_width), dpi_.ScaleY(2));
}
