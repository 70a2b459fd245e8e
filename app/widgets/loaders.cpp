/*
 * Paints waiting indicators and placeholders whose motion comes from repeating clocks.
 * paintSpinnerArc and paintPulseRing keep no state: a widget passes in the square, and for the arc
 * also the time, where -1 stands for animations being off. TavixLoader draws both under one
 * pulsing scale, and TavixLoadingView stacks such a loader above a caption and a message.
 * TavixSkeleton paints grey blocks whose opacity follows its clock. Apart from the plain spinner,
 * the widgets size themselves through R, so their restyle() has to refresh the geometry when
 * metrics change.
 */
#include "app/widgets/loaders.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/theme/colors.h"
#include "app/widgets/motion.h"
#include "engine/ui/shadow.h"

namespace tavix {

// ---- spinner

TavixSpinner::TavixSpinner(QWidget* parent) : QWidget(parent), color_(colors::accent()) {
    // Clicks pass through to whatever the spinner lies over.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // One period spans four of the arc's grow-and-shrink cycles, 5332 ms.
    clock_ = new RepeatingClock(this, 1333 * 4, false);
    clock_->start();
}

// QPainter measures arcs in sixteenths of a degree, from three o'clock and counter-clockwise. A
// start of 90 is therefore the top, and a negative span runs clockwise.
void paintSpinnerArc(QPainter& p, const QRectF& square, double stroke, const QColor& color, double ms) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so the box shrinks by half a stroke on each side to keep
    // the line inside the square.
    const QRectF box = square.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // The still arc: three quarters of a circle, clockwise from the top to nine o'clock.
    double start = 90, span = -270;
    if (ms >= 0) {
        // The arc grows and shrinks every 1333 ms while the whole turns.
        const double cycle = std::fmod(ms, 1333.0) / 1333.0;
        // Eases up in the first half of a cycle and back down in the second. With an easing that
        // runs from 0 to 1, the arc's length goes from 10 to 270 degrees and back.
        const double grow = cycle < 0.5 ? easeInOut(cycle * 2) : 1 - easeInOut((cycle - 0.5) * 2);
        const double len = 10 + grow * 260;
        // A steady turn of 360 degrees every 1568 ms, plus a jump of 140 degrees at each new
        // cycle, when the arc is at its shortest. At 1333 ms that is about 306 + 140 = 446, so 86
        // after the wrap, and the arc starts at about 4 degrees.
        const double rot = std::fmod(ms / 1568.0 * 360.0 + std::floor(ms / 1333.0) * 140.0, 360.0);
        start = 90 - rot;
        span = -len;
    }
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::SquareCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(box, static_cast<int>(start * 16), static_cast<int>(span * 16));
    p.restore();
}

void TavixSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double side = std::min(width(), height());
    const QRectF sq((width() - side) / 2, (height() - side) / 2, side, side);
    paintSpinnerArc(p, sq, stroke_, color_,
                    ui::MediaInfo::instance().animationsEnabled() ? clock_->elapsedMs() : -1);
}

// ---- pulse ring

void paintPulseRing(QPainter& p, const QWidget* ctx, const QRectF& sq, double dot, double dotBlur) {
    // Draws the ring and the dot but no arc; TavixLoader adds that with the same painter, so the
    // painter's state has to be restored at the end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = colors::accent();
    p.setPen(QPen(TavixPalette::tavixTintBorder(ctx, accent, 0.22, 0.16), 1));
    p.setBrush(TavixPalette::tavixTint(ctx, accent, 0.1, 0.07));
    // Half a pixel inwards on each side, so that the 1-pixel outline stays within the square.
    p.drawEllipse(sq.adjusted(0.5, 0.5, -0.5, -0.5));
    const QRectF dotRect(sq.center().x() - dot / 2, sq.center().y() - dot / 2, dot, dot);
    // The glow goes down before the dot, which then covers its middle; with no offset it spreads
    // evenly.
    ui::paintBoxShadow(p, dotRect, dot / 2,
                       ui::BoxShadow{colors::withAlpha(accent, 0.45), dotBlur, 0, QPointF()});
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawEllipse(dotRect);
    p.restore();
}

// ---- loader

