/*
 * Keeps page files as brotli streams in a path-keyed table and unpacks one on request, with
 * helpers that compress, decompress and pick a content type. Entries hold only views of the
 * compressed bytes, which belong either to the caller or to the table's own list of strings.
 * Loading goes from a linear path lookup to the decompressor, and both kinds of failure come back
 * as an error result.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <array>
#include <utility>

namespace zirv::shell {

void AssetTable::add_static(std::string path, std::string_view brotli) {
    entries_.push_back({std::move(path), brotli});
}

void AssetTable::add_owned(std::string path, std::string brotli) {
    // Each string sits behind its own pointer because the entry views its bytes: growth of the
    // vector then moves pointers, not strings, and the views stay valid.
    owned_.push_back(std::make_unique<std::string>(std::move(brotli)));
    entries_.push_back({std::move(path), *owned_.back()});
}

void AssetTable::add_file(std::string path, std::string_view content) {
    add_owned(std::move(path), brotli_compress(content));
}

// The first match wins when a path was added twice. The pointer leads into the vector, so adding
// another entry may invalidate it.
const AssetEntry* AssetTable::find(std::string_view path) const {
    for (const auto& e : entries_)
        if (e.path == path) return &e;
    return nullptr;
}

Result<std::string> AssetTable::load(std::string_view path) const {
    const AssetEntry* e = find(path);
    if (!e) return err("asset not found: " + std::string(path));
    return brotli_decompress(e->brotli);
}

Result<std::string> brotli_decompress(std::string_view stream) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return err("brotli: out of memory");
    std::string out;
    std::array<uint8_t, 64 * 1024> buf{};
    size_t avail_in = stream.size();
    auto next_in = reinterpret_cast<const uint8_t*>(stream.data());
    BrotliDecoderResult r;
    do {
        // The buffer is offered afresh on each pass and only the filled part is appended, so
        // 150,000 bytes of content need at least three passes.
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The error is settled before the decoder is destroyed, since its error code is read from that
    // state.
    std::string error;
    if (r == BROTLI_DECODER_RESULT_ERROR)
        error = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s));
    else if (r != BROTLI_DECODER_RESULT_SUCCESS)
        error = "brotli: truncated stream";
    else if (avail_in != 0)
        error = "brotli: trailing bytes after the stream";
    BrotliDecoderDestroyInstance(s);
    if (!error.empty()) return err(error);
    return out;
}

std::string brotli_compress(std::string_view data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // Brotli reports a bound of 0 when the size computation overflows.
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    // `size` goes in as the capacity and comes out as the length written, hence the resize below.
    // Failure yields an empty string, which no real stream is.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension and
    // gets the fallback type. Matching is case-sensitive: ".PNG" gets the fallback too.
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot);
        for (const auto& k : kinds)
            if (k.ext == ext) return k.type;
    }
    return "application/octet-stream";
}

}  // namespace zirv::shell
