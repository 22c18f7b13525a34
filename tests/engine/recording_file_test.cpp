/*
 * Checks how captured float samples become a 16 kHz mono WAV file, first the resampling, then the
 * file's bytes, then where the recording is stored. Results are compared exactly, with no
 * tolerance, so switching the arithmetic from single to double precision or from truncating to
 * rounding fails here. Files are read back with small decoders of this file's own and once with
 * soxi, so a mistake in the writer is not hidden by a matching one in a reader. The last group
 * points XDG_RUNTIME_DIR at a temporary folder, which has to happen before write_recording_wav is
 * called.
 */
#include "engine/recording_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/temp_tree.h"
#include "support/special_files.h"

namespace zirv {
namespace {

using test::TempTree;

// A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch in
// the caller.
std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first, by starting at the highest: a4 57 00 00 gives 0x57a4, or 22436.
// The cast to unsigned char keeps bytes above 0x7f from being sign-extended. The caller must make
// sure that four bytes exist at that place.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Decodes what follows the 44-byte header, low byte first: 01 80 is 0x8001, or -32767 as a signed
// value. Testing i + 1 against the size drops an odd last byte and gives no samples for a file
// shorter than the header.
std::vector<std::int16_t> pcm_of(const std::string& b) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(b[i]) |
                                                (static_cast<unsigned char>(b[i + 1]) << 8)));
    return out;
}

// ---- resample_to_16k

struct ResampleCase {
    const char* name;
    std::uint32_t rate;
    std::vector<float> in;
    std::vector<float> out;
};
// Has to stay in the namespace of ResampleCase, where GoogleTest looks it up to show a failing
// case by name.
void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }


class Resample : public testing::TestWithParam<ResampleCase> {};

// EXPECT_EQ on floats is plain equality, so each expected value must be exactly what the
// interpolation yields. The sizes are asserted first to keep the indexing in range.
TEST_P(Resample, GivesExactSamples) {
    const auto got = resample_to_16k(GetParam().in, GetParam().rate);
    ASSERT_EQ(got.size(), GetParam().out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], GetParam().out[i]) << "sample " << i;
}

