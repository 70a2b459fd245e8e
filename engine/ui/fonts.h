#pragma once
// The app's font families. Space Grotesk comes from font files shipped with the app's assets
// (they may be missing), Manrope from the system; both fall back to a sans-serif.
#include <QFont>
#include <QString>
#include <QStringList>

namespace tavix::ui {

class FontSet {
  public:
    // Registers the shipped fonts once: the given folder, else the usual asset folders
    // (<program dir>/data/assets/fonts, <program dir>/assets/fonts, $TAVIX_BIN_DIR/data/assets/fonts).
    // Safe to call repeatedly; never fails (a missing file only means the fallback is used).
    static void ensureLoaded(const QString& fontDir = QString());

    // True when the family was found (registered or installed).
    static bool hasSpaceGrotesk();
    static bool hasManrope();
    static bool hasIconFont();

    // Family lists in order of preference, ending in a generic sans-serif.
    static QStringList spaceGroteskFamilies();
    static QStringList manropeFamilies();
    static QString iconFamily();

    // A font at a pixel size (fractions rounded), weight on the CSS 100..900 scale, letter
    // spacing in pixels.
    static QFont spaceGrotesk(double pixelSize, int weight = 400, double letterSpacing = 0);
    static QFont manrope(double pixelSize, int weight = 400, double letterSpacing = 0);
    static QFont make(const QStringList& families, double pixelSize, int weight, double letterSpacing);
    static QFont icon(double pixelSize);

    // Files registered so far (for diagnostics and tests).
    static QStringList registeredFiles();
};

}  // namespace tavix::ui
