// A guard over a mapping of a shared object that another process of the user
// can cut short (ftruncate) while it is mapped here. A plain access past the
// new end would raise SIGBUS and end this process; under a guard such an
// access finds zero pages in the place of the whole mapping instead, and
// Intact() turns false, so that the mapping's user can tell that the object
// is no longer what it mapped.
//
// One SIGBUS handler and one table of guarded mappings serve the whole
// process: they live in a small shared library of their own, which every
// library and program of the suite that guards a mapping (the ipc layer,
// KADC, the module driver libraries) shares, and which stays loaded once
// loaded, since the handler stays installed.
#pragma once

#include <cstddef>

namespace velkor::ipc {

class [[gnu::visibility("default")]] MappingGuard {
public:
    MappingGuard() = default;
    // Guards the `size` bytes mapped at `data`. When every place of the
    // process's table is taken the mapping goes unguarded, as before.
    MappingGuard(void* data, std::size_t size);
    // Release().
    ~MappingGuard();
    MappingGuard(MappingGuard && other) noexcept;
    MappingGuard& operator=(MappingGuard&& other) noexcept;
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // Lets go of the mapping; done before it is unmapped, since the
    // addresses may be mapped again for something else.
    void Release();
    // False once the object was cut short under the mapping (whether or not
    // anything past the cut was read yet): what it held is gone, and the
    // mapping reads as zeros from then on. True without a mapping.
    bool Intact() const;

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int token_ = -1;
};

}  // namespace velkor::ipc
