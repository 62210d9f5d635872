#include <QClipboard>
#include <QMimeData>

// Last: it opens velkor::std.
#include "velkor/devicemanager/qt/channel_clipboard.h"

namespace velkor::qt {

QByteArray channel_bytes(const velkor::std::channel::record& record) {
    return QByteArray(reinterpret_cast<const char*>(&record),
                      static_cast<qsizetype>(velkor::std::channel::record_bytes));
}

void copy_channel(QClipboard& clipboard, const velkor::std::channel::record& record) {
    auto* data = new QMimeData;
    data->setData(channel_format, channel_bytes(record));
    clipboard.setMimeData(data);  // takes it, and drops what was there
}

::std::shared_ptr<velkor::std::channel::record> channel_from(const QMimeData* data) {
    if (data == nullptr || !data->hasFormat(channel_format))
        return nullptr;
    const QByteArray bytes = data->data(channel_format);
    // Only the first 304 bytes are read; a shorter block is refused.
    return velkor::std::channel::from_bytes(bytes.constData(),
                                            static_cast<::std::size_t>(bytes.size()));
}

::std::shared_ptr<velkor::std::channel::record> paste_channel(const QClipboard& clipboard) {
    return channel_from(clipboard.mimeData());
}

}  // namespace velkor::qt
