#include "launch/open_url.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "util/thread.h"

extern char** environ;

namespace zirv {
namespace {

std::mutex& opener_mutex() {
    static std::mutex m;
    return m;
}

std::string& opener_override() {
    static std::string s;
    return s;
}

std::string opener_program() {
    {
        std::lock_guard lock(opener_mutex());
        if (!opener_override().empty()) return opener_override();
    }
#ifdef ZIRV_TEST_HOOKS
    if (const char* env = std::getenv("ZIRV_URL_OPENER"); env && *env) return env;
#endif
    return "xdg-open";
}

// The opener is a child of ours: something must collect its exit status or it stays a zombie.
// When no thread can be had, the opener stays a zombie until we exit, which harms nothing else.
void reap_later(pid_t pid) {
    (void)spawn_named("zirv-url-reap", [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace

void set_url_opener(std::string program) {
    std::lock_guard lock(opener_mutex());
    opener_override() = std::move(program);
}

Status open_url(std::string_view url) {
    // A NUL byte cannot travel inside a program argument: the opener would get a shorter address.
    if (!url.starts_with("https://") || url.find('\0') != std::string_view::npos)
        return err("開けないURLです: " + std::string(url));

    std::string program = opener_program();
    std::string arg(url);
    char* argv[] = {program.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing of ours (sockets, database, files) leaks into the browser.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own session: the browser outlives us and our terminal's signals do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return err("ブラウザを開けません: " + std::system_category().message(rc));
    reap_later(pid);
    return {};
}

}  // namespace zirv
