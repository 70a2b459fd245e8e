/*
 * Registers font files found in asset folders with Qt and builds QFont objects from ordered family
 * lists. The Space Grotesk calls first run ensureLoaded, which fills one process-wide FontState;
 * the families collected there head the list handed to make, so registration comes before the font
 * is built. Manrope and the icon font skip that state and are looked up among the families Qt
 * already knows.
 */
#include "engine/ui/fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMutex>
#include <algorithm>
#include <cmath>

namespace tavix::ui {

namespace {

struct FontState {
    bool loaded = false;
    QStringList files;
    QStringList groteskFamilies;
};

FontState& state() {
    static FontState s;
    return s;
}

bool familyInstalled(const QString& name) {
    const QStringList all = QFontDatabase::families();
    return std::any_of(all.begin(), all.end(),
                       [&](const QString& f) { return f.compare(name, Qt::CaseInsensitive) == 0; });
}

// The order is the priority, since the caller stops once a folder has given it fonts: the explicit
// folder, the program's folders, then those from the environment. applicationDirPath needs an
// application object, hence the check.
QStringList candidateDirs(const QString& explicitDir) {
    QStringList dirs;
    if (!explicitDir.isEmpty()) dirs << explicitDir;
    if (QCoreApplication::instance()) {
        const QString app = QCoreApplication::applicationDirPath();
        dirs << app + QStringLiteral("/data/assets/fonts") << app + QStringLiteral("/assets/fonts");
    }
    const QString bin = qEnvironmentVariable("TAVIX_BIN_DIR");
    if (!bin.isEmpty()) dirs << bin + QStringLiteral("/data/assets/fonts");
    // A source checkout whose setup step fetched the files (tests run from the build tree).
    const QString src = qEnvironmentVariable("TAVIX_SOURCE_DIR");
    if (!src.isEmpty()) dirs << src + QStringLiteral("/third_party/fonts");
    return dirs;
}

QFont::Weight qtWeight(int cssWeight) {
    // QFont weights use the CSS scale directly in Qt 6.
    return static_cast<QFont::Weight>(std::clamp(cssWeight, 100, 900));
}

}  // namespace

void FontSet::ensureLoaded(const QString& fontDir) {
    auto& s = state();
    // Returns before loaded is set, so a call made without a GUI application leaves a later one
    // free to do the scan.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (s.loaded && fontDir.isEmpty()) return;
    // Set even when the scan finds nothing, so calls without a folder search the disk once; an
    // explicit folder gets past the check above every time.
    s.loaded = true;
    for (const QString& dirPath : candidateDirs(fontDir)) {
        QDir dir(dirPath);
        if (!dir.exists()) continue;
        const QStringList names =
            dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
        for (const QString& name : names) {
            const QString path = dir.absoluteFilePath(name);
            // Scanning an explicit folder again would otherwise register the same path twice.
            if (s.files.contains(path)) continue;
            const int id = QFontDatabase::addApplicationFont(path);
            if (id < 0) continue;
            s.files << path;
            for (const QString& fam : QFontDatabase::applicationFontFamilies(id))
                if (fam.contains(QStringLiteral("Grotesk"), Qt::CaseInsensitive) &&
                    !s.groteskFamilies.contains(fam))
                    s.groteskFamilies << fam;
        }
        if (!s.files.isEmpty()) break;  // the first folder that holds fonts wins
    }
}

bool FontSet::hasSpaceGrotesk() {
    ensureLoaded();
    return !state().groteskFamilies.isEmpty() || familyInstalled(QStringLiteral("Space Grotesk"));
}

bool FontSet::hasManrope() {
    // Looked up once and kept for the process, so the font must be known to Qt before the first
    // call to count.
    static const bool found = familyInstalled(QStringLiteral("Manrope"));
    return found;
}

bool FontSet::hasIconFont() {
    static const bool found = familyInstalled(iconFamily());
    return found;
}

QStringList FontSet::spaceGroteskFamilies() {
    ensureLoaded();
    // A copy, so the fallbacks added here stay out of the shared state. With "Space Grotesk Light"
    // registered the result is that name, then Space Grotesk, Manrope, DejaVu Sans, sans-serif.
    QStringList f = state().groteskFamilies;
    if (!f.contains(QStringLiteral("Space Grotesk"))) f << QStringLiteral("Space Grotesk");
    f << QStringLiteral("Manrope") << QStringLiteral("DejaVu Sans") << QStringLiteral("sans-serif");
    return f;
}

QStringList FontSet::manropeFamilies() {
    return {QStringLiteral("Manrope"), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")};
}

QString FontSet::iconFamily() {
    return QStringLiteral("Material Icons");
}

QFont FontSet::make(const QStringList& families, double pixelSize, int weight, double letterSpacing) {
    QFont font;
    font.setFamilies(families);
    font.setStyleHint(QFont::SansSerif);
    // Qt needs a pixel size above zero: 13.6 becomes 14, while 0.3 rounds to 0 and is raised to 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(qtWeight(weight));
    if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setKerning(true);
    return font;
}

QFont FontSet::spaceGrotesk(double pixelSize, int weight, double letterSpacing) {
    return make(spaceGroteskFamilies(), pixelSize, weight, letterSpacing);
}

QFont FontSet::manrope(double pixelSize, int weight, double letterSpacing) {
    return make(manropeFamilies(), pixelSize, weight, letterSpacing);
}

QFont FontSet::icon(double pixelSize) {
    QFont font(iconFamily());
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    // Keeps Qt from borrowing a glyph that the icon font lacks from some other font.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QStringList FontSet::registeredFiles() {
    return state().files;
}

}  // namespace tavix::ui
