// Playback of recorded-signal folders as the suite writes them: the samples
// of every format arrive exact and in order at the recording's pace or five
// times faster, pause, seek and continue, a client that is slow holds the
// pace, damaged pairs are left out, and the GPS log follows the recording.
#include "velkor/dataserver/Playback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AcquisitionFixture.h"
#include "controls/AnpRecorderControl.h"
#include "seismic/AnaData.h"
#include "seismic/AnpHeader.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/dataserver/RecordedFiles.h"
#include "velkor/dataserver/ServerSetup.h"
#include "velkor/platform/text.h"
#include "velkor/testing/TimeZone.h"

namespace velkor::dataserver {
namespace {

using namespace std::chrono_literals;

// One recorded channel: header values, and samples as its data file holds
// them (sample j of each format is a known function of j).
struct Recording {
    std::string name;
    double rate;
    std::string format;  // "f2", "i2" or "" (16-bit)
    int samples;
    std::string gain = "1";
    std::string absVolt = "1";
    std::string sense = "1";
    std::string dc = "0";
    std::string date = "";
    std::string start = "";
};

double Raw(const std::string& format, std::int64_t j) {
    if (format == "f2")
        return static_cast<float>(j) * 0.25f - 100.0f;
    if (format == "i2")
        return static_cast<double>(static_cast<std::int32_t>(j * 1'000'003 - 1'073'741'824));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(j * 37));
}

// What the server must put in the ring for sample j: floats as they are,
// integers converted, scaled and offset with a rounding after each step.
float Expected(const Recording& r, std::int64_t j) {
    const double raw = Raw(r.format, j);
    if (r.format == "f2")
        return static_cast<float>(raw);
    const float scale = static_cast<float>(std::stod(r.absVolt)) /
                        static_cast<float>(std::stod(r.gain)) /
                        static_cast<float>(std::stod(r.sense)) / 1.0f;
    const float v = static_cast<float>(raw) * scale;
    return v - static_cast<float>(std::stod(r.dc));
}

// The pair "sig%04d" of `r`: the header through the suite's recorder control,
// floats through the signal writer, integers byte by byte.
void WritePair(const std::string& folder, int n, const Recording& r) {
    char base[32];
    std::snprintf(base, sizeof base, "/sig%04d.", n);
    AnpHeader h;
    h.Set(AnpHeader::kComment, r.name);
    h.Set(AnpHeader::kFrq, std::to_string(r.rate));
    h.Set(AnpHeader::kFormat, r.format);
    h.Set(AnpHeader::kGain, r.gain);
    h.Set(AnpHeader::kAbsVolt, r.absVolt);
    h.Set(AnpHeader::kSense, r.sense);
    h.Set(AnpHeader::kDc, r.dc);
    h.Set(AnpHeader::kAmpl, "1");
    h.Set(AnpHeader::kMaxLevel, "1000");
    h.Set(AnpHeader::kDate, r.date);
    h.Set(AnpHeader::kStart, r.start);
    h.Set(AnpHeader::kConvert, "м/с2");
    velkor::controls::AnpRecorderControl recorder;
    recorder.SetOutputPath(folder + base + "anp");
    ASSERT_EQ(recorder.WriteHeader(h.ToFieldBlock()), 0);
    if (r.format == "f2") {
        std::vector<float> samples(static_cast<std::size_t>(r.samples));
        for (int j = 0; j < r.samples; ++j)
            samples[static_cast<std::size_t>(j)] = static_cast<float>(Raw(r.format, j));
        AnaWriter writer;
        ASSERT_TRUE(writer.Open(folder + base + "ana"));
        ASSERT_TRUE(writer.Write(samples.data(), samples.size()));
        ASSERT_TRUE(writer.Close());
        return;
    }
    std::string bytes;
    for (int j = 0; j < r.samples; ++j) {
        if (r.format == "i2") {
            const auto v = static_cast<std::int32_t>(Raw(r.format, j));
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        } else {
            const auto v = static_cast<std::int16_t>(Raw(r.format, j));
            bytes.append(reinterpret_cast<const char*>(&v), 2);
        }
    }
    velkor::testing::WriteFile(folder + base + "ana", bytes);
}

class PlaybackTest : public AcquisitionTest {
protected:
    // `pacing`: a client record that paces the playback, taken by hand.
    // `devices`: simulated devices, if any (else the demo channels until
    // playback).
    void Start(bool pacing = true, const std::string& devices = "") {
        UseDevices(devices);
        ResetSrvInfo(*ctx_.Info);
        if (pacing)
            ctx_.Info->Client[1].InUse = 1;
        StartUpDevices(ctx_);
        StartUpChannels(ctx_);
        AttachServerParts(ctx_, playback_);
        ctx_.Hooks.Notify = [this](std::int32_t kind, std::int32_t value) {
            notified_.push_back({kind, value});
        };
        ctx_.Hooks.PutGpsData = [this](const std::string& text, std::int32_t count) {
            // One character whose code is the byte's value.
            EXPECT_EQ(count, 1);
            const std::u16string code = platform::Utf8ToUtf16(text);
            EXPECT_LE(code.size(), 1u);
            gps_ += static_cast<char>(code.empty() ? 0 : code[0]);
        };
        ASSERT_TRUE(reader_.Start());
    }

    void Enter(const std::string& folder) {
        const std::string text = platform::Utf8ToCp1251(folder + "/");
        std::memset(info_->FileFolder, 0, sizeof info_->FileFolder);
        std::memcpy(info_->FileFolder, text.data(), text.size());
        info_->FileMode = kFileModeEnter;
        reader_.Pass();
        ASSERT_EQ(info_->FileMode, kFileModePlaying);
    }

    void Open(double target) {
        for (std::int32_t& steps : info_->FileSteps)
            steps = 1'000'000'000;
        info_->FileTarget = target;
        info_->FileCommand = kFileOpen;
        reader_.Pass();
    }

    // Passes in which the client takes every block.
    void Play(int passes) {
        for (int i = 0; i < passes; ++i) {
            info_->Client[1].FileAck = 1;
            reader_.Pass();
        }
    }
    // Until the recording ends; false when it does not within `passes`.
    bool PlayToEnd(int passes) {
        for (int i = 0; i < passes && info_->FileCommand != kFileIdle; ++i)
            Play(1);
        return info_->FileCommand == kFileIdle;
    }

    // Level 0 of `slot` holds samples [from, to) of `r` at positions j.
    void ExpectSamples(int slot, const Recording& r, std::int64_t from, std::int64_t to) {
        const float* ring = Ring(slot, 0);
        ASSERT_NE(ring, nullptr);
        for (std::int64_t j = from; j < to; ++j)
            ASSERT_EQ(ring[j % 200'000], Expected(r, j)) << r.name << " sample " << j;
    }

    double Seconds(platform::Nanoseconds d) const {
        return std::chrono::duration<double>(d).count();
    }

    CPlayback playback_{ctx_};
    CReaderThread reader_{ctx_};
    std::vector<std::pair<std::int32_t, std::int32_t>> notified_;
    std::string gps_;
};

TEST_F(PlaybackTest, AFolderPlaysExactlyAndInOrderFiveTimesFaster) {
    velkor::testing::ScopedTimeZone utc("UTC");
    const Recording recordings[] = {
        {"Канал 1", 1000, "f2", 3000, "1", "1", "1", "0", "02-03-2021", "04:05:06.789"},
        {"Канал 2", 500, "", 1500, "2", "0.003", "0.001", "0.5"},
        {"Канал 4", 2000, "i2", 6000, "4", "0.5", "0.25", "-1.25"},
    };
    WritePair(dir_.Path(), 1, recordings[0]);
    WritePair(dir_.Path(), 2, recordings[1]);
    WritePair(dir_.Path(), 4, recordings[2]);  // a missing number is passed over
    std::string log;
    for (int i = 0; log.size() < 3000; ++i)
        log += "$GPRMC," + std::to_string(i) + "\xB0,A\r\n";
    log[100] = '\0';
    velkor::testing::WriteFile(dir_ / "GPSData.log", log);

    Start();
    Enter(dir_.Path());
    EXPECT_EQ(notified_, (decltype(notified_){{4, 0}, {2, 1}}));
    ASSERT_EQ(info_->QuantityChannel, 3);
    EXPECT_EQ(info_->QuantityChannelFile, 3);
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const Recording& r = recordings[s];
        EXPECT_EQ(info_->Chan[s].Kind, 0);
        EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[info_->Chan[s].Param].Name, 400),
                  r.name);
        EXPECT_EQ(platform::Utf16FieldToUtf8(info_->FileChan[s].Convert, 200), "м/с2");
        EXPECT_EQ(info_->FileChan[s].Freq, static_cast<float>(r.rate));
        EXPECT_EQ(info_->FileChan[s].Open, 1);
        EXPECT_DOUBLE_EQ(info_->FileChan[s].Duration, 3.0);
    }
    EXPECT_EQ(info_->FileChan[0].Format, kFormatFloat);
    EXPECT_EQ(info_->FileChan[1].Format, kFormatInt16);
    EXPECT_EQ(info_->FileChan[2].Format, kFormatInt32);
    // 2 March 2021 04:05:06.789 UTC.
    EXPECT_EQ(info_->StartTimeFirst.Seconds, 1'614'657'906);
    EXPECT_EQ(info_->StartTimeFirst.Milliseconds, 789);

    Open(0);
    EXPECT_EQ(notified_.back(), (std::pair<std::int32_t, std::int32_t>{3, 0}));
    ASSERT_EQ(info_->FileCommand, kFilePlaying);
    const auto began = clock_.SteadyNow();
    Play(30);
    // The log goes out as the recording advances, not ahead of it.
    const double played = info_->FileTarget;
    EXPECT_GT(played, 0.5);
    EXPECT_LE(static_cast<double>(gps_.size()), played / 3.0 * log.size() + 1);
    EXPECT_GE(static_cast<double>(gps_.size()), played / 3.0 * log.size() - 2);
    ASSERT_TRUE(PlayToEnd(1000));
    // Five times faster than it was recorded.
    EXPECT_NEAR(Seconds(clock_.SteadyNow() - began), 3.0 / 5, 0.05);
    EXPECT_NEAR(info_->FileTarget, 3.0, 1e-9);
    for (int s = 0; s < 3; ++s) {
        const Recording& r = recordings[s];
        EXPECT_EQ(info_->PhysChan[s].Total, r.samples) << r.name;
        ExpectSamples(s, r, 0, r.samples);
        EXPECT_GT(info_->Chan[s].Level, 0.0) << r.name;
        EXPECT_EQ(info_->FileChan[s].Open, 0) << r.name;  // closed at the end
        // Decimated copies follow.
        EXPECT_GT(info_->PhysChan[s].PointFile[1], r.samples / 10 - 30) << r.name;
    }
    EXPECT_EQ(gps_, log);
}

// Channels of four rates over a minute, on a loaded host (passes of uneven
// length): after every pass each channel holds exactly the samples up to the
// position shown, new samples follow the previous ones with no gap or
// repeat, the position keeps the clock's pace, and the recording ends only
// when every channel has given its last sample.
TEST_F(PlaybackTest, ChannelsOfFourRatesPlayEverySampleInTimeToTheirEnds) {
    const Recording recordings[] = {
        {"200 Гц", 200, "", 12'000},
        {"100 Гц", 100, "", 6'000},
        {"50 Гц", 50, "", 3'000},
        {"33.3 Гц", 33.3, "", 1'998},
    };
    for (int n = 0; n < 4; ++n)
        WritePair(dir_.Path(), n + 1, recordings[n]);
    double longest = 0;
    for (const Recording& r : recordings)
        longest = std::max(longest, r.samples / static_cast<double>(static_cast<float>(r.rate)));
    // Extra milliseconds of each pass, beyond its own 6.
    const int load[] = {0, 3, 11, 1, 0, 7, 15, 2, 0, 5};

    struct Mode {
        const char* what;
        std::int32_t realTime;
        double factor;
    };
    Start();
    for (const Mode& mode : {Mode{"real time", 1, 1.0}, Mode{"five times faster", 0, 5.0}}) {
        SCOPED_TRACE(mode.what);
        Enter(dir_.Path());
        info_->FileRealTime = mode.realTime;
        Open(0);
        ASSERT_EQ(info_->FileCommand, kFilePlaying);
        const auto began = clock_.SteadyNow();
        // The position reached lags the clock by less than one step: a step
        // is read once more than two samples of the slowest channel are due.
        const double step = 2 / static_cast<double>(33.3f);
        std::int64_t seen[4] = {};
        for (int pass = 0; info_->FileCommand == kFilePlaying; ++pass) {
            ASSERT_LT(pass, 20'000);
            clock_.Advance(std::chrono::milliseconds(load[pass % 10]));
            Play(1);
            if (info_->FileCommand != kFilePlaying)
                break;
            const double at = info_->FileTarget;
            const double due = mode.factor * Seconds(clock_.SteadyNow() - began);
            ASSERT_GE(due - at, -1e-9) << "pass " << pass;
            ASSERT_LE(due - at, step) << "pass " << pass;
            for (int s = 0; s < 4; ++s) {
                const Recording& r = recordings[s];
                const double rate = static_cast<float>(r.rate);
                const std::int64_t total = info_->PhysChan[s].Total;
                ASSERT_EQ(total, std::min<std::int64_t>(static_cast<std::int64_t>(rate * at + 0.5),
                                                        r.samples))
                    << r.name << " at " << at << " s, pass " << pass;
                ASSERT_GE(total, seen[s]) << r.name;
                ExpectSamples(s, r, seen[s], total);
                seen[s] = total;
            }
        }
        // Every channel gave every sample, and the end came within a step
        // or two of the longest channel's end.
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(info_->PhysChan[s].Total, recordings[s].samples) << recordings[s].name;
            ExpectSamples(s, recordings[s], 0, recordings[s].samples);
        }
        EXPECT_NEAR(info_->FileTarget, longest, 1e-9);
        const double ended = mode.factor * Seconds(clock_.SteadyNow() - began);
        EXPECT_GE(ended, longest);
        EXPECT_LE(ended, longest + 2 * (step + mode.factor * 0.021));
        info_->FileMode = kFileModeLeave;
        reader_.Pass();
    }
}

// A channel that no client reads for a while still belongs to the
// recording: it keeps it open to its own end, and read again it starts at
// the position shown.
TEST_F(PlaybackTest, AChannelNotReadForAWhileKeepsItsPlaceInTheRecording) {
    const Recording shorter{"Короткий", 1000, "f2", 1000};
    const Recording longer{"Длинный", 1000, "f2", 2000};
    WritePair(dir_.Path(), 1, shorter);
    WritePair(dir_.Path(), 2, longer);
    Start();
    Enter(dir_.Path());
    info_->FileRealTime = 1;
    Open(0);
    info_->FileSteps[1] = 0;
    while (info_->FileTarget < 1.5) {
        ASSERT_EQ(info_->FileCommand, kFilePlaying) << "at " << info_->FileTarget << " s";
        Play(1);
    }
    EXPECT_EQ(info_->PhysChan[0].Total, shorter.samples);
    EXPECT_EQ(info_->PhysChan[1].Total, 0);
    const auto from = static_cast<std::int64_t>(info_->FileTarget * longer.rate + 0.5);
    info_->FileSteps[1] = 1'000'000;
    ASSERT_TRUE(PlayToEnd(1000));
    EXPECT_EQ(info_->PhysChan[1].Total, longer.samples);
    ExpectSamples(1, longer, from, longer.samples);
    EXPECT_EQ(Ring(1, 0)[from - 1], 0.0f);
    EXPECT_NEAR(info_->FileTarget, 2.0, 1e-9);
}

TEST_F(PlaybackTest, PauseSeekContinueAndAClientThatHoldsThePace) {
    const Recording r{"Сейсмо", 20000, "f2", 240'000};  // 12 s
    WritePair(dir_.Path(), 1, r);
    Start();
    for (int i = 0; i < 5; ++i)
        reader_.Pass();  // the demo channels fill their rings
    Enter(dir_.Path());
    // Opened half a second in: the ring holds that recording and nothing else.
    Open(0.5);
    ASSERT_EQ(info_->FileCommand, kFilePlaying);
    Play(3);
    const std::int64_t first = 10'000;
    EXPECT_NEAR(info_->FileTarget, info_->PhysChan[0].Total / r.rate, 1e-9);
    for (std::int64_t j = 0; j < 200'000; ++j)
        if (j < first || j >= info_->PhysChan[0].Total) {
            ASSERT_EQ(Ring(0, 0)[j], 0.0f) << j;
        }

    // Five times faster: a block 10 ms after the previous one holds 50 ms.
    double before = info_->FileTarget;
    clock_.Advance(4ms);  // with the pass's own 6 ms
    Play(1);
    EXPECT_NEAR(info_->FileTarget - before, 0.050, 1e-9);
    // Real time: the same wait gives 10 ms.
    info_->FileRealTime = 1;
    before = info_->FileTarget;
    clock_.Advance(4ms);
    Play(1);
    EXPECT_NEAR(info_->FileTarget - before, 0.010, 1e-9);
    info_->FileRealTime = 0;
    Play(1);

    // Paused: nothing is read, and the pause is not time played.
    info_->FilePause = 1;
    std::int64_t total = info_->PhysChan[0].Total;
    Play(20);
    EXPECT_EQ(info_->PhysChan[0].Total, total);
    info_->FilePause = 0;
    before = info_->FileTarget;
    Play(1);
    EXPECT_NEAR(info_->FileTarget - before, 0.030, 1e-9);

    // A client that has not taken the block holds the playback; the next
    // block covers the wait, and never more than half a ring.
    info_->Client[1].FileAck = 0;
    total = info_->PhysChan[0].Total;
    for (int i = 0; i < 10; ++i)
        reader_.Pass();
    EXPECT_EQ(info_->PhysChan[0].Total, total);
    EXPECT_EQ(info_->Client[1].FileAck, 0);
    before = info_->FileTarget;
    Play(1);
    EXPECT_NEAR(info_->FileTarget - before, 5 * 0.066, 1e-9);
    clock_.Advance(100s);
    before = info_->FileTarget;
    Play(1);
    EXPECT_NEAR(info_->FileTarget - before, 100'000 / r.rate, 1e-9);
    EXPECT_EQ(info_->PhysChan[0].Spare[0], 0);  // nothing overrun
    ExpectSamples(0, r, first, info_->PhysChan[0].Total);

    // Seek to 3 s: the span before it, start 0, and the target announced.
    notified_.clear();
    info_->FileTarget = 3;
    info_->FileCommand = kFileSeek;
    reader_.Pass();
    EXPECT_EQ(notified_, (decltype(notified_){{4, 3000}}));
    EXPECT_EQ(info_->FileCommand, kFileIdle);
    EXPECT_EQ(info_->PhysChan[0].Total, 60'020);
    EXPECT_NEAR(info_->FileTarget, 3.001, 1e-9);
    ExpectSamples(0, r, 0, 60'020);
    // Continued, however long after the seek: the samples go on from there,
    // exactly, and at the pace from the moment it is continued.
    clock_.Advance(10s);
    info_->FileCommand = kFileContinue;
    reader_.Pass();
    EXPECT_EQ(info_->FileCommand, kFilePlaying);
    EXPECT_NEAR(info_->FilePosition, 3.001, 1e-9);
    Play(1);
    EXPECT_NEAR(info_->FileTarget, 3.001 + 5 * 0.006, 1e-9);
    Play(9);
    EXPECT_GT(info_->PhysChan[0].Total, 60'020 + 5000);
    ExpectSamples(0, r, 0, info_->PhysChan[0].Total);
    EXPECT_NEAR(info_->FileTarget, info_->PhysChan[0].Total / r.rate, 1e-6);

    // Seek to 11 s: the ten seconds that fit the ring end at the target.
    notified_.clear();
    info_->FileTarget = 11;
    info_->FileCommand = kFileSeek;
    reader_.Pass();
    EXPECT_EQ(notified_, (decltype(notified_){{4, 11000}}));
    EXPECT_EQ(info_->PhysChan[0].Total, 220'020);
    ExpectSamples(0, r, 220'020 - 199'000, 220'020);
    info_->FileCommand = kFileContinue;
    reader_.Pass();
    ASSERT_TRUE(PlayToEnd(1000));
    ExpectSamples(0, r, 240'000 - 199'000, 240'000);

    // Back to the devices (here: the demo channels).
    notified_.clear();
    info_->FileMode = kFileModeLeave;
    reader_.Pass();
    EXPECT_EQ(info_->FileMode, kFileModeDevices);
    EXPECT_EQ(notified_.front(), (std::pair<std::int32_t, std::int32_t>{2, 0}));
    EXPECT_EQ(info_->Demo, 1);
    EXPECT_EQ(info_->QuantityChannel, 2);
    const std::int64_t demo = info_->PhysChan[0].Total;
    reader_.Pass();
    EXPECT_EQ(info_->PhysChan[0].Total, demo + 10);
}

// The end of a playback numbers the devices' channels anew, in device order
// as at a start: a device that came back during the playback is numbered with
// the others, so that the devices there before and after keep their numbers.
TEST_F(PlaybackTest, DevicesThatCameDuringAPlaybackAreNumberedAsAtAStart) {
    WritePair(dir_.Path(), 1, Recording{"Запись", 1000, "f2", 1000});
    const std::string a = SimSection(8, 0, "Channels=2");
    const std::string b = SimSection(9, 0, "Channels=2");
    const std::string c = SimSection(11, 0, "Channels=2");
    // Slot by slot: the type of the device it serves and the channel; "-" for
    // a slot that serves none.
    const auto served = [&] {
        std::vector<std::string> slots;
        for (int s = 0; s < info_->QuantityChannel; ++s) {
            const SrvChannel& ch = info_->Chan[s];
            slots.push_back(ch.Kind == 0 ? std::to_string(info_->Module[ch.ModuleIndex].typeADC) +
                                               "." + std::to_string(ch.ChannelIndex)
                                         : "-");
        }
        return slots;
    };
    const std::vector<std::string> atStart{"8.0", "8.1", "9.0", "9.1", "11.0", "11.1"};
    Start(true, a + b + c);
    ASSERT_EQ(served(), atStart);

    // The device of type 9 goes: its slots wait for it.
    UseDevices(a + c);
    reader_.Pass();
    ASSERT_EQ(served(), (std::vector<std::string>{"8.0", "8.1", "-", "-", "11.0", "11.1"}));

    // It comes back during a playback, and is counted as the watcher counts it.
    Enter(dir_.Path());
    UseDevices(a + b + c);
    ++ctx_.DeviceChanges;
    reader_.Pass();
    ASSERT_EQ(info_->FileMode, kFileModePlaying);
    info_->FileMode = kFileModeLeave;
    reader_.Pass();
    EXPECT_EQ(info_->FileMode, kFileModeDevices);
    EXPECT_EQ(served(), atStart);
    EXPECT_EQ(ctx_.DeviceChanges.load(), 0);
}

// The devices there before and after a playback keep their numbers, known by
// type and serial, whatever order they answer in at its end: two modules that
// swapped places while acquisition ran (kept on their slots) stay where they
// were, one that came during the playback takes free slots after them, and
// one that does not answer at the end keeps its slots, absent.
TEST_F(PlaybackTest, DevicesKeepTheirNumbersAcrossAPlaybackByTypeAndSerial) {
    WritePair(dir_.Path(), 1, Recording{"Запись", 1000, "f2", 1000});
    const auto sim = [](int number, int serial) {
        return "[Sim8." + std::to_string(number) + "]\nSerial=" + std::to_string(serial) +
               "\nRingWords=256\nChannels=2\n";
    };
    // Slot by slot: the serial of the device it serves and the channel; "-"
    // for an absent one.
    const auto served = [&] {
        std::vector<std::string> slots;
        for (int s = 0; s < info_->QuantityChannel; ++s) {
            const SrvChannel& ch = info_->Chan[s];
            slots.push_back(ch.Kind == 0
                                ? std::to_string(info_->Module[ch.ModuleIndex].SerialNumber) + "." +
                                      std::to_string(ch.ChannelIndex)
                            : ch.Kind == 5 ? "-"
                                           : "kind " + std::to_string(ch.Kind));
        }
        return slots;
    };
    const auto play = [&](const std::string& devicesMeanwhile) {
        Enter(dir_.Path());
        UseDevices(devicesMeanwhile);
        ++ctx_.DeviceChanges;
        reader_.Pass();
        ASSERT_EQ(info_->FileMode, kFileModePlaying);
        info_->FileMode = kFileModeLeave;
        reader_.Pass();
        ASSERT_EQ(info_->FileMode, kFileModeDevices);
    };
    const std::vector<std::string> atStart{"100.0", "100.1", "200.0", "200.1"};
    Start(true, sim(0, 100) + sim(1, 200));
    ASSERT_EQ(served(), atStart);
    UseDevices(sim(0, 200) + sim(1, 100));
    ++ctx_.DeviceChanges;
    reader_.Pass();
    ASSERT_EQ(served(), atStart);

    play(sim(0, 200) + sim(1, 100) + sim(2, 300));
    EXPECT_EQ(served(),
              (std::vector<std::string>{"100.0", "100.1", "200.0", "200.1", "300.0", "300.1"}));
    play(sim(0, 200) + sim(1, 300));
    EXPECT_EQ(served(), (std::vector<std::string>{"-", "-", "200.0", "200.1", "300.0", "300.1"}));
}

// Two playbacks back to back, the second asked for while the first is being
// left (a monitor started again as the first one ends): every device comes
// back on the slots it had, by its identity, after each; no slot of the
// recording is left over among them, and no device moves.
TEST_F(PlaybackTest, APlaybackAskedForWhileTheLastIsLeftLeavesEveryDeviceOnItsSlots) {
    WritePair(dir_.Path(), 1, Recording{"Sig_1_1", 100, "f2", 50});
    WritePair(dir_.Path(), 2, Recording{"Sig_1_2", 100, "f2", 50});
    // Slot by slot: the last word of the identity and the kind.
    const auto slots = [&] {
        std::vector<std::string> out;
        for (int s = 0; s < info_->QuantityChannel; ++s)
            out.push_back(std::to_string(GuidLastWord(info_->Chan[s].Guid)) + ":" +
                          std::to_string(info_->Chan[s].Kind));
        return out;
    };
    Start(false, SimSection(8, 0, "Channels=4") + SimSection(9, 0, "Channels=8"));
    const std::vector<std::string> atStart = slots();
    ASSERT_EQ(atStart.size(), 12u);
    bool again = false;
    ctx_.Hooks.Notify = [&](std::int32_t kind, std::int32_t value) {
        // The devices are announced again: a client asks for its playback.
        if (kind == 2 && value == 0 && again) {
            again = false;
            info_->FileMode = kFileModeEnter;
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("playback " + std::to_string(round + 1));
        if (round == 0)
            Enter(dir_.Path());
        else
            reader_.Pass();  // the one asked for while the last was left
        ASSERT_EQ(info_->FileMode, kFileModePlaying);
        Open(0);
        ASSERT_TRUE(PlayToEnd(1000));
        again = round < 2;
        info_->FileMode = kFileModeLeave;
        reader_.Pass();
        EXPECT_EQ(info_->FileMode, round < 2 ? kFileModeEnter : kFileModeDevices);
        EXPECT_EQ(slots(), atStart);
    }
    for (int i = 0; i < 5; ++i)
        reader_.Pass();
    EXPECT_EQ(slots(), atStart);
}

// A client that only connects (a device manager open and idle) never holds a
// playback back: only a client that asks to pace it is waited for.
TEST_F(PlaybackTest, AClientThatDoesNotAskToPaceHoldsNoPlaybackBack) {
    const Recording r{"Канал", 1000, "f2", 2000};  // 2 s
    WritePair(dir_.Path(), 1, r);
    controls::CDataServerCtrl server;
    SrvInfo* shared = ShareBlock(server);
    ASSERT_NE(shared, nullptr);
    Start(false);
    controls::CDataServerCtrl idle;
    ASSERT_EQ(idle.Connect(), 0);
    controls::CDataServerCtrl player;
    ASSERT_EQ(player.Connect(), 0);
    ASSERT_EQ(player.EnterPlayback(dir_.Path()), 0);
    reader_.Pass();
    ASSERT_EQ(shared->FileMode, kFileModePlaying);
    ASSERT_EQ(player.SetPlaybackSteps(0, 1'000'000), 0);
    ASSERT_EQ(player.PlaybackCommand(kFileOpen, 0), 0);
    reader_.Pass();
    ASSERT_EQ(shared->FileCommand, kFilePlaying);
    for (int i = 0; i < 1000 && shared->PlaybackEnded == 0; ++i)
        reader_.Pass();
    EXPECT_EQ(shared->PhysChan[0].Total, r.samples);
    EXPECT_EQ(shared->PlaybackEnded, 1);
    EXPECT_NEAR(shared->FileTarget, 2.0, 1e-9);
    ExpectSamples(0, r, 0, r.samples);
    idle.Disconnect();
    player.Disconnect();
    ctx_.Info = info_.get();
}

// A seek sent while the playback runs lands where the client asked, even
// when a step of the playback comes between the target the client writes and
// its command; and a command the client writes while the server acts on
// another is taken on the next pass.
TEST_F(PlaybackTest, ASeekSentWhileThePlaybackRunsIsNeverLost) {
    const Recording r{"Сейсмо", 1000, "f2", 60'000};  // 60 s
    WritePair(dir_.Path(), 1, r);
    Start();
    Enter(dir_.Path());
    Open(0);
    Play(100);  // a second of play, five times faster
    ASSERT_GT(info_->FileTarget, 1.0);
    for (const double target : {40.0, 7.5, 55.25}) {
        SCOPED_TRACE(target);
        // The client's two writes (PlaybackCommand), a step between them.
        std::atomic_ref<double>(info_->FileTarget).store(target);
        Play(1);
        SrvStore(info_->FileCommand, kFileSeek);
        Play(1);
        EXPECT_EQ(info_->FileCommand, kFileIdle);
        EXPECT_NEAR(info_->FileTarget, target + 0.001, 1e-6);
        EXPECT_EQ(info_->PhysChan[0].Total, static_cast<std::int64_t>(target * 1000 + 1.5));
        SrvStore(info_->FileCommand, kFileContinue);  // and on from there
        Play(10);
        EXPECT_GT(info_->FileTarget, target);
    }
}

TEST_F(PlaybackTest, AClientControlSteersThePlaybackAndHearsIt) {
    const Recording r{"Канал", 1000, "f2", 2000};  // 2 s
    WritePair(dir_.Path(), 1, r);
    std::string log;
    for (int i = 0; log.size() < 600; ++i)
        log += "$GPGGA," + std::to_string(i) + ",5546.1\xB0N\r\n";
    log[50] = '\0';
    velkor::testing::WriteFile(dir_ / "GPSData.log", log);

    // The block in shared memory, the server's notifications through its
    // control, and a client that steers through its own control.
    controls::CDataServerCtrl server;
    SrvInfo* shared = ShareBlock(server);
    ASSERT_NE(shared, nullptr);
    Start(false);
    ctx_.Hooks.Notify = [&server](std::int32_t kind, std::int32_t value) {
        server.Notify(kind, value);
    };
    ctx_.Hooks.PutGpsData = [&server](const std::string& text, std::int32_t count) {
        server.PutGpsData(text, count);
    };
    controls::CDataServerCtrl client;
    ASSERT_EQ(client.Connect(), 0);
    ASSERT_EQ(client.SetPlaybackPacing(true), 0);  // a client paces only when it asks to
    std::vector<std::pair<std::int32_t, std::int32_t>> events;
    std::string gps;
    auto pass = [&] {
        reader_.Pass();
        SrvEvent e{};
        while (client.NextEvent(&e)) {
            if (e.Kind == kSrvEventGps)
                gps += static_cast<char>(e.Value);
            else
                events.push_back({e.Kind, e.Value});
        }
    };
    auto played = [&] { return shared->PhysChan[0].Total; };

    ASSERT_EQ(client.EnterPlayback(dir_.Path()), 0);
    pass();
    ASSERT_EQ(shared->FileMode, kFileModePlaying);
    ASSERT_EQ(client.SetPlaybackSteps(0, 1'000'000), 0);
    ASSERT_EQ(client.PlaybackCommand(kFileOpen, 0), 0);
    pass();
    EXPECT_EQ(events, (decltype(events){{4, 0}, {2, 1}, {3, 0}}));
    ASSERT_EQ(shared->FileCommand, kFilePlaying);

    // The client paces: nothing moves until it has taken the block.
    for (int i = 0; i < 5; ++i) {
        client.AcknowledgeBlock();
        pass();
    }
    const std::int64_t paced = played();
    EXPECT_GT(paced, 0);
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_EQ(played(), paced);
    client.AcknowledgeBlock();
    pass();
    EXPECT_GT(played(), paced);

    // Paused, nothing is read; a client that does not pace is not waited for.
    ASSERT_EQ(client.SetPlaybackPause(true), 0);
    const std::int64_t paused = played();
    for (int i = 0; i < 5; ++i) {
        client.AcknowledgeBlock();
        pass();
    }
    EXPECT_EQ(played(), paused);
    ASSERT_EQ(client.SetPlaybackPause(false), 0);
    ASSERT_EQ(client.SetPlaybackPacing(false), 0);
    for (int i = 0; i < 1000 && shared->FileCommand != kFileIdle; ++i)
        pass();
    ASSERT_EQ(shared->FileCommand, kFileIdle);
    EXPECT_EQ(played(), r.samples);
    ExpectSamples(0, r, 0, r.samples);
    EXPECT_EQ(gps, log);

    // Seek into the recording again, play on, and back to the devices.
    events.clear();
    ASSERT_EQ(client.PlaybackCommand(kFileSeek, 1.5), 0);
    pass();
    EXPECT_EQ(events, (decltype(events){{1, 3}, {4, 1000}}));
    EXPECT_EQ(played(), 1501);
    ASSERT_EQ(client.PlaybackCommand(kFileContinue, 0), 0);
    pass();
    for (int i = 0; i < 1000 && shared->FileCommand != kFileIdle; ++i)
        pass();
    ExpectSamples(0, r, 0, r.samples);
    events.clear();
    ASSERT_EQ(client.LeavePlayback(), 0);
    pass();
    EXPECT_EQ(shared->FileMode, kFileModeDevices);
    // Playback has ended, and the channels are the devices' again.
    EXPECT_EQ(events, (decltype(events){{2, 0}, {1, 0}}));
    EXPECT_EQ(client.LostEvents(), 0u);
    client.Disconnect();
    ctx_.Info = info_.get();
}

TEST_F(PlaybackTest, DamagedPairsAreLeftOutAndSaySo) {
    const std::string folder = dir_.Path();
    const Recording good{"Хорошо", 1000, "f2", 1000};
    const Recording later{"Обрезан", 1000, "f2", 2000};
    // Its name and its comment hold key texts: only lines that start with a
    // key count.
    const Recording keys{"DC 9 FRQ 7", 500, "", 500};
    const Recording named{"Signal 6", 1000, "f2", 1000};
    WritePair(folder, 1, good);
    WritePair(folder, 2, {"Без частоты", 0, "f2", 100});
    WritePair(folder, 3, good);
    unlink((folder + "/sig0003.ana").c_str());
    WritePair(folder, 4, good);
    velkor::testing::WriteFile(folder + "/sig0004.ana", "");
    mkdir((folder + "/sig0005.anp").c_str(), 0700);
    WritePair(folder, 6, good);
    unlink((folder + "/sig0006.ana").c_str());
    ASSERT_EQ(mkfifo((folder + "/sig0006.ana").c_str(), 0600), 0);  // must not hang the reader
    velkor::testing::WriteFile(folder + "/sig0007.anp", "");
    WritePair(folder, 8, keys);
    WritePair(folder, 9, later);
    WritePair(folder, 10, named);  // the channel of that name takes its slot

    Start();
    Enter(folder);
    // Slots 0 to 2 in order, "Signal 6" in slot 5, nothing in between.
    ASSERT_EQ(info_->QuantityChannel, 6);
    EXPECT_EQ(info_->Chan[0].Kind, 0);
    EXPECT_EQ(info_->Chan[1].Kind, 0);
    EXPECT_EQ(info_->Chan[2].Kind, 0);
    EXPECT_EQ(info_->Chan[3].Kind, 5);
    EXPECT_EQ(info_->Chan[4].Kind, 5);
    EXPECT_EQ(info_->Chan[5].Kind, 0);
    EXPECT_EQ(info_->FileChan[1].Freq, 500.0f);
    EXPECT_EQ(info_->FileChan[1].DC, 0.0f);
    EXPECT_EQ(platform::Utf16FieldToUtf8(info_->ChanParam[1].Name, 400), "DC 9 FRQ 7");
    for (const char* part :
         {"sig0002.anp left out: its header gives no sampling rate",
          "sig0003.anp left out: it has no data file", "sig0004.ana left out: it holds no samples",
          "sig0005.anp left out: its header cannot be read or is empty",
          "sig0006.anp left out: it has no data file",
          "sig0007.anp left out: its header cannot be read or is empty"})
        EXPECT_EQ(Logged(part), 1) << part;

    Open(0);
    for (const char* part : {"sig0002.anp left out", "sig0007.anp left out"})
        EXPECT_EQ(Logged(part), 1) << part;  // said once, though opened again
    Play(20);
    // A file cut short while it plays stops; the others play on.
    ASSERT_EQ(truncate((folder + "/sig0009.ana").c_str(), 4 * 300), 0);
    ASSERT_TRUE(PlayToEnd(1000));
    EXPECT_EQ(Logged("sig0009.ana ends early"), 1);
    EXPECT_EQ(info_->PhysChan[0].Total, good.samples);
    ExpectSamples(0, good, 0, good.samples);
    ExpectSamples(1, keys, 0, keys.samples);
    ExpectSamples(2, later, 0, 300);
    ExpectSamples(5, named, 0, named.samples);
}

TEST_F(PlaybackTest, AFolderAClientNamesIsChecked) {
    velkor::testing::WriteFile(dir_ / "file", "x");
    struct Case {
        const char* what;
        std::string field;
        const char* why;
    };
    const Case cases[] = {
        {"relative", "records/", "is not an absolute path"},
        {"control character", dir_.Path() + "/\x1b[2J", "control character"},
        {"missing", dir_.Path() + "/none/", "there is no folder"},
        {"a file", dir_ / "file", "there is no folder"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(CheckPlaybackFolder(c.field.c_str(), c.field.size(), &why), "") << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
    // A field without its NUL is read to its width.
    char full[404];
    std::memset(full, 'a', sizeof full);
    full[0] = '/';
    std::string why;
    EXPECT_EQ(CheckPlaybackFolder(full, sizeof full, &why), "");
    EXPECT_EQ(CheckPlaybackFolder(dir_.Path().c_str(), dir_.Path().size(), &why),
              dir_.Path() + "/");

    // Through the block: no channel, said once however often it is built.
    Start();
    std::memcpy(info_->FileFolder, "records/", 9);
    info_->FileMode = kFileModeEnter;
    reader_.Pass();
    Open(0);
    EXPECT_EQ(info_->FileCommand, kFileIdle);
    EXPECT_EQ(info_->QuantityChannelFile, 1);
    EXPECT_EQ(Logged("KivServer: no playback: the folder \"records/\" is not an absolute path"), 1);
}

TEST(RecordedHeaderTest, HeadersReadAsThePlaybackReadsThem) {
    velkor::testing::ScopedTimeZone utc("UTC");
    struct Case {
        const char* what;
        std::string text;
        void (*check)(const RecordedHeader&);
    };
    const Case cases[] = {
        {"empty", "",
         [](const RecordedHeader& h) {
             EXPECT_FALSE(h.Usable);
             EXPECT_EQ(h.Freq, 20000.0f);
             EXPECT_EQ(h.AbsVolt, 0.003f);
         }},
        {"only a name: the keys' replacements", "Name\n",
         [](const RecordedHeader& h) {
             EXPECT_TRUE(h.Usable);
             EXPECT_EQ(h.Name, "Name");
             EXPECT_EQ(h.Freq, 20000.0f);
             EXPECT_EQ(h.Gain, 1.0f);
             EXPECT_EQ(h.AbsVolt, 1.0f);
             EXPECT_EQ(h.Sense, 1.0f);
             EXPECT_EQ(h.Refer, 0.001f);
             EXPECT_EQ(h.MaxLevel, 1.0f);
             EXPECT_EQ(h.DC, 0.0f);
             EXPECT_EQ(h.Format, kFormatInt16);
             EXPECT_EQ(h.TypeAdc, -1);
             EXPECT_EQ(h.Serial, -1);
             EXPECT_EQ(h.Start.Seconds, 0);
         }},
        {"values, tabs and CR LF",
         "N\r\nFRQ 1000.5\tignored\r\nGAIN   0\r\nREFER 0\r\nFORMAT   i2\r\nTypeAdc 14\r\n"
         "Serial 4242\r\nDATE 31-12-1999\r\nSTART 23:59:58.5\r\nCONVERT \xEC\xC2\r\n",
         [](const RecordedHeader& h) {
             EXPECT_EQ(h.Name, "N");
             EXPECT_EQ(h.Freq, 1000.5f);
             EXPECT_EQ(h.Gain, 1.0f);
             EXPECT_EQ(h.Refer, 0.001f);
             EXPECT_EQ(h.Format, kFormatInt32);
             EXPECT_EQ(h.TypeAdc, 14);
             EXPECT_EQ(h.Serial, 4242);
             EXPECT_EQ(h.Convert, "мВ");
             EXPECT_EQ(h.Start.Seconds, 946'684'798);
             EXPECT_EQ(h.Start.Milliseconds, 5);
         }},
        {"keys only at line starts, whole words",
         "FRQ 99 DC 7\nCOMMENT FRQ 88 DC 6\nFRQX 77\n DC 5\nAMPL 2\nFRQ 500\n",
         [](const RecordedHeader& h) {
             EXPECT_EQ(h.Freq, 500.0f);
             EXPECT_EQ(h.DC, 0.0f);
             EXPECT_EQ(h.Ampl, 2.0f);
         }},
        {"a rate that is no number keeps its default", "N\nFRQ abc\nDC inf\nGAIN nan\n",
         [](const RecordedHeader& h) {
             EXPECT_TRUE(h.Usable);
             EXPECT_EQ(h.Freq, 20000.0f);
             EXPECT_EQ(h.DC, 0.0f);
             EXPECT_EQ(h.Gain, 1.0f);
         }},
        {"a rate of zero or less", "N\nFRQ -5\n",
         [](const RecordedHeader& h) {
             EXPECT_FALSE(h.Usable);
             EXPECT_EQ(h.Freq, 10000.0f);
         }},
        {"float samples and an identity",
         "N\nFORMAT f2\nID {00112233-4455-6677-8899-AABBCCDDEEFF}\n",
         [](const RecordedHeader& h) {
             EXPECT_EQ(h.Format, kFormatFloat);
             ASSERT_TRUE(h.HasId);
             const std::uint8_t want[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
             EXPECT_EQ(std::memcmp(h.Id, want, 16), 0);
         }},
        {"an identity that is none, 16-bit samples", "N\nID {0011-x}\nFORMAT i1\n",
         [](const RecordedHeader& h) {
             EXPECT_TRUE(h.Usable);
             EXPECT_FALSE(h.HasId);
             EXPECT_EQ(h.Format, kFormatInt16);
         }},
        // A format the playback does not play is refused naming it, never
        // read as 16-bit samples.
        {"a sample format the playback does not play", "N\nFRQ 100\nFORMAT f4\n",
         [](const RecordedHeader& h) {
             EXPECT_FALSE(h.Usable);
             EXPECT_EQ(h.Refusal,
                       "its sample format FORMAT f4 is none that the playback plays (i1 or none: "
                       "16-bit integers, i2: 32-bit integers, f2: 32-bit floats)");
         }},
        // What the suite never writes is refused with why, not played with
        // defaults or at a pace no playback keeps.
        {"bytes that are no text", std::string("N\nFRQ 100\n\x01\x9f\0\xff", 14),
         [](const RecordedHeader& h) {
             EXPECT_FALSE(h.Usable);
             EXPECT_EQ(h.Refusal, "its header is not text (byte 0x01 at offset 10)");
         }},
        {"a rate beyond any playback", "N\nFRQ 1e12\n",
         [](const RecordedHeader& h) {
             EXPECT_FALSE(h.Usable);
             EXPECT_EQ(h.Refusal,
                       "its rate FRQ 1e12 Hz is above the 4000000 Hz that the playback can keep");
         }},
        {"the highest rate played", "N\nFRQ 4000000\n",
         [](const RecordedHeader& h) {
             EXPECT_TRUE(h.Usable);
             EXPECT_EQ(h.Freq, 4'000'000.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(ParseRecordedHeader(c.text));
    }

    // A header the suite's recorder control wrote reads back.
    AnpHeader written;
    written.Set(AnpHeader::kComment, "PNT_1-1X");
    written.Set(AnpHeader::kFrq, "250");
    written.Set(AnpHeader::kSense, "0.02");
    written.Set(AnpHeader::kFormat, "f2");
    written.Set(AnpHeader::kSerial, "17");
    const std::string text =
        velkor::controls::AnpRecorderControl::HeaderText(written.ToFieldBlock());
    velkor::testing::TempDir dir;
    velkor::testing::WriteFile(dir / "h.anp", text);
    const RecordedHeader h = ParseRecordedHeader(ReadHeaderText(dir / "h.anp"));
    EXPECT_EQ(h.Name, "PNT_1-1X");
    EXPECT_EQ(h.Freq, 250.0f);
    EXPECT_EQ(h.Sense, 0.02f);
    EXPECT_EQ(h.Format, kFormatFloat);
    EXPECT_EQ(h.Serial, 17);
    EXPECT_EQ(ReadHeaderText(dir.Path()), "");
}

}  // namespace
}  // namespace velkor::dataserver
