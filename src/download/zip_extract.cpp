#include "download/zip_extract.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>

#include "util/safe_file.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace zirv {
namespace {

constexpr int kMaxLinks = 4;
constexpr std::string_view kBadChecksum = "i/o error: Invalid checksum";

std::string io_error(int errnum) { return "i/o error: " + std::string(std::strerror(errnum)); }
std::string invalid(std::string_view reason) { return "invalid Zip archive: " + std::string(reason); }

unzFile handle_of(void* h) { return static_cast<unzFile>(h); }

// True when the open file holds an end-of-central-directory signature where one can be.
bool has_eocd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    const off_t span = std::min<off_t>(st.st_size, 65535 + 22);
    std::string tail(static_cast<size_t>(span), '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, st.st_size - span + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    tail.resize(got);
    return tail.find(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// The ZIP reader's "open" of the archive: a stream on a copy of the descriptor that
// open_regular_file gave (the "file name" it is handed), so that the reader never opens the name
// again, which by then could stand for something else.
voidpf ZCALLBACK open_descriptor(voidpf, const void* descriptor, int) {
    const int fd = ::fcntl(*static_cast<const int*>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "rb");
    if (!stream) ::close(fd);
    return stream;
}

// Names without the UTF-8 flag are in code page 437.
std::string entry_name(const std::string& raw, bool utf8_flag) {
    if (utf8_flag || is_valid_utf8(raw)) return lossy_utf8(raw);
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(raw);
    std::string out(raw.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(raw.data());
    size_t in_left = raw.size();
    char* o = out.data();
    size_t out_left = out.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return lossy_utf8(raw);
    out.resize(out.size() - out_left);
    return out;
}

std::vector<std::string> split_parts(std::string_view s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool is_drive(std::string_view p) {
    return p.size() == 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

// Resolves `parts` below `dest` (canonical), following links that stay inside `dest`. The last
// part is followed only when `follow_last`. Returns the real path to use.
Result<fs::path> resolve_inside(const fs::path& dest, const std::vector<std::string>& parts, bool follow_last) {
    std::vector<std::string> stack;
    std::deque<std::string> todo(parts.begin(), parts.end());
    int links = 0;
    auto here = [&] {
        fs::path p = dest;
        for (const auto& s : stack) p /= s;
        return p;
    };
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (stack.empty()) return err(invalid("Symlink is not inherently safe"));
            stack.pop_back();
            continue;
        }
        fs::path p = here() / c;
        struct stat st {};
        const bool last = todo.empty();
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks) return err(invalid("Extraction followed a symlink too deep"));
            std::error_code ec;
            fs::path target = fs::read_symlink(p, ec);
            if (ec || target.empty()) return err(invalid("Invalid symlink target path"));
            std::vector<std::string> more;
            if (target.is_absolute()) {
                // Only a target below the destination itself; the rest is walked like any path.
                auto t = target.begin();
                for (auto d = dest.begin(); d != dest.end(); ++d, ++t) {
                    if (t == target.end() || *t != *d) return err(invalid("Symlink is not inherently safe"));
                }
                stack.clear();
                for (; t != target.end(); ++t) more.push_back(t->string());
            } else {
                for (const auto& part : target) more.push_back(part.string());
            }
            todo.insert(todo.begin(), more.begin(), more.end());
            continue;
        }
        stack.push_back(c);
    }
    return here();
}

struct Sizes {
    std::uint64_t compressed = 0, uncompressed = 0;
};

// An entry's sizes. One too large for its 32-bit field is marked 0xFFFFFFFF there and stored in
// the ZIP64 extra field (id 1), uncompressed size first; this ZIP library does not read them.
Sizes entry_sizes(const unz_file_info64& info, std::string_view extra) {
    constexpr std::uint64_t kMarker = 0xFFFFFFFFu;
    Sizes s{info.compressed_size, info.uncompressed_size};
    auto byte = [&](size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(extra[at])); };
    for (size_t at = 0; at + 4 <= extra.size();) {
        const size_t id = byte(at) | byte(at + 1) << 8, len = byte(at + 2) | byte(at + 3) << 8;
        if (at + 4 + len > extra.size()) break;
        if (id == 1) {
            size_t field = at + 4;
            auto take = [&](std::uint64_t& v) {
                if (v != kMarker || field + 8 > at + 4 + len) return;
                v = 0;
                for (size_t i = 8; i-- > 0;) v = (v << 8) | byte(field + i);
                field += 8;
            };
            take(s.uncompressed);
            take(s.compressed);
            break;
        }
        at += 4 + len;
    }
    return s;
}

// Reads `sizes.compressed` bytes of entry data from `at` in `fd`, inflating them when `deflated`,
// and hands the entry's bytes to `sink`. Fails with the checksum text when the data ends early, the
// stream ends early, more comes out than the entry declares, or the CRC-32 differs.
template <typename Sink>
Status read_entry(int fd, std::uint64_t at, bool deflated, const Sizes& sizes, std::uint32_t want_crc,
                  std::vector<char>& in, std::vector<char>& out, Sink&& sink) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    auto emit = [&](const char* data, size_t n) -> Status {
        produced += n;
        if (produced > sizes.uncompressed) return err(std::string(kBadChecksum));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
        return sink(std::string_view(data, n));
    };
    z_stream zs{};
    if (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return err("i/o error: corrupt deflate stream");
    struct End {
        z_stream* zs;
        ~End() {
            if (zs) inflateEnd(zs);
        }
    } end{deflated ? &zs : nullptr};

    std::uint64_t left = sizes.compressed;
    // An empty entry may be marked deflated without a stream.
    bool stream_done = !deflated || sizes.compressed == 0;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(in.size(), left));
        ssize_t n = ::pread(fd, in.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(io_error(errno));
        }
        // The archive ends inside the entry's data: what is there cannot be the data its
        // checksum and size were made over.
        if (n == 0) return err(std::string(kBadChecksum));
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
        if (!deflated) {
            if (Status s = emit(in.data(), static_cast<size_t>(n)); !s) return s;
            continue;
        }
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR) break;  // nothing more without more input
            if (rc != Z_OK && rc != Z_STREAM_END) return err("i/o error: corrupt deflate stream");
            if (Status s = emit(out.data(), out.size() - zs.avail_out); !s) return s;
            if (rc == Z_STREAM_END) {
                stream_done = true;
                break;
            }
            if (zs.avail_in == 0 && zs.avail_out != 0) break;
        }
        // Data after the end of the stream is no part of the entry.
        if (stream_done) break;
    }
    if (!stream_done || crc != want_crc || produced != sizes.uncompressed) return err(std::string(kBadChecksum));
    return {};
}

