#pragma once

#include <cstdint>
#include <exception>

namespace modbus {

// A function module that refuses to be built; the master that starts it turns
// the code into the start's result.
class CFunctionModuleException : public std::exception {
public:
    CFunctionModuleException(const char* message, std::int32_t code)
        : message_(message), code_(code) {}
    const char* what() const noexcept override { return message_; }
    std::int32_t GetCode() const { return code_; }

private:
    const char* message_;
    std::int32_t code_;
};

}  // namespace modbus
