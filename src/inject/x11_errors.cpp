/*
 * Installs one process-wide Xlib error handler that drops errors from the displays in a
 * mutex-guarded list and passes all others on to the handler it replaced.
 */
#include "inject/x11_errors.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zirv {
namespace {

std::mutex g_mutex;
std::vector<Display*> g_displays;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_error(Display* d, XErrorEvent* e) {
    // Copied under the lock but called after it is released, so that handler may itself register
    // or forget a display without deadlocking.
    XErrorHandler previous;
    {
        std::lock_guard lock(g_mutex);
        if (std::find(g_displays.begin(), g_displays.end(), d) != g_displays.end()) return 0;
        previous = g_previous;
    }
    return previous ? previous(d, e) : 0;
}

}  // namespace

void ignore_x_errors_on(Display* d) {
    std::lock_guard lock(g_mutex);
    g_displays.push_back(d);
    // Installing twice would make XSetErrorHandler return on_error itself as the previous handler,
    // and an error on an unlisted display would then recurse without end.
    if (!g_installed) {
        g_installed = true;
        g_previous = XSetErrorHandler(&on_error);
    }
}

void forget_x_display(Display* d) {
    std::lock_guard lock(g_mutex);
    g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), d), g_displays.end());
}

}  // namespace zirv
