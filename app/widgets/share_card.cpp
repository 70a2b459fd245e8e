/*
 * Three separate steps for a caller to chain: draw a widget into PNG bytes, write them to the
 * share folder, and tell the user where they went. The writer turns down the empty bytes of a
 * failed drawing, so a caller can pass the result straight on and check for failure there. The
 * path it returns is what the notice needs.
 */
#include "app/widgets/share_card.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QUrl>
#include <QWidget>

#include "app/widgets/dialogs.h"
#include "platform/paths.h"

namespace tavix {

QByteArray renderWidgetPng(QWidget* widget, double pixelRatio) {
    if (!widget || widget->width() <= 0 || widget->height() <= 0) return {};
    QImage image(QSize(qRound(widget->width() * pixelRatio), qRound(widget->height() * pixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter works in widget coordinates and the drawing is scaled up to
    // the image's pixels.
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    {
        // The scope ends the painter before the image is read for saving.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // DrawChildren without the window background flag leaves the untouched area transparent.
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    image.setDevicePixelRatio(1);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return bytes;
}

std::optional<QString> writeShareFile(const QString& fileName, const QByteArray& bytes, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<QString> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (bytes.isEmpty()) return fail(QStringLiteral("no image"));
    const std::filesystem::path dir = paths::shareDir();
    if (!paths::ensurePrivateDir(dir)) return fail(QStringLiteral("share folder unavailable"));
    const QString path = QDir(QString::fromStdString(dir.string())).filePath(fileName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    // Owner-only access is set before the first byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return fail(file.errorString());
    }
    // Until commit succeeds, an earlier file of this name stays as it was.
    if (!file.commit()) return fail(file.errorString());
    return path;
}

void announceSharedCard(const QWidget* context, const QString& path, const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    SnackOptions options;
    options.actionLabel = QStringLiteral("OPEN FOLDER");
    options.keepUntilUsed = false;
    options.durationMs = 6000;
    // Captured by value, as the action runs after this function has returned.
    const QString folder = QFileInfo(path).absolutePath();
    options.onRetry = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    showTavixSnack(context,
                   QStringLiteral("Saved to %1. The share text is on your clipboard.").arg(QDir::toNativeSeparators(path)),
                   options);
}

}  // namespace tavix
