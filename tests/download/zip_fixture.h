// Builds small ZIP archives for tests with minizip, plus byte patches for broken archives.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>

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

}  // namespace zirv::test
