#include "velkor/platform/runtime_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = getenv("VELKOR_RUNTIME_DIR"))
            saved_ = v;
    }
    void TearDown() override {
        if (saved_.empty())
            unsetenv("VELKOR_RUNTIME_DIR");
        else
            setenv("VELKOR_RUNTIME_DIR", saved_.c_str(), 1);
    }
    velkor::testing::TempDir tmp_;
    std::string saved_;
};

TEST_F(RuntimeDirTest, CreatesAPrivateFolderAndAnswersItWithASlash) {
    const std::string dir = tmp_ / "run";
    setenv("VELKOR_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(RuntimeDir(), dir + "/");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RuntimeDir(), dir + "/");  // existing and private: accepted again
}

TEST_F(RuntimeDirTest, RefusesFoldersOthersCanEnterAndFiles) {
    const std::string open = tmp_ / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    setenv("VELKOR_RUNTIME_DIR", open.c_str(), 1);
    std::string error;
    EXPECT_EQ(RuntimeDir(&error), "");
    EXPECT_NE(error.find("0700"), std::string::npos) << error;

    const std::string file = tmp_ / "file";
    velkor::testing::WriteFile(file, "x");
    setenv("VELKOR_RUNTIME_DIR", file.c_str(), 1);
    EXPECT_EQ(RuntimeDir(&error), "");
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace velkor::platform