TavixLoader::TavixLoader(double size, std::optional<QString> message, QWidget* parent)
    : KitWidget(parent), size_(size) {
    pulse_ = new RepeatingClock(this, 1500, true);
    pulse_->start();
    if (message) {
        message_ = new KitText(
            *message,
            [](const QWidget* w) {
                return TextStyle{TextStyle::Family::Manrope,
                                 R::of(w).sp(13),
                                 500,
                                 0,
                                 1.4,
                                 TavixPalette::tavixOnSurfaceVariant(w)};
            },
            this);
        message_->setAlignment(Qt::AlignHCenter);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Comes last because it places message_, which must exist by then. Within a constructor the
    // call reaches this class's own restyle().
    restyle();
}

double TavixLoader::diameter() const {
    return r().dp(size_);
}

// Swings between 0.95 and 1.05 as the clock's value goes from 0 to 1.
double TavixLoader::pulseScale() const {
    return 0.95 + 0.1 * pulse_->value();
}

// Centred across the widget, but vertically only within the box at the top, so the message keeps
// its room below. A diameter of 48 gives a box of 51 and a top of 1.5, enough for the 1.2 that the
// largest scale adds on each side.
QRectF TavixLoader::square() const {
    const double d = diameter();
    const double box = std::ceil(d * 1.05);
    return QRectF((width() - d) / 2.0, (box - d) / 2.0, d, d);
}

QSize TavixLoader::sizeHint() const {
    const double d = diameter();
    // Room for the pulse's largest scale.
    const int box = static_cast<int>(std::ceil(d * 1.05));
    if (!message_) return QSize(box, box);
    const int mw = std::max(box, message_->sizeHint().width());
    // The box height and the gap of dp(12) are worked out again in resizeEvent; the two must
    // agree, or the message falls outside the hinted size.
    return QSize(mw, box + qRound(r().dp(12)) + message_->heightForWidth(mw));
}

void TavixLoader::restyle() {
    updateGeometry();
    // Called directly because new metrics can move the message while the widget's size stays the
    // same, which brings no resize event.
    resizeEvent(nullptr);
}

void TavixLoader::resizeEvent(QResizeEvent*) {
    if (message_) {
        const int top = static_cast<int>(std::ceil(diameter() * 1.05)) + qRound(r().dp(12));
        message_->setGeometry(0, top, width(), message_->heightForWidth(width()));
    }
}

void TavixLoader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF sq = square();
    const double s = pulseScale();
    // Moves the origin to the centre, scales and moves back, so the ring, dot and arc all pulse
    // around their common centre.
    p.translate(sq.center());
    p.scale(s, s);
    p.translate(-sq.center());
    const double d = diameter();
    // The factor 0.15 repeats the one in dotDiameter(); change both together.
    paintPulseRing(p, this, sq, d * 0.15, d * 0.17);
    const double s82 = d * 0.82;
    paintSpinnerArc(p, QRectF(sq.center().x() - s82 / 2, sq.center().y() - s82 / 2, s82, s82), 2,
                    colors::accent(),
                    ui::MediaInfo::instance().animationsEnabled() ? pulse_->elapsedMs() : -1);
}

// ---- loading view

TavixLoadingView::TavixLoadingView(const QString& caption, const QString& message, bool compact,
                                   QWidget* parent)
    : KitWidget(parent), compact_(compact) {
    loader_ = new TavixLoader(compact ? 48 : 64, std::nullopt, this);
    caption_ = new KitText(
        caption,
        [](const QWidget* w) {
            return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(11), 800, 2.2, 0, colors::accent()};
        },
        this);
    caption_->setAlignment(Qt::AlignHCenter);
    message_ = new KitText(
        message,
        [](const QWidget* w) {
            return TextStyle{TextStyle::Family::Manrope,
                             R::of(w).sp(13),
                             500,
                             0,
                             1.5,
                             TavixPalette::tavixOnSurfaceVariant(w)};
        },
        this);
    message_->setAlignment(Qt::AlignHCenter);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // Places the children, so all three must have been created first.
    restyle();
}

// Measures and places with the same numbers, so the height reported to a parent layout is the one
// the children need. The height argument matters only with apply.
int TavixLoadingView::layoutAt(int width, int height, bool apply) const {
    const R m = r();
    const double side = m.hPad();
    const double vert = compact_ ? m.dp(32) : m.dp(56);
    // The text column is at most 320 wide and never negative: with a side padding of 20, a width
    // of 300 leaves 260.
    const int cw = static_cast<int>(std::min(320.0, std::max(0.0, width - 2 * side)));
    const QSize ls = loader_->sizeHint();
    const int ch = caption_->heightForWidth(cw), mh = message_->heightForWidth(cw);
    const double content = ls.height() + m.dp(20) + ch + m.dp(8) + mh;
    const double total = content + 2 * vert;
    if (apply) {
        // Centred vertically, but never closer to the top than the padding. With a padding of 56
        // and 200 of content, a height of 400 starts it at 100, while a height of 250 would give
        // 25 and so uses 56.
        double y = std::max(vert, (height - content) / 2.0);
        const int x = (width - cw) / 2;
        loader_->setGeometry((width - ls.width()) / 2, static_cast<int>(y), ls.width(), ls.height());
        y += ls.height() + m.dp(20);
        caption_->setGeometry(x, static_cast<int>(y), cw, ch);
        y += ch + m.dp(8);
        message_->setGeometry(x, static_cast<int>(y), cw, mh);
    }
    return static_cast<int>(std::ceil(total));
}

