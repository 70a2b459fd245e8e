#pragma once
// The Xlib reactor of bench/x_frames.h, run in a child process: a window that is filled with the
// other colour at each press. Prints its window id once mapped; ends when its standard input
// closes. Xlib's macros clash with Qt's headers, so a program includes this file after all others.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace benchx {

int runXlibReactor() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const int s = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, 400, 300, 0, BlackPixel(d, s), WhitePixel(d, s));
    XSelectInput(d, w, ButtonPressMask | ExposureMask | StructureNotifyMask);
    XStoreName(d, w, "Xlib reactor");
    XMapWindow(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    bool dark = false, announced = false;
    const int fd = ConnectionNumber(d);
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == Expose && !announced) {
                announced = true;
                std::printf("WINDOW %lu\n", w);
                std::fflush(stdout);
            }
            if (e.type == ButtonPress || e.type == Expose) {
                if (e.type == ButtonPress) dark = !dark;
                XSetForeground(d, gc, dark ? BlackPixel(d, s) : WhitePixel(d, s));
                XFillRectangle(d, w, gc, 0, 0, 400, 300);
                XFlush(d);
            }
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[1].revents) {
            char b;
            if (::read(0, &b, 1) <= 0) break;
        }
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return 0;
}

}  // namespace benchx
