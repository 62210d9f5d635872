// The crawl over the data server's channels, through a hidden data-server
// control of its own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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
    // The last crawl found the data server showing a playback of recorded
    // signals in place of its devices: it listed none of them.
    bool playback() const { return playback_.load(); }

    using identity = device_identity;

    // A device's registry id: its name (ASCII letters upper-cased, a ';', '|'
    // or '\\' in it escaped as object::id_part says), followed by " (type T,
    // serial S)" when another device has that name (with ", device N", the
    // data server's number, where those are alike too; a negative field is
    // left out).
    static ::std::string device_key(const ::std::string& device_name,
                                    const identity* told_apart = nullptr);
    // DEVICE NAME (ASCII letters upper-cased) ";" channel name "|" n, both
    // names escaped as object::id_part says.
    static ::std::string make_id(const ::std::string& device_name,
                                 const ::std::string& channel_name, int n);
    // A channel's id below the device `key`.
    static ::std::string channel_id(const ::std::string& key, const ::std::string& channel_name,
                                    int n);

private:
    // The identity the device's listed channels give (type -1 when none does).
    identity identity_of(const ::std::vector<int>& listed);
    void add_channel(const ::std::string& id, const ::std::string& device_name,
                     const ::std::optional<identity>& told_apart, int device, int index,
                     int server_channel, bool enabled, ::std::stop_token& stop);
    void add_nxxx_channel(const ::std::string& id, int ordinal, int server_channel,
                          ::std::stop_token& stop);
    bool init_object(object* obj, ::std::stop_token& stop);

    ::std::shared_ptr<factory> factory_;
    velkor::server server_;
    ::std::atomic<bool> playback_{false};
    int device_ = -1;
    ::std::string device_name_;
    ::std::optional<identity> told_apart_;
    int channel_index_ = -1;
    int server_channel_ = -1;
    bool enabled_ = false;
};

}  // namespace velkor::std
