// The devices the server looks for through KADC: every device type below
// kTypes, every device number from 0 to kLastNumber.
#pragma once

namespace velkor::dataserver {

inline constexpr int kTypes = 50;
inline constexpr int kLastNumber = 136;

}  // namespace velkor::dataserver
