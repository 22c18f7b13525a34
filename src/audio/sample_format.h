// Capture sample formats and their conversion to 32-bit floats (all arithmetic in single precision).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zirv {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The upper-case name used in log lines and errors ("I16", "F32", ...).
std::string_view sample_format_name(SampleFormat f);

// Whether buffers of this format are captured (F32, I16, U16); every other format is refused.
bool is_supported_format(SampleFormat f);

// x / 32767: -32768 gives -1.0000305, 32767 gives 1.0.
std::vector<float> i16_to_f32(std::span<const int16_t> in);
// (x / 65535) * 2 - 1: 0 gives -1.0, 65535 gives 1.0.
std::vector<float> u16_to_f32(std::span<const uint16_t> in);

}  // namespace zirv
