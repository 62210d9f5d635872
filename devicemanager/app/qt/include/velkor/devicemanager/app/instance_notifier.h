// The running copy's socket on the Qt event loop: answers a later start's
// query on the UI thread and then asks the window to come forward.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>

class QWidget;

namespace velkor {

class instance_server;

class instance_notifier : public QObject {
    Q_OBJECT
public:
    // `server` must outlive this object.
    explicit instance_notifier(instance_server& server, QObject* parent = nullptr);
    ~instance_notifier() override;

signals:
    // Emitted on the UI thread once a query has been answered.
    void raise_requested();

private:
    void serve();

    instance_server& server_;
    QSocketNotifier listening_;
    // One per connection that still owes its query.
    ::std::map<int, ::std::unique_ptr<QSocketNotifier>> waiting_;
    // Drops connections that never finish their query.
    QTimer expiry_;
};

// Restores a minimised window, raises it and gives it the focus.
void bring_forward(QWidget& window);

}  // namespace velkor