// Output i is read at position i divided by the ratio 16000 / rate. At 8 kHz the positions are 0,
// 0.5, 1 and 1.5, and the last has no right neighbour, so it repeats the final sample. At 48 kHz
// they are 0 and 3, giving 0.1 and 0.9. At 24 kHz position 1.5 lies midway between 0.75 and -0.75,
// giving 0. Two samples at 44.1 kHz make about 0.73 of an output, which truncates to none.
INSTANTIATE_TEST_SUITE_P(
    Examples, Resample,
    testing::Values(ResampleCase{"Upsampling8kHzHoldsTheLastSample", 8000, {0.0f, 1.0f}, {0.0f, 0.5f, 1.0f, 1.0f}},
                    ResampleCase{"At16kHzUnchanged", 16000, {0.25f, -3.0f, 7.5f}, {0.25f, -3.0f, 7.5f}},
                    ResampleCase{"EmptyStaysEmpty", 48000, {}, {}},
                    ResampleCase{"ThirdOf48kHz", 48000, {0.1f, 0.7f, -0.3f, 0.9f, 0.2f, 0.4f}, {0.1f, 0.9f}},
                    ResampleCase{"TooShortToYieldASample", 44100, {0.5f, 0.5f}, {}},
                    ResampleCase{"RateZeroYieldsNothing", 0, {0.5f, 0.5f}, {}},
                    // 32 kHz: every second output lies halfway between two inputs.
                    ResampleCase{"Halving", 32000, {0.0f, 0.5f, 1.0f, -1.0f}, {0.0f, 1.0f}},
                    ResampleCase{"Between24kHzSamples", 24000, {0.0f, 0.75f, -0.75f}, {0.0f, 0.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResampleLength, TruncatesTheSinglePrecisionProduct) {
    struct Case {
        std::uint32_t rate;
        std::size_t in;
        std::size_t out;
    };
    // 44100 × (16000/44100 in single precision) rounds to 16000.0 in single precision; double
    // arithmetic would give 15999.
    for (const Case& c : {Case{48000, 48000, 16000}, Case{48000, 6857, 2285}, Case{48000, 33600, 11200},
                          Case{44100, 44100, 16000}, Case{8000, 3, 6}, Case{22050, 1, 0}})
        EXPECT_EQ(resample_to_16k(std::vector<float>(c.in, 0.0f), c.rate).size(), c.out)
            << c.rate << " Hz, " << c.in << " samples";
}

TEST(ResampleValues, InterpolateInSinglePrecision) {
    // On a ramp the interpolation gives back the position itself, so every output must be the
    // single-precision quotient i / r, bit for bit; double arithmetic lands elsewhere.
    std::vector<float> ramp(44100);
    // Each sample equals its own index, which a float holds exactly at this size. The last output
    // falls near position 44097, short of the ramp's end, so the repeated final sample plays no
    // part.
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k);
    const auto out = resample_to_16k(ramp, 44100);
    const float r = 16000.0f / 44100.0f;
    ASSERT_EQ(out.size(), 16000u);
    // Mismatches are counted and checked once, so a change of precision gives one failure and not
    // thousands.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != static_cast<float>(i) / r) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// Output 2 falls exactly on input 1, so the NaN before it must not leak into it.
TEST(ResampleValues, NonNumbersPassThrough) {
    const auto out = resample_to_16k({std::nanf(""), 1.0f}, 8000);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[2], 1.0f);
}

// ---- the WAV file

TEST(WavFile, HeaderAndSamplesExactly) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    ASSERT_TRUE(write_wav_file(file, {0.0f, 0.5f, -1.0f}).ok());
    // The size after "RIFF" is 0x2a, or 42: 36 header bytes plus 6 of samples. Then come format 1
    // with one channel, 0x3e80 = 16000 samples and 0x7d00 = 32000 bytes a second, and 2 bytes of
    // 16 bits a sample. The explicit lengths are needed because a string built from a literal
    // alone would stop at the first zero byte.
    const std::string expected =
        std::string("RIFF") + std::string("\x2a\x00\x00\x00", 4) + "WAVE" + "fmt " + std::string("\x10\x00\x00\x00", 4) +
        std::string("\x01\x00\x01\x00", 4) + std::string("\x80\x3e\x00\x00", 4) + std::string("\x00\x7d\x00\x00", 4) +
        std::string("\x02\x00\x10\x00", 4) + "data" + std::string("\x06\x00\x00\x00", 4) +
        std::string("\x00\x00\xff\x3f\x01\x80", 6);
    EXPECT_EQ(read_bytes(file), expected);
}

// Samples are clipped to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5,
// stored as 16383, and -0.00004 gives -1.31, stored as -1. Full scale is therefore the same both
// ways, with -32767 as the lowest value. NaN becomes silence, and infinities clip like other loud
// samples.
TEST(WavFile, ClipsScalesAndTruncatesSamples) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(write_wav_file(file, {1.5f, -1.5f, 1.0f, -1.0f, 0.5f, -0.5f, std::nanf(""), inf, -inf, 1e-5f,
                                      0.99999f, -0.00004f})
                    .ok());
    EXPECT_EQ(pcm_of(read_bytes(file)), (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 0,
                                                                   32767, -32767, 0, 32766, -1}));
}

// 33600 samples at 48 kHz become 11200, or 22400 bytes. The field at byte 4 counts 36 more than
// the data size at byte 40.
TEST(WavFile, SizesFor0_7SecondsAt48kHz) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    const auto samples = resample_to_16k(std::vector<float>(33600, 0.25f), 48000);
    ASSERT_TRUE(write_wav_file(file, samples).ok());
    const std::string b = read_bytes(file);
    EXPECT_EQ(b.size(), 44u + 22400u);
    EXPECT_EQ(u32_at(b, 4), 22436u);
    EXPECT_EQ(u32_at(b, 40), 22400u);
}

TEST(WavFile, EmptyRecordingIsAHeaderOnly) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    ASSERT_TRUE(write_wav_file(file, {}).ok());
    const std::string b = read_bytes(file);
    EXPECT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(u32_at(b, 40), 0u);
}

// The first file is 200044 bytes long and the second needs 46, so without truncation old samples
// would remain behind the new one.
TEST(WavFile, SecondWriteTruncatesTheFirst) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    ASSERT_TRUE(write_wav_file(file, std::vector<float>(100000, 0.1f)).ok());
    ASSERT_TRUE(write_wav_file(file, {0.5f}).ok());
    const std::string b = read_bytes(file);
    EXPECT_EQ(b.size(), 46u);
    EXPECT_EQ(pcm_of(b), std::vector<std::int16_t>{16383});
}

// An outside reader's view of the header: rate, channels, bits and number of samples. The test
// needs soxi to be installed.
TEST(WavFile, SoxReadsIt16kHzMono16Bit) {
    TempTree dir;
    const auto file = dir.root() / "a.wav";
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    ASSERT_TRUE(write_wav_file(file, tone).ok());
    std::string cmd;
    // The commands are joined with semicolons, so the exit status checked below is that of the
    // last one only. Error text is sent to the same output, where an earlier failure spoils the
    // comparison.
    for (const char* option : {"-r", "-c", "-b", "-s"})
        cmd += std::string("soxi ") + option + " '" + file.string() + "' 2>&1; ";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "16000\n1\n16\n16000\n");
}

