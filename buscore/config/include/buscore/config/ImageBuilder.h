// Lays out configuration structures, their descriptors and parameter values
// as a device holds them, producing a matching ConfigurationImage and
// DescriptorImage. Used by tests and the line simulator.
//
// Texts are UTF-8 here and CP1251 in the images. Values are given as
// little-endian bytes (see the Bytes helpers) and are cut or zero-filled to
// count x element size. A structure longer than 2047 words (the most a header
// can describe) is cut to 2047 words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "buscore/config/ParamDescriptor.h"

class ImageBuilder {
public:
    struct StatusValues {
        float savedPwmDuty = 0;
        float currentPwmDuty = 0;
        std::uint32_t powerQuality = 0;
        std::uint32_t dataQuality = 0;
        std::uint32_t syncQuality = 0;
        std::uint32_t sensorState = 0;
        float temperature = 0;
    };

    // The allowed values of a list parameter (types 7, 8, 9, 10).
    struct List {
        std::vector<float> floats;           // type 7
        std::vector<std::int32_t> integers;  // type 8
        std::vector<std::string> names;      // types 9 and 10, UTF-8, 16 bytes each
        // n as stored in the entry when it should differ from the items given.
        std::optional<std::uint32_t> declaredCount;

        static List Floats(std::vector<float> v) {
            List l;
            l.floats = std::move(v);
            return l;
        }
        static List Integers(std::vector<std::int32_t> v) {
            List l;
            l.integers = std::move(v);
            return l;
        }
        static List Names(std::vector<std::string> v) {
            List l;
            l.names = std::move(v);
            return l;
        }
    };

    // Type 396, 16 words: type code, serial, build time, a reserved word, bus address.
    ImageBuilder& Identification(std::int32_t deviceType, std::uint64_t serial,
                                 std::int32_t buildTime, std::uint8_t busAddress);
    // Type 122, 10 words: baud rate, parity code, current time.
    ImageBuilder& Rs485Interface(std::uint32_t baud, std::uint32_t parity, std::uint32_t time = 0);
    // Type 45, 14 words: bit rate in kbit/s, current time, offset in ns, sync state.
    ImageBuilder& CanInterface(std::uint32_t kbps, std::uint32_t time = 0, std::uint64_t offset = 0,
                               std::uint32_t syncState = 0);
    // Type 21, 20 words: a 32-byte name.
    ImageBuilder& Name(std::string_view utf8);
    // Type 208, 28 words: value, factor, offset, period, then a 32-byte name at word 12.
    ImageBuilder& Channel(std::string_view utf8name, float value = 0, float factor = 1,
                          float offset = 0, std::uint32_t periodMs = 1000);
    // Type 328, 18 words.
    ImageBuilder& Status(const StatusValues& values);
    // Type 530, 14 words.
    ImageBuilder& NetSynchronization(std::uint32_t state, std::uint32_t time, std::int32_t offsetNs,
                                     std::uint32_t syncState, std::uint32_t networkDelayNs);
    // Type 549, 12 words.
    ImageBuilder& LineSynchronization(std::uint32_t state, std::uint32_t time,
                                      std::int32_t ppsOffsetNs, std::uint32_t satellites);

    // A structure of any type; Param calls that follow add to it.
    ImageBuilder& Structure(std::uint16_t type, std::string name, std::string description);
    ImageBuilder& Param(ParamType type, std::uint16_t count, bool writable, std::string name,
                        std::vector<std::uint8_t> value = {}, List list = {});

    // Changes of the last structure, for images a device should not send but might.
    // Sets its configuration length in words: cuts its words or zero-fills them.
    ImageBuilder& ConfigurationLength(std::uint16_t words);
    // Sets the length of its descriptor in words likewise.
    ImageBuilder& DescriptorLength(std::uint16_t words);
    // Leaves its descriptor out of the descriptor image.
    ImageBuilder& WithoutDescriptor();

    // An empty structure: a zero-length header of type 0 in four words, in both images.
    ImageBuilder& Separator();
    // Makes the configuration at least `words` long (zero words after the structures).
    ImageBuilder& PadTo(std::uint16_t words);

    ConfigurationImage Configuration() const;
    DescriptorImage Descriptors() const;

    // Where the structures went in the configuration, in order.
    std::vector<StructureLocation> Locations() const;

    // Little-endian value bytes.
    static std::vector<std::uint8_t> Bytes(std::uint16_t v);
    static std::vector<std::uint8_t> Bytes(std::int16_t v);
    static std::vector<std::uint8_t> Bytes(std::uint32_t v);
    static std::vector<std::uint8_t> Bytes(std::int32_t v);
    static std::vector<std::uint8_t> Bytes(std::uint64_t v);
    static std::vector<std::uint8_t> Bytes(std::int64_t v);
    static std::vector<std::uint8_t> Bytes(float v);
    static std::vector<std::uint8_t> Bytes(float a, float b);
    // A CP1251 text of `width` bytes, NUL-filled (no NUL when it fills the width).
    static std::vector<std::uint8_t> Text(std::string_view utf8, std::size_t width);

private:
    struct Entry {
        std::uint16_t type = 0;
        std::vector<std::uint8_t> config;      // bytes, header included
        std::vector<std::uint8_t> descriptor;  // bytes, header included
        std::optional<std::uint16_t> configWords;
        std::optional<std::uint16_t> descriptorWords;
        bool hasDescriptor = true;
        bool separator = false;
    };

    static std::vector<std::uint16_t> Finish(const std::vector<std::uint8_t>& bytes,
                                             std::uint16_t type, std::optional<std::uint16_t> words,
                                             bool separator);

    std::vector<Entry> entries_;
    std::uint16_t padTo_ = 0;
};
