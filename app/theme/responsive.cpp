/*
 * Turns a window size into scale factors and derives lengths, font sizes and page-frame sizes from
 * them. The width picks desktop, tablet or phone. Since isTablet() is also true for desktop
 * widths, each method that tells the two apart must test isDesktop() first.
 */
#include "app/theme/responsive.h"

#include <QWidget>
#include <algorithm>
#include <limits>

namespace tavix {

namespace {
double clampd(double x, double a, double b) {
    return std::min(std::max(x, a), b);
}
}  // namespace

R::R(QSizeF window, double systemBottomPadding)
    : w_(window.width()), h_(window.height()), bottomPadding_(systemBottomPadding) {}

R R::of(const QWidget* w) {
    // Without a widget the metrics are those of a desktop layout.
    if (!w) return R(QSizeF(1280, 720));
    const QWidget* win = w->window();
    return R(QSizeF(win->width(), win->height()));
}

double R::widthScale() const {
    if (isDesktop()) return 1;
    // Scales relative to a reference width; 417 / 390 = 1.069 stays, while 468 / 390 = 1.2 is cut
    // to 1.08.
    if (isTablet()) return clampd(w_ / 834, 0.94, 1.14);
    return clampd(w_ / 390, 0.78, 1.08);
}

double R::heightScale() const {
    if (isDesktop()) return 1;
    if (isTablet()) return clampd(h_ / 1112, 0.94, 1.12);
    return clampd(h_ / 844, 0.78, 1.06);
}

double R::fontScale() const {
    if (isDesktop()) return 1;
    if (isTablet()) {
        const double s = clampd(shortest() / 744, 0.96, 1.12);
        return clampd(0.5 * widthScale() + 0.5 * s, 0.94, 1.14);
    }
    const double s = clampd(shortest() / 390, 0.96, 1.10);
    return clampd(0.5 * widthScale() + 0.5 * s, 0.94, 1.14);
}

double R::dp(double x) const {
    // Width counts four times as much as height, so a short window shrinks lengths only slightly.
    return x * (0.8 * widthScale() + 0.2 * heightScale());
}

double R::sp(double x) const {
    // Lifts small text toward 17: 12 becomes 12 + 5 x 0.26 = 13.3 before scaling. The lift reaches
    // 0 at 17, so sizes do not jump there.
    if (x < 17) return (x + (17 - x) * 0.26) * fontScale();
    return x * fontScale();
}

double R::hPad() const {
    if (isDesktop()) return 32;
    if (isTablet()) return dp(28);
    if (w_ < 340) return 14;
    if (w_ < 390) return 16;
    return dp(20);
}

double R::contentMaxWidth() const {
    if (isDesktop()) return 1320;
    if (isTablet()) return 680;
    return std::numeric_limits<double>::infinity();
}

int R::gridColumns() const {
    // Must precede the desktop test, which also holds at this width.
    if (w_ >= 1500) return 3;
    if (isDesktop()) return 2;
    return 1;
}

double R::bottomNavHeight() const {
    return isCompactPhone() ? dp(72) : dp(86);
}

double R::compactBottomNavHeight() const {
    return isCompactPhone() ? dp(68) : dp(76);
}

double R::pageBottomPadding() const {
    return bottomNavHeight() + bottomPadding_ + dp(32);
}

double R::appBarHeight(bool hasToolbar, bool hasSubtitle) const {
    double base = hasSubtitle ? 172 : 118;
    if (hasToolbar && isCompactPhone()) base += 16;
    const double v = base * heightScale();
    return hasSubtitle ? clampd(v, 140, 206) : clampd(v, 100, 138);
}

double R::appBarActionSize() const {
    return isCompactPhone() ? dp(48) : dp(56);
}

}  // namespace tavix
