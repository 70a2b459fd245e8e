/*
 * Keeps the light and dark values of the theme-dependent colours together and picks one by
 * brightness. The widget accessors in the header take the brightness from the theme in force and
 * then call the functions here.
 */
#include "app/theme/palette.h"

#include "app/theme/app_theme.h"
#include "app/theme/colors.h"

namespace tavix {

namespace {
// Values are 0xAARRGGBB; anything that is not Light takes the dark one.
QColor pick(ui::Brightness b, quint32 light, quint32 dark) {
    return QColor::fromRgba(b == ui::Brightness::Light ? light : dark);
}
}  // namespace

QLinearGradient PageGradient::forHeight(double height) const {
    // Only y varies, so each row has one colour; the pad spread continues the end colours beyond
    // 0..height.
    QLinearGradient g(0, 0, 0, height);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    g.setSpread(QGradient::PadSpread);
    return g;
}

ui::Brightness TavixPalette::brightness(const QWidget* w) {
    // Reads the colour scheme's brightness, not ThemeData::brightness, so a theme must set both
    // alike for this to agree with isLight().
    return Theme::of(w).colorScheme.brightness;
}

bool TavixPalette::isTavixLight(const QWidget* w) {
    return brightness(w) == ui::Brightness::Light;
}

QColor TavixPalette::pageBackground(ui::Brightness b) {
    return pick(b, 0xFFFEFAF5, 0xFF0B0F14);
}

PageGradient TavixPalette::pageGradient(ui::Brightness b) {
    if (b == ui::Brightness::Light) return {QColor::fromRgba(0xFFFEFAF5), QColor::fromRgba(0xFFF4EFE8)};
    return {QColor::fromRgba(0xFF121821), QColor::fromRgba(0xFF0B0F14)};
}

QColor TavixPalette::surface(ui::Brightness b) {
    return pick(b, 0xFFFFFFFF, 0xFF1A2230);
}
QColor TavixPalette::surfaceLow(ui::Brightness b) {
    return pick(b, 0xFFF4EFE8, 0xFF121821);
}
QColor TavixPalette::surfaceHigh(ui::Brightness b) {
    return pick(b, 0xFFE8E1D8, 0xFF2A3442);
}
QColor TavixPalette::outline(ui::Brightness b) {
    return pick(b, 0xFFBAC3CF, 0xFF2A3442);
}
QColor TavixPalette::divider(ui::Brightness b) {
    return pick(b, 0xFFE0D8CE, 0xFF2A3442);
}
QColor TavixPalette::onSurface(ui::Brightness b) {
    return pick(b, 0xFF101820, 0xFFE6EDF3);
}
QColor TavixPalette::onSurfaceVariant(ui::Brightness b) {
    return pick(b, 0xFF344252, 0xFFD9E2EF);
}

QColor TavixPalette::tint(ui::Brightness b, const QColor& color, double lightAlpha, double darkAlpha) {
    // withAlpha clamps, so an alpha outside 0..1 is harmless.
    return colors::withAlpha(color, b == ui::Brightness::Light ? lightAlpha : darkAlpha);
}

}  // namespace tavix
