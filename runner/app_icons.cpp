/*
 * Finds the icon file of each app, scales it to fit a 64-pixel square and stores it in the app as
 * base64 PNG text. Rendered results go into a memo shared by the renderer's callers under a mutex,
 * so repeated listings cost a file stat instead of a decode. Failures yield empty text, never an
 * exception from the stat calls.
 */
#include "runner/app_icons.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <system_error>

namespace tavix::runner {

namespace {

std::string render(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAutoTransform(true);
    QSize native = reader.size();
    // Larger images shrink while decoding: 256x128 becomes 64x32. A 32x32 PNG keeps its size, but
    // a 16x16 SVG is drawn at 64x64, since vectors scale up without blur.
    if (native.isValid() && (native.width() > kAppIconSize || native.height() > kAppIconSize ||
                             reader.format() == "svg" || reader.format() == "svgz"))
        reader.setScaledSize(native.scaled(kAppIconSize, kAppIconSize, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return {};
    // Catches images whose size the reader could not tell beforehand and which were therefore
    // decoded in full.
    if (image.width() > kAppIconSize || image.height() > kAppIconSize)
        image = image.scaled(kAppIconSize, kAppIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return png.toBase64().toStdString();
}

}  // namespace

std::string AppIconRenderer::Base64Png(const std::filesystem::path& file) {
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(file, ec);
    if (ec) return {};
    auto size = std::filesystem::file_size(file, ec);
    // Files above 8 MiB (8388608 bytes) are not decoded.
    if (ec || size > (8u << 20)) return {};
    {
        std::lock_guard lock(mutex_);
        auto it = memo_.find(file);
        if (it != memo_.end() && it->second.mtime == mtime && it->second.size == size)
            return it->second.base64;
    }
    std::string out = render(file);  // outside the lock: two threads may render one file, both agree
    std::lock_guard lock(mutex_);
    // An empty result is remembered too, so an undecodable file is not tried again until its time
    // or size changes. Both were taken before rendering, so a file altered meanwhile mismatches
    // next time.
    memo_[file] = Entry{mtime, size, out};
    return out;
}

AppIconRenderer& AppIconRenderer::instance() {
    static auto* renderer = new AppIconRenderer;  // lives to the end of the process
    return *renderer;
}

void FillAppIcons(std::vector<InstalledApp>& apps, const platform::DesktopEntrySearch& search,
                  const std::vector<std::string>& themes, AppIconRenderer& renderer,
                  const std::atomic<bool>* stop) {
    // Without a named icon, building the theme index is skipped.
    bool any = false;
    for (const auto& a : apps) any = any || !a.icon.empty();
    if (!any) return;
    platform::IconIndex index(search, themes, kAppIconSize);
    for (auto& a : apps) {
        if (stop && stop->load()) return;
        if (a.icon.empty() || !a.iconBase64.empty()) continue;
        auto file = index.Find(a.icon);
        if (!file.empty()) a.iconBase64 = renderer.Base64Png(file);
    }
}

}  // namespace tavix::runner
