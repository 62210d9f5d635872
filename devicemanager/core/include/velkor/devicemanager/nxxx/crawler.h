// The crawl over the bus-sensor records the bus-sensor server publishes in
// "MyDataN000".
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/nxxx/shared_block.h"

namespace velkor::nxxx {

class crawler : public crawler_interface {
public:
    explicit crawler(::std::shared_ptr<factory> registry);
    ~crawler() override;

    int crawl() override { return crawl({}); }
    int crawl(::std::stop_token stop);

    // Opens "MyDataN000" once; false (retried next crawl) while it is missing.
    bool map_shared_memory();
    bool mapped() const { return view_ != nullptr; }

    // NAME (ASCII letters upper-cased) " " id in hexadecimal.
    static ::std::string make_id(const ::std::string& name, ::std::uint64_t id);

private:
    bool init_object(object* obj);

    ::std::shared_ptr<factory> factory_;
    ::std::shared_ptr<shared_view> view_;
    int record_index_ = -1;
};

}  // namespace velkor::nxxx
