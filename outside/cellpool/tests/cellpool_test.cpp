/*
 * Sets VELKOR_RUNTIME_DIR to a temporary folder, then takes and releases one process's cell twice
 * each, including a double take and a double release. It then checks ids below 1 and a runtime
 * path whose parent folder is missing.
 */
#include "cellpool/cellpool.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velkor/testing/TempDir.h"

namespace {

TEST(Cellpool, ACellIsTakenOnceAndReleasedOnce) {
    velkor::testing::TempDir tmp;
    setenv("VELKOR_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    const int pid = getpid();
    EXPECT_EQ(CP_HasCell(pid), 0);
    EXPECT_EQ(CP_FreeCell(pid), CP_NO_CELL);
    EXPECT_EQ(CP_AllocCell(pid), CP_OK);
    EXPECT_EQ(CP_AllocCell(pid), CP_OK);
    EXPECT_EQ(CP_HasCell(pid), 1);
    // A neighbouring id sees no cell, because cells are kept per process id.
    EXPECT_EQ(CP_HasCell(pid + 1), 0);
    EXPECT_EQ(CP_FreeCell(pid), CP_OK);
    EXPECT_EQ(CP_FreeCell(pid), CP_NO_CELL);
    EXPECT_EQ(CP_HasCell(pid), 0);
    EXPECT_EQ(CP_FreeCell(0), CP_BAD_ID);
    EXPECT_EQ(CP_AllocCell(-3), CP_BAD_ID);

    setenv("VELKOR_RUNTIME_DIR", (tmp / "missing/deeper").c_str(), 1);
    EXPECT_EQ(CP_FreeCell(pid), CP_NO_RUNTIME);
    unsetenv("VELKOR_RUNTIME_DIR");
}

}  // namespace
