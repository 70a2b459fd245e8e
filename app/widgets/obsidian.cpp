/*
 * Themed building blocks: a padded surface, an icon button, a heading, a metric tile, a chip and a
 * progress bar. Sizes come from the responsive scale and colours from the palette, mostly looked
 * up at the time of use; restyle() applies what has to be stored, such as margins, spacing and
 * effects. Setters that change just a painted colour call update(), while those that affect size
 * or effects go through restyle() or updateGeometry(). ObsidianMetricTile builds on
 * ObsidianSurface and fills its single child slot.
 */
#include "app/widgets/obsidian.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/theme/colors.h"
#include "app/widgets/icons.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/shadow.h"

namespace tavix {

namespace {
QMargins roundMargins(const QMarginsF& m) {
    return QMargins(qRound(m.left()), qRound(m.top()), qRound(m.right()), qRound(m.bottom()));
}
}  // namespace

// ---- ObsidianSurface

ObsidianSurface::ObsidianSurface(QWidget* child, QWidget* parent) : KitWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    if (child) setChild(child);
    restyle();
}

// The surface holds one child and owns it: a new one replaces the old, null leaves the surface
// empty, and passing the current child does nothing. The old child goes by deleteLater, so it may
// be replaced from inside one of its own signal handlers.
void ObsidianSurface::setChild(QWidget* child) {
    if (child_ == child) return;
    if (child_) {
        layout_->removeWidget(child_);
        child_->deleteLater();
    }
    child_ = child;
    if (child) layout_->addWidget(child);
}

// Padding is kept either in scaled units or in pixels. Each setter clears the other form, so the
// last call wins; restyle looks at the pixel form first.
void ObsidianSurface::setPaddingDp(const QMarginsF& padding) {
    paddingDp_ = padding;
    paddingPx_.reset();
    restyle();
}

void ObsidianSurface::setPaddingPx(const QMarginsF& padding) {
    paddingPx_ = padding;
    paddingDp_.reset();
    restyle();
}

void ObsidianSurface::setColor(const QColor& color) {
    color_ = color;
    update();
}

void ObsidianSurface::setGradient(const QGradient& gradient) {
    gradient_ = gradient;
    // In object mode the gradient's points run from 0 to 1 across the shape being filled, so it
    // follows the surface when it is resized.
    gradient_->setCoordinateMode(QGradient::ObjectMode);
    update();
}

void ObsidianSurface::setBorderColor(const QColor& color) {
    border_ = color;
    update();
}

QColor ObsidianSurface::effectiveColor() const {
    // Without a colour of its own the surface asks the palette at each call, so a theme change
    // shows at the next repaint.
    return color_ ? *color_ : TavixPalette::tavixSurface(this);
}

QColor ObsidianSurface::effectiveBorderColor() const {
    if (border_) return *border_;
    // On desktop the default border is a faint outline. Elsewhere it is fully transparent, and
    // paintEvent then skips the stroke.
    return r().isDesktop() ? colors::withAlpha(TavixPalette::tavixOutline(this), 0.48)
                           : QColor(Qt::transparent);
}

double ObsidianSurface::radius() const {
    return r().isDesktop() ? 14 : 2;
}

bool ObsidianSurface::hasShadow() const {
    return shadow_ != nullptr;
}

