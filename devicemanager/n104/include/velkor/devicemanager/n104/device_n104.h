// The payload of an N104 recorder object (kind 6): its settings text, the
// INI file "config.ini" on the recorder's memory card, and the FAT volume
// object of the card. The volume is registered under the object's volume
// number when the object is made, so a settings write reaches the card;
// objects of one volume number share its volume object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::fat {
class volume;
}

namespace velkor::nxxx {

// Results of the settings calls; a positive value is a velkor::fat::status.
enum n104_result : int {
    n104_ok = 0,
    n104_write_pending = -1,  // the card write has not ended yet
    n104_no_settings = -2,    // the settings text lacks a key or holds a bad value
    n104_superseded = -3,     // a later settings write took this one's place
    n104_failed = -4,         // the write could not run (out of memory, no thread)
};

class device_n104 {
public:
    device_n104();
    // Stops the writers that have not begun (one that writes ends its file
    // first), waits for them, then, as the last object of its volume number,
    // unregisters the volume and closes the card's channel.
    ~device_n104();
    device_n104(const device_n104&) = delete;
    device_n104& operator=(const device_n104&) = delete;

    // Sets the outputs to false, 0, false, then reads "rec_param.cycle_rec",
    // "rec_param.file_size" (its low 16 bits) and "auto_start.all" from the
    // settings text. n104_no_settings when a key is missing or not an integer.
    int read_settings(bool& cyclic, ::std::uint16_t& file_size, bool& autostart) const;
    // Stores the new INI text at once (read_settings answers with it) and
    // writes it to "config.ini" on the card on a thread of its own. Card
    // writes of all objects run one after another; a write that has not begun
    // when a newer one comes is dropped (n104_superseded).
    void write_settings(bool cyclic, ::std::uint16_t file_size, bool autostart);
    // The result of the last write_settings' card write (n104_write_pending
    // while it runs; n104_ok before any write).
    int last_write_result() const;
    // Waits up to `limit` for that write to end, then answers as last_write_result.
    int wait_for_write(::std::chrono::milliseconds limit) const;

    ::std::string settings_text() const;
    ::std::uint8_t volume_number() const { return volume_number_; }

    // Creates or empties `path` on the card and writes `text` into it; 0 or
    // the velkor::fat::status of the step that failed.
    static int write_card_file(const ::std::string& path, const ::std::string& text);

private:
    struct writer {
        ::std::jthread thread;
        ::std::shared_ptr<::std::atomic<bool>> done;
    };

    void run_writer(::std::stop_token stop, ::std::uint64_t generation, ::std::string text,
                    const ::std::shared_ptr<::std::atomic<bool>>& done);

    const ::std::uint8_t volume_number_ = 0;
    ::std::shared_ptr<fat::volume> volume_;
    mutable ::std::mutex mutex_;
    mutable ::std::condition_variable written_;
    ::std::string settings_text_;
    ::std::uint64_t generation_ = 0;
    int last_result_ = n104_ok;
    ::std::vector<writer> writers_;
};

}  // namespace velkor::nxxx
