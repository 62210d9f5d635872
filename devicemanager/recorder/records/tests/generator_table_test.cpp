/*
 * Builds the generator's DAC table from a config_record and checks the result: the sample count
 * and word size that follow from the DAC, the clamped frequency, level and offset written back
 * into the record, sample values that follow a sine, and no table for unusable DAC values. It also
 * checks that the file holds the table's bytes alone. DAC values are read through KADC, which a
 * global test environment configures once from a temporary ini file before any test runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "velkor/devicemanager/recorder/generator_table.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// KADC reads its configuration once per process: a recorder-like device 12.0
// with a DAC at 50 kHz, and 12.1 without one.
class KadcDevices : public ::testing::Environment {
public:
    void SetUp() override {
        // The prefix contains the process id, so concurrent test processes do not share names.
        setenv("VELKOR_SHM_PREFIX", ("dmrec" + std::to_string(getpid()) + "-").c_str(), 1);
        // Device 12.0 has one DAC channel at 50000 Hz, whose resolution reads back as 0.5 mV;
        // device 12.1 has no DAC channel.
        WriteFile(dir_ / "kadc.ini",
                  "[Sim12.0]\nChannels=2\nDacChannels=1\nDacFrequencies=50000\n"
                  "DacFrequency=50000\nDacResolution=0.0005\n"
                  "[Sim12.1]\nChannels=2\nDacChannels=0\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    }

private:
    TempDir dir_;
};
// Registering at static initialisation lets gtest run SetUp before any test, while KADC still has
// to read its configuration.
const auto* const kKadc = ::testing::AddGlobalTestEnvironment(new KadcDevices);

config_record Generator(float hz, float mv_rms, float offset_mv) {
    config_record r;
    r.set_generator(1);
    r.set_generator_frequency(hz);
    r.set_generator_level(mv_rms);
    r.set_generator_offset(offset_mv);
    return r;
}

// Reassembles sample i from bytes_per_sample little-endian bytes, sign-extending two-byte words
// through int16: bytes 14 00 give 20, and fe ff give -2.
std::int32_t Sample(const generator_table& t, int i) {
    std::uint32_t v = 0;
    for (int b = 0; b < t.bytes_per_sample; ++b)
        v |= static_cast<std::uint32_t>(t.bytes[i * t.bytes_per_sample + b]) << (8 * b);
    return t.bytes_per_sample == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
}

// A DAC of 0.5 mV per step at 50 kHz.
const dac_params kDac16{0.5, 50000, 16};
// A 24-bit DAC still gets four-byte samples, as the cases below show.
const dac_params kDac32{0.5, 50000, 24};

// The sample count is the DAC frequency over the tone: 50000 / 1000 = 50 samples, or 100 bytes at
// 16 bits. A tone above F/4 is lowered to 12500 Hz (4 samples), one below F/6000 is raised to
// 50000 / 6000 Hz (6000 samples). At 16 bits the level is capped at 0.5 x 20000 and the offset at
// 0.5 x 30000, and with wide words both limits are 32768 times larger.
TEST(GeneratorTable, SizesAndClampsFromTheDac) {
    struct Case {
        float hz, level, offset;
        dac_params dac;
        int samples, bytes;
        float stored_hz, stored_level, stored_offset;
    } cases[] = {
        {1000, 100, 0, kDac16, 50, 100, 1000, 100, 0},
        {20000, 100, 0, kDac16, 4, 8, 12500, 100, 0},              // above F/4
        {1, 100, 0, kDac16, 6000, 12000, 50000 / 6000.f, 100, 0},  // below F/6000
        {1000, -5, 20, kDac16, 50, 100, 1000, 0, 20},              // negative level
        {1000, 1e9f, 1e9f, kDac16, 50, 100, 1000, 10000, 15000},   // 0.5 x 20000, 0.5 x 30000
        {1000, 1e9f, -1e12f, kDac32, 50, 200, 1000, 0.5f * 20000 * 32768, -0.5f * 30000 * 32768},
        {1, 100, 0, kDac32, 6000, 24000, 50000 / 6000.f, 100,
         0},  // the frequency floor keeps N at 6000 even for wide words
    };
    for (const auto& c : cases) {
        config_record r = Generator(c.hz, c.level, c.offset);
        const auto before = r.bytes;
        const auto t = make_generator_table(r, c.dac);
        ASSERT_TRUE(t) << c.hz;
        EXPECT_EQ(t->samples, c.samples) << c.hz << " Hz";
        EXPECT_EQ(t->bytes.size(), static_cast<std::size_t>(c.bytes)) << c.hz << " Hz";
        EXPECT_FLOAT_EQ(r.generator_frequency(), c.stored_hz);
        EXPECT_FLOAT_EQ(r.generator_level(), c.stored_level);
        EXPECT_FLOAT_EQ(r.generator_offset(), c.stored_offset);
        // Bytes 0 to 41 lie before the generator fields, so the record may change only from there
        // on.
        for (std::size_t i = 0; i < 42; ++i)
            EXPECT_EQ(r.bytes[i], before[i]);  // only the three values change
    }
}

TEST(GeneratorTable, SamplesFollowTheSine) {
    config_record r = Generator(1000, 100, 10);
    const auto t = make_generator_table(r, kDac16);
    ASSERT_TRUE(t);
    // (sin(2 pi i / 50) x 100 x sqrt 2 + 10) / 0.5, cut toward zero.
    for (int i : {0, 5, 12, 25, 37, 49}) {
        // With 50 samples one period spans the table, and the level is an RMS value, hence the
        // factor sqrt 2.
        const double v = (std::sin(2 * M_PI * i / 50) * 100 * std::sqrt(2.0) + 10) / 0.5;
        EXPECT_EQ(Sample(*t, i), static_cast<std::int32_t>(std::trunc(v))) << i;
    }
    // At i = 0 the sine is zero, leaving the offset: 10 / 0.5 = 20.
    EXPECT_EQ(Sample(*t, 0), 20);
    EXPECT_EQ(Sample(*t, 12), 302);   // 141.21... + 10 = 151.21 / 0.5
    EXPECT_EQ(Sample(*t, 37), -262);  // -141.21... + 10 = -131.21 / 0.5 cut toward zero

    // -5 mV is stored as 0: the table holds the offset alone.
    config_record flat = Generator(1000, -5, 3);
    const auto f = make_generator_table(flat, kDac16);
    ASSERT_TRUE(f);
    for (int i = 0; i < f->samples; ++i)
        EXPECT_EQ(Sample(*f, i), 6) << i;
}

TEST(GeneratorTable, WideWordsAreThirtyTwoBitSigned) {
    config_record r = Generator(1000, 1000, -2000);
    const auto t = make_generator_table(r, kDac32);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytes_per_sample, 4);
    // Offset alone at i = 0: -2000 / 0.5 = -4000, which needs more than 16 bits.
    EXPECT_EQ(Sample(*t, 0), -4000);
    EXPECT_EQ(Sample(*t, 12),
              static_cast<std::int32_t>(
                  std::trunc((std::sin(2 * M_PI * 12 / 50) * 1000 * std::sqrt(2.0) - 2000) / 0.5)));
}

TEST(GeneratorTable, NoTableFromValuesThatCannotMakeOne) {
    // Zero frequency, zero or negative resolution, zero bits, a NaN resolution and an infinite
    // frequency each give no table and leave the record byte-for-byte unchanged.
    const dac_params bad[] = {{0.5, 0, 16},    {0, 50000, 16},   {-1, 50000, 16},
                              {0.5, 50000, 0}, {NAN, 50000, 16}, {0.5, INFINITY, 16}};
    for (const auto& d : bad) {
        config_record r = Generator(1000, 100, 0);
        const auto before = r.bytes;
        EXPECT_FALSE(make_generator_table(r, d));
        EXPECT_EQ(r.bytes, before);
    }
    // Values read back from a damaged file that are not numbers count as 0.
    config_record r = Generator(NAN, NAN, INFINITY);
    const auto t = make_generator_table(r, kDac16);
    ASSERT_TRUE(t);
    // The NaN frequency counts as 0 and is raised to the floor, so there are 6000 samples.
    EXPECT_EQ(t->samples, 6000);
    EXPECT_FLOAT_EQ(r.generator_level(), 0);
    EXPECT_FLOAT_EQ(r.generator_offset(), 0);
}

TEST(GeneratorTable, FileHoldsTheTableAlone) {
    TempDir dir;
    config_record r = Generator(1000, 100, 0);
    const auto t = make_generator_table(r, kDac16);
    ASSERT_TRUE(t);
    ASSERT_TRUE(write_generator_file(dir / "DAC.DAT", *t));
    const std::string bytes = ReadFile(dir / "DAC.DAT");
    // The file is compared with the table's bytes, byte for byte.
    EXPECT_EQ(bytes, std::string(t->bytes.begin(), t->bytes.end()));
    // A folder that does not exist makes the write return false.
    EXPECT_FALSE(write_generator_file(dir / "none/DAC.DAT", *t));
}

TEST(DacParams, ReadThroughKadc) {
    dac_params p;
    // DSP number 0 of type 12 picks the Sim12.0 section.
    ASSERT_TRUE(read_dac_params(12, 0, p));
    EXPECT_DOUBLE_EQ(p.frequency, 50000);
    EXPECT_NEAR(p.resolution_mv, 0.5, 1e-6);  // kept as a float by the device
    EXPECT_EQ(p.bits, 16);
    // No DAC, or no device: nothing read, nothing to make a table from.
    for (int number : {1, 7}) {
        dac_params q{1, 2, 3};
        EXPECT_FALSE(read_dac_params(12, number, q)) << number;
        EXPECT_EQ(q.bits, 0);
    }
}

}  // namespace
