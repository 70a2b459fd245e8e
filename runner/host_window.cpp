#include "runner/host_window.h"

#include <xcb/xcb.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>

#include "platform/paths.h"

namespace tavix::runner {

QIcon AppIcon() {
    // The installed theme's icon when there is one, else the renders shipped beside the app module.
    QIcon icon;
    const auto dir = paths::executableDir() / "data" / "assets" / "icons";
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const QString file = QString::fromStdString(
            (dir / "hicolor" / QStringLiteral("%1x%1").arg(size).toStdString() / "apps" / "tavix.png")
                .string());
        if (QFile::exists(file)) icon.addFile(file, QSize(size, size));
    }
    return QIcon::fromTheme(QStringLiteral("tavix"), icon);
}

HostWindow::HostWindow() : content_(new QWidget(this)) {
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setObjectName(QStringLiteral("TavixMainWindow"));
    setMinimumSize(kMainWindowMinimumSize);
    resize(kMainWindowSize);
    move(kMainWindowOrigin);
    setWindowIcon(AppIcon());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(content_);
    auto* inner = new QVBoxLayout(content_);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        QCoreApplication::instance()->installNativeEventFilter(&lossWatch_);
}

HostWindow::~HostWindow() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(&lossWatch_);
}

bool HostWindow::LossWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY) return false;
    auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
    // Qt forgets a window it destroys itself before the event comes back; one that still carries
    // this id was destroyed by someone else.
    if (window_.lost_ || !window_.testAttribute(Qt::WA_WState_Created) ||
        destroyed->window != static_cast<xcb_window_t>(window_.internalWinId()))
        return false;
    window_.lost_ = true;
    QMetaObject::invokeMethod(&window_, &HostWindow::lost, Qt::QueuedConnection);
    return false;
}

namespace {

// Whether the X server shows the window now (false for an unmapped or unknown window).
bool ViewableOnX11(const QWidget& widget) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !widget.testAttribute(Qt::WA_WState_Created)) return true;
    xcb_connection_t* c = x11->connection();
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(widget.internalWinId())), nullptr);
    bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

}  // namespace

void HostWindow::RaiseAndFocus() {
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    // Shown for Qt but not on the screen (a window manager that went away left it unmapped): mapped
    // anew, so the window manager running now takes it in.
    if (isVisible() && !isMinimized() && !ViewableOnX11(*this)) hide();
    show();
    // Platforms without windows of their own (offscreen tests) cannot raise.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    raise();
    activateWindow();
}

void HostWindow::closeEvent(QCloseEvent* event) {
    emit closing();
    QWidget::closeEvent(event);
}

}  // namespace tavix::runner
