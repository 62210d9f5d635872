// The crawl over the bus-sensor records the bus-sensor server publishes in
// "MyDataN000".
//
// A server that restarts removes its block and makes a new one; one whose
// block shrinks or is replaced can no longer be read. Each crawl therefore
// first checks that the name still names the block it read before: if not,
// the sensors registered from the old block are taken out of the registry and
// the block now published (if any) is opened and crawled afresh.
#pragma once

#include <memory>
#include <set>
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

    // Opens "MyDataN000" when it is not open; false (retried next crawl)
    // while it is missing or refused.
    bool map_shared_memory();
    bool mapped() const { return view_ != nullptr; }
    // Why the last crawl found no block or could not read it; empty when it could.
    const ::std::string& last_error() const { return last_error_; }

    // NAME (ASCII letters upper-cased, escaped as object::id_part says) " " id
    // in hexadecimal.
    static ::std::string make_id(const ::std::string& name, ::std::uint64_t id);

private:
    bool init_object(object* obj);
    // Forgets the block and takes the sensors registered from it out.
    void drop_block();

    ::std::shared_ptr<factory> factory_;
    ::std::shared_ptr<shared_view> view_;
    ::std::set<::std::string> registered_;  // ids of the sensors found in view_
    ::std::string last_error_;
    int record_index_ = -1;
};

}  // namespace velkor::nxxx