// The missing parent folder is not created by the writer. The texts are those for ENOENT and
// ENOTDIR, passed on without a prefix.
TEST(WavFile, ErrorIsTheSystemsMessage) {
    TempTree dir;
    dir.make("not-a-folder");
    auto missing = write_wav_file(dir.root() / "missing" / "a.wav", {0.0f});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto under_file = write_wav_file(dir.root() / "not-a-folder" / "a.wav", {0.0f});
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error(), "Not a directory");
}

// The message is the one for ELOOP, which Linux reports when a path opened with O_NOFOLLOW ends in
// a link. The victim is checked as well, because an error alone would not prove that it was left
// untouched.
TEST(WavFile, NeverWritesThroughAPlantedLink) {
    TempTree dir;
    dir.write("victim", "precious");
    dir.make("a.wav->victim");
    auto written = write_wav_file(dir.root() / "a.wav", {0.5f});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_bytes(dir.root() / "victim"), "precious");
}

// The recording goes to the private temporary folder, under its fixed name.
class RecordingWav : public testing::Test {
protected:
    // The environment belongs to the whole process, so the old value is copied before it is
    // replaced; the pointer from getenv may not outlive setenv.
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        ::chmod(run_.root().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run_.root().c_str(), 1);
    }
    // GoogleTest runs this even after a failed assertion in the test body. The temporary folders
    // are removed only later, with the fixture, so the variable is restored while they still
    // exist.
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    TempTree run_;
    TempTree app_;
    // Empty when the variable was not set at all, which TearDown must restore by unsetting it, not
    // by setting an empty string.
    std::optional<std::string> saved_;
};

// The zirv folder is not prepared here, so the writer has to create it. The path expected lies
// under the runtime folder, not under the application folder that is passed in.
TEST_F(RecordingWav, WritesZirvLastWavInTheUsersTemporaryFolder) {
    auto path = write_recording_wav(app_.root(), {0.5f, -0.5f});
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, run_.root() / "zirv" / "zirv_last.wav");
    EXPECT_EQ(pcm_of(read_bytes(*path)), (std::vector<std::int16_t>{16383, -16383}));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Masks the group and other bits: mode 0600 leaves 0, while 0644 would leave 044.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the recording is the user's alone";
}

TEST_F(RecordingWav, PlantedLinkIsRefused) {
    // Made by hand because the link must be in place before the write. The chmod that follows sets
    // the mode exactly, since create_directory leaves it to the umask.
    std::filesystem::create_directory(run_.root() / "zirv");
    ::chmod((run_.root() / "zirv").c_str(), 0700);
    run_.write("victim", "precious");
    // The target is relative to the link's own folder, so it leads from zirv up to the victim.
    run_.make("zirv/zirv_last.wav->../victim");
    auto path = write_recording_wav(app_.root(), {0.5f});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_bytes(run_.root() / "victim"), "precious");
}

// A FIFO or a folder under the recording's name is refused with the system's text at once: the
// dictation worker never waits on it. A file later put there is written as before.
TEST_F(RecordingWav, ASpecialFileInItsPlaceIsRefusedNeverAWait) {
    std::filesystem::create_directory(run_.root() / "zirv");
    ::chmod((run_.root() / "zirv").c_str(), 0700);
    const std::filesystem::path file = run_.root() / "zirv" / "zirv_last.wav";
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        // Clears the FIFO of the first round before the folder is planted. In the first round
        // there is nothing to remove, which remove_all does not treat as an error.
        std::filesystem::remove_all(file);
        test::plant(file, kind);
        // Opening a FIFO for writing normally blocks until someone reads it, so the write runs
        // under a time limit and a hang becomes a failed assertion.
        auto path = test::answer_within([&] { return write_recording_wav(app_.root(), {0.5f}); }, {file});
        ASSERT_TRUE(path) << "the recording's write waited on the " << test::special_name(kind);
        ASSERT_FALSE(path->ok());
        // ENXIO is what a non-blocking open for writing reports on a FIFO without a reader; EISDIR
        // is the answer for a folder.
        EXPECT_EQ(path->error(), std::strerror(kind == test::Special::fifo ? ENXIO : EISDIR));
    }
    // Once the folder is gone the same call succeeds, so an earlier refusal does not stop later
    // recordings.
    std::filesystem::remove_all(file);
    auto path = write_recording_wav(app_.root(), {0.5f});
    ASSERT_TRUE(path.ok()) << path.error();
}

}  // namespace
}  // namespace zirv
