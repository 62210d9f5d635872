// The self-contained exchanges with a standalone recorder that the settings
// and profile dialogs use: each opens the device, takes its command lock,
// sends one block, receives the reply and lets everything go again. The
// dialogs see only this interface; the real one runs over KADC, tests give
// their own.
#pragma once

#include <array>
#include <cstdint>

namespace velkor::recorder {

// The recorder's 72-byte settings block and one 188-byte sensor profile, as
// they travel in a command block.
inline constexpr ::std::size_t kSettingsBlockSize = 72;
inline constexpr ::std::size_t kProfileSize = 188;
using settings_bytes = ::std::array<::std::uint8_t, kSettingsBlockSize>;
using profile_bytes = ::std::array<::std::uint8_t, kProfileSize>;

// Profiles are addressed by group 0..2 and index 0..4 within the group.
inline constexpr int kProfileGroups = 3;
inline constexpr int kProfilesPerGroup = 5;

class IRecorderExchanges {
public:
    virtual ~IRecorderExchanges() = default;

    // Every call answers true only when the recorder answered and accepted;
    // a read that fails leaves its destination zeroed.
    virtual bool ReadSettings(settings_bytes& out) = 0;
    virtual bool WriteSettings(const settings_bytes& in) = 0;
    virtual bool ReadProfile(int group, int index, profile_bytes& out) = 0;
    virtual bool WriteProfile(int group, int index, const profile_bytes& in) = 0;
};

}  // namespace velkor::recorder
