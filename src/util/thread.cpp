/*
 * Starts detached threads that carry a name, and lets code ask for the name of the thread it runs
 * on. The name lives in a thread-local string that the new thread fills before running its body. A
 * failed start comes back as a Status, while an exception from the body ends in a line on the
 * error output.
 */
#include "util/thread.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "util/console.h"

namespace zirv {
namespace {

thread_local std::string t_name;

// The name the process's first thread reports: set before main runs, on the main thread.
const bool g_main_named = [] {
    t_name = "main";
    return true;
}();

// Linux keeps 15 bytes of a thread's name; cut at a character boundary so tools show valid text.
std::string os_name(const std::string& name) {
    if (name.size() <= 15) return name;
    // name[n] is the first byte cut off; while it is a continuation byte the cut moves left. Two
    // ASCII letters and five three-byte characters (17 bytes) are cut to 14.
    size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

#ifdef ZIRV_TEST_HOOKS
bool refused_for_tests(std::string_view name) {
    const char* list = std::getenv("ZIRV_TEST_REFUSE_THREADS");
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        if (rest.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}
#endif

}  // namespace

Status try_spawn_named(std::string name, std::function<void()> body) {
#ifdef ZIRV_TEST_HOOKS
    if (refused_for_tests(name)) return err(std::system_category().message(EAGAIN));
#endif
    try {
        // `name` is copied, as the thread may outlive this call. Being detached it cannot be
        // joined, so whatever `body` refers to must live long enough.
        std::thread t([name, body = std::move(body)]() mutable {
            t_name = name;
            ::pthread_setname_np(::pthread_self(), os_name(name).c_str());
            // An exception leaving a thread's function would end the whole process through
            // std::terminate.
            try {
                body();
            } catch (const std::exception& e) {
                err_line("[thread] " + name + " が異常終了しました: " + e.what());
            } catch (...) {
                err_line("[thread] " + name + " が異常終了しました: 不明な例外");
            }
        });
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
}

bool spawn_named(std::string name, std::function<void()> body) {
    Status started = try_spawn_named(name, std::move(body));
    if (!started) err_line("[thread] " + name + " を開始できません: " + started.error());
    return started.ok();
}

std::string_view current_thread_name() {
    (void)g_main_named;
    return t_name;
}

}  // namespace zirv
