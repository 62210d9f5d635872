/*
 * Keeps every object of the device tree in a registry keyed by id, under a root object created
 * together with the factory. add first creates any missing ancestors by recursing on the id part
 * before the first unescaped ';'. It then links the new object to its parent and retries its init
 * function until init succeeds or a stop is requested. remove, purge and unregister undo those
 * links, and the added_ and removed_ callbacks announce each object. add and remove call
 * themselves while holding the lock, so that lock has to be re-entrant.
 */
#include "velkor/devicemanager/factory.h"

#include <thread>
#include <vector>

namespace velkor {

factory::factory()
    : root_(::std::make_shared<object>(object::kind_root, ::std::string(), nullptr)) {}

factory::~factory() = default;

object* factory::add(const ::std::string& id, int kind, const init_function& init,
                     ::std::stop_token stop) {
    const auto held = lock();
    // An existing id returns the object already registered, and neither init nor the added
    // callback runs again.
    if (const auto it = registry_.find(id); it != registry_.end())
        return it->second.get();

    object* parent = root_.get();
    // The first ';' that no '\\' escapes: a name in the id may hold one.
    if (const auto semi = object::find_separator(id, ';'); semi != ::std::string::npos) {
        // Each ancestor gets kind - 1, e.g. a kind-2 object's parent part is created as kind 1.
        // The root and group kinds pass themselves on unchanged.
        const int parentKind =
            (kind == object::kind_root || kind == object::kind_nxxx_group) ? kind : kind - 1;
        parent = add(id.substr(0, semi), parentKind, init, stop);
        if (parent == nullptr)
            return nullptr;
    }

    auto created = ::std::make_shared<object>(kind, id, parent);
    parent->adopt(created);
    // The object is registered before init runs, so a stop during init can undo it through
    // unregister.
    registry_.emplace(id, created);

    // An empty init counts as success. A failing init is retried with a yield in between until it
    // succeeds, or until a stop is requested, which unregisters the object and returns null.
    while (!(init ? init(created.get()) : true)) {
        if (stop.stop_requested()) {
            unregister(created);
            return nullptr;
        }
        ::std::this_thread::yield();
    }
    added_(created.get());
    return created.get();
}

::std::size_t factory::size() const {
    const auto held = lock();
    return registry_.size();
}

void factory::unregister(const object::ptr& obj) {
    // The children are orphaned, not removed: they stay in the registry with no parent.
    for (auto& [childId, child] : obj->children_)
        child->parent_ = nullptr;
    if (object* parent = obj->parent_; parent != nullptr)
        parent->children_.erase(obj->id());
    registry_.erase(obj->id());
}

object* factory::find(const ::std::string& id) const {
    const auto held = lock();
    const auto it = registry_.find(id);
    return it == registry_.end() ? nullptr : it->second.get();
}

bool factory::contains(const ::std::string& id) const {
    const auto held = lock();
    return registry_.find(id) != registry_.end();
}

void factory::purge() {
    const auto held = lock();
    for (auto it = registry_.begin(); it != registry_.end();) {
        object::ptr obj = it->second;
        // Only objects marked as not present are purged.
        if (obj->present()) {
            ++it;
            continue;
        }
        removed_(obj.get());
        // An object that has a parent detaches its children and marks the parent changed. Either
        // way, the object leaves the registry.
        if (object* parent = obj->parent_; parent != nullptr) {
            for (auto& [childId, child] : obj->children_)
                child->parent_ = nullptr;
            parent->set_changed(true);
            parent->children_.erase(obj->id());
        }
        it = registry_.erase(it);
    }
}

void factory::remove(const ::std::string& id) {
    const auto held = lock();
    const auto it = registry_.find(id);
    if (it == registry_.end())
        return;
    const object::ptr obj = it->second;
    // Below it first, so that no view keeps a row whose parent is gone.
    ::std::vector<::std::string> below;
    for (const auto& [childId, child] : obj->children_)
        below.push_back(childId);
    for (const ::std::string& childId : below)
        remove(childId);
    removed_(obj.get());
    if (object* parent = obj->parent_; parent != nullptr) {
        parent->set_changed(true);
        parent->children_.erase(id);
    }
    registry_.erase(id);
}

}  // namespace velkor
