// Builds small ZIP archives for tests with minizip, plus byte patches for broken archives.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zirv::test {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0;  // Unix mode with file type (0100755, 0120777); 0: made on a non-Unix host
    bool deflate = true;
};

inline void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    zipFile z = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
    if (!z) throw std::runtime_error("zipOpen64");
    for (const auto& e : entries) {
        zip_fileinfo fi{};
        fi.external_fa = static_cast<uLong>(e.mode) << 16;
        const uLong made_by = e.mode ? ((3u << 8) | 20u) : 20u;
        int method = e.deflate ? Z_DEFLATED : 0;
        if (zipOpenNewFileInZip4_64(z, e.name.c_str(), &fi, nullptr, 0, nullptr, 0, nullptr, method,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, made_by, 1u << 11, 0) != ZIP_OK)
            throw std::runtime_error("zipOpenNewFileInZip4_64");
        if (!e.data.empty()) zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size()));
        zipCloseFileInZip(z);
    }
    zipClose(z, nullptr);
}

inline std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Offsets of every local header ("PK\3\4") and central header ("PK\1\2") in the archive.
inline void patch_headers(const std::filesystem::path& file, size_t local_offset, size_t central_offset,
                          const std::string& value) {
    std::string b = read_bytes(file);
    for (size_t p = b.find(std::string("PK\x03\x04", 4)); p != std::string::npos; p = b.find(std::string("PK\x03\x04", 4), p + 4))
        b.replace(p + local_offset, value.size(), value);
    for (size_t p = b.find(std::string("PK\x01\x02", 4)); p != std::string::npos; p = b.find(std::string("PK\x01\x02", 4), p + 4))
        b.replace(p + central_offset, value.size(), value);
    write_bytes(file, b);
}

inline std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }

// Replaces one byte of every occurrence of `marker` in the whole file (used to plant a NUL in a name).
inline void replace_all_bytes(const std::filesystem::path& file, const std::string& from, const std::string& to) {
    std::string b = read_bytes(file);
    for (size_t p = b.find(from); p != std::string::npos; p = b.find(from, p + to.size())) b.replace(p, from.size(), to);
    write_bytes(file, b);
}

inline std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>((v >> 24) & 0xff)};
}
inline std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// An entry of an archive written byte by byte, for archives no ZIP writer would make: the
// headers declare `content` (its CRC-32 and sizes), but only its first `kept` bytes are stored.
struct RawZipEntry {
    std::string name;
    std::string content;
    size_t kept = std::string::npos;           // npos: all of it
    bool deflate = false;
    bool zip64 = false;                        // sizes in ZIP64 extra fields (0xFFFFFFFF in the headers)
    std::uint64_t extra_declared_size = 0;     // added to both declared sizes
};

// The whole archive: local headers with their data, then the central directory and its end record.
inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string stored = e.content;
        if (e.deflate) {
            z_stream zs{};
            deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            std::string packed(deflateBound(&zs, static_cast<uLong>(e.content.size())), '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.content.data()));
            zs.avail_in = static_cast<uInt>(e.content.size());
            zs.next_out = reinterpret_cast<Bytef*>(packed.data());
            zs.avail_out = static_cast<uInt>(packed.size());
            deflate(&zs, Z_FINISH);
            packed.resize(zs.total_out);
            deflateEnd(&zs);
            stored = packed;
        }
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
        const std::uint64_t csize = stored.size() + e.extra_declared_size;
        const std::uint64_t usize = e.content.size() + e.extra_declared_size;
        const std::string sizes = e.zip64 ? le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu)
                                          : le32(static_cast<std::uint32_t>(csize)) + le32(static_cast<std::uint32_t>(usize));
        const std::string extra = e.zip64 ? le16(1) + le16(16) + le64(usize) + le64(csize) : std::string();
        const std::string common = le16(e.zip64 ? 45 : 20) + le16(1u << 11) + le16(e.deflate ? 8 : 0) + le16(0) +
                                   le16(0x21) + le32(crc) + sizes + le16(static_cast<unsigned>(e.name.size())) +
                                   le16(static_cast<unsigned>(extra.size()));
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        out += std::string("PK\x03\x04", 4) + common + e.name + extra;
        out += stored.substr(0, e.kept);
        central += std::string("PK\x01\x02", 4) + le16((3u << 8) | 45u) + common + le16(0) + le16(0) + le16(0) +
                   le32(0100644u << 16) + le32(offset) + e.name + extra;
    }
    const auto count = static_cast<unsigned>(entries.size());
    const auto at = static_cast<std::uint32_t>(out.size());
    out += central;
    out += std::string("PK\x05\x06", 4) + le16(0) + le16(0) + le16(count) + le16(count) +
           le32(static_cast<std::uint32_t>(central.size())) + le32(at) + le16(0);
    return out;
}

}  // namespace zirv::test
