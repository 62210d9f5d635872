// The device manager's registry: every object by id, below one root, and the
// signals that tell the views what was added and what was removed.
//
// One rule for threads: every access to the registry, to its objects (tree,
// flags) and to the payload fields the crawler fills holds lock(). The
// crawler thread takes it around each step that changes the registry; the UI
// thread takes it around its reads and its Refresh. The mutex is recursive so
// that init functions and slots may call back into the registry. Slots of
// added/removed run under the lock on the changing thread and must only post
// to the views.
#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "velkor/devicemanager/object.h"

namespace velkor {

class factory {
public:
    using init_function = ::std::function<bool(object*)>;
    using signal = boost::signals2::signal<void(object*)>;

    factory();
    ~factory();
    factory(const factory&) = delete;
    factory& operator=(const factory&) = delete;

    // The registered object for `id`, else a new one below its parent (created
    // first, with the same init, when missing). `init` runs on every new object
    // until it returns true; a stop request on `stop` ends that loop and takes
    // the half-made object out again, so nothing uninitialised stays behind.
    // Null only then.
    object* add(const ::std::string& id, int kind, const init_function& init,
                ::std::stop_token stop = {});
    object* find(const ::std::string& id) const;
    bool contains(const ::std::string& id) const;
    // Removes every object whose present flag is false.
    void purge();
    // Removes the object and everything below it at once, as purge would.
    void remove(const ::std::string& id);

    object* root() const { return root_.get(); }
    ::std::size_t size() const;
    // Holds the registry for the caller (see above).
    ::std::unique_lock<::std::recursive_mutex> lock() const {
        return ::std::unique_lock<::std::recursive_mutex>(mutex_);
    }

    signal& added() { return added_; }
    signal& removed() { return removed_; }
    signal& wizard_requested() { return wizard_requested_; }

private:
    void unregister(const object::ptr& obj);

    mutable ::std::recursive_mutex mutex_;
    ::std::unordered_map<::std::string, object::ptr> registry_;
    object::ptr root_;
    signal added_;
    signal removed_;
    signal wizard_requested_;
};

}  // namespace velkor
