/*
 * Names the capture formats, picks the three that capture accepts and turns 16-bit buffers into
 * floats, one output per input in the same order. F32 is accepted without a converter, being float
 * already.
 */
#include "audio/sample_format.h"

namespace zirv {

std::string_view sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

bool is_supported_format(SampleFormat f) {
    return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

std::vector<float> i16_to_f32(std::span<const int16_t> in) {
    std::vector<float> out;
    out.reserve(in.size());
    for (int16_t x : in) out.push_back(static_cast<float>(x) / 32767.0f);
    return out;
}

std::vector<float> u16_to_f32(std::span<const uint16_t> in) {
    std::vector<float> out;
    out.reserve(in.size());
    // The unsigned midpoint lands just above silence: 32768 / 65535 * 2 - 1 is about 0.000015.
    for (uint16_t x : in) out.push_back(static_cast<float>(x) / 65535.0f * 2.0f - 1.0f);
    return out;
}

}  // namespace zirv
