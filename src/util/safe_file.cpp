#include "util/safe_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zirv {
namespace fs = std::filesystem;

std::string system_error_text(int errnum) { return std::strerror(errnum); }

int open_regular_file(const fs::path& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    // The flag means nothing for a regular file; cleared all the same, so that the descriptor is
    // an ordinary one for whoever it is handed to.
    if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int read_regular_file(const fs::path& path, std::string& text, std::size_t limit) {
    text.clear();
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return errno;
    if (struct stat st {}; ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        return EFBIG;
    }
    char buf[8192];
    for (;;) {
        // One byte past the limit is asked for at most, so that growth past it is seen.
        const std::size_t room = limit - text.size();
        const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            text.clear();
            return e;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > room) {
            ::close(fd);
            text.clear();
            return EFBIG;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kSuffixDigits = 12;

std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s;
    uint64_t v = gen();
    for (size_t i = 0; i < kSuffixDigits; ++i, v >>= 4) s.push_back(hex[v & 15]);
    return s;
}

struct TempFile {
    fs::path path;
    int fd = -1;
};

// Creates a new file next to `target` that nobody else can have opened. O_CREAT with O_EXCL never
// opens anything that is already there (a FIFO, a folder or a link under the name is EEXIST and the
// next name is tried), so this open cannot wait either: what it opens is the regular file it made.
Result<TempFile> make_temp(const fs::path& target, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = target;
        p.replace_filename("." + target.filename().string() + std::string(kTempMark) + random_suffix());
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

std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

Status create_private_directories(const fs::path& dir) {
    fs::path so_far;
    for (const fs::path& part : dir) {
        so_far /= part;
        if (part.empty() || part == so_far.root_path() || part == "." || part == "..") continue;
        if (::mkdir(so_far.c_str(), 0700) == 0) continue;
        int e = errno;
        struct stat st{};
        if (e != EEXIST) return err(system_error_text(e));
        // An existing folder, or a link to one, is used as it is.
        if (::stat(so_far.c_str(), &st) != 0) return err(system_error_text(errno));
        if (!S_ISDIR(st.st_mode)) return err(system_error_text(ENOTDIR));
    }
    return {};
}

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Checks one entry (already lstat-ed, or stat-ed for the top folder) and narrows its access when
// it is ours. Links are never changed: their own mode means nothing.
Status restrict_entry(const fs::path& path, const struct stat& st, bool follow, std::vector<fs::path>& narrowed) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return err(path.string() + " は別のユーザー（uid " + std::to_string(st.st_uid) + "）のものです");
    if (S_ISLNK(st.st_mode) || (st.st_mode & kOthersWrite) == 0) return {};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};
    if (st.st_uid != me) return err(path.string() + " は他のユーザーが書き換えられます");
    const mode_t mode = st.st_mode & 07777 & ~kOthersWrite;
    // Without following: an entry swapped for a link meanwhile is left alone, never its target.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return err(path.string() + ": " + system_error_text(errno));
    narrowed.push_back(path);
    return {};
}

}  // namespace

namespace {

// The walk of an output folder (see restrict_tree_to_owner): the user's own entries are narrowed,
// nothing else is looked at twice, and nothing stops it but the end of what can be read.
void narrow_own_entries(const fs::path& dir, std::vector<fs::path>& narrowed) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    (void)restrict_entry(dir, st, false, narrowed);
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (st.st_uid != ::geteuid()) {
            // Another user's folder is not entered: what is below it is not the user's to narrow.
            if (S_ISDIR(st.st_mode)) it.disable_recursion_pending();
            continue;
        }
        (void)restrict_entry(p, st, false, narrowed);
    }
}

}  // namespace

Result<std::vector<fs::path>> restrict_tree_to_owner(const fs::path& dir, const std::vector<std::string>& outputs) {
    std::vector<fs::path> narrowed;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return narrowed;
        return err(dir.string() + ": " + system_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return err(dir.string() + ": " + system_error_text(ENOTDIR));
    // The folder first: once it is closed to others, nothing new can appear in it.
    if (Status s = restrict_entry(dir, st, true, narrowed); !s) return err(s.error());

    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) return err(dir.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return err(dir.string() + ": " + ec.message());
        const fs::path& p = it->path();
        if (it.depth() == 0 && std::find(outputs.begin(), outputs.end(), p.filename().string()) != outputs.end()) {
            it.disable_recursion_pending();
            narrow_own_entries(p, narrowed);
            continue;
        }
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile (a temporary file of another step)
            return err(p.string() + ": " + system_error_text(errno));
        }
        if (Status s = restrict_entry(p, st, false, narrowed); !s) return err(s.error());
    }
    if (ec) return err(dir.string() + ": " + ec.message());
    return narrowed;
}

bool is_writer_temp_name(std::string_view name, std::string_view target) {
    const size_t tail = kTempMark.size() + kSuffixDigits;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    const std::string_view digits = name.substr(name.size() - kSuffixDigits);
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (name.substr(name.size() - tail, kTempMark.size()) != kTempMark) return false;
    const std::string_view own = name.substr(1, name.size() - 1 - tail);
    return target.empty() ? !own.empty() : own == target;
}

size_t remove_writer_leftovers(const fs::path& dir, std::chrono::system_clock::time_point cutoff,
                               std::string_view target, FolderLink link) {
    // Everything below goes through this one descriptor: once the folder is open, nothing that is
    // renamed or replaced by a link meanwhile can send a removal elsewhere.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FolderLink::leave ? O_NOFOLLOW : 0));
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!is_writer_temp_name(name, target)) continue;
        struct stat st{};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A write of this very process may be under way; only what an earlier one left goes.
        if (to_time_point(st.st_mtim) >= cutoff) continue;
        if (::unlinkat(fd, name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

std::chrono::system_clock::time_point process_start_time() {
    using namespace std::chrono;
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The two clocks are read together, after the file: time lost between them (a loaded machine
    // may not run this thread for a while) would move the start back by as much.
    const auto now = system_clock::now();
    timespec boot{};
    const bool booted = ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0;
    // The command name may hold blanks and parentheses: the fields are counted after the last ')'.
    size_t pos = stat.rfind(')');
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (pos == std::string::npos || ticks_per_second <= 0 || !booted) return now;
    // Field 22, the start time in clock ticks since boot, is the 20th after the name.
    std::istringstream fields(stat.substr(pos + 1));
    std::string token;
    int fields_read = 0;
    while (fields_read < 20 && fields >> token) ++fields_read;
    char* end = nullptr;
    const unsigned long long start_ticks = std::strtoull(token.c_str(), &end, 10);
    if (fields_read < 20 || *end != '\0') return now;
    const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const auto started = duration_cast<nanoseconds>(duration<double>(double(start_ticks) / double(ticks_per_second)));
    if (started > since_boot) return now;
    return now - duration_cast<system_clock::duration>(since_boot - started);
}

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
