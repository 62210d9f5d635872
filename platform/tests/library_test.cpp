#include "velkor/platform/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

using velkor::testing::FifoTrap;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// What is not a library is refused in one line that names it; a FIFO without
// waiting for a writer that never comes.
TEST(Library, WhatIsNotALibraryIsRefusedInOneLine) {
    TempDir dir;
    FifoTrap fifo(dir / "libFifo.so");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "libFolder.so");
    WriteFile(dir / "libText.so", "not a library\n");
    std::filesystem::create_symlink("/dev/zero", dir / "libZero.so");
    struct Case {
        std::string path;
        const char* says;
    } const cases[] = {
        {fifo.Path(), "it is a FIFO, not a regular file"},
        {dir / "libFolder.so", "it is a folder"},
        {dir / "libZero.so", "it is a device, not a regular file"},
        {dir / "libText.so", "libText.so"},        // the loader's own words
        {dir / "libMissing.so", "libMissing.so"},  // the loader's own words
    };
    for (const Case& c : cases) {
        std::string error;
        void* handle = nullptr;
        EXPECT_TRUE(fifo.ReturnsByItself([&] {
            handle = OpenLibrary(c.path, RTLD_NOW | RTLD_LOCAL, &error);
        })) << c.path;
        EXPECT_EQ(handle, nullptr) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace velkor::platform
