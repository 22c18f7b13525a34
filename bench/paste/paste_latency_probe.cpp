// Key release to paste keys: the program's own overhead of one dictation on the desktop. Opens a
// window of its own and gives it the keyboard focus, then for each round holds right Alt through
// XTest, lets go, and waits for the paste chord (Control+V) to reach the window; the time from
// just before the release to the chord's V is the figure. Like any application it then reads the
// clipboard, so the paste ends at once and the text can be checked. Prints one line per round
// and a summary (median, min, max).
//
//   paste_latency_probe [ROUNDS] [HOLD_MS] [EXPECTED_TEXT]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "support/xtest_keys.h"

namespace {

using zirv::bench::load_average;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Waits up to `limit` for an event `match` accepts.
template <class Match>
bool next_event(Display* d, XEvent& ev, std::chrono::milliseconds limit, Match match) {
    const auto end = Clock::now() + limit;
    for (;;) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (match(ev)) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int hold_ms = argc > 2 ? std::max(200, std::atoi(argv[2])) : 600;
    const std::string expected = argc > 3 ? argv[3] : "";
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "paste probe: no display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 100, 0, 0, 0xffffff);
    XStoreName(d, w, "zirv-paste-probe");
    XSelectInput(d, w, KeyPressMask | PropertyChangeMask);
    XMapWindow(d, w);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               prop = XInternAtom(d, "ZIRV_PROBE", False);
    const KeyCode v = XKeysymToKeycode(d, XK_v);

    zirv::test::XTestKeys keys;
    if (!keys.ok()) return 1;
    std::vector<double> got;
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double load = load_average();
        keys.press("Alt_R");
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        XEvent ev;
        while (XPending(d) > 0) XNextEvent(d, &ev);
        const auto t0 = Clock::now();
        keys.release("Alt_R");
        const bool chord = next_event(d, ev, 30s, [&](XEvent& e) {
            return e.type == KeyPress && e.xkey.keycode == v && (e.xkey.state & ControlMask);
        });
        const auto t1 = Clock::now();
        if (!chord) {
            ++failures;
            std::printf("round %d: no paste within 30 s (load %.2f)\n", round, load);
            continue;
        }
        XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
        std::string text;
        if (next_event(d, ev, 5s, [&](XEvent& e) { return e.type == SelectionNotify; }) &&
            ev.xselection.property != None) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success && data) {
                text.assign(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
        }
        const double ms = ms_between(t0, t1);
        const bool right = expected.empty() || text == expected;
        if (!right) ++failures;
        got.push_back(ms);
        std::printf("round %d: key release to paste keys %.1f ms%s (load %.2f)\n", round, ms,
                    right ? "" : (" — pasted \"" + text + "\"").c_str(), load);
        std::fflush(stdout);
        // The program rests between dictations. A dictation into a window whose program read the
        // last one less than 3 s ago waits for it to finish reading first, which is not the
        // program's own overhead: the rounds are further apart than that.
        std::this_thread::sleep_for(3500ms);
    }
    if (got.empty()) return 1;
    std::vector<double> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                            : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("key release to paste keys over %zu rounds: median %.1f ms, min %.1f ms, max %.1f ms\n", got.size(),
                median, sorted.front(), sorted.back());
    return failures == 0 ? 0 : 1;
}
