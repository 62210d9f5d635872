// The suite's exception: a message and a signed 32-bit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kiv {

class Exception : public std::runtime_error {
public:
    Exception(const std::string& message, std::int32_t code)
        : std::runtime_error(message), code_(code) {}
    std::int32_t Code() const { return code_; }

private:
    std::int32_t code_;
};

}  // namespace kiv
