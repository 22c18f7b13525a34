// Built with -ffp-contract=off: the resampler's results must be exact to the bit, so no multiply
// and add may be fused.
#include "engine/recording_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "config/settings_file.h"
#include "util/safe_file.h"
#include "util/temp_dir.h"

namespace zirv {
namespace {

std::string system_message(int code) { return std::strerror(code); }

// Low byte first, as RIFF stores its numbers, and built by shifts so that the host's byte order
// does not matter. put32 does the same with four bytes: 16000, which is 0x3E80, becomes 80 3E 00
// 00.
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

// The 44 bytes are 12 for the RIFF and WAVE marks, 24 for the format chunk and 8 for the data
// chunk's name and size. Both size fields start at 0 because the samples are not written yet;
// write_wav_file patches them at offsets 4 and 40.
std::array<unsigned char, 44> wav_header() {
    std::array<unsigned char, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put32(h.data() + 4, 0);  // filled in when the file is finished
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1);  // PCM
    put16(h.data() + 22, 1);  // mono
    put32(h.data() + 24, 16000);
    // Bytes per second: 16000 samples of 2 bytes each. This, the 2 bytes per frame and the 16 bits
    // per sample have to change together.
    put32(h.data() + 28, 32000);
    put16(h.data() + 32, 2);
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, 0);  // filled in when the file is finished
    return h;
}

std::int16_t to_pcm16(float x) {
    // Must come first: a NaN passes through std::max and std::min here, because its comparisons
    // are false, and converting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    const float clipped = std::min(std::max(x, -1.0f), 1.0f);
    // 0.5 gives 16383.5 and so 16383; -1.0 and below give -32767, so -32768 is never produced.
    return static_cast<std::int16_t>(clipped * 32767.0f);  // within ±32767, truncated toward zero
}

// Closes its descriptor on the early returns of write_wav_file; a negative value stands for none.
// Not copyable, since two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// 0 on success, else the errno of the failed write.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked for; the loop goes on with the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Like write_all, but at a given offset and without moving the file position, so the header can be
// patched after the samples.
int pwrite_all(int fd, const unsigned char* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate) {
    if (rate == 16000 || samples.empty()) return samples;
    // Output samples per input sample. At 8000 Hz it is 2, so the samples 0 and 1 give n = 4,
    // positions 0, 0.5, 1 and 1.5, and the output 0, 0.5, 1, 1.
    const float r = 16000.0f / static_cast<float>(rate);
    const float product = static_cast<float>(samples.size()) * r;
    // A negative, non-number or unbounded product (a rate of 0) gives no samples.
    const std::size_t n = (std::isfinite(product) && product > 0.0f) ? static_cast<std::size_t>(product) : 0;
    // Cannot wrap below zero, as an empty list has already returned. Clamping both indexes to it
    // keeps the reads inside the list.
    const std::size_t last = samples.size() - 1;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float pos = static_cast<float>(i) / r;
        const auto j = static_cast<std::size_t>(std::floor(pos));
        const float a = samples[std::min(j, last)];
        const float b = samples[std::min(j + 1, last)];
        const float frac = pos - static_cast<float>(j);
        const float step = (b - a) * frac;
        out[i] = step + a;
    }
    return out;
}

Status write_wav_file(const std::filesystem::path& file, const std::vector<float>& samples) {
    // Never through a link, and never anything but a regular file: a FIFO in its place would hold
    // the dictation worker until something read it.
    Fd fd(open_regular_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return err(system_message(errno));

    const auto header = wav_header();
    if (int e = write_all(fd.get(), header.data(), header.size())) return err(system_message(e));

    std::vector<unsigned char> buffer;
    constexpr std::size_t kChunk = 32768;  // samples per write
    buffer.reserve(2 * kChunk);
    for (std::size_t start = 0; start < samples.size(); start += kChunk) {
        const std::size_t stop = std::min(samples.size(), start + kChunk);
        buffer.clear();
        for (std::size_t i = start; i < stop; ++i) {
            // The unsigned cast keeps the two's complement bits: -32767 becomes 0x8001, stored as
            // 01 80.
            const auto v = static_cast<std::uint16_t>(to_pcm16(samples[i]));
            buffer.push_back(static_cast<unsigned char>(v & 0xff));
            buffer.push_back(static_cast<unsigned char>(v >> 8));
        }
        if (int e = write_all(fd.get(), buffer.data(), buffer.size())) return err(system_message(e));
    }

    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    unsigned char size_field[4];
    // The RIFF size counts what follows its own field: the 44-byte header less the first 8 bytes,
    // plus the data. Three samples give 6 bytes of data and a RIFF size of 42.
    put32(size_field, 36 + data_size);
    if (int e = pwrite_all(fd.get(), size_field, 4, 4)) return err(system_message(e));
    put32(size_field, data_size);
    if (int e = pwrite_all(fd.get(), size_field, 4, 40)) return err(system_message(e));

    // Closed by hand because the destructor drops close's result, which may report a write that
    // failed late. release() comes first so that the destructor does not close the number again.
    if (::close(fd.release()) != 0) return err(system_message(errno));
    return {};
}

Result<std::filesystem::path> write_recording_wav(const std::filesystem::path& app_dir,
                                                  const std::vector<float>& samples) {
    auto dir = user_temp_dir(app_dir);
    if (!dir) return err(dir.error());
    std::filesystem::path file = *dir / kRecordingFileName;
    if (auto written = write_wav_file(file, samples); !written) return err(written.error());
    return file;
}

Result<std::filesystem::path> write_recording_wav(const std::vector<float>& samples) {
    return write_recording_wav(app_dir(), samples);
}

}  // namespace zirv
