#include "runner/host_window.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QVBoxLayout>

#include "platform/paths.h"

namespace tavix::runner {

HostWindow::HostWindow() : content_(new QWidget(this)) {
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setObjectName(QStringLiteral("TavixMainWindow"));
    setMinimumSize(kMainWindowMinimumSize);
    resize(kMainWindowSize);
    move(kMainWindowOrigin);
    const QString icon = QString::fromStdString(
        (paths::executableDir() / "data" / "assets" / "images" / "app_icon.png").string());
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(content_);
    auto* inner = new QVBoxLayout(content_);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    content_->setFocusPolicy(Qt::StrongFocus);
}

void HostWindow::RaiseAndFocus() {
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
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
