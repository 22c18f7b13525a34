// A small window for desktop tests: it takes the keyboard focus and writes what it receives to a
// log file, one line per event:
//   ready                  it is mapped and has the focus
//   press <keysym>         a key press (keysym name, e.g. "v", "Insert", "Alt_R")
//   release <keysym>
//   paste <text>           Ctrl+V: the CLIPBOARD text it then received
//                          (newlines written as \n, backslashes as \\)
//   paste-primary <text>   Shift+Insert: the PRIMARY text it then received, as X11 terminals do
//   paste-failed           the selection gave no text
// It sets _NET_WM_PID, so the foreground process can be found from its window, and WM_CLASS
// (instance and class WM_CLASS_NAME, by default the program's file name; "-" for that default).
//   zirv_paste_target LOG_FILE [WM_CLASS_NAME [OPTION...]]
// Options, for programs that read selections the way some real ones do:
//   second-connection   fetch the selections through a second X connection of the process
//                       (as alacritty and toolkits with a clipboard connection of their own do)
//   fetch-again=MS      fetch the CLIPBOARD text a second time MS milliseconds after the first
//                       answer (as Chromium does, later on a busy machine), logged as "paste-again"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

namespace {

FILE* g_log = nullptr;

void log_line(const std::string& line) {
    std::fputs(line.c_str(), g_log);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

std::string fetched_text(Display* d, Window w, Atom prop) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
    if (data) XFree(data);
    return text;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LOG_FILE [WM_CLASS_NAME [OPTION...]]\n", argv[0]);
        return 2;
    }
    bool second_connection = false;
    int fetch_again_ms = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "second-connection") second_connection = true;
        else if (opt.rfind("fetch-again=", 0) == 0) fetch_again_ms = std::stoi(opt.substr(12));
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    g_log = std::fopen(argv[1], "w");
    if (!g_log) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        log_line("no-display");
        return 1;
    }
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 400, 200, 0, 0, 0xFFFFFF);
    XStoreName(d, win, "zirv paste target");
    const long pid = static_cast<long>(getpid());
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    std::string class_name = argc >= 3 && std::string(argv[2]) != "-" ? argv[2] : argv[0];
    if (const size_t slash = class_name.rfind('/'); slash != std::string::npos) class_name.erase(0, slash + 1);
    XClassHint hint{class_name.data(), class_name.data()};
    XSetClassHint(d, win, &hint);
    XSelectInput(d, win, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XMapRaised(d, win);

    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom clipboard_prop = XInternAtom(d, "PASTE_TARGET_DATA", False);
    const Atom primary_prop = XInternAtom(d, "PASTE_TARGET_PRIMARY", False);
    bool ready = false;

    // Where the selections are fetched: the window's own connection, or a second one.
    Display* fd = second_connection ? XOpenDisplay(nullptr) : d;
    if (!fd) {
        log_line("no-display");
        return 1;
    }
    const Window fw = second_connection ? XCreateSimpleWindow(fd, DefaultRootWindow(fd), 0, 0, 1, 1, 0, 0, 0) : win;
    XFlush(fd);
    // When the second fetch is due, and how many fetches of the current paste were answered.
    bool again = false;
    std::chrono::steady_clock::time_point again_at{};
    int answers = 0;

    for (;;) {
        // Events of both connections, and the second fetch when it is due.
        if (XPending(d) == 0 && (fd == d || XPending(fd) == 0)) {
            pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {ConnectionNumber(fd), POLLIN, 0}};
            int timeout = -1;
            if (again) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(again_at - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            ::poll(p, fd == d ? 1 : 2, timeout);
        }
        if (again && std::chrono::steady_clock::now() >= again_at) {
            again = false;
            XConvertSelection(fd, clipboard, utf8, clipboard_prop, fw, CurrentTime);
            XFlush(fd);
        }
        XEvent ev;
        if (fd != d && XPending(fd) > 0) {
            XNextEvent(fd, &ev);
        } else if (XPending(d) > 0) {
            XNextEvent(d, &ev);
        } else {
            continue;
        }
        switch (ev.type) {
            case MapNotify:
                XSetInputFocus(d, win, RevertToParent, CurrentTime);
                break;
            case FocusIn:
                if (!ready) {
                    ready = true;
                    log_line("ready");
                }
                break;
            case KeyPress:
            case KeyRelease: {
                const KeySym sym = XLookupKeysym(&ev.xkey, 0);
                const char* name = XKeysymToString(sym);
                const bool press = ev.type == KeyPress;
                log_line(std::string(press ? "press " : "release ") + (name ? name : "?"));
                const bool ctrl_v = sym == XK_v && (ev.xkey.state & ControlMask);
                const bool shift_insert = sym == XK_Insert && (ev.xkey.state & ShiftMask);
                if (press && ctrl_v) {
                    answers = 0;
                    XConvertSelection(fd, clipboard, utf8, clipboard_prop, fw, ev.xkey.time);
                }
                if (press && shift_insert) XConvertSelection(fd, XA_PRIMARY, utf8, primary_prop, fw, ev.xkey.time);
                XFlush(fd);
                break;
            }
            case SelectionNotify: {
                if (ev.xselection.property == None) {
                    log_line("paste-failed");
                    break;
                }
                const Atom prop = ev.xselection.property;
                const std::string text = fetched_text(fd, fw, prop);
                if (prop == primary_prop) {
                    log_line("paste-primary " + escaped(text));
                    break;
                }
                log_line((answers++ == 0 ? "paste " : "paste-again ") + escaped(text));
                if (answers == 1 && fetch_again_ms >= 0) {
                    again = true;
                    again_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(fetch_again_ms);
                }
                break;
            }
            default:
                break;
        }
    }
}
