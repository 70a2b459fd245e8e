#pragma once
// The wrap's own colours, fonts, easing and icons, shared by its slides, card and layouts.
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "app/theme/app_theme.h"
#include "engine/ui/icon.h"

namespace tavix::wrap {

inline constexpr ui::IconGlyph kClock{0xe8b5};
inline constexpr ui::IconGlyph kEventCheck{0xe614};
inline constexpr ui::IconGlyph kBolt{0xea0b};
inline constexpr ui::IconGlyph kLoop{0xe863};
inline constexpr ui::IconGlyph kFlame{0xef55};
inline constexpr ui::IconGlyph kSun{0xe430};
inline constexpr ui::IconGlyph kShield{0xe9e0};
inline constexpr ui::IconGlyph kPie{0xe6c4};
inline constexpr ui::IconGlyph kArrowRight{0xe5c8};

QColor argb(quint32 v);
// White at the opacity.
QColor white(double alpha = 1.0);
QString q(const std::string& s);
QFont wfont(double size, int weight, double spacing = 0,
            TextStyle::Family family = TextStyle::Family::Manrope);
// The display family.
QFont display(double size, int weight, double spacing = 0);
// The font shrunk (down to 30 %) until the text fits the width on one line.
QFont fitted(QFont f, const QString& text, double width);
// A backdrop: a diagonal gradient over the area from one colour (top left) to the other (bottom
// right), and a round glow of the accent at `alpha` that fades out at `radius` from `centre`.
// The painter is left without a pen.
void paintGlowBackdrop(QPainter& p, const QRectF& area, quint32 from, quint32 to, QPointF centre, double radius,
                       double alpha);
double easeOutCubic(double t);
// The part of an animation at t that runs from a to b, on an ease-out cubic curve.
double interval(double t, double a, double b);

// Runs a function whenever the widget is resized (places floating children).
class PlacingBox : public QWidget {
  public:
    explicit PlacingBox(std::function<void(QWidget*)> place, QWidget* parent = nullptr)
        : QWidget(parent), place_(std::move(place)) {}

  protected:
    void resizeEvent(QResizeEvent*) override { place_(this); }

  private:
    std::function<void(QWidget*)> place_;
};

}  // namespace tavix::wrap
