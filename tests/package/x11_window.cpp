// Looks at and closes top-level windows of an X display (no window manager needed), for the
// package test:
//   x11_window find <pid> <title>   id of the process's viewable top-level window with that title
//   x11_window geometry <id>        "x y width height" in screen pixels
//   x11_window colours <id>         number of distinct colours the window shows
//   x11_window close <id>           asks the window to close, as a window manager does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

namespace {

// Windows come and go while they are looked at; a vanished one is simply not a match.
int ignoreErrors(Display *, XErrorEvent *)
{
    // Xlib's default handler would end the process on a protocol error; returning lets the failed
    // call report it to its caller instead.
    return 0;
}

struct XFreeDeleter
{
    void operator()(void *data) const { XFree(data); }
};

// A property's raw value, or nothing when the window lacks it.
std::unique_ptr<unsigned char, XFreeDeleter> property(
    Display *display, Window window, const char *name, Atom type, unsigned long &items)
{
    Atom actualType = None;
    int format = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    items = 0;
    // The length counts 32-bit units, so at most 4096 bytes are read and a longer title could not
    // match.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type,
            &actualType, &format, &items, &remaining, &data)
            != Success
        || actualType != type) {
        // A property of another type still makes the call succeed, so a buffer may have to be
        // freed here.
        if (data)
            XFree(data);
        items = 0;
        return nullptr;
    }
    return std::unique_ptr<unsigned char, XFreeDeleter>(data);
}

bool isViewable(Display *display, Window window)
{
    XWindowAttributes attributes;
    // When the window is gone the first test fails, and the unfilled attributes are not read.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

int find(Display *display, unsigned long pid, const std::string &title)
{
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 1;
    // Frees the list on each way out, including the return from inside the loop.
    const std::unique_ptr<Window, XFreeDeleter> owned(children);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // Only direct children of the root are searched, in stacking order from the bottom, so the
    // lowest match wins.
    for (unsigned int i = 0; i < count; ++i) {
        unsigned long items = 0;
        const auto windowPid = property(display, children[i], "_NET_WM_PID", XA_CARDINAL, items);
        // Xlib delivers 32-bit items as an array of long, even where long has 64 bits. A missing
        // property leaves items at 0, so the null pointer is not dereferenced.
        if (items != 1 || *reinterpret_cast<unsigned long *>(windowPid.get()) != pid)
            continue;
        const auto name = property(display, children[i], "_NET_WM_NAME", utf8, items);
        // For this text property items counts bytes, so the comparison covers the whole title, not
        // just up to a terminator.
        if (!name || std::string(reinterpret_cast<char *>(name.get()), items) != title)
            continue;
        if (isViewable(display, children[i])) {
            std::printf("0x%lx\n", children[i]);
            return 0;
        }
    }
    return 1;
}

int geometry(Display *display, Window window)
{
    XWindowAttributes attributes;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, so the window's own origin (0, 0)
    // is translated to the root's coordinates.
    if (!XGetWindowAttributes(display, window, &attributes)
        || !XTranslateCoordinates(
            display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return 1;
    std::printf("%d %d %d %d\n", x, y, attributes.width, attributes.height);
    return 0;
}

int colours(Display *display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return 1;
    // The server refuses this for a window that is not viewable or reaches off the screen; the
    // result is then null.
    XImage *image
        = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return 1;
    // Holds each raw pixel value once, so a window filled with one colour gives 1.
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    std::printf("%zu\n", seen.size());
    return 0;
}

int close(Display *display, Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    if (!XSendEvent(display, window, False, NoEventMask, &event))
        return 1;
    // Waits until the server has handled the request. Success means the message was sent, not that
    // the window has closed.
    XSync(display, False);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    // argc includes the program name, so find with its two arguments gives 4.
    const bool known = (command == "find" && argc == 4)
        || ((command == "geometry" || command == "colours" || command == "close") && argc == 3);
    if (!known) {
        std::fputs("usage: x11_window find <pid> <title> | geometry|colours|close <id>\n", stderr);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("x11_window: cannot open the display\n", stderr);
        return 1;
    }
    // Installed before the first request about a window, since that window may already be gone.
    XSetErrorHandler(ignoreErrors);
    int result = 1;
    if (command == "find") {
        result = find(display, std::strtoul(argv[2], nullptr, 10), argv[3]);
    } else {
        // Base 0 accepts the hexadecimal form find prints as well as decimal: 0x10 and 16 name the
        // same window.
        const Window window = std::strtoul(argv[2], nullptr, 0);
        if (command == "geometry")
            result = geometry(display, window);
        else if (command == "colours")
            result = colours(display, window);
        else
            result = close(display, window);
    }
    XCloseDisplay(display);
    return result;
}
