// A second device manager as far as the clipboard goes, for the test of copy
// and paste between processes:
//   clipboard_peer copy FILE   puts FILE's bytes on the clipboard as a channel
//                              record (a 304-byte file through copy_channel,
//                              any other size as a raw block of the format),
//                              prints "copied" and serves them until ended;
//   clipboard_peer paste FILE  pastes a channel record and writes its 304
//                              bytes to FILE; exit status 3 when it is refused;
//   clipboard_peer text FILE   writes the clipboard's text (UTF-8) to FILE, for
//                              tests that read what a window copied.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>

#include <cstdio>
#include <cstring>

// Last: it opens velkor::std.
#include "velkor/devicemanager/qt/channel_clipboard.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: clipboard_peer copy|paste|text FILE\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    const QString command = QString::fromLocal8Bit(argv[1]);
    QFile file(QString::fromLocal8Bit(argv[2]));
    QClipboard& clipboard = *QApplication::clipboard();
    if (command == "copy") {
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = file.read(4096);
        if (bytes.size() == static_cast<qsizetype>(velkor::std::channel::record_bytes)) {
            velkor::std::channel::record record;
            std::memcpy(&record, bytes.constData(), sizeof record);
            velkor::qt::copy_channel(clipboard, record);
        } else {
            auto* data = new QMimeData;
            data->setData(velkor::qt::channel_format, bytes);
            clipboard.setMimeData(data);
        }
        std::puts("copied");
        std::fflush(stdout);
        return app.exec();
    }
    if (command == "paste") {
        const auto record = velkor::qt::paste_channel(clipboard);
        if (!record) {
            std::puts("refused");
            return 3;
        }
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(velkor::qt::channel_bytes(*record)) !=
                static_cast<qint64>(velkor::std::channel::record_bytes))
            return 1;
        std::puts("pasted");
        return 0;
    }
    if (command == "text") {
        const QByteArray text = clipboard.text().toUtf8();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text) != text.size())
            return 1;
        return 0;
    }
    std::fputs("usage: clipboard_peer copy|paste|text FILE\n", stderr);
    return 2;
}
