/*
 * Reads a window's properties straight from the X server, so that a test can check what was really
 * set on it. Both entry points open their own connection, search the window tree from the default
 * root for an exact title, query the match and disconnect. A missing display or window ends them
 * early with an empty result or -1. A property the window lacks leaves the matching defaults in
 * the result.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace zirv::test {

namespace {

// Closes the connection on each early return too; d is null when no display could be opened.
struct Conn {
    Display* d = XOpenDisplay(nullptr);
    ~Conn() {
        if (d) XCloseDisplay(d);
    }
};

::Window find(Display* d, ::Window root, const std::string& title) {
    ::Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &r, &parent, &children, &n)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        // Depth first: a window is tested before its children, and the first match ends the
        // search. Descending matters because window managers often reparent a window into a frame.
        if (!found) found = find(d, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<XWindowFacts> x_window_facts(const std::string& title) {
    Conn c;
    if (!c.d) return std::nullopt;
    ::Window w = find(c.d, DefaultRootWindow(c.d), title);
    if (!w) return std::nullopt;
    XWindowFacts f;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(c.d, w, &attrs)) f.depth = attrs.depth;

    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.d, w, XInternAtom(c.d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &n, &after, &data) == Success && data) {
        // Xlib hands out 32-bit property items as C longs, the size of Atom, even where a long has
        // 64 bits.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(c.d, atoms[i]);
            f.net_wm_state.push_back(name);
            XFree(name);
        }
        XFree(data);
    }
    if (XWMHints* wm = XGetWMHints(c.d, w)) {
        f.has_input_hint = wm->flags & InputHint;
        f.input = wm->input;
        XFree(wm);
    }
    data = nullptr;
    if (XGetWindowProperty(c.d, w, XInternAtom(c.d, "_MOTIF_WM_HINTS", False), 0, 5, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success && data) {
        auto* motif = reinterpret_cast<unsigned long*>(data);
        // The third item exists only if three came back. Flags 2 with decorations 0 gives a
        // present hint asking for none.
        if (n >= 3) {
            f.has_decorations_hint = motif[0] & 2;
            f.decorations = motif[2];
        }
        XFree(data);
    }
    int count = -1, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(c.d, w, ShapeInput, &count, &ordering);
    // The count tells the cases apart, as an empty shape also gives no array: 0 means no input
    // area, -1 that the query failed.
    f.input_rectangles = count;
    if (rects) XFree(rects);
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(c.d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        f.has_min_size = true;
        f.min_width = hints.min_width;
        f.min_height = hints.min_height;
    }
    return f;
}

int x_window_alpha_at(const std::string& title, int x, int y) {
    Conn c;
    if (!c.d) return -1;
    ::Window w = find(c.d, DefaultRootWindow(c.d), title);
    if (!w) return -1;
    XImage* img = XGetImage(c.d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return -1;
    // The top byte of a 32-bit pixel: 0x80ff0000 gives 128.
    int a = int((XGetPixel(img, 0, 0) >> 24) & 0xff);
    XDestroyImage(img);
    return a;
}

}  // namespace zirv::test