// Must run again whenever the scale or the layout class changes, since margins are stored in the
// layout as whole pixels and the shadow exists on desktop alone.
void ObsidianSurface::restyle() {
    const R m = r();
    if (paddingPx_) {
        layout_->setContentsMargins(roundMargins(*paddingPx_));
    } else {
        // 18 scaled units on each side unless a padding was set.
        const QMarginsF d = paddingDp_ ? *paddingDp_ : QMarginsF(18, 18, 18, 18);
        layout_->setContentsMargins(
            roundMargins(QMarginsF(m.dp(d.left()), m.dp(d.top()), m.dp(d.right()), m.dp(d.bottom()))));
    }
    if (m.isDesktop()) {
        if (!shadow_) {
            // setGraphicsEffect hands the effect to the widget, which deletes it when another is
            // set. shadow_ is just a view of it, kept to avoid making a new effect on each restyle
            // and cleared when the effect goes.
            shadow_ = new ui::BoxShadowEffect(this);
            setGraphicsEffect(shadow_);
        }
        shadow_->setRadius(14);
        // 0.12 * 255 = 30.6, so the alpha is 31.
        shadow_->setShadows({ui::BoxShadow{QColor(0, 0, 0, qRound(0.12 * 255)), 24, 0, QPointF(0, 8)}});
    } else if (shadow_) {
        setGraphicsEffect(nullptr);  // deletes the effect
        shadow_ = nullptr;
    }
    update();
}

void ObsidianSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double rad = radius();
    // Half a pixel inwards centres the 1-pixel border on the edge pixels, which keeps it sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, rad, rad);
    // A gradient wins over a colour, so setColor has no visible effect once a gradient is set.
    if (gradient_)
        p.fillPath(path, QBrush(*gradient_));
    else
        p.fillPath(path, effectiveColor());
    const QColor border = effectiveBorderColor();
    if (border.alpha() > 0) {
        p.setPen(QPen(border, 1));
        p.drawPath(path);
    }
}

// ---- ObsidianIconButton

ObsidianIconButton::ObsidianIconButton(ui::IconGlyph icon, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setUpClickable(this);
    ui::setAccessibleFallbackName(this, icons::actionName(icon));
}

void ObsidianIconButton::setIcon(ui::IconGlyph icon) {
    icon_ = icon;
    // The accessible name follows the icon, so it is set again with it; otherwise a screen reader
    // would announce the old action.
    ui::setAccessibleFallbackName(this, icons::actionName(icon));
    update();
}

void ObsidianIconButton::setIconColor(const QColor& color) {
    color_ = color;
    update();
}

void ObsidianIconButton::setFitBox(double edge, bool scaleUp) {
    fit_ = edge;
    scaleUp_ = scaleUp;
    updateGeometry();
}

// The natural edge is 44 scaled units. With a natural edge of 44, a fit box of 32 gives 32, and
// one of 60 gives 44, or 60 when scaleUp is set. A fit of 0 or less means no box.
double ObsidianIconButton::edge() const {
    const double natural = R::of(this).dp(44);
    if (fit_ <= 0) return natural;
    return scaleUp_ ? fit_ : std::min(natural, fit_);
}

QSize ObsidianIconButton::sizeHint() const {
    const int e = static_cast<int>(std::round(edge()));
    return QSize(e, e);
}

bool ObsidianIconButton::event(QEvent* e) {
    const auto t = e->type();
    // The size hint depends on the responsive scale, which can differ after a media change, under
    // a new parent or when first shown, so the layout is told to ask again.
    if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show)
        updateGeometry();
    if (t == QEvent::PaletteChange) update();
    return QAbstractButton::event(e);
}

void ObsidianIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double natural = R::of(this).dp(44);
    // The icon shrinks or grows with the size the layout really gave: at 33 pixels against a
    // natural 44 the scale is 0.75, so an icon of 20 is drawn at 15. The test avoids dividing by
    // zero.
    const double scale = natural > 0 ? std::min(width(), height()) / natural : 1.0;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.45), 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(box, 2, 2);
    const QColor fg = color_ ? *color_ : TavixPalette::tavixOnSurface(this);
    // Pressed is tested before hover, because the mouse is normally over the button in both cases
    // and the stronger tint should show.
    if (isDown())
        p.fillRect(box, colors::withAlpha(fg, 0.12));
    else if (underMouse())
        p.fillRect(box, colors::withAlpha(fg, 0.06));
    ui::paintIcon(p, rect(), icon_, R::of(this).dp(20) * scale, fg);
}

// ---- ObsidianSectionHeading

