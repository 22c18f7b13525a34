// Key press to HUD on screen. Puts a white backdrop under the HUD's place, then for each round
// presses right Alt through XTest, reads the screen every millisecond until the recording pill
// (dark, with its dot) covers the HUD's place, holds the key for a while, lets go and waits until
// the place is white again (the dictation has ended and the HUD rests). Prints one line per round
// and a summary; the first round is the first HUD after the program's start.
//
//   hud_latency_probe [ROUNDS] [HOLD_MS]
//
// The HUD's place is the bottom centre of the screen (120 x 30, 90 pixels above the bottom), as
// on the test desktop, which has a single monitor and no panel.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

constexpr int kWidth = 120, kHeight = 30, kGap = 90;

struct Probe {
    Display* d = nullptr;
    int x = 0, y = 0;

    // Luma of the screen's pixel at the HUD's (i, j).
    int luma(XImage* img, int i, int j) {
        unsigned long p = XGetPixel(img, i, j);
        int r = int((p & img->red_mask) >> 16), g = int((p & img->green_mask) >> 8), b = int(p & img->blue_mask);
        return (r * 3 + g * 6 + b) / 10;
    }

    // Whether the recording pill covers the HUD's place: its dark body above and below the
    // meter, at both ends and in the middle, and its cyan dot at the left end (a window that is
    // on the screen before its page's picture has arrived is dark, but has no dot).
    bool pill() {
        XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, kWidth, kHeight, AllPlanes, ZPixmap);
        if (!img) return false;
        bool dark = true;
        for (int i : {30, 60, 90})
            for (int j : {3, 26}) dark = dark && luma(img, i, j) < 96;
        bool dot = false;
        for (int i = 10; i <= 16 && !dot; ++i)
            for (int j = 12; j <= 18 && !dot; ++j) {
                unsigned long p = XGetPixel(img, i, j);
                dot = ((p & img->green_mask) >> 8) > 120 && (p & img->blue_mask) > 120;
            }
        XDestroyImage(img);
        return dark && dot;
    }

    // Whether the whole place shows the white backdrop.
    bool blank() {
        XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, kWidth, kHeight, AllPlanes, ZPixmap);
        if (!img) return false;
        bool white = true;
        for (int j = 0; j < kHeight && white; ++j)
            for (int i = 0; i < kWidth && white; ++i) white = luma(img, i, j) > 245;
        XDestroyImage(img);
        return white;
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const int hold_ms = argc > 2 ? std::max(100, std::atoi(argv[2])) : 700;
    Probe p;
    p.d = XOpenDisplay(nullptr);
    if (!p.d) {
        std::fprintf(stderr, "hud probe: no display\n");
        return 1;
    }
    const int sw = DisplayWidth(p.d, DefaultScreen(p.d)), sh = DisplayHeight(p.d, DefaultScreen(p.d));
    p.x = (sw - kWidth) / 2;
    p.y = sh - kHeight - kGap;

    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xffffff;
    Window backdrop = XCreateWindow(p.d, DefaultRootWindow(p.d), p.x - 40, p.y - 20, kWidth + 80, kHeight + 40, 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(p.d, backdrop);
    XLowerWindow(p.d, backdrop);
    XSync(p.d, False);

    zirv::test::XTestKeys keys;
    if (!keys.ok()) return 1;
    std::vector<double> got;
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        const auto settle = Clock::now();
        while (!p.blank()) {
            if (ms_since(settle) > 30000) {
                std::fprintf(stderr, "hud probe: the HUD's place never showed the backdrop alone\n");
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);  // the page settles after the last HUD
        const double load = load_average();
        const auto t0 = Clock::now();
        keys.press("Alt_R");
        double latency = -1;
        while (ms_since(t0) < 10000) {
            if (p.pill()) {
                latency = ms_since(t0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        while (ms_since(t0) < hold_ms) std::this_thread::sleep_for(5ms);
        keys.release("Alt_R");
        if (latency < 0) {
            ++failures;
            std::printf("round %d: no pill within 10 s (load %.2f)\n", round, load);
        } else {
            got.push_back(latency);
            std::printf("round %d%s: key press to pill on screen %.1f ms (load %.2f)\n", round,
                        round == 1 ? " (first after start)" : "", latency, load);
        }
        std::fflush(stdout);
    }
    if (got.size() > 1) {
        std::vector<double> later(got.begin() + 1, got.end());
        std::sort(later.begin(), later.end());
        std::printf("first %.1f ms; later: median %.1f ms, max %.1f ms (%zu rounds)\n", got.front(),
                    later[later.size() / 2], later.back(), later.size());
    }
    XDestroyWindow(p.d, backdrop);
    XCloseDisplay(p.d);
    return failures ? 1 : 0;
}
