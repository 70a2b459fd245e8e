// X11 window system: one xcb connection for requests (usable from any thread) and a second one
// that only the watcher thread reads, on which the root window's PropertyNotify events for
// _NET_ACTIVE_WINDOW and the window manager's client lists arrive. The watcher sleeps in poll() on
// that connection and an eventfd that ends it; nothing is polled on a timer.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/window_system.h"

namespace tavix::platform {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One connection with its EWMH atoms.
struct XConnection {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_ewmh_connection_t ewmh{};
    bool ewmhReady = false;
    xcb_atom_t changeState = XCB_NONE;  // ICCCM WM_CHANGE_STATE

    bool Open(const char* displayName) {
        int screenNumber = 0;
        conn = xcb_connect(displayName, &screenNumber);
        if (!conn || xcb_connection_has_error(conn)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
        if (!it.rem) return false;
        screen = it.data;
        xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn, &ewmh);
        ewmhReady = cookies && xcb_ewmh_init_atoms_replies(&ewmh, cookies, nullptr);
        if (!ewmhReady) return false;
        static const char kChangeState[] = "WM_CHANGE_STATE";
        Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            conn, xcb_intern_atom(conn, 0, sizeof kChangeState - 1, kChangeState), nullptr));
        changeState = atom ? atom->atom : XCB_NONE;
        return true;
    }
    ~XConnection() {
        if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
        if (conn) xcb_disconnect(conn);
    }
    bool Broken() const { return !conn || xcb_connection_has_error(conn); }

    xcb_window_t ReadActiveWindow() {
        xcb_window_t active = XCB_NONE;
        if (Broken()) return active;
        if (!xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, 0), &active, nullptr))
            return XCB_NONE;
        return active;
    }

    // The managed top-level windows, bottom to top when the window manager keeps the stacking
    // list (else in its client list's order); empty when it keeps neither.
    std::vector<xcb_window_t> ReadClients() {
        std::vector<xcb_window_t> out;
        if (Broken()) return out;
        xcb_ewmh_get_windows_reply_t list;
        if (xcb_ewmh_get_client_list_stacking_reply(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, 0), &list,
                                                    nullptr) ||
            xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, 0), &list, nullptr)) {
            out.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        return out;
    }

    bool Viewable(xcb_window_t window) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }
};

// What the client lists said last: which windows were managed, and which viewable one was on top.
// Each managed window's own map events are watched too, so a window that is mapped after the list
// named it (or mapped again from its icon) is seen however the window manager orders its updates.
struct ClientWatch {
    std::set<xcb_window_t> known;
    xcb_window_t top = XCB_NONE;

    // Takes the lists as they are now and gives the windows just managed and viewable, or raised
    // to the top, in that order, each once.
    std::vector<xcb_window_t> Update(XConnection& watch) {
        std::vector<xcb_window_t> clients = watch.ReadClients();
        std::vector<xcb_window_t> shown;
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        for (xcb_window_t w : clients) {
            if (known.count(w)) continue;
            xcb_change_window_attributes(watch.conn, w, XCB_CW_EVENT_MASK, &mask);
            if (watch.Viewable(w)) shown.push_back(w);
        }
        xcb_window_t newTop = XCB_NONE;
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            if (std::find(shown.begin(), shown.end(), *it) != shown.end() || watch.Viewable(*it)) {
                newTop = *it;
                break;
            }
        }
        if (newTop != XCB_NONE && newTop != top &&
            std::find(shown.begin(), shown.end(), newTop) == shown.end())
            shown.push_back(newTop);
        top = newTop;
        known = std::set<xcb_window_t>(clients.begin(), clients.end());
        return shown;
    }
};

