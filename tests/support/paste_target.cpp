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
// (instance and class WM_CLASS_NAME, by default the program's file name).
//   zirv_paste_target LOG_FILE [WM_CLASS_NAME]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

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

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s LOG_FILE [WM_CLASS_NAME]\n", argv[0]);
        return 2;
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
    std::string class_name = argc == 3 ? argv[2] : argv[0];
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

    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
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
                if (press && ctrl_v) XConvertSelection(d, clipboard, utf8, clipboard_prop, win, ev.xkey.time);
                if (press && shift_insert) XConvertSelection(d, XA_PRIMARY, utf8, primary_prop, win, ev.xkey.time);
                break;
            }
            case SelectionNotify: {
                if (ev.xselection.property == None) {
                    log_line("paste-failed");
                    break;
                }
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                const Atom prop = ev.xselection.property;
                XGetWindowProperty(d, win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data);
                std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
                if (data) XFree(data);
                log_line((prop == primary_prop ? "paste-primary " : "paste ") + escaped(text));
                break;
            }
            default:
                break;
        }
    }
}
