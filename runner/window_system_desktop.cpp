#include "runner/window_system_desktop.h"

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include "runner/single_instance.h"

namespace tavix::runner {

void ActivateOwnWindow(platform::WindowSystem* windows, QWidget& widget) {
    if (!windows || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    windows->Activate(static_cast<platform::WindowHandle>(widget.winId()));
}

WindowSystemDesktop::WindowSystemDesktop(std::unique_ptr<platform::WindowSystem> windows)
    : windows_(std::move(windows)) {
    noticeLimit_.setSingleShot(true);
    notificationLinger_.setSingleShot(true);
    SetNoticeTimes(kBlockedNoticeLimit, kBlockedNotificationLinger);
    connect(&noticeLimit_, &QTimer::timeout, this, [this] {
        if (shield_.ProgramClosed()) shield_.Hide();
    });
    connect(&shield_, &ShieldOverlay::hidden, this, [this] {
        noticeLimit_.stop();
        if (notification_.Shown()) notificationLinger_.start();
    });
    connect(&notificationLinger_, &QTimer::timeout, this, [this] { notification_.Withdraw(); });
}

void WindowSystemDesktop::SetNoticeTimes(std::chrono::milliseconds limit, std::chrono::milliseconds linger) {
    noticeLimit_.setInterval(static_cast<int>(limit.count()));
    notificationLinger_.setInterval(static_cast<int>(linger.count()));
}

WindowSystemDesktop::~WindowSystemDesktop() {
    // No callback may run once this object is gone.
    windows_->StopWatching();
}

bool WindowSystemDesktop::Start() {
    QPointer<WindowSystemDesktop> self(this);
    // On the watcher's thread: each change goes to the UI thread.
    return windows_->Watch(
        [self, this](platform::WindowHandle window) {
            QMetaObject::invokeMethod(
                this,
                [self, this, window] {
                    if (self) OnActive(window, false);
                },
                Qt::QueuedConnection);
        },
        [self, this](platform::WindowHandle window) {
            QMetaObject::invokeMethod(
                this,
                [self, this, window] {
                    if (self) OnActive(window, true);
                },
                Qt::QueuedConnection);
        });
}

void WindowSystemDesktop::OnActive(WindowId window, bool shownOnly) {
    ForegroundEnforcer* enforcer = ForegroundEnforcer::Current();
    if (!enforcer) return;
    pid_t pid = window ? windows_->ProcessOfWindow(window) : 0;
    if (pid == ::getpid()) {
        // Our own windows are never shielded or sent back; one in front credits nobody.
        if (!shownOnly) enforcer->OnUntrackedForeground();
        return;
    }
    std::string exe = pid > 0 ? windows_->ExecutableOfWindow(window) : std::string();
    if (shownOnly)
        enforcer->OnWindowShown(exe, window);
    else
        enforcer->OnForeground(exe, window);
}

WindowId WindowSystemDesktop::ForegroundWindow() {
    return windows_->ActiveWindow();
}

std::string WindowSystemDesktop::ImagePathOfWindow(WindowId window) {
    return windows_->ExecutableOfWindow(window);
}

std::string WindowSystemDesktop::WindowTitle(WindowId window) {
    return windows_->WindowTitle(window);
}

void WindowSystemDesktop::Minimise(WindowId window) {
    windows_->Iconify(window);
}

bool WindowSystemDesktop::RaiseOwnWindow() {
    // The main window when it is shown (minimised counts), else the first other shown window.
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == &shield_ || !w->isVisible() || w->windowType() == Qt::Popup ||
            w->windowType() == Qt::ToolTip)
            continue;
        if (w->objectName() == QLatin1String("TavixMainWindow")) {
            found = w;
            break;
        }
        if (!found) found = w;
    }
    if (!found) return false;
    if (found->isMinimized()) found->setWindowState(found->windowState() & ~Qt::WindowMinimized);
    found->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        found->raise();
        found->activateWindow();
    }
    ActivateOwnWindow(windows_.get(), *found);
    return true;
}

void WindowSystemDesktop::ShowShield(std::string_view label, std::string_view mode, std::string_view kind,
                                     WindowId target) {
    // An open program: the shield's own wording, whatever it showed before.
    noticeLimit_.stop();
    shield_.SetProgramClosed(false);
    shield_.SetMode(QString::fromUtf8(mode.data(), static_cast<qsizetype>(mode.size())),
                    QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size())));
    std::optional<QRect> area;
    if (auto g = target ? windows_->WindowGeometry(target) : std::nullopt)
        area = QRect(g->x, g->y, g->width, g->height);
    shield_.Show(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())), area);
    ActivateOwnWindow(windows_.get(), shield_);
    emit shieldShown(target);
}

void WindowSystemDesktop::HideShield() {
    shield_.Hide();
}

bool WindowSystemDesktop::ShowClosedNotice(std::string_view label, std::string_view mode,
                                           std::string_view kind) {
    // A blocked-notice start that could not reach this copy shows one already: the start that
    // asked hands this program to that window.
    InstanceLock other(InstanceLockPath(kBlockedNoticeName));
    if (other.Acquire() == InstanceLock::State::HeldElsewhere) return false;
    other.Release();

    const QString name = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    const QString source = QString::fromUtf8(kind.data(), static_cast<qsizetype>(kind.size()));
    shield_.SetMode(QString::fromUtf8(mode.data(), static_cast<qsizetype>(mode.size())), source);
    shield_.SetProgramClosed(true);
    // Over the program it covered, else on the primary monitor; a notice on screen names the
    // program closed last from now.
    shield_.Show(name);
    ActivateOwnWindow(windows_.get(), shield_);
    notificationLinger_.stop();
    noticeLimit_.start();
    // After the answer has gone: the notification service may be slow to answer.
    QTimer::singleShot(0, this, [this, name, source] {
        if (shield_.Shown() && shield_.ProgramClosed())
            notification_.Show(name + QStringLiteral(" is blocked"), BlockedNoticeText(source));
    });
    return shield_.Shown();
}

}  // namespace tavix::runner
