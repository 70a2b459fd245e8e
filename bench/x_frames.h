#pragma once
// Input to frame on a real X display (Xvfb with openbox), as the X server sees it: a connection of
// the benchmark's own presses the mouse through XTest and hears, through Damage, every drawing the
// server does on the watched window. A frame has reached the X server when its damage arrives; the
// last frame of an update is known once the program's own connection has made a round trip (every
// drawing it sent is done) and a marker sent after it has come back on the watching connection.
//
// Beside the app's figures, measured the same way in the same run:
//  - QtClickRepaint: a Qt window whose label changes at each click (the toolkit's own floor);
//  - the Xlib reactor (bench/xlib_reactor.h): a 60-line Xlib program that fills its window at each
//    press (the floor of the display path: XTest, the server, one client, Damage).
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace benchx {

inline long long nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A part of a window, in its own coordinates.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The benchmark's own connection: XTest input, Damage on watched windows, a marker to sync on.
class FrameWatch {
  public:
    FrameWatch() {
        c_ = xcb_connect(nullptr, nullptr);
        if (!c_ || xcb_connection_has_error(c_)) return;
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
        const xcb_query_extension_reply_t* test = xcb_get_extension_data(c_, &xcb_test_id);
        if (!damage || !damage->present || !test || !test->present) return;
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        xcb_damage_query_version_reply_t* v =
            xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr);
        std::free(v);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        marker_ = xcb_generate_id(c_);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, marker_, screen_->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_intern_atom_reply_t* a =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 12, "BENCH_MARKER"), nullptr);
        if (a) markerAtom_ = a->atom;
        std::free(a);
        xcb_flush(c_);
        ok_ = markerAtom_ != XCB_NONE;
        if (ok_) reader_ = std::thread([this] { read(); });
    }
    ~FrameWatch() {
        if (reader_.joinable()) {
            stop_ = true;
            mark();  // wakes the reader
            reader_.join();
        }
        if (c_) xcb_disconnect(c_);
    }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    bool ok() const { return ok_; }

    // Every drawing on the window (and its children) from now on is a frame.
    void watch(uint32_t window) {
        const xcb_damage_damage_t d = xcb_generate_id(c_);
        xcb_damage_create(c_, d, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(c_);
        sync();
    }

    // The window's top left corner on the root window.
    std::pair<int, int> origin(uint32_t window) {
        xcb_translate_coordinates_reply_t* r = xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0), nullptr);
        std::pair<int, int> out{0, 0};
        if (r) out = {r->dst_x, r->dst_y};
        std::free(r);
        return out;
    }

    void move(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        xcb_flush(c_);
    }
    // A press and release of the left button where the pointer is; gives the time it was sent.
    long long click() {
        const long long t = nowNanos();
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
        return t;
    }

    // Waits until every event the server sent this connection so far has been read and timed.
    void sync() {
        std::unique_lock<std::mutex> lock(m_);
        const unsigned want = ++markSent_;
        lock.unlock();
        mark();
        lock.lock();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return markSeen_ >= want; });
    }

    // The times of the frames that arrived after t.
    std::vector<long long> framesSince(long long t) {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<long long> out;
        for (long long f : frames_)
            if (f >= t) out.push_back(f);
        return out;
    }
    // Waits up to timeoutMs for a frame after t; gives its time or -1.
    long long firstFrameAfter(long long t, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_);
        long long found = -1;
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (long long f : frames_)
                if (f >= t) {
                    found = f;
                    return true;
                }
            return false;
        });
        return found;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(m_);
        frames_.clear();
        areas_.clear();
    }
    // The frames after t with the part of the window each drew.
    std::vector<std::pair<long long, Area>> drawnSince(long long t) {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::pair<long long, Area>> out;
        for (std::size_t i = 0; i < frames_.size(); ++i)
            if (frames_[i] >= t) out.emplace_back(frames_[i], areas_[i]);
        return out;
    }

  private:
    void mark() {
        const uint32_t value = markCount_++;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, marker_, markerAtom_, XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c_);
    }
    void read() {
        while (!stop_) {
            xcb_generic_event_t* e = xcb_wait_for_event(c_);
            if (!e) return;
            const long long t = nowNanos();
            const uint8_t type = e->response_type & 0x7f;
            {
                std::lock_guard<std::mutex> lock(m_);
                if (type == damageEvent_) {
                    const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
                    frames_.push_back(t);
                    areas_.push_back({d->area.x, d->area.y, d->area.width, d->area.height});
                }
                else if (type == XCB_PROPERTY_NOTIFY)
                    ++markSeen_;
            }
            cv_.notify_all();
            std::free(e);
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t marker_ = XCB_NONE;
    xcb_atom_t markerAtom_ = XCB_NONE;
    uint8_t damageEvent_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<long long> frames_;
    std::vector<Area> areas_;
    unsigned markSent_ = 0;
    unsigned markSeen_ = 0;
    uint32_t markCount_ = 0;
};

// A round trip on this program's own X connection: every drawing it sent has been done.
inline void qtRoundTrip() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return;
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// True when this program draws on an X display.
inline bool onX() {
    return qGuiApp && qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
}

// One click measured: the first frame after it and the last frame of the update it caused.
struct ClickTimes {
    double firstMs = -1;
    double lastMs = -1;
    int frames = 0;
};

// Times an update: `start` begins it and gives its time (e.g. a click); the events run until
// `arrived` holds, then `settle` completes the update (e.g. until a pass of the event loop paints
// nothing more); a round trip and the marker then give every frame that reached the server.
inline ClickTimes timeUpdate(FrameWatch& watch, const std::function<long long()>& start,
                             const std::function<void()>& settle, const std::function<bool()>& arrived,
                             const std::function<long long()>& notBefore = {}) {
    settle();
    qtRoundTrip();
    watch.sync();
    watch.forget();
    const long long t0 = start();
    if (arrived) {
        const long long deadline = t0 + 10'000'000'000LL;
        while (!arrived() && nowNanos() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    settle();
    qtRoundTrip();
    watch.sync();
    ClickTimes out;
    static const bool trace = std::getenv("BENCH_TRACE_FRAMES") != nullptr;
    // Only the frames from the program's paint of what counts on (e.g. the new page), when given.
    const long long from = notBefore ? std::max(t0, notBefore()) : t0;
    for (const auto& [t, a] : watch.drawnSince(t0)) {
        if (trace)
            std::fprintf(stderr, "frame +%.2f ms  %dx%d at %d,%d%s\n", static_cast<double>(t - t0) / 1e6, a.width,
                         a.height, a.x, a.y, t < from ? " (before)" : "");
        if (t < from) continue;
        ++out.frames;
        const double ms = static_cast<double>(t - t0) / 1e6;
        if (out.firstMs < 0) out.firstMs = ms;
        out.lastMs = ms;
    }
    return out;
}

// Moves the pointer to the widget's centre and lets its hover frames pass.
inline void pointAt(FrameWatch& watch, QWidget* target) {
    const QPoint c = target->mapToGlobal(target->rect().center());
    const QPoint o = target->window()->mapToGlobal(QPoint(0, 0));
    const auto [ox, oy] = watch.origin(static_cast<uint32_t>(target->window()->winId()));
    watch.move(ox + (c.x() - o.x()), oy + (c.y() - o.y()));
    auto pump = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    pump(60);
    // Until nothing has drawn for 150 ms (an animation still running ends first; at most 5 s).
    for (int i = 0; i < 100; ++i) {
        const long long quietSince = nowNanos() - 150'000'000LL;
        watch.sync();
        if (watch.framesSince(quietSince).empty()) break;
        pump(50);
    }
}

// A click at the widget's centre, timed.
inline ClickTimes clickAndTime(FrameWatch& watch, QWidget* target, const std::function<void()>& settle,
                               const std::function<bool()>& arrived = {},
                               const std::function<long long()>& notBefore = {}) {
    pointAt(watch, target);
    return timeUpdate(watch, [&] { return watch.click(); }, settle, arrived, notBefore);
}

// The Qt click->repaint program: a window with a label that counts clicks.
class ClickRepaint : public QWidget {
  public:
    ClickRepaint() {
        auto* l = new QVBoxLayout(this);
        label_ = new QLabel(QStringLiteral("Clicked 0 times"));
        l->addWidget(label_);
        resize(1280, 720);
    }
    int clicks() const { return clicks_; }

  protected:
    void mouseReleaseEvent(QMouseEvent*) override { label_->setText(QStringLiteral("Clicked %1 times").arg(++clicks_)); }

  private:
    QLabel* label_;
    int clicks_ = 0;
};

// The Xlib reactor (bench/xlib_reactor.h, included last by the program, after every Qt header).
int runXlibReactor();

// The reactor measured: `clicks` presses, each timed from XTest to its frame at the server.
inline std::vector<double> timeXlibReactor(FrameWatch& watch, const QString& self, int clicks) {
    QProcess p;
    p.start(self, {QStringLiteral("--xlib-reactor")});
    std::vector<double> out;
    if (!p.waitForStarted(10000)) return out;
    uint32_t window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        p.waitForReadyRead(50);
        const QByteArray line = p.readLine();
        if (line.startsWith("WINDOW ")) window = line.mid(7).trimmed().toUInt();
    }
    if (window) {
        watch.watch(window);
        const auto [x, y] = watch.origin(window);
        watch.move(x + 200, y + 150);
        for (int i = 0; i < clicks; ++i) {
            usleep(20000);
            watch.sync();
            watch.forget();
            const long long t0 = watch.click();
            const long long f = watch.firstFrameAfter(t0, 2000);
            if (f > 0) out.push_back(static_cast<double>(f - t0) / 1e6);
        }
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(3000)) p.kill();
    p.waitForFinished(1000);
    return out;
}

}  // namespace benchx
