#pragma once
// Responsive metrics from the window's size: layout classes, scaled lengths (dp) and font sizes
// (sp), and shared sizes of the page frame. All in logical pixels.
#include <QSizeF>

class QWidget;

namespace tavix {

class R {
  public:
    explicit R(QSizeF window, double systemBottomPadding = 0);
    // The metrics of the window that holds w.
    static R of(const QWidget* w);

    double w() const { return w_; }
    double h() const { return h_; }
    double screenWidth() const { return w_; }
    double shortest() const { return w_ < h_ ? w_ : h_; }

    bool isDesktop() const { return w_ >= 900; }
    bool isTablet() const { return w_ >= 600; }
    bool isCompactPhone() const { return w_ < 360 || h_ < 700; }
    bool useNavRail() const { return w_ >= 820; }
    bool navRailExpanded() const { return w_ >= 1100; }

    double widthScale() const;
    double heightScale() const;
    double fontScale() const;

    double dp(double x) const;
    double sp(double x) const;
    // A length proportional to the window height: fraction x height.
    double hp(double fraction) const { return fraction * h_; }

    double hPad() const;
    double contentMaxWidth() const;  // infinity when unbounded
    int gridColumns() const;
    double bottomNavHeight() const;
    double compactBottomNavHeight() const;
    double pageBottomPadding() const;
    double appBarHeight(bool hasToolbar, bool hasSubtitle) const;
    double appBarActionSize() const;

  private:
    double w_;
    double h_;
    double bottomPadding_;
};

}  // namespace tavix