int TavixLoadingView::heightForWidth(int width) const {
    return layoutAt(width, 0, false);
}
QSize TavixLoadingView::sizeHint() const {
    return QSize(400, heightForWidth(400));
}
void TavixLoadingView::restyle() {
    updateGeometry();
    layoutAt(width(), height(), true);
}
void TavixLoadingView::resizeEvent(QResizeEvent*) {
    layoutAt(width(), height(), true);
}

// ---- skeleton

TavixSkeleton::TavixSkeleton(int itemCount, double itemHeight, bool tiles, QWidget* parent)
    : KitWidget(parent), count_(std::max(0, itemCount)), itemHeight_(itemHeight), tiles_(tiles) {
    setAccessibleName(QStringLiteral("Loading"));
    // Not started here: restyle(), at the end of the constructor, starts the clock or holds it, so
    // the clock has to exist before that call.
    clock_ = new RepeatingClock(this, 1100, true);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    restyle();
}

QList<QRectF> TavixSkeleton::blocksAt(double width) const {
    const R m = r();
    QList<QRectF> out;
    if (tiles_) {
        // Returns before the division by count_ below.
        if (count_ == 0) return out;
        const double gap = m.dp(10);
        // The gaps come off first and the rest is shared equally: three tiles in 320 with gaps of
        // 10 are 100 wide each.
        const double w = (width - gap * (count_ - 1)) / count_;
        for (int i = 0; i < count_; ++i) out << QRectF(i * (w + gap), 0, std::max(0.0, w), m.dp(itemHeight_));
        return out;
    }
    double y = 0;
    for (int i = 0; i < count_; ++i) {
        y += m.dp(7);
        const double sq = m.dp(28);
        out << QRectF(0, y, sq, sq);
        const double x = sq + m.dp(12);
        const double rest = std::max(0.0, width - x);
        const bool even = i % 2 == 0;
        // Two bars and the space between them, centred against the square. With 240 of width and
        // dp(1) equal to 1, the bars have 200 to share out: 124 and 72 long in even rows, 96 and
        // 60 in odd ones.
        const double barsH = m.dp(12) + m.dp(6) + m.dp(10);
        const double top = y + (sq - barsH) / 2;
        out << QRectF(x, top, rest * (even ? 0.62 : 0.48), m.dp(12));
        out << QRectF(x, top + m.dp(12) + m.dp(6), rest * (even ? 0.36 : 0.30), m.dp(10));
        y += std::max(sq, barsH) + m.dp(7);
    }
    return out;
}

QList<QRectF> TavixSkeleton::blocks() const {
    return blocksAt(width());
}

int TavixSkeleton::heightForWidth(int /*width*/) const {
    const R m = r();
    if (tiles_) return count_ ? static_cast<int>(std::ceil(m.dp(itemHeight_))) : 0;
    // Repeats the row height from blocksAt, the square plus padding above and below (28 + 14 = 42
    // when dp(1) is 1), so a change there has to be made here too. itemHeight_ counts only for
    // tiles.
    return static_cast<int>(std::ceil(count_ * (m.dp(28) + 2 * m.dp(7))));
}

QSize TavixSkeleton::sizeHint() const {
    return QSize(320, heightForWidth(320));
}

// From 0.45 to 0.9 over a clock value of 0 to 1; held at 0.5, it stays at 0.675.
double TavixSkeleton::currentOpacity() const {
    return 0.45 + 0.45 * clock_->value();
}

bool TavixSkeleton::clockRunning() const {
    return clock_->running();
}

// A clock that is already running is left alone, so a theme or metrics change does not disturb the
// pulse.
void TavixSkeleton::restyle() {
    // Reduced motion holds the pulse at its midpoint.
    if (ui::MediaInfo::instance().reducedMotion())
        clock_->holdAt(0.5);
    else if (!clock_->running())
        clock_->start();
    updateGeometry();
    update();
}

void TavixSkeleton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(currentOpacity());
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
    for (const QRectF& b : blocks()) p.drawRoundedRect(b, 2, 2);
}

}  // namespace tavix
