/*
 * Maps discipline modes to colours and icons, chooses a text colour for a fill and formats break
 * times. The mode lookups compare exact strings and fall through to a default, so an unknown mode
 * still gets a result. modeAccent first passes the name through migrateMode, while the shield
 * functions take it as given.
 */
#include "app/widgets/mode_accent.h"

#include <QWidget>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/responsive.h"
#include "app/utils/app_constants.h"
#include "app/widgets/icons.h"

namespace tavix {

QColor modeAccent(const QString& disciplineMode) {
    const QString mode = QString::fromStdString(AppConstants::migrateMode(disciplineMode.toStdString()));
    if (mode == QLatin1String("gentle")) return colors::successGreen();
    if (mode == QLatin1String("strict")) return colors::secondaryBlue();
    if (mode == QLatin1String("beast")) return colors::dangerRed();
    return colors::accent();
}

QColor shieldModeAccent(const std::string& mode) {
    // These literals are alpha, red, green, blue; QColor ignores the alpha byte of such a value
    // and is opaque.
    if (mode == "gentle") return QColor(0xFF2ECC71u);
    if (mode == "strict") return QColor(0xFF3A7BFFu);
    if (mode == "beast") return QColor(0xFFE74C3Cu);
    return QColor(0xFFFF6A3Du);
}

ui::IconGlyph shieldModeIcon(const std::string& mode) {
    if (mode == "gentle") return icons::selfImprovement;
    if (mode == "strict") return icons::shield;
    if (mode == "beast") return icons::bolt;
    return icons::columns;
}

QColor readableOn(const QColor& fill) {
    // Whichever of white and the ink reads better on the fill (by contrast ratio): the ink on the
    // bright accents, white on deep fills.
    const QColor ink = colors::ink();
    return colors::contrast(QColor(Qt::white), fill) > colors::contrast(ink, fill) ? QColor(Qt::white) : ink;
}

bool timerCompact(double windowWidth) {
    return windowWidth < 380;
}

bool timerCompact(const QWidget* w) {
    return timerCompact(R::of(w).w());
}

QString timerBreakDuration(long long seconds) {
    // Adding 59 rounds up: 61 seconds show as 2m, and 3541 already as 1h. Zero and negative times
    // show as 0m.
    const long long m = seconds <= 0 ? 0 : (seconds + 59) / 60;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    const long long h = m / 60, r = m % 60;
    if (r == 0) return QStringLiteral("%1h").arg(h);
    return QStringLiteral("%1h %2m").arg(h).arg(r);
}

}  // namespace tavix
