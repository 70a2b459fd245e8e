#pragma once
// The discipline-mode accent and icon, the text colour on a fill, the compact-width test of the blocked-app
// rails and the label of a running app break.
#include <QColor>
#include <QString>
#include <string>

#include "engine/ui/icon.h"

class QWidget;

namespace tavix {

// "gentle" green, "strict" blue, "beast" red, anything else the orange accent; stored older names
// ("lenient", "restrictive") are read as their current ones; the comparison is case-sensitive.
QColor modeAccent(const QString& disciplineMode);
// The shield pages' mode colours and icons, by the stored name as it is (no older names read):
// "gentle" green, "strict" blue, "beast" red, anything else the orange accent.
QColor shieldModeAccent(const std::string& mode);
ui::IconGlyph shieldModeIcon(const std::string& mode);
// White on dark colours, black on light ones ((L + 0.05)^2 <= 0.15 counts as dark).
QColor readableOn(const QColor& fill);
// True below a window width of 380.
bool timerCompact(double windowWidth);
bool timerCompact(const QWidget* w);
// "<m>m", "<h>h" or "<h>h <m>m" of the seconds, minutes rounded up.
QString timerBreakDuration(long long seconds);

}  // namespace tavix
