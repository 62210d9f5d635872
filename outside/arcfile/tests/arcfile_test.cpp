/*
 * Drives the arcfile functions against one temporary correction file. It first checks how lines
 * are parsed and values copied. It then checks that bad arguments are refused. Finally it checks
 * that every failed open leaves no file open, whether of a missing file, a FIFO, a folder or
 * /dev/zero. Each of those opens runs inside FifoTrap.ReturnsByItself.
 */
#include "velkor/arcfile/arcfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace {

TEST(ArcfileTest, ReadsKeyValueLinesAndAnswersMissingKeysWithAnEmptyText) {
    velkor::testing::TempDir dir;
    velkor::testing::WriteFile(
        dir / "ADC.dat", "; corrections\n1 1.5 0.25\r\n  2\t0.5   -3 \n# comment\n\n3\n1 2 7\n");
    ASSERT_EQ(ArcfileInit(dir.Path().c_str()), ARCFILE_OK);
    ASSERT_EQ(ArcfileOpen("ADC.dat"), ARCFILE_OK);  // relative to the folder
    char buffer[300];
    struct Case {
        const char* key;
        int32_t rc;
        const char* value;
    };
    for (const Case& c : {Case{"1", ARCFILE_OK, "2 7"}, Case{"2", ARCFILE_OK, "0.5   -3"},
                          Case{"3", ARCFILE_OK, ""}, Case{"4", ARCFILE_E_NO_KEY, ""},
                          Case{";", ARCFILE_E_NO_KEY, ""}}) {
        // Prefilled so that an empty expected value shows Read wrote the empty text.
        std::strcpy(buffer, "left over");
        EXPECT_EQ(ArcfileRead(c.key, buffer, sizeof buffer), c.rc) << c.key;
        EXPECT_STREQ(buffer, c.value) << c.key;
    }
    char small[4];
    EXPECT_EQ(ArcfileRead("2", small, sizeof small), ARCFILE_OK);
    // sizeof small is 4, so only three bytes of "0.5   -3" fit.
    EXPECT_STREQ(small, "0.5");
    EXPECT_EQ(ArcfileRead("2", nullptr, 10), ARCFILE_E_ARGUMENT);
    EXPECT_EQ(ArcfileRead("2", small, 0), ARCFILE_E_ARGUMENT);
    EXPECT_EQ(ArcfileRead(nullptr, small, 4), ARCFILE_E_ARGUMENT);

    // A file that cannot be read closes the one before.
    EXPECT_EQ(ArcfileOpen((dir / "missing.dat").c_str()), ARCFILE_E_OPEN);
    EXPECT_EQ(ArcfileRead("1", buffer, sizeof buffer), ARCFILE_E_NOT_OPEN);
    // So does what is not a regular file; a FIFO is refused without waiting.
    velkor::testing::FifoTrap fifo(dir / "fifo.dat");
    ASSERT_TRUE(fifo.Made());
    for (const std::string& file : {fifo.Path(), dir.Path(), std::string("/dev/zero")}) {
        // Reopened each time, so each refusal is seen closing a file that was open.
        ASSERT_EQ(ArcfileOpen("ADC.dat"), ARCFILE_OK);
        int32_t opened = ARCFILE_OK;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { opened = ArcfileOpen(file.c_str()); })) << file;
        EXPECT_EQ(opened, ARCFILE_E_OPEN) << file;
        EXPECT_EQ(ArcfileRead("1", buffer, sizeof buffer), ARCFILE_E_NOT_OPEN) << file;
    }
    // The last failing Read left the buffer empty.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(ArcfileOpen(nullptr), ARCFILE_E_ARGUMENT);
    EXPECT_EQ(ArcfileOpen(""), ARCFILE_E_ARGUMENT);
}

}  // namespace
