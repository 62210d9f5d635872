/*
 * Tests how the runtime directory is chosen and prepared. RuntimeDirectoryPath picks a path from
 * environment variables, RuntimeDirectory creates the directory or tightens its mode, and
 * EnsurePrivateDirectory refuses anything that is not a real directory. Each test changes
 * variables only through EnvVar guards, so the process environment is back as before when a test
 * ends.
 */
#include "velkor/platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velkor/testing/TempDir.h"

namespace velkor::platform {
namespace {

// Sets or clears an environment variable for one test and restores it after.
class EnvVar {
public:
    // Records whether the variable existed and its old value before changing it, so the destructor
    // knows whether to restore or remove it; a null value means unset.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
            had_ = true;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(RuntimeDirectory, FollowsTheEnvironmentInOrder) {
    // The last fallback is a directory under /tmp named with the effective user id, so each user
    // gets a separate one.
    const std::string tmp = "/tmp/velkor-" + std::to_string(geteuid());
    const struct {
        const char* own;
        const char* xdg;
        std::string expected;
    } cases[] = {
        {"/x/own", "/run/user/7", "/x/own"},
        {"", "/run/user/7", "/run/user/7/velkor"},
        {nullptr, "/run/user/7", "/run/user/7/velkor"},
        {nullptr, nullptr, tmp},
        {nullptr, "relative", tmp},
    };
    // Guards are built fresh for each case and destroyed at the end of the iteration, so one
    // case's variables never leak into the next.
    for (const auto& c : cases) {
        EnvVar own("VELKOR_RUNTIME_DIR", c.own);
        EnvVar xdg("XDG_RUNTIME_DIR", c.xdg);
        EXPECT_EQ(RuntimeDirectoryPath(), c.expected);
    }
}

TEST(RuntimeDirectory, CreatesPrivateAndTightensLooseModes) {
    velkor::testing::TempDir dir;
    const std::string path = dir / "rt";
    EnvVar own("VELKOR_RUNTIME_DIR", path.c_str());
    ASSERT_EQ(RuntimeDirectory(), path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Loosening the mode and calling again checks that an existing directory is brought back to
    // 0700, not only a newly made one.
    chmod(path.c_str(), 0755);
    ASSERT_EQ(RuntimeDirectory(), path);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeDirectory, RefusesWhatIsNotAPrivateDirectory) {
    velkor::testing::TempDir dir;
    velkor::testing::WriteFile(dir / "file", "x");
    ASSERT_EQ(symlink(dir.Path().c_str(), (dir / "link").c_str()), 0);
    // Covers a plain file, a symlink to a directory, a relative path and a path whose parent is
    // missing; each must fail with a message.
    for (const std::string& path :
         {dir / "file", dir / "link", std::string("relative/dir"), dir / "missing/deeper"}) {
        std::string error;
        EXPECT_FALSE(EnsurePrivateDirectory(path, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

}  // namespace
}  // namespace velkor::platform