ObsidianSectionHeading::ObsidianSectionHeading(const QString& label, const QString& title, QWidget* parent)
    : KitWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The style is given as a function of the widget rather than as a fixed font, so theme and
    // scale are read from the widget itself when the style is worked out.
    label_ = new KitText(label, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelLarge.withColor(TavixPalette::tavixOnSurfaceVariant(w))
            .withSize(R::of(w).sp(14))
            .withSpacing(0);
    });
    title_ = new KitText(title, [](const QWidget* w) { return Theme::of(w).textTheme.headlineSmall; });
    layout_->addWidget(label_);
    layout_->addWidget(title_);
    restyle();
}

void ObsidianSectionHeading::restyle() {
    // Replaces the 0 set in the constructor with 4 scaled units, rounded to whole pixels.
    layout_->setSpacing(qRound(r().dp(4)));
}

// ---- ObsidianMetricTile

ObsidianMetricTile::ObsidianMetricTile(const QString& value, const QString& label, const QColor& color,
                                       QWidget* parent)
    : ObsidianSurface(nullptr, parent), valueColor_(color) {
    auto* box = new QWidget();
    inner_ = new QVBoxLayout(box);
    inner_->setContentsMargins(0, 0, 0, 0);
    // Captures this and reads valueColor_ when called, so setValueColor just has to store the
    // colour and restyle the text. The text must not outlive the tile.
    value_ = new KitText(value, [this](const QWidget* w) {
        return Theme::of(w).textTheme.headlineSmall.withColor(valueColor_);
    });
    label_ = new KitText(label, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w))
            .withSize(R::of(w).sp(14))
            .withSpacing(0);
    });
    // A narrow tile shrinks its figure and caption before it wraps them, and then only between
    // words: a word is never cut in two.
    value_->setMinimumFontScale(0.6);
    label_->setMinimumFontScale(0.75);
    inner_->addWidget(value_);
    inner_->addWidget(label_);
    setChild(box);
    restyle();
}

void ObsidianMetricTile::setValue(const QString& value) {
    value_->setText(value);
}
void ObsidianMetricTile::setLabel(const QString& label) {
    label_->setText(label);
}
void ObsidianMetricTile::setValueColor(const QColor& color) {
    valueColor_ = color;
    value_->restyle();
}

void ObsidianMetricTile::restyle() {
    // Sets the lower surface tone again on each restyle, so it follows the theme. A colour given
    // to a tile through setColor therefore lasts until the next restyle.
    setColor(TavixPalette::tavixSurfaceLow(this));
    ObsidianSurface::restyle();
    if (inner_) inner_->setSpacing(qRound(r().dp(4)));
}

// ---- ObsidianChip

ObsidianChip::ObsidianChip(const QString& label, const QColor& background, const QColor& foreground,
                           QWidget* parent)
    : KitWidget(parent), label_(label), bg_(background), fg_(foreground) {
    // The chip is exactly as large as its text and padding. There is no layout: restyle places the
    // text by hand, and sizeHint must use the same padding or the text would sit off centre.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    text_ = new KitText(
        label.toUpper(),
        [this](const QWidget* w) {
            return Theme::of(w)
                .textTheme.bodySmall.withSize(R::of(w).sp(13))
                .withWeight(700)
                .withSpacing(1.1)
                .withColor(fg_);
        },
        this);
    text_->setWordWrap(false);
    restyle();
}

void ObsidianChip::setLabel(const QString& label) {
    // label_ keeps the caller's spelling, while the text widget and shownText() carry the
    // upper-case form.
    label_ = label;
    text_->setText(label.toUpper());
    restyle();
}

void ObsidianChip::setColors(const QColor& background, const QColor& foreground) {
    bg_ = background;
    fg_ = foreground;
    // The text's style function reads fg_, so it has to run again after the change; the background
    // is read at the next paint. The size stays the same, so no new geometry is needed.
    text_->restyle();
    update();
}

QString ObsidianChip::shownText() const {
    return text_->text();
}