// Mode bits kept from an entry: no set-uid, set-gid, sticky or world-write.
mode_t safe_mode(mode_t mode) { return mode & 0775; }

}  // namespace

std::vector<std::string> zip_entry_parts(std::string_view name, bool& invalid_name) {
    invalid_name = false;
    if (name.find('\0') != std::string_view::npos) {
        invalid_name = true;
        return {};
    }
    auto raw = split_parts(name);
    std::vector<std::string> out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto& p = raw[i];
        if (p.empty() || p == ".") continue;
        if (i == 0 && is_drive(p)) continue;
        if (p == "..") {
            if (out.empty()) {
                invalid_name = true;
                return {};
            }
            out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    return out;
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const fs::path& file, OpenFailure& failure) {
    failure = OpenFailure::none;
    // Only a regular file, and never a wait: a FIFO or a folder in the archive's place fails to
    // open with the system's text.
    int fd = open_regular_file(file, O_RDONLY);
    if (fd < 0) {
        failure = OpenFailure::open;
        return err(std::strerror(errno));
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_descriptor;
    unzFile h = unzOpen2_64(&fd, &io);
    if (!h) {
        const bool eocd = has_eocd(fd);
        ::close(fd);
        failure = OpenFailure::read;
        return err(invalid(eocd ? "Invalid central directory" : "Could not find EOCD"));
    }
    return std::unique_ptr<ZipArchive>(new ZipArchive(h, fd));
}

ZipArchive::~ZipArchive() {
    if (handle_) unzClose(handle_of(handle_));
    if (fd_ >= 0) ::close(fd_);
}

Status ZipArchive::extract_to(const fs::path& dest_in) {
    std::error_code ec;
    const fs::path dest = fs::canonical(dest_in, ec);
    if (ec) return err(invalid("Invalid base path"));
    unzFile z = handle_of(handle_);

    int rc = unzGoToFirstFile(z);
    if (rc == UNZ_END_OF_LIST_OF_FILE) return {};
    if (rc != UNZ_OK) return err(invalid("Invalid central directory"));
    std::vector<char> buf(8192), out(8192);
    std::vector<char> extra_buf(65535);
    for (;;) {
        unz_file_info64 info{};
        char name_buf[65536];
        if (unzGetCurrentFileInfo64(z, &info, name_buf, sizeof name_buf, extra_buf.data(),
                                    static_cast<uLong>(extra_buf.size()), nullptr, 0) != UNZ_OK)
            return err(invalid("Invalid central directory"));
        const Sizes sizes = entry_sizes(
            info, std::string_view(extra_buf.data(), std::min<size_t>(info.size_file_extra, extra_buf.size())));
        std::string raw(name_buf, std::min<size_t>(info.size_filename, sizeof name_buf - 1));
        const std::string name = entry_name(raw, (info.flag & (1u << 11)) != 0);
        const bool unix_host = (info.version >> 8) == 3;
        const mode_t unix_mode = unix_host ? static_cast<mode_t>(info.external_fa >> 16) : 0;
        const bool is_dir = name.ends_with('/') || name.ends_with('\\') ||
                            (unix_host && S_ISDIR(unix_mode)) || (!unix_host && (info.external_fa & 0x10));
        const bool is_link = unix_host && S_ISLNK(unix_mode);

        bool bad = false;
        auto parts = zip_entry_parts(name, bad);
        if (bad) return err(invalid("Invalid file path"));
        if (info.flag & 1u) return err("unsupported Zip archive: Password required to decrypt file");
        if (!is_dir && info.compression_method != 0 && info.compression_method != Z_DEFLATED)
            return err("compression method not supported: " + std::to_string(info.compression_method));

        if (is_dir) {
            auto target = resolve_inside(dest, parts, true);
            if (!target) return err(target.error());
            fs::create_directories(*target, ec);
            if (ec) return err(io_error(ec.value()));
            if (unix_mode) ::chmod(target->c_str(), safe_mode(unix_mode) | 0700);
        } else {
            if (parts.empty()) return err(invalid("Invalid file path"));
            std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
            auto parent = resolve_inside(dest, parent_parts, true);
            if (!parent) return err(parent.error());
            fs::create_directories(*parent, ec);
            if (ec) return err(io_error(ec.value()));

            if (unzOpenCurrentFile(z) != UNZ_OK) return err(invalid("Invalid local file header"));
            // The library has found and checked the local header; the data that follows it is read
            // here, since the library takes the sizes of ZIP64 entries for 0xFFFFFFFF and reads
            // in fixed blocks, past the data and out of the file.
            const std::uint64_t data_at = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(z));
            unzCloseCurrentFile(z);
            // Reads the whole entry through `sink`; the CRC and the size are checked at the end.
            auto read_all = [&](auto&& sink) -> Status {
                return read_entry(fd_, data_at, info.compression_method == Z_DEFLATED, sizes, static_cast<std::uint32_t>(info.crc),
                                  buf, out, sink);
            };

            if (is_link) {
                std::string target;
                Status s = read_all([&](std::string_view d) -> Status {
                    target.append(d);
                    if (target.size() > 4096) return err(invalid("Invalid symlink target path"));
                    return {};
                });
                if (!s) return s;
                if (target.empty() || target.find('\0') != std::string::npos)
                    return err(invalid("Invalid symlink target path"));
                fs::path at = *parent / parts.back();
                struct stat st {};
                if (::lstat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(at.c_str());
                if (::symlink(target.c_str(), at.c_str()) != 0) return err(io_error(errno));
            } else {
                auto path = resolve_inside(dest, parts, true);
                if (!path) return err(path.error());
                int fd = open_regular_file(*path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
                if (fd < 0) return err(io_error(errno));
                Status s = read_all([&](std::string_view d) -> Status {
                    size_t off = 0;
                    while (off < d.size()) {
                        ssize_t w = ::write(fd, d.data() + off, d.size() - off);
                        if (w < 0) {
                            if (errno == EINTR) continue;
                            return err(io_error(errno));
                        }
                        off += static_cast<size_t>(w);
                    }
                    return {};
                });
                if (unix_mode & 0777) ::fchmod(fd, safe_mode(unix_mode));
                ::close(fd);
                if (!s) return s;
            }
        }

        rc = unzGoToNextFile(z);
        if (rc == UNZ_END_OF_LIST_OF_FILE) break;
        if (rc != UNZ_OK) return err(invalid("Invalid central directory"));
    }
    return {};
}

}  // namespace zirv
