#include "util/safe_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirv {
namespace fs = std::filesystem;

std::string system_error_text(int errnum) { return std::strerror(errnum); }

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s;
    uint64_t v = gen();
    for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(hex[v & 15]);
    return s;
}

struct TempFile {
    fs::path path;
    int fd = -1;
};

// Creates a new file next to `target` that nobody else can have opened.
Result<TempFile> make_temp(const fs::path& target, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = target;
        p.replace_filename("." + target.filename().string() + ".tmp-" + random_suffix());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            // A mode stricter than the usual 0666 holds regardless of the umask.
            if (mode != 0666 && ::fchmod(fd, mode) != 0) {
                int e = errno;
                ::close(fd);
                ::unlink(p.c_str());
                return err(system_error_text(e));
            }
            return TempFile{p, fd};
        }
        if (errno != EEXIST) return err(system_error_text(errno));
    }
    return err(system_error_text(EEXIST));
}

Status write_all_and_close(TempFile& t, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(t.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(t.fd);
            ::unlink(t.path.c_str());
            return err(system_error_text(e));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The descriptor is closed whether or not the data reached the disk.
    int e = ::fsync(t.fd) != 0 ? errno : 0;
    if (::close(t.fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(t.path.c_str());
        return err(system_error_text(e));
    }
    return {};
}

}  // namespace

Status replace_file(const fs::path& target, std::string_view content, mode_t mode) {
    auto t = make_temp(target, mode);
    if (!t) return err(t.error());
    if (auto s = write_all_and_close(*t, content); !s) return s;
    if (::rename(t->path.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(t->path.c_str());
        return err(system_error_text(e));
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    const fs::path dir_path = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<fs::path> create_new_file(const fs::path& target, std::string_view content, mode_t mode) {
    auto t = make_temp(target, mode);
    if (!t) return err(t.error());
    if (auto s = write_all_and_close(*t, content); !s) return err(s.error());
    // link() never replaces an existing name, so a taken name moves us on to the next one.
    const std::string stem = target.stem().string();
    const std::string ext = target.extension().string();
    for (int n = 1; n < 100000; ++n) {
        fs::path candidate = target;
        if (n > 1) candidate.replace_filename(stem + "-" + std::to_string(n) + ext);
        if (::link(t->path.c_str(), candidate.c_str()) == 0) {
            ::unlink(t->path.c_str());
            return candidate;
        }
        if (errno != EEXIST) {
            int e = errno;
            ::unlink(t->path.c_str());
            return err(system_error_text(e));
        }
    }
    ::unlink(t->path.c_str());
    return err(system_error_text(EEXIST));
}

}  // namespace zirv
