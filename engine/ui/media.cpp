/*
 * Holds the process-wide media settings and tells widgets about changes. The setters for text
 * scale and reduced motion store the value, send a MediaChangeEvent to the widgets of the watched
 * windows and then emit changed(); the brightness setters emit the signal alone. Resizes take a
 * deferred path: the event filter notes the window, and a zero timer sends it the event from the
 * event loop.
 */
#include "engine/ui/media.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tavix::ui {

QEvent::Type MediaChangeEvent::eventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

namespace {

// The desktop's "reduce animations" choice: TAVIX_REDUCED_MOTION, else the GTK setting.
bool detectReducedMotion() {
    const QByteArray env = qgetenv("TAVIX_REDUCED_MOTION");
    // Any non-empty value settles it, so "0" means no reduction even if the GTK files say
    // otherwise.
    if (!env.isEmpty()) return env == "1" || env.toLower() == "true";
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    for (const char* rel : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
        QFile f(config + QLatin1String(rel));
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine()).trimmed().remove(QLatin1Char(' '));
            // The first file that has the key decides, GTK 4 before GTK 3. Spaces are already
            // removed, so "gtk-enable-animations = 0" matches too.
            if (line.startsWith(QLatin1String("gtk-enable-animations=")))
                return line.endsWith(QLatin1String("=false")) || line.endsWith(QLatin1String("=0"));
        }
    }
    return false;
}

}  // namespace

MediaInfo::MediaInfo() {
    reducedMotion_ = detectReducedMotion();
}

MediaInfo& MediaInfo::instance() {
    static MediaInfo* info = new MediaInfo();  // lives for the process
    return *info;
}

void MediaInfo::setPlatformTextScale(double scale) {
    // The negated test refuses NaN as well as zero and negative scales; an unchanged value causes
    // no broadcast.
    if (!(scale > 0) || scale == platformTextScale_) return;
    platformTextScale_ = scale;
    broadcastAll();
}

void MediaInfo::setTextScale(double scale) {
    if (!(scale > 0) || scale == textScale_) return;
    textScale_ = scale;
    broadcastAll();
}

void MediaInfo::setReducedMotion(bool on) {
    if (on == reducedMotion_) return;
    reducedMotion_ = on;
    broadcastAll();
}

Brightness MediaInfo::platformBrightness() const {
    // -1 stands for no override; 0 and 1 are the enum's own values.
    if (brightnessOverride_ >= 0) return static_cast<Brightness>(brightnessOverride_);
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Brightness::Dark;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightnessF() < 0.5 ? Brightness::Dark : Brightness::Light;
}

void MediaInfo::setPlatformBrightness(Brightness b) {
    brightnessOverride_ = static_cast<int>(b);
    emit changed();
}

void MediaInfo::clearPlatformBrightness() {
    brightnessOverride_ = -1;
    emit changed();
}

void MediaInfo::setAnimationsEnabled(bool on) {
    animationsEnabled_ = on;
}

void MediaInfo::setTimeScale(double scale) {
    if (scale > 0) timeScale_ = scale;
}

int MediaInfo::animationMs(int ms) const {
    if (!animationsEnabled_ || ms <= 0) return 0;
    // At a time scale of 0.01, 300 ms gives 3, while 5 ms rounds to 0 and is raised to 1, so 0
    // keeps meaning no animation.
    return std::max(1, static_cast<int>(std::lround(ms * timeScale_)));
}

int MediaInfo::timerMs(int ms) const {
    if (ms <= 0) return 0;
    return std::max(1, static_cast<int>(std::lround(ms * timeScale_)));
}

void MediaInfo::watchWindow(QWidget* window) {
    if (!window) return;
    for (const auto& w : windows_)
        if (w == window) return;
    // Destroyed windows have turned into null pointers; dropping them here keeps the list from
    // growing.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](const auto& p) { return !p; }),
                   windows_.end());
    windows_.emplace_back(window);
    window->installEventFilter(this);
}

bool MediaInfo::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        auto* re = static_cast<QResizeEvent*>(event);
        if (re->oldSize() != re->size()) scheduleBroadcast(static_cast<QWidget*>(watched));
    }
    return false;
}

void MediaInfo::scheduleBroadcast(QWidget* window) {
    for (const auto& p : pending_)
        if (p == window) return;
    pending_.emplace_back(window);
    // The first entry arms the timer and later ones join the list. The list is emptied before
    // sending, so a resize caused by a handler arms a new timer.
    if (pending_.size() == 1) {
        // Coalesce a burst of resizes into one notice.
        QTimer::singleShot(0, this, [this] {
            auto list = std::move(pending_);
            pending_.clear();
            for (const auto& w : list)
                if (w) broadcast(w);
        });
    }
}

void MediaInfo::broadcastAll() {
    for (const auto& w : windows_)
        if (w) broadcast(w);
    emit changed();
}

void MediaInfo::broadcast(QWidget* root) {
    if (!root) return;
    // Handlers run inside sendEvent and may delete other widgets; the guarded pointers collected
    // up front then turn null and are skipped.
    QList<QPointer<QWidget>> targets;
    targets.append(root);
    for (QWidget* w : root->findChildren<QWidget*>()) targets.append(w);
    for (const auto& w : targets) {
        if (!w) continue;
        MediaChangeEvent ev;
        QCoreApplication::sendEvent(w, &ev);
    }
}

}  // namespace tavix::ui
