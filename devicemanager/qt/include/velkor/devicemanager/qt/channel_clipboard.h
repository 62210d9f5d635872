// The channel record on the system clipboard: one 304-byte record under the
// custom format "CF_KIV_CHANNEL", so a channel's settings go from one
// properties dialog to another, also in another running device manager.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QClipboard;
class QMimeData;

#include "shared/DeviceManagerControls.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor::qt {

inline const QString channel_format = QStringLiteral("CF_KIV_CHANNEL");

// The record's bytes as they travel.
QByteArray channel_bytes(const velkor::std::channel::record& record);

// Replaces whatever the clipboard held with the record.
void copy_channel(QClipboard& clipboard, const velkor::std::channel::record& record);

// The record on the clipboard; null when it holds none, holds the format with
// fewer than 304 bytes, or holds something else.
::std::shared_ptr<velkor::std::channel::record> paste_channel(const QClipboard& clipboard);
::std::shared_ptr<velkor::std::channel::record> channel_from(const QMimeData* data);

}  // namespace velkor::qt
