/*
 * Makes a simulated device's diagnostic figures change over time, and can make a device drop every
 * other answer. MoveDiagnosticFigures wraps function 3 so that each read first rewrites the
 * requested block: MoveBlock walks the configuration image structure by structure from word 0, and
 * for the types Moves accepts, Move fills fields from the steady clock, the wall clock and a phase
 * drawn from the serial. Only words inside the request are written back. DropEveryOtherAnswer
 * wraps handlers already set, sharing one counter between them.
 */
#include "sim/nxxx/MovingFigures.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>

#include "buscore/config/ConfigurationImage.h"
#include "velkor/platform/clock.h"

namespace velkor::sim {

namespace {

// One sample of time, taken once per read so that every structure in a block sees the same
// instant.
struct Moment {
    double seconds;      // steady time
    std::uint32_t wall;  // Unix seconds
    double phase;        // the device's own
    std::uint64_t serial;
};

// Gives a value in -1..1 that repeats every periodSeconds. At seconds 10, period 40 and phase 0 it
// is sin(pi/2) = 1.
double Swing(const Moment& m, double periodSeconds) {
    return std::sin(2 * std::numbers::pi * m.seconds / periodSeconds + m.phase);
}

// The low word comes first. A field that would run past the structure is skipped without a write.
void Put32(std::vector<std::uint16_t>& s, std::size_t w, std::uint32_t v) {
    if (w + 2 > s.size())
        return;
    s[w] = static_cast<std::uint16_t>(v);
    s[w + 1] = static_cast<std::uint16_t>(v >> 16);
}

void PutSigned(std::vector<std::uint16_t>& s, std::size_t w, double v) {
    Put32(s, w, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v))));
}

void PutFloat(std::vector<std::uint16_t>& s, std::size_t w, double v) {
    Put32(s, w, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
}

void Put64(std::vector<std::uint16_t>& s, std::size_t w, std::int64_t v) {
    if (w + 4 > s.size())
        return;
    for (std::size_t i = 0; i < 4; ++i)
        s[w + i] = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) >> (16 * i));
}

// The words of one structure (header included) at the moment `m`.
void Move(std::uint16_t type, std::vector<std::uint16_t>& s, const Moment& m) {
    const auto step = [&](double seconds) {
        // Counts the whole periods elapsed: at 25 seconds, step(10) is 2.
        return static_cast<std::uint32_t>(m.seconds / seconds);
    };
    switch (type) {
        case StructureTypes::Rs485Interface:
            Put32(s, 8, m.wall);
            break;
        case StructureTypes::CanInterface:
            Put32(s, 6, m.wall);
            Put64(s, 8, std::llround(1500 * Swing(m, 40) + 100 * Swing(m, 7)));
            Put32(s, 12, m.seconds < 5 ? 0 : 1);  // synchronised after a while
            break;
        case StructureTypes::LineSynchronization:
            Put32(s, 4, m.seconds < 3 ? 1 : 2);
            Put32(s, 6, m.wall);
            PutSigned(s, 8, 250 * Swing(m, 30));
            Put32(s, 10, 6 + (step(20) + static_cast<std::uint32_t>(m.serial)) % 5);
            break;
        case StructureTypes::NetSynchronization:
            Put32(s, 4, 1);
            Put32(s, 6, m.wall);
            PutSigned(s, 8, 80 * Swing(m, 25));
            Put32(s, 10, m.seconds < 5 ? 0 : 1);
            PutSigned(s, 12, 1200 + 150 * Swing(m, 90));
            break;
        case StructureTypes::Status:
            // The saved duty stays as configured; the current one swings about it.
            PutFloat(s, 6, 50 + 4 * Swing(m, 120));
            // The value steps through 100, 99 and 98, changing every 10 seconds.
            Put32(s, 8, 100 - step(10) % 3);
            Put32(s, 10, 100 - step(15) % 2);
            Put32(s, 12, m.seconds < 5 ? 50 : 100);
            PutFloat(s, 16, 21.5 + 0.02 * m.seconds + 0.3 * Swing(m, 300));
            break;
        default:
            break;
    }
}

bool Moves(std::uint16_t type) {
    return type == StructureTypes::Rs485Interface || type == StructureTypes::CanInterface ||
           type == StructureTypes::LineSynchronization ||
           type == StructureTypes::NetSynchronization || type == StructureTypes::Status;
}

// Sets the words of [from, from + count) that moving structures cover.
void MoveBlock(SimDevice& d, std::size_t from, std::size_t count) {
    auto& image = d.configuration;
    auto& clock = velkor::platform::Clock();
    const Moment m{
        std::chrono::duration<double>(clock.SteadyNow()).count(),
        static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(clock.WallNow())),
        static_cast<double>(d.Serial() % 97) / 97 * 2 * std::numbers::pi,
        d.Serial(),
    };
    // The walk never passes the image, the end of the request or kMaxImageWords.
    const std::size_t end = std::min({image.size(), from + count, kMaxImageWords});
    std::size_t at = 0;
    while (at + 2 <= end) {
        const StructureHeader h = DecodeStructureHeader(image[at], image[at + 1]);
        // A zero length would never advance the walk, so it ends there.
        if (h.length == 0)
            return;
        const std::size_t stop = std::min<std::size_t>(at + h.length, image.size());
        // A structure counts only if it reaches past from. It is copied whole so that Move's
        // offsets stay relative to its header.
        if (Moves(h.type) && stop > from) {
            std::vector<std::uint16_t> words(image.begin() + static_cast<std::ptrdiff_t>(at),
                                             image.begin() + static_cast<std::ptrdiff_t>(stop));
            Move(h.type, words, m);
            // Words of the structure outside [from, end) keep their stored values.
            for (std::size_t i = std::max(at, from); i < std::min(stop, end); ++i)
                image[i] = words[i - at];
        }
        at += h.length;
    }
}

}  // namespace

void MoveDiagnosticFigures(SimDevice& device) {
    device.SetHandler(3, [](SimDevice& d, const SlaveRequest& r) {
        // The block is moved right before it is read, so each read returns figures for that
        // moment.
        MoveBlock(d, r.reg, r.count);
        return ReadBlock(d.ImageAt(r.address), r);
    });
}

void DropEveryOtherAnswer(SimDevice& device, const std::vector<std::uint8_t>& functions) {
    // One count over all the functions: the device's answers alternate.
    auto asked = std::make_shared<std::uint64_t>(0);
    for (std::uint8_t f : functions) {
        SimDevice::Handler inner = device.HandlerOf(f);
        // A function with no handler yet is left unwrapped.
        if (!inner)
            continue;
        device.SetHandler(f, [inner, asked](SimDevice& d, const SlaveRequest& r) {
            const HandlerAnswer answer = inner(d, r);
            return (*asked)++ % 2 == 0 ? answer : HandlerAnswer::Silence();
        });
    }
}

}  // namespace velkor::sim
