#include "util/thread.h"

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
    size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

}  // namespace

bool spawn_named(std::string name, std::function<void()> body) {
    try {
        std::thread t([name, body = std::move(body)]() mutable {
            t_name = name;
            ::pthread_setname_np(::pthread_self(), os_name(name).c_str());
            try {
                body();
            } catch (const std::exception& e) {
                err_line("[thread] " + name + " が異常終了しました: " + e.what());
            } catch (...) {
                err_line("[thread] " + name + " が異常終了しました: 不明な例外");
            }
        });
        t.detach();
        return true;
    } catch (const std::system_error& e) {
        err_line("[thread] " + name + " を開始できません: " + e.what());
        return false;
    }
}

std::string_view current_thread_name() {
    (void)g_main_named;
    return t_name;
}

}  // namespace zirv
