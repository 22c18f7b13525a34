// The recording the engine is given: the captured mono samples resampled to 16 kHz and written as
// a 16-bit PCM RIFF WAVE file, zirv_last.wav in the user's private temporary folder. Every
// dictation rewrites the same file; nothing deletes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.h"

namespace zirv {

inline constexpr const char* kRecordingFileName = "zirv_last.wav";

// Linear interpolation to 16000 Hz, all arithmetic in single precision. A rate of exactly 16000
// or an empty list gives the samples unchanged. Past the last input sample the last one is held.
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate);

// Writes the 16 kHz samples to `file` (44-byte header, then little-endian 16-bit samples, clipped
// to ±1.0 and scaled by 32767, truncated; a non-number gives 0). The file is created or
// truncated, never through a link planted under its name. The error is the system's message of
// the first failed step; a partly written file stays.
Status write_wav_file(const std::filesystem::path& file, const std::vector<float>& samples);

// write_wav_file into user_temp_dir(app_dir) / zirv_last.wav; returns the file's path.
Result<std::filesystem::path> write_recording_wav(const std::filesystem::path& app_dir,
                                                  const std::vector<float>& samples);
Result<std::filesystem::path> write_recording_wav(const std::vector<float>& samples);

}  // namespace zirv
