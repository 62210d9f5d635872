// The crawl over the data server's channels, through a hidden data-server
// control of its own.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/std/device.h"

namespace velkor::std {

class crawler : public crawler_interface {
public:
    static constexpr int control_id = 1000;

    // Creates the control and connects it to the data server.
    explicit crawler(::std::shared_ptr<factory> registry);
    ~crawler() override;

    int crawl() override { return crawl({}); }
    int crawl(::std::stop_token stop);

    velkor::server& control() { return server_; }

    // DEVICE NAME (ASCII letters upper-cased) ";" channel name "|" n.
    static ::std::string make_id(const ::std::string& device_name,
                                 const ::std::string& channel_name, int n);

private:
    void add_channel(const ::std::string& id, int device, int index, int server_channel,
                     bool enabled, ::std::stop_token& stop);
    void add_nxxx_channel(const ::std::string& id, int ordinal, int server_channel,
                          ::std::stop_token& stop);
    bool init_object(object* obj, ::std::stop_token& stop);

    ::std::shared_ptr<factory> factory_;
    velkor::server server_;
    int device_ = -1;
    int channel_index_ = -1;
    int server_channel_ = -1;
    bool enabled_ = false;
};

}  // namespace velkor::std
