/*
 * Keeps one INI settings text per object and writes it to the card file config.ini on a background
 * thread per request, while a process-wide turn lets only one writer touch the card at a time.
 * Each request raises a generation counter, so only the newest request's outcome becomes
 * last_result_, and waiters on written_ wake when it leaves n104_write_pending. Objects with the
 * same volume number share one volume object through a count of users.
 */
#include "velkor/devicemanager/n104/device_n104.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <sstream>

#include "velkor/devicemanager/n104/fat.h"
#include "velkor/devicemanager/n104/volumes.h"

namespace velkor::nxxx {

namespace {

// Card writes of every object, one at a time: the sector layer has one set
// of buffers, and a file must not be written by two threads at once.
struct card_turn {
    ::std::mutex mutex;
    ::std::condition_variable_any free;
    bool busy = false;
};

card_turn& the_turn() {
    static card_turn t;
    return t;
}

const char* const kSettingsFile = "config.ini";

// Objects of one volume number share its volume object: it is registered
// with the first of them and unregistered with the last, so the end of one
// object never takes the card away from another.
struct shared_volumes {
    ::std::mutex mutex;
    ::std::shared_ptr<fat::volume> volumes[n104::kVolumes];
    int users[n104::kVolumes] = {};
};

shared_volumes& the_volumes() {
    static shared_volumes v;
    return v;
}

::std::shared_ptr<fat::volume> acquire_volume(int number) {
    shared_volumes& v = the_volumes();
    ::std::lock_guard lock(v.mutex);
    // The first user creates and registers the volume; later users get the same pointer.
    if (v.users[number]++ == 0) {
        v.volumes[number] = ::std::make_shared<fat::volume>();
        n104::register_volume(number, v.volumes[number]);
    }
    return v.volumes[number];
}

void release_volume(int number, ::std::shared_ptr<fat::volume>& volume) {
    shared_volumes& v = the_volumes();
    ::std::lock_guard lock(v.mutex);
    volume.reset();
    // The last user unregisters it, so no other object loses the card.
    if (--v.users[number] == 0) {
        n104::unregister_volume(number, v.volumes[number].get());
        v.volumes[number].reset();
    }
}

}  // namespace

device_n104::device_n104() : volume_(acquire_volume(volume_number_)) {}

device_n104::~device_n104() {
    ::std::vector<writer> writers;
    {
        ::std::lock_guard lock(mutex_);
        // The writers are taken out under the lock but joined outside it, since each one locks
        // mutex_ at its end and joining while holding it would deadlock.
        writers.swap(writers_);
    }
    for (auto& w : writers)
        w.thread.request_stop();
    writers.clear();  // joins
    // The volume is released only after every writer has been joined.
    release_volume(volume_number_, volume_);
}

int device_n104::read_settings(bool& cyclic, ::std::uint16_t& file_size, bool& autostart) const {
    cyclic = false;
    file_size = 0;
    autostart = false;
    try {
        ::std::istringstream in(settings_text());
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(in, tree);
        // A missing or non-numeric key throws, which gives n104_no_settings with the outputs left
        // false, 0 and false.
        const int c = tree.get<int>("rec_param.cycle_rec");
        const int size = tree.get<int>("rec_param.file_size");
        const int all = tree.get<int>("auto_start.all");
        cyclic = c != 0;
        // Only the low 16 bits are kept: 70000 becomes 4464, and -1 becomes 65535.
        file_size = static_cast<::std::uint16_t>(static_cast<unsigned>(size) & 0xFFFF);
        autostart = all != 0;
        return n104_ok;
    } catch (const ::std::exception&) {
        return n104_no_settings;
    }
}

void device_n104::write_settings(bool cyclic, ::std::uint16_t file_size, bool autostart) {
    ::std::string text;
    try {
        boost::property_tree::ptree tree;
        tree.put("rec_param.cycle_rec", cyclic ? 1 : 0);
        tree.put("rec_param.file_size", file_size);
        tree.put("auto_start.all", autostart ? 1 : 0);
        ::std::ostringstream out;
        boost::property_tree::ini_parser::write_ini(out, tree);
        text = out.str();
    } catch (const ::std::exception&) {
        ::std::lock_guard lock(mutex_);
        // The generation still rises on failure, so the result of any older writer still running
        // is dropped and waiters see n104_failed.
        ++generation_;
        last_result_ = n104_failed;
        written_.notify_all();
        return;
    }
    ::std::lock_guard lock(mutex_);
    settings_text_ = text;
    const ::std::uint64_t generation = ++generation_;
    last_result_ = n104_write_pending;
    // Writers that ended are let go; the others stay until they end.
    ::std::erase_if(writers_, [](const writer& w) { return w.done->load(); });
    try {
        auto done = ::std::make_shared<::std::atomic<bool>>(false);
        writers_.push_back(
            writer{::std::jthread([this, generation, text, done](::std::stop_token stop) {
                       run_writer(stop, generation, text, done);
                   }),
                   done});
    } catch (const ::std::exception&) {
        last_result_ = n104_failed;
        written_.notify_all();
    }
}

void device_n104::run_writer(::std::stop_token stop, ::std::uint64_t generation, ::std::string text,
                             const ::std::shared_ptr<::std::atomic<bool>>& done) {
    auto current = [&] {
        ::std::lock_guard lock(mutex_);
        return generation == generation_;
    };
    card_turn& turn = the_turn();
    // This stays the result when a stop or a newer request stops the write.
    int result = n104_superseded;
    bool mine = false;
    {
        ::std::unique_lock lock(turn.mutex);
        // The wait returns false when a stop is requested first; the turn is then neither taken
        // nor given back.
        mine = turn.free.wait(lock, stop, [&] { return !turn.busy; });
        if (mine)
            turn.busy = true;
    }
    if (mine) {
        // The generation is checked again after the turn is won: a request made during the wait
        // makes this one skip the card.
        if (!stop.stop_requested() && current()) {
            ::std::string path = kSettingsFile;
            if (volume_number_ != 0)
                path = ::std::to_string(volume_number_) + ":" + path;
            result = write_card_file(path, text);
        }
        {
            ::std::lock_guard lock(turn.mutex);
            turn.busy = false;
        }
        turn.free.notify_all();
    }
    {
        ::std::lock_guard lock(mutex_);
        // An older writer ending after a newer request leaves last_result_ to that request.
        if (generation == generation_) {
            last_result_ = result;
            written_.notify_all();
        }
    }
    done->store(true);
}

int device_n104::last_write_result() const {
    ::std::lock_guard lock(mutex_);
    return last_result_;
}

int device_n104::wait_for_write(::std::chrono::milliseconds limit) const {
    ::std::unique_lock lock(mutex_);
    // On timeout this returns n104_write_pending.
    written_.wait_for(lock, limit, [&] { return last_result_ != n104_write_pending; });
    return last_result_;
}

::std::string device_n104::settings_text() const {
    ::std::lock_guard lock(mutex_);
    return settings_text_;
}

int device_n104::write_card_file(const ::std::string& path, const ::std::string& text) {
    try {
        ::std::string_view rest;
        // The number is used only to unmount the volume after a disk or corruption error.
        const int number = n104::split_volume(path, rest);
        fat::file f;
        fat::status s = n104::open_file(f, path, fat::mode_write | fat::mode_create_always);
        if (s == fat::status::ok) {
            ::std::size_t done = 0;
            s = f.write(text.data(), text.size(), done);
            const fat::status closed = f.close();
            if (s == fat::status::ok)
                s = closed;
        }
        // What the volume holds in memory may no longer be what the card holds.
        if ((s == fat::status::disk_error || s == fat::status::corrupt) && number >= 0)
            n104::unmount_volume(number);
        return static_cast<int>(s);
    } catch (const ::std::exception&) {
        // Any exception, from the path split or the file calls, becomes n104_failed.
        return n104_failed;
    }
}

}  // namespace velkor::nxxx