class X11WindowSystem final : public WindowSystem {
  public:
    bool Open(const char* displayName) {
        if (!requests_.Open(displayName)) return false;
        // The X-Resource extension names a window's client process without trusting the client.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(requests_.conn, &xcb_res_id);
        if (ext && ext->present) {
            Reply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(
                requests_.conn, xcb_res_query_version(requests_.conn, 1, 2), nullptr));
            hasXRes_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
        }
        displayName_ = displayName ? displayName : "";
        return true;
    }

    ~X11WindowSystem() override { StopWatching(); }

    bool Watch(std::function<void(WindowHandle)> onActive,
               std::function<void(WindowHandle)> onShown) override {
        StopWatching();
        auto watch = std::make_unique<XConnection>();
        if (!watch->Open(displayName_.empty() ? nullptr : displayName_.c_str())) return false;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_void_cookie_t c =
            xcb_change_window_attributes_checked(watch->conn, watch->screen->root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* e = xcb_request_check(watch->conn, c)) {
            std::free(e);
            return false;
        }
        int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0) return false;
        stopFd_ = stop;
        thread_ = std::thread([this, w = std::move(watch), cb = std::move(onActive),
                               shown = std::move(onShown)]() mutable { Run(*w, cb, shown); });
        return true;
    }

    void StopWatching() override {
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(stopFd_);
        stopFd_ = -1;
    }

    WindowHandle ActiveWindow() override {
        std::lock_guard<std::mutex> lock(ewmhMutex_);
        return requests_.ReadActiveWindow();
    }

    pid_t ProcessOfWindow(WindowHandle window) override {
        if (!window || requests_.Broken()) return 0;
        xcb_connection_t* c = requests_.conn;
        auto xid = static_cast<xcb_window_t>(window);
        if (hasXRes_) {
            xcb_res_client_id_spec_t spec{xid, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            Reply<xcb_res_query_client_ids_reply_t> r(
                xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
            if (r) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem;
                     xcb_res_client_id_value_next(&it)) {
                    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
                    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
                    uint32_t pid = *xcb_res_client_id_value_value(it.data);
                    if (pid > 0) return static_cast<pid_t>(pid);
                }
            }
        }
        uint32_t pid = 0;
        std::lock_guard<std::mutex> lock(ewmhMutex_);
        if (xcb_ewmh_get_wm_pid_reply(&requests_.ewmh, xcb_ewmh_get_wm_pid(&requests_.ewmh, xid), &pid,
                                      nullptr))
            return static_cast<pid_t>(pid);
        return 0;
    }

    std::string ExecutableOfWindow(WindowHandle window) override {
        pid_t pid = ProcessOfWindow(window);
        return pid > 0 ? ExecutableOfProcess(pid) : std::string();
    }

    std::string WindowTitle(WindowHandle window) override {
        if (!window || requests_.Broken()) return {};
        auto xid = static_cast<xcb_window_t>(window);
        {
            std::lock_guard<std::mutex> lock(ewmhMutex_);
            xcb_ewmh_get_utf8_strings_reply_t name;
            if (xcb_ewmh_get_wm_name_reply(&requests_.ewmh, xcb_ewmh_get_wm_name(&requests_.ewmh, xid), &name,
                                           nullptr)) {
                std::string out(name.strings, name.strings_len);
                xcb_ewmh_get_utf8_strings_reply_wipe(&name);
                if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
                if (!out.empty()) return out;
            }
        }
        xcb_icccm_get_text_property_reply_t prop;
        if (xcb_icccm_get_wm_name_reply(requests_.conn, xcb_icccm_get_wm_name(requests_.conn, xid), &prop,
                                        nullptr)) {
            std::string out(prop.name, prop.name_len);
            xcb_icccm_get_text_property_reply_wipe(&prop);
            if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
            return out;
        }
        return {};
    }

    std::optional<WindowRect> WindowGeometry(WindowHandle window) override {
        if (!window || requests_.Broken()) return std::nullopt;
        xcb_connection_t* c = requests_.conn;
        auto xid = static_cast<xcb_window_t>(window);
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, xid), nullptr));
        if (!g) return std::nullopt;
        Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, xid, requests_.screen->root, 0, 0), nullptr));
        if (!t) return std::nullopt;
        return WindowRect{t->dst_x, t->dst_y, g->width, g->height};
    }

    void Iconify(WindowHandle window) override {
        if (!window || requests_.Broken()) return;
        std::lock_guard<std::mutex> lock(ewmhMutex_);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = static_cast<xcb_window_t>(window);
        ev.type = requests_.changeState;
        ev.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
        xcb_send_event(requests_.conn, 0, requests_.screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(requests_.conn);
    }

    void Activate(WindowHandle window) override {
        if (!window || requests_.Broken()) return;
        std::lock_guard<std::mutex> lock(ewmhMutex_);
        // Source "pager": window managers honour it without focus-stealing checks.
        xcb_ewmh_request_change_active_window(&requests_.ewmh, 0, static_cast<xcb_window_t>(window),
                                              XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME, XCB_NONE);
        xcb_flush(requests_.conn);
    }

  private:
    // Selects the window's own structure events on the watch connection, so that its destruction is
    // seen (the same mask the client lists' windows get).
    static void WatchDestroy(XConnection& watch, xcb_window_t window) {
        if (window == XCB_NONE) return;
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(watch.conn, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(watch.conn);
    }

    void Run(XConnection& watch, const std::function<void(WindowHandle)>& onActive,
             const std::function<void(WindowHandle)>& onShown) {
        // Only changes are reported, not the window that is active (or on top) when watching starts.
        xcb_window_t last = watch.ReadActiveWindow();
        WatchDestroy(watch, last);
        ClientWatch clients;
        if (onShown) clients.Update(watch);
        pollfd fds[2] = {{xcb_get_file_descriptor(watch.conn), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            // Only this thread uses the watch connection, so every event is seen here before poll().
            // A burst of events is read whole first; each list is then read once.
            bool activeChanged = false, clientsChanged = false, activeGone = false;
            std::vector<xcb_window_t> mapped;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(watch.conn)) {
                const int type = ev->response_type & 0x7F;
                if (type == XCB_PROPERTY_NOTIFY) {
                    xcb_atom_t atom = reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom;
                    activeChanged = activeChanged || atom == watch.ewmh._NET_ACTIVE_WINDOW;
                    clientsChanged = clientsChanged || atom == watch.ewmh._NET_CLIENT_LIST_STACKING ||
                                     atom == watch.ewmh._NET_CLIENT_LIST;
                } else if (type == XCB_MAP_NOTIFY) {
                    auto* m = reinterpret_cast<xcb_map_notify_event_t*>(ev);
                    // A managed window's own map (selected above); the root's children are frames.
                    if (m->event == m->window && clients.known.count(m->window)) mapped.push_back(m->window);
                } else if (type == XCB_DESTROY_NOTIFY) {
                    // The active window went away (its program ended) whether or not the window
                    // manager names another one.
                    auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
                    activeGone = activeGone || (last != XCB_NONE && d->window == last);
                }
                std::free(ev);
            }
            if (onShown)
                for (xcb_window_t w : mapped) onShown(w);
            if (activeChanged || activeGone) {
                xcb_window_t now = activeChanged ? watch.ReadActiveWindow() : last;
                if (activeGone && now == last) now = XCB_NONE;  // a stale name of the destroyed one
                if (now != last) {
                    last = now;
                    WatchDestroy(watch, now);
                    onActive(now);
                }
            }
            if (clientsChanged && onShown)
                for (xcb_window_t w : clients.Update(watch)) onShown(w);
            if (watch.Broken()) return;  // the X server went away
            // Events that came in while the lists were read wait in the queue, not on the socket.
            if (activeChanged || clientsChanged || !mapped.empty()) continue;
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    XConnection requests_;
    bool hasXRes_ = false;
    std::string displayName_;
    // The EWMH helpers share reply buffers of the connection object; one caller at a time.
    std::mutex ewmhMutex_;
    std::thread thread_;
    int stopFd_ = -1;
};

}  // namespace

std::unique_ptr<WindowSystem> OpenX11WindowSystem(const char* displayName) {
    const char* name = displayName ? displayName : std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    auto ws = std::make_unique<X11WindowSystem>();
    if (!ws->Open(name)) return nullptr;
    return ws;
}

std::string ExecutableOfProcess(pid_t pid) {
    if (pid <= 0) return {};
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string path = target.string();
    // A program replaced on disk while it runs still names its old file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

}  // namespace tavix::platform
