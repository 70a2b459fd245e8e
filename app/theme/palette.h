#pragma once
// Theme-dependent colours: each accessor gives the light or the dark member of a colour pair by
// the brightness of the theme in force for the widget.
#include <QColor>
#include <QLinearGradient>

#include "engine/ui/media.h"

class QWidget;

namespace tavix {

struct PageGradient {
    QColor top;
    QColor bottom;
    // A vertical gradient from the top centre to the bottom centre of a box of this height.
    QLinearGradient forHeight(double height) const;
};

class TavixPalette {
  public:
    static bool isTavixLight(const QWidget* w);
    static ui::Brightness brightness(const QWidget* w);

    static QColor tavixPageBackground(const QWidget* w) { return pageBackground(brightness(w)); }
    static PageGradient tavixPageGradient(const QWidget* w) { return pageGradient(brightness(w)); }
    static QColor tavixSurface(const QWidget* w) { return surface(brightness(w)); }
    static QColor tavixSurfaceLow(const QWidget* w) { return surfaceLow(brightness(w)); }
    static QColor tavixSurfaceHigh(const QWidget* w) { return surfaceHigh(brightness(w)); }
    static QColor tavixOutline(const QWidget* w) { return outline(brightness(w)); }
    static QColor tavixDivider(const QWidget* w) { return divider(brightness(w)); }
    static QColor tavixOnSurface(const QWidget* w) { return onSurface(brightness(w)); }
    static QColor tavixOnSurfaceVariant(const QWidget* w) { return onSurfaceVariant(brightness(w)); }
    // The colour with an absolute alpha (its own alpha is replaced).
    static QColor tavixTint(const QWidget* w, const QColor& color, double lightAlpha = 0.14,
                            double darkAlpha = 0.08) {
        return tint(brightness(w), color, lightAlpha, darkAlpha);
    }
    static QColor tavixTintBorder(const QWidget* w, const QColor& color, double lightAlpha = 0.28,
                                  double darkAlpha = 0.12) {
        return tint(brightness(w), color, lightAlpha, darkAlpha);
    }

    // The same pairs by brightness.
    static QColor pageBackground(ui::Brightness b);
    static PageGradient pageGradient(ui::Brightness b);
    static QColor surface(ui::Brightness b);
    static QColor surfaceLow(ui::Brightness b);
    static QColor surfaceHigh(ui::Brightness b);
    static QColor outline(ui::Brightness b);
    static QColor divider(ui::Brightness b);
    static QColor onSurface(ui::Brightness b);
    static QColor onSurfaceVariant(ui::Brightness b);
    static QColor tint(ui::Brightness b, const QColor& color, double lightAlpha, double darkAlpha);
};

}  // namespace tavix
