/*
 * Connects an instance_server to the Qt event loop. The listening socket and every connection that
 * still owes its query each get a read notifier, and all of them call serve(). serve() runs one
 * non-blocking server pass, then brings waiting_ in line with the server's open descriptors. An
 * expiry timer runs while any connection waits, so a stalled one is still dropped by the server's
 * age limit. raise_requested fires after a pass that answered at least one query.
 */
#include "velkor/devicemanager/app/instance_notifier.h"

#include <QWidget>

#include <algorithm>

#include "velkor/devicemanager/app/single_instance.h"

namespace velkor {

instance_notifier::instance_notifier(instance_server& server, QObject* parent)
    : QObject(parent), server_(server), listening_(server.fd(), QSocketNotifier::Read) {
    connect(&listening_, &QSocketNotifier::activated, this, &instance_notifier::serve);
    // The timer's interval is a quarter of connection_limit's count, so an expired connection is
    // closed at most about that long after its limit.
    expiry_.setInterval(static_cast<int>(instance_server::connection_limit.count() / 4));
    connect(&expiry_, &QTimer::timeout, this, &instance_notifier::serve);
}

instance_notifier::~instance_notifier() = default;

void instance_notifier::serve() {
    const int answered = server_.serve();
    // The server closed what it finished: notifiers of closed descriptors go
    // before the loop polls again; the ones still waiting get a notifier.
    const auto open = server_.connections();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (::std::find(open.begin(), open.end(), it->first) == open.end())
            it = waiting_.erase(it);
        else
            ++it;
    }
    for (const int fd : open) {
        if (waiting_.count(fd) != 0)
            continue;
        auto notifier = ::std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, &instance_notifier::serve);
        waiting_.emplace(fd, ::std::move(notifier));
    }
    // Runs only while a connection waits; with none, only socket activity calls serve().
    if (waiting_.empty())
        expiry_.stop();
    else if (!expiry_.isActive())
        expiry_.start();
    if (answered > 0)
        emit raise_requested();
}

void bring_forward(QWidget& window) {
    if (window.isMinimized())
        window.showNormal();
    // raise() comes before activateWindow() so the window is on top when it takes the focus.
    window.raise();
    window.activateWindow();
}

}  // namespace velkor
