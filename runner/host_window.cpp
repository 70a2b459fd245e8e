#include "runner/host_window.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QVBoxLayout>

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
