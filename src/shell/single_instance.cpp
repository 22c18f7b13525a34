#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/safe_file.h"

namespace zirv::shell {

namespace fs = std::filesystem;
using nlohmann::json;

struct SingleInstance::Shared {
    std::mutex mutex;
    std::function<void(SecondLaunch)> handler;
    std::vector<SecondLaunch> waiting;
};

namespace {

constexpr size_t kMaxMessage = 256 * 1024;

bool private_dir(const fs::path& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool fill_addr(sockaddr_un& addr, const fs::path& path) {
    std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, s.c_str(), s.size());
    return true;
}

// How the desktop tells a launched program which launch it is, so that the window it shows may
// take the focus from the window the user left.
std::string launch_startup_id() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = getenv(name); v && *v) return v;
    return {};
}

bool send_launch(const fs::path& socket, const std::vector<std::string>& args, const std::string& cwd) {
    sockaddr_un addr;
    if (!fill_addr(addr, socket)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        json launch{{"args", args}, {"cwd", cwd}};
        if (std::string id = launch_startup_id(); !id.empty()) launch["startup_id"] = id;
        std::string msg = launch.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        size_t off = 0;
        ok = true;
        while (off < msg.size()) {
            ssize_t w = write(fd, msg.data() + off, msg.size() - off);
            if (w <= 0) {
                ok = false;
                break;
            }
            off += size_t(w);
        }
        // Wait for the running instance to take the message (it closes the connection).
        char c;
        while (ok && read(fd, &c, 1) > 0) {
        }
    }
    close(fd);
    return ok;
}

void serve(int listen_fd, std::shared_ptr<SingleInstance::Shared> shared) {
    for (;;) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory for now: the waiting launch is taken once some are free,
            // rather than leaving later launches without anyone to hand them to.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            close(listen_fd);
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        std::string buffer;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
            // A peer that connects and then says nothing must not hold up the launches behind it.
            timeval limit{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char chunk[4096];
            while (buffer.find('\n') == std::string::npos && buffer.size() < kMaxMessage) {
                ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer.append(chunk, size_t(n));
            }
        }
        close(c);
        json msg = json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
        if (!msg.is_object()) continue;
        SecondLaunch launch;
        if (msg.contains("args") && msg["args"].is_array())
            for (const auto& a : msg["args"])
                if (a.is_string()) launch.args.push_back(a.get<std::string>());
        if (msg.contains("cwd") && msg["cwd"].is_string()) launch.cwd = msg["cwd"].get<std::string>();
        if (msg.contains("startup_id") && msg["startup_id"].is_string())
            launch.startup_id = msg["startup_id"].get<std::string>();
        std::function<void(SecondLaunch)> handler;
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->handler) {
                shared->waiting.push_back(std::move(launch));
                continue;
            }
            handler = shared->handler;
        }
        handler(std::move(launch));
    }
}

}  // namespace

Result<fs::path> instance_dir(const fs::path& fallback_dir) {
    if (const char* run = getenv("XDG_RUNTIME_DIR"); run && *run && private_dir(run)) return fs::path(run);
    if (Status made = create_private_directories(fallback_dir); !made)
        return err("cannot create " + fallback_dir.string() + ": " + made.error());
    struct stat st{};
    if (lstat(fallback_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return err(fallback_dir.string() + " does not belong to this user");
    // Nobody else may put or remove names beside the guard; who may look in is the user's choice.
    if ((st.st_mode & 022) != 0 && chmod(fallback_dir.c_str(), st.st_mode & 07755) != 0)
        return err(fallback_dir.string() + " is open to other users");
    return fallback_dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                 const fs::path& fallback_dir,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& cwd) {
    auto dir = instance_dir(fallback_dir);
    if (!dir) return err(dir.error());
    fs::path lock_path = *dir / (identifier + ".lock");
    fs::path socket_path = *dir / (identifier + ".sock");
    sockaddr_un addr;
    if (!fill_addr(addr, socket_path)) return err("socket path too long: " + socket_path.string());

    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->shared_ = std::make_shared<Shared>();
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return err("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd);
        // Another instance holds the lock: hand it this launch. It may still be starting.
        for (int i = 0; i < 40; ++i) {
            if (send_launch(socket_path, args, cwd)) {
                guard->role_ = Role::Secondary;
                return guard;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return guard;  // carries on as a full instance without a guard
    }
    guard->lock_fd_ = lock_fd;
    // Holding the lock, any socket file left here belongs to an instance that has ended.
    unlink(socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
    mode_t old = umask(0077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        std::string e = std::strerror(errno);
        close(fd);
        return err("cannot listen on " + socket_path.string() + ": " + e);
    }
    guard->listen_fd_ = fd;
    guard->socket_path_ = socket_path;
    std::thread(serve, fd, guard->shared_).detach();
    return guard;
}

SingleInstance::~SingleInstance() {
    if (listen_fd_ >= 0) {
        shutdown(listen_fd_, SHUT_RDWR);
        unlink(socket_path_.c_str());
        // The serving thread closes the descriptor when its accept fails.
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}

void SingleInstance::on_second_launch(std::function<void(SecondLaunch)> handler) {
    std::vector<SecondLaunch> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->handler = handler;
        waiting.swap(shared_->waiting);
    }
    for (auto& l : waiting) handler(std::move(l));
}

uint32_t startup_id_time(std::string_view id) {
    size_t at = id.rfind("_TIME");
    if (at == std::string_view::npos) return 0;
    uint64_t t = 0;
    size_t i = at + 5;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
        t = t * 10 + uint64_t(id[i] - '0');
        // Past 32 bits it is no X server time; read on, the sum would wrap round to a small one.
        if (t > UINT32_MAX) return 0;
    }
    if (i == at + 5) return 0;
    return uint32_t(t);
}

}  // namespace zirv::shell
