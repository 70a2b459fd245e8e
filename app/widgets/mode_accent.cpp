#include "app/widgets/mode_accent.h"

#include <QWidget>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/responsive.h"
#include "app/utils/app_constants.h"
#include "app/widgets/icons.h"

namespace tavix {

namespace {

double linear(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

QColor modeAccent(const QString& disciplineMode) {
    const QString mode = QString::fromStdString(AppConstants::migrateMode(disciplineMode.toStdString()));
    if (mode == QLatin1String("gentle")) return colors::successGreen();
    if (mode == QLatin1String("strict")) return colors::secondaryBlue();
    if (mode == QLatin1String("beast")) return colors::dangerRed();
    return colors::accent();
}

QColor shieldModeAccent(const std::string& mode) {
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
    const double l =
        0.2126 * linear(fill.redF()) + 0.7152 * linear(fill.greenF()) + 0.0722 * linear(fill.blueF());
    const double k = (l + 0.05) * (l + 0.05);
    return k <= 0.15 ? QColor(Qt::white) : QColor(Qt::black);
}

bool timerCompact(double windowWidth) {
    return windowWidth < 380;
}

bool timerCompact(const QWidget* w) {
    return timerCompact(R::of(w).w());
}

QString timerBreakDuration(long long seconds) {
    const long long m = seconds <= 0 ? 0 : (seconds + 59) / 60;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    const long long h = m / 60, r = m % 60;
    if (r == 0) return QStringLiteral("%1h").arg(h);
    return QStringLiteral("%1h %2m").arg(h).arg(r);
}

}  // namespace tavix
