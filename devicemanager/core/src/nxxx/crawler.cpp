#include <cstdio>

#include "velkor/devicemanager/nxxx/device.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/nxxx/crawler.h"

namespace velkor::nxxx {

namespace {

::std::string upper_ascii(::std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool starts_with_nocase(const ::std::string& text, const char* prefix) {
    const ::std::string p = upper_ascii(prefix);
    return text.size() >= p.size() && upper_ascii(text.substr(0, p.size())) == p;
}

}  // namespace

crawler::crawler(::std::shared_ptr<factory> registry) : factory_(::std::move(registry)) {}

crawler::~crawler() = default;

bool crawler::map_shared_memory() {
    if (view_)
        return true;
    view_ = shared_view::open(&last_error_);
    return view_ != nullptr;
}

void crawler::drop_block() {
    view_.reset();
    const auto held = factory_->lock();
    for (const ::std::string& id : registered_)
        factory_->remove(id);
    registered_.clear();
}

::std::string crawler::make_id(const ::std::string& name, ::std::uint64_t id) {
    char hex[17];
    ::std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
    // The name whole, its separators escaped (see object::id_part).
    return upper_ascii(object::id_part(name) + " " + hex);
}

int crawler::crawl(::std::stop_token stop) {
    if (view_) {
        if (const int p = view_->published(); p != request_result::ok) {
            last_error_ = request_error_text(p);
            drop_block();
        }
    }
    if (!map_shared_memory())
        return 0;
    send_list_request(*view_);
    ::std::vector<record_info> records;
    if (const int r = read_records(*view_, records); r != request_result::ok) {
        // Nothing of it can be trusted: its sensors go, the next crawl opens
        // whatever is published then (and refuses it while it is too short).
        last_error_ = request_error_text(r);
        drop_block();
        return 0;
    }
    last_error_.clear();
    ::std::set<::std::string> found;
    for (const record_info& r : records) {
        const ::std::string id = make_id(r.name, r.id);
        if (starts_with_nocase(id, "kivkey") || starts_with_nocase(id, "novelkor"))
            continue;
        {
            const auto held = factory_->lock();
            record_index_ = r.index;
            registered_.insert(id);
            found.insert(id);
            if (object* obj = factory_->find(id))
                init_object(obj);
            else
                factory_->add(
                    id, object::kind_nxxx_device, [this](object* o) { return init_object(o); },
                    stop);
        }
        if (stop.stop_requested())
            throw crawl_interrupted{};
    }
    // What vanished from the block is purged by the crawl as usual.
    registered_.swap(found);
    return 0;
}

bool crawler::init_object(object* obj) {
    if (obj == nullptr)
        return true;
    obj->set_present(true);
    if (obj->kind() == object::kind_nxxx_device && obj->nxxx_device() != nullptr) {
        obj->nxxx_device()->set_record_index(record_index_);
        // Its record is one of this block's.
        obj->nxxx_device()->set_view(view_);
    }
    return true;
}

}  // namespace velkor::nxxx
