// A plain X11 program for the window tests: one titled top-level window (optionally without a
// title), its id printed on stdout, then it waits until the X server goes away or it is killed.
// Copied under another name it plays a blocked program.
//   x_window_helper [--no-focus] [title]   --no-focus: a window that never takes the input focus
//                                          (input hint false, no WM_TAKE_FOCUS), like xclock
//   x_window_helper --destroy <window>     destroys another client's window, as a rogue tool would
//   x_window_helper --name-active <window> writes the root window's _NET_ACTIVE_WINDOW (0: none)
//                                          itself, past the window manager
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

int main(int argc, char** argv) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return 1;
    if (argc == 3 && std::strcmp(argv[1], "--destroy") == 0) {
        xcb_void_cookie_t done =
            xcb_destroy_window_checked(c, static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
        xcb_generic_error_t* error = xcb_request_check(c, done);
        std::free(error);
        xcb_disconnect(c);
        return error ? 1 : 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--name-active") == 0) {
        const auto window = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
        xcb_void_cookie_t done =
            xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, it.data->root,
                                        Atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
        xcb_generic_error_t* error = xcb_request_check(c, done);
        std::free(error);
        xcb_disconnect(c);
        return error ? 1 : 0;
    }
    int arg = 1;
    bool noFocus = false;
    if (arg < argc && std::strcmp(argv[arg], "--no-focus") == 0) {
        noFocus = true;
        ++arg;
    }
    std::string title = arg < argc ? argv[arg] : "";
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, 480, 320, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    if (!title.empty()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                            title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 8,
                            title.size(), title.data());
    }
    if (noFocus) {
        xcb_icccm_wm_hints_t hints{};
        xcb_icccm_wm_hints_set_input(&hints, 0);
        xcb_icccm_wm_hints_set_normal(&hints);
        xcb_icccm_set_wm_hints(c, w, &hints);
    }
    uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    xcb_flush(c);
    std::printf("%u\n", w);
    std::fflush(stdout);
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) std::free(ev);
    xcb_disconnect(c);
    return 0;
}
