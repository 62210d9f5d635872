/*
 * Defines the nodes of the device tree. Each object has a kind, an id, a name taken from that id,
 * a parent pointer and a map of children, and owns a payload chosen by its kind. Ids are built
 * from parts joined by ';' and '|', with a '\\' escaping those two characters and itself. id_part
 * escapes a name, name_of_part undoes that, and find_separator skips escaped pairs. The present
 * and changed flags spread up to every ancestor when set, and down to every descendant when
 * cleared.
 */
#include "velkor/devicemanager/object.h"

#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/nxxx/device.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace velkor {

object::object(int kind, const ::std::string& id, object* parent)
    : kind_(kind), id_(id), name_(name_of(id)), parent_(parent) {
    // Kinds 4 and 5 carry the bus-sensor payload, kind 1 a standard device,
    // kinds 2 and 5 a standard channel, kind 6 the N104 recorder.
    if (kind == kind_nxxx_device || kind == kind_nxxx_channel)
        nxxx_ = ::std::make_shared<nxxx::device>();
    if (kind == kind_std_device)
        std_payload_ = ::std::make_shared<velkor::std::device>();
    // A kind_nxxx_channel object matches both this check and the one above, so it gets both a
    // bus-sensor payload and a channel payload.
    if (kind == kind_std_channel || kind == kind_nxxx_channel)
        std_payload_ = ::std::make_shared<velkor::std::channel>();
    if (kind == kind_n104)
        n104_ = ::std::make_shared<nxxx::device_n104>();
}

object::~object() = default;

namespace {

// The characters a '\\' escapes in an id part.
bool escaped_by_backslash(char c) {
    return c == ';' || c == '|' || c == '\\';
}

}  // namespace

::std::string object::name_of(const ::std::string& id) {
    const auto semi = find_separator(id, ';');
    // The name runs from just after the first unescaped ';' to the first unescaped '|', e.g.
    // "DEV;CH 1|x" gives "CH 1". Because '|' is searched from the start of the id, a '|' before
    // the ';' yields an empty name.
    const ::std::size_t start = semi == ::std::string::npos ? 0 : semi + 1;
    const auto bar = find_separator(id, '|');
    const ::std::size_t end = bar == ::std::string::npos ? id.size() : bar;
    return end > start ? name_of_part(::std::string_view(id).substr(start, end - start))
                       : ::std::string();
}

::std::string object::id_part(::std::string_view name) {
    ::std::string part;
    part.reserve(name.size());
    for (::std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A lone '\\' before another character stands as it is; one that the
        // next character (or the separator after the name) could be taken
        // for an escape with is escaped itself.
        if (c == ';' || c == '|' ||
            (c == '\\' && (i + 1 == name.size() || escaped_by_backslash(name[i + 1]))))
            part += '\\';
        part += c;
    }
    return part;
}

::std::string object::name_of_part(::std::string_view part) {
    ::std::string name;
    name.reserve(part.size());
    for (::std::size_t i = 0; i < part.size(); ++i) {
        // Only "\\;", "\\|" and "\\\\" lose their backslash and every other backslash is kept, so
        // name_of_part undoes id_part. For example, "a\\" becomes "a\\\\" and then "a\\" again.
        if (part[i] == '\\' && i + 1 < part.size() && escaped_by_backslash(part[i + 1]))
            ++i;
        name += part[i];
    }
    return name;
}

::std::size_t object::find_separator(::std::string_view id, char separator, ::std::size_t from) {
    for (::std::size_t i = from; i < id.size(); ++i) {
        // An escaped pair is stepped over as a whole, so in "a\\;b" the ';' is not taken as a
        // separator.
        if (id[i] == '\\' && i + 1 < id.size() && escaped_by_backslash(id[i + 1])) {
            ++i;
            continue;
        }
        if (id[i] == separator)
            return i;
    }
    return ::std::string::npos;
}

void object::set_present(bool value) {
    present_ = value;
    if (value) {
        // Setting present marks every ancestor as present. Clearing it clears every descendant but
        // leaves ancestors as they are.
        for (object* p = parent_; p != nullptr; p = p->parent_)
            p->present_ = true;
    } else {
        for (auto& [id, child] : children_)
            child->set_present(false);
    }
}

void object::set_changed(bool value) {
    changed_ = value;
    if (value) {
        for (object* p = parent_; p != nullptr; p = p->parent_)
            p->changed_ = true;
    } else {
        for (auto& [id, child] : children_)
            child->set_changed(false);
    }
}

void object::adopt(const ptr& child) {
    // A child with the same id replaces the earlier entry in the map.
    children_[child->id()] = child;
    set_changed(true);
}

int object::image_index() const {
    switch (kind_) {
        case kind_std_device:
            // The image index follows the connection type, e.g. connection type 1 gives image 0.
            return velkor::std::device_of(this)->connection_type() - 1;
        case kind_std_channel:
            if (!velkor::std::channel_of(this)->enabled())
                return 5;
            return velkor::std::channel_of(this)->mode() != 0 ? 4 : 3;
        case kind_nxxx_device:
            return nxxx_ && nxxx_->is_model_with_flags() ? 2 : 1;
        case kind_nxxx_channel:
            return 6;
        case kind_n104:
            return 1;
        default:
            // Root and the reserved group.
            return -1;
    }
}

// out is cleared first and then filled only with direct children of the given kind. Deeper
// descendants are not searched.
void object::objects_of_kind(::std::vector<ptr>& out, int kind) const {
    out.clear();
    for (const auto& [id, child] : children_) {
        if (child->kind() == kind)
            out.push_back(child);
    }
}

nxxx::device* object::nxxx_device() const {
    // Any kind without a bus-sensor payload gives null.
    return (kind_ == kind_nxxx_device || kind_ == kind_nxxx_channel) ? nxxx_.get() : nullptr;
}

}  // namespace velkor