QSize ObsidianChip::sizeHint() const {
    const R m = r();
    const QSize t = text_->sizeHint();
    // Padding is rounded before it is doubled, so both sides match. At a scale of 1, a text of 60
    // by 16 gives a chip of 80 by 28.
    return QSize(t.width() + 2 * qRound(m.dp(10)), t.height() + 2 * qRound(m.dp(6)));
}

void ObsidianChip::restyle() {
    const R m = r();
    const int h = qRound(m.dp(10)), v = qRound(m.dp(6));
    // The font must be refreshed first, because the size hints read on the next line depend on it.
    text_->restyle();
    text_->setGeometry(h, v, text_->sizeHint().width(), text_->sizeHint().height());
    updateGeometry();
}

void ObsidianChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(bg_);
    p.drawRoundedRect(QRectF(rect()), 2, 2);
}

// ---- ObsidianProgressBar

ObsidianProgressBar::ObsidianProgressBar(double value, std::optional<QColor> color, double height,
                                         QWidget* parent)
    : KitWidget(parent), value_(value), color_(color), height_(height) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    restyle();
}

void ObsidianProgressBar::setValue(double value) {
    value_ = value;
    update();
}

double ObsidianProgressBar::fillFraction() const {
    // clamp would let NaN through, for example from 0.0 / 0.0, and it would then spoil the fill's
    // width. Other values outside the range stop at an empty or a full bar.
    if (std::isnan(value_)) return 0;
    return std::clamp(value_, 0.0, 1.0);
}

void ObsidianProgressBar::setColor(std::optional<QColor> color) {
    color_ = color;
    // A restyle rather than a plain repaint, because having a colour or not also decides whether
    // the glow exists.
    restyle();
}

QSize ObsidianProgressBar::sizeHint() const {
    // 120 is a preferred width; the expanding policy lets the bar grow, and minimumSizeHint lets
    // it shrink to nothing. The height stays at 1 pixel or more, so a small scale cannot make the
    // bar vanish.
    return QSize(120, std::max(1, qRound(r().dp(height_))));
}
QSize ObsidianProgressBar::minimumSizeHint() const {
    return QSize(0, std::max(1, qRound(r().dp(height_))));
}

// Shared by the painting and the glow, so both follow the same filled part: 200 pixels wide at
// 0.25 gives 50.
QRectF ObsidianProgressBar::fillRect() const {
    return QRectF(0, 0, width() * fillFraction(), height());
}

void ObsidianProgressBar::restyle() {
    setFixedHeight(std::max(1, qRound(r().dp(height_))));
    // Without a colour of its own the bar uses the accent gradient and glows; with one it is flat.
    // The effect is made once and kept until a colour is set.
    if (!color_) {
        if (!glow_) {
            glow_ = new ui::BoxShadowEffect(this);
            // Gives the glow the filled part as its shape; otherwise the empty track would be
            // outlined too.
            glow_->setShapeFunction([this](const QRectF&) { return fillRect(); });
            setGraphicsEffect(glow_);
        }
        glow_->setRadius(2);
        glow_->setShadows({ui::BoxShadow{colors::withAlpha(colors::accent(), 0.3), 10, -2, QPointF()}});
    } else if (glow_) {
        // This deletes the effect, so glow_ must be cleared with it or the next restyle would use
        // a dangling pointer.
        setGraphicsEffect(nullptr);
        glow_ = nullptr;
    }
    update();
}

void ObsidianProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
    p.drawRoundedRect(QRectF(rect()), 2, 2);
    const QRectF fill = fillRect();
    // At zero just the track is drawn, and no gradient is built over an empty rectangle.
    if (fill.width() <= 0) return;
    if (color_) {
        p.setBrush(*color_);
    } else {
        // The gradient spans the filled part and not the track, so the end colour shows at the tip
        // whatever the value.
        QLinearGradient g(fill.topLeft(), fill.bottomRight());
        g.setColorAt(0, colors::accent());
        g.setColorAt(1, colors::accentGradientEnd());
        p.setBrush(g);
    }
    p.drawRoundedRect(fill, 2, 2);
}

}  // namespace tavix
