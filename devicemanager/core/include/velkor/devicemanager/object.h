// One entry of the device manager's registry: a device, channel or bus sensor
// keyed by its text id, with the payload that talks to its hardware and the two
// flags the crawlers use to see what appeared and what vanished.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor {

namespace nxxx {
class device;
class device_n104;
}  // namespace nxxx

class object {
public:
    // Kinds of object.
    enum : int {
        kind_root = 0,
        kind_std_device = 1,
        kind_std_channel = 2,
        kind_nxxx_group = 3,  // reserved: never created
        kind_nxxx_device = 4,
        kind_nxxx_channel = 5,
        kind_n104 = 6,
    };

    using ptr = ::std::shared_ptr<object>;
    using children_map = ::std::unordered_map<::std::string, ptr>;

    // Payloads are made here by kind and never replaced.
    object(int kind, const ::std::string& id, object* parent);
    ~object();
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    // The name rule: behind the first ';' (or from the start) up to the first
    // '|', each a separator that no '\\' escapes (see id_part), the name's
    // escapes undone.
    static ::std::string name_of(const ::std::string& id);

    // A name as an id holds it: ';' and '|', the separators of ids, each get a
    // '\\' before them, and so does a '\\' that stands before one of them,
    // before another '\\' or at the name's end. A name with none of these is
    // its own id part, so the ids of such names are as they always were; any
    // other name stays whole and apart from every other name ("GAUGE;2" is
    // "GAUGE\\;2", never a channel "2" of "GAUGE").
    static ::std::string id_part(::std::string_view name);
    // The name an id part stands for: id_part undone.
    static ::std::string name_of_part(::std::string_view part);
    // Where the first `separator` (';' or '|') that no '\\' escapes stands in
    // `id`, from `from` on; npos when none does.
    static ::std::size_t find_separator(::std::string_view id, char separator,
                                        ::std::size_t from = 0);

    // True climbs to the root, false clears the whole subtree.
    void set_present(bool value);
    void set_changed(bool value);
    void adopt(const ptr& child);

    int image_index() const;
    // Direct children of `kind` (grandchildren are not visited); `out` is cleared first.
    void objects_of_kind(::std::vector<ptr>& out, int kind) const;
    // The bus-sensor payload of kinds 4 and 5, else null.
    nxxx::device* nxxx_device() const;
    // The N104 recorder's payload of kind 6, else null.
    nxxx::device_n104* n104_device() const { return n104_.get(); }
    // The standard payload (a device for kind 1, a channel for kinds 2 and 5),
    // typed by velkor::std::device_of / channel_of (std/device.h). A namespace
    // named std is not declared here, so this header stays safe to include
    // anywhere.
    void* std_payload() const { return std_payload_.get(); }

    int kind() const { return kind_; }
    const ::std::string& id() const { return id_; }
    const ::std::string& name() const { return name_; }
    object* parent() const { return parent_; }
    const children_map& children() const { return children_; }
    const ::std::shared_ptr<nxxx::device>& nxxx_payload() const { return nxxx_; }
    const ::std::shared_ptr<nxxx::device_n104>& n104_payload() const { return n104_; }
    bool present() const { return present_; }
    bool changed() const { return changed_; }

private:
    friend class factory;

    const int kind_;
    ::std::shared_ptr<nxxx::device> nxxx_;
    ::std::shared_ptr<void> std_payload_;
    ::std::shared_ptr<nxxx::device_n104> n104_;
    const ::std::string id_;
    const ::std::string name_;
    object* parent_;
    children_map children_;
    bool present_ = true;
    bool changed_ = true;
};

}  // namespace velkor
