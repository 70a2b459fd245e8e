/*
 * Paints and drives the custom controls of a focus session: a draggable length ruler, a time dial,
 * a segmented progress bar, round step buttons and a completion banner. Setters store state and
 * paintEvent derives the picture from it. In the ruler, drag, wheel and animation all write
 * offset_ and then call onScroll(), which turns pixels into a value and reports changes; snap()
 * finally settles on a tick. Animation lengths pass through motionMs(), and a result of zero or
 * less jumps straight to the end state.
 */
#include "app/screens/focus/focus_widgets.h"

#include <QConicalGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/icons.h"
#include "engine/ui/curves.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {
constexpr double kCell = focus_ui::RulerGeometry::kCell;

// Starts a run from 0 to 1 over `ms` that hands each value to `onValue` and deletes itself at the end.
QVariantAnimation* startUnitRun(QObject* owner, int ms, std::function<void(double)> onValue,
                                std::optional<QEasingCurve> curve = std::nullopt) {
    auto* a = new QVariantAnimation(owner);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(ms);
    // Without a curve the run stays linear. SessionCompleteHero relies on that, because it eases
    // several overlapping parts of one run by itself.
    if (curve) a->setEasingCurve(*curve);
    // The owner is both the parent and the receiver, so deleting it also ends the run and its
    // connection, and onValue cannot reach a destroyed widget.
    QObject::connect(a, &QVariantAnimation::valueChanged, owner,
                     [onValue = std::move(onValue)](const QVariant& v) { onValue(v.toDouble()); });
    QObject::connect(a, &QVariantAnimation::finished, a, &QObject::deleteLater);
    a->start();
    return a;
}
}  // namespace

// ---- DurationRuler ----

DurationRuler::DurationRuler(std::int64_t value, QColor color, std::function<void(std::int64_t)> onChanged,
                             QWidget* parent)
    : QWidget(parent), color_(color), onChanged_(std::move(onChanged)), last_(value) {
    // Only the offset is set here. last_ already holds the value, so the starting length is not
    // reported through onChanged_.
    offset_ = geo_.offsetFor(value);
    clock_.start();
    setCursor(Qt::OpenHandCursor);
    setMinimumHeight(static_cast<int>(R::of(this).dp(46)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Session length ruler"));
}

QSize DurationRuler::sizeHint() const {
    return {280, static_cast<int>(std::ceil(R::of(this).dp(46)))};
}

// The first tick sits at offset 0, so the last one is one cell less than the count: 10 ticks give
// 9 * kCell.
double DurationRuler::maxOffset() const {
    return (geo_.tickCount() - 1) * kCell;
}

// Ignored during a drag so an outside refresh cannot pull the ruler from under the pointer. last_
// is set before onScroll(), which then sees no change if the offset maps back to the same value,
// so the caller gets no echo of its own update.
void DurationRuler::setValue(std::int64_t value) {
    if (value == last_ || dragging_) return;
    stopAnimation();
    last_ = value;
    offset_ = geo_.offsetFor(value);
    onScroll(offset_);
    update();
}

// Called for each new offset, but it acts only when the value under the marker differs from last_.
// Many pixels within one cell thus give a single haptic tick and a single callback. last_ is
// stored before the callback runs, so a setValue() with the same value from inside it returns at
// once.
void DurationRuler::onScroll(double pixels) {
    const std::int64_t v = geo_.valueForIndex(geo_.indexAtOffset(pixels));
    if (v == last_) return;
    last_ = v;
    ui::haptics::selectionClick();
    if (onChanged_) onChanged_(v);
}

void DurationRuler::snap() {
    if (snapping_) return;
    const double target = geo_.snapTarget(offset_);
    // Within half a pixel counts as settled, which keeps a snap from starting an animation nobody
    // would see.
    if (std::abs(offset_ - target) < 0.5) return;
    // Must be set before animateTo(): with a zero duration the callback runs inside that call and
    // clears the flag, and setting it afterwards would block every later snap.
    snapping_ = true;
    animateTo(target, 180, ui::curves::easeOut(), [this] { snapping_ = false; });
}

void DurationRuler::stopAnimation() {
    if (anim_) {
        anim_->stop();
        // Stopping early does not emit finished, so the handler that normally deletes the
        // animation will not run and the deletion is requested here.
        anim_->deleteLater();
    }
    snapping_ = false;
}

void DurationRuler::animateTo(double target, int ms, const QEasingCurve& curve, std::function<void()> done) {
    if (anim_) {
        anim_->stop();
        anim_->deleteLater();
    }
    const int duration = motionMs(ms);
    // With no motion the target is applied at once, still through onScroll(), so the value is
    // reported just as it would be after an animation.
    if (duration <= 0) {
        offset_ = target;
        onScroll(offset_);
        update();
        if (done) done();
        return;
    }
    auto* a = new QVariantAnimation(this);
    anim_ = a;
    a->setStartValue(offset_);
    a->setEndValue(target);
    a->setDuration(duration);
    a->setEasingCurve(curve);
    connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        offset_ = v.toDouble();
        onScroll(offset_);
        update();
    });
    // Ran its course or cut short by a new drag: the flag clears either way.
    connect(a, &QObject::destroyed, this, [done] {
        if (done) done();
    });
    // Natural completion leads to deletion, and that deletion triggers the callback connected
    // above. It therefore runs a turn of the event loop after the last frame.
    connect(a, &QVariantAnimation::finished, a, &QObject::deleteLater);
    a->start();
}

void DurationRuler::mousePressEvent(QMouseEvent* e) {
    stopAnimation();
    dragging_ = true;
    pressX_ = e->position().x();
    // Moves are measured from this anchor instead of from the previous event, so rounding and the
    // halved overscroll do not build up during a drag.
    pressOffset_ = offset_;
    samples_.clear();
    samples_.emplace_back(clock_.elapsed(), offset_);
    setCursor(Qt::ClosedHandCursor);
}

void DurationRuler::mouseMoveEvent(QMouseEvent* e) {
    if (!dragging_) return;
    double o = pressOffset_ - (e->position().x() - pressX_);
    // Past either end the list follows at half speed and springs back on release.
    if (o < 0) o = o / 2;
    // With a maximum of 1000, a raw offset of 1040 becomes 1020; below zero, -40 becomes -20.
    if (o > maxOffset()) o = maxOffset() + (o - maxOffset()) / 2;
    offset_ = o;
    samples_.emplace_back(clock_.elapsed(), offset_);
    // Keeps the last eight samples, so the release speed reflects the end of the gesture and not
    // the whole drag.
    if (samples_.size() > 8) samples_.erase(samples_.begin());
    onScroll(offset_);
    update();
}

void DurationRuler::mouseReleaseEvent(QMouseEvent*) {
    if (!dragging_) return;
    dragging_ = false;
    setCursor(Qt::OpenHandCursor);
    double velocity = 0;  // px per second, in offset direction
    if (samples_.size() >= 2) {
        const auto& a = samples_.front();
        const auto& b = samples_.back();
        const double dt = static_cast<double>(b.first - a.first) / 1000.0;
        // A pointer that rested for 80 ms or more before release gives no fling. Otherwise, 60 px
        // over 100 ms gives 600 px per second. The dt check avoids dividing by zero when the
        // samples share a millisecond.
        if (dt > 0 && clock_.elapsed() - b.first < 80) velocity = (b.second - a.second) / dt;
    }
    // Overscroll is handled before the fling, so a fast release beyond an end springs back instead
    // of travelling further.
    if (offset_ < 0 || offset_ > maxOffset()) {
        animateTo(std::clamp(offset_, 0.0, maxOffset()), 300, ui::curves::easeOutCubic(), [this] { snap(); });
        return;
    }
    if (std::abs(velocity) > 250) {
        // The fling covers the distance of 0.35 s at release speed: 600 px per second moves 210
        // px, cut off at the ends.
        const double target = std::clamp(offset_ + velocity * 0.35, 0.0, maxOffset());
        // The snap waits for the next turn of the event loop, so it does not start a new animation
        // from inside the callback of the one that is ending.
        animateTo(target, 500, ui::curves::easeOutCubic(),
                  [this] { QTimer::singleShot(0, this, [this] { snap(); }); });
        return;
    }
    snap();
}

void DurationRuler::wheelEvent(QWheelEvent* e) {
    stopAnimation();
    const QPoint px = e->pixelDelta();
    // Devices with pixel deltas scroll by exact pixels, sideways movement first. Otherwise a wheel
    // step of 120 units moves one cell. The minus sign makes scrolling up lower the offset, and so
    // move towards the first tick.
    const double d = !px.isNull() ? -(px.x() != 0 ? px.x() : px.y()) : -(e->angleDelta().y() / 120.0) * kCell;
    offset_ = std::clamp(offset_ + d, 0.0, maxOffset());
    onScroll(offset_);
    update();
    // The timer is made on first use and restarted by each wheel event, so snapping happens once,
    // 120 ms after the last one, and does not fight a scroll still in progress.
    if (!wheelSettle_) {
        wheelSettle_ = new QTimer(this);
        wheelSettle_->setSingleShot(true);
        connect(wheelSettle_, &QTimer::timeout, this, [this] { snap(); });
    }
    wheelSettle_->start(120);
    e->accept();
}

void DurationRuler::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double cx = width() / 2.0;
    const double cy = height() / 2.0;
    const QColor variant = TavixPalette::tavixOnSurfaceVariant(this);
    for (int i = 0; i < geo_.tickCount(); ++i) {
        // Tick i lies under the centre marker when offset_ equals i * kCell. One extra cell is
        // kept on both sides so ticks do not pop in at the edges.
        const double x = cx + i * kCell - offset_;
        if (x < -kCell || x > width() + kCell) continue;
        const bool major = geo_.isMajor(i);
        const double w = major ? 2 : 1;
        const double h = major ? r.dp(26) : r.dp(15);
        p.setPen(Qt::NoPen);
        p.setBrush(major ? variant : colors::withAlpha(variant, 0.4));
        p.drawRoundedRect(QRectF(x - w / 2, cy - h / 2, w, h), 2, 2);
    }
    const double mw = r.dp(3), mh = r.dp(34);
    // Drawn last so the fixed marker covers the tick beneath it.
    p.setBrush(color_);
    p.drawRoundedRect(QRectF(cx - mw / 2, cy - mh / 2, mw, mh), 2, 2);
}

// ---- FocusDial ----

FocusDial::FocusDial(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Time left"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QString FocusDial::accessibleValueText() const {
    return time_.isEmpty() ? QString() : time_ + QStringLiteral(" left");
}

QString FocusDial::accessibleDescriptionText() const {
    const QString value = accessibleValueText();
    if (subtitle_.isEmpty()) return value;
    return value.isEmpty() ? subtitle_ : value + QStringLiteral(", ") + subtitle_;
}

std::optional<ui::AccessibleControl::Range> FocusDial::accessibleRange() const {
    // The dial fills as the phase runs; what is left is the rest.
    return Range{1.0 - std::clamp(progress_, 0.0, 1.0), 0, 1};
}

// The dial never grows past its preferred size, but it shrinks with the smaller of width and
// height.
double FocusDial::side() const {
    return std::min<double>(sizeHint().width(), std::min(width(), height()));
}

// Shrinks the subtitle a pixel at a time until it fits, down to 80 % of its normal size: from 14
// px it tries 14, 13 and 12. If even the smallest is too wide, that size is returned and
// paintEvent() elides the text. A font without a pixel size is returned unchanged.
QFont FocusDial::subtitleFont() const {
    QFont font = Theme::of(this).textTheme.bodyMedium.withWeight(600).font();
    const double room = side() - 48;
    const int size = font.pixelSize();
    if (size <= 0) return font;
    for (int px = size; px >= static_cast<int>(std::ceil(size * 0.8)); --px) {
        font.setPixelSize(px);
        if (QFontMetricsF(font).horizontalAdvance(subtitle_) <= room) break;
    }
    return font;
}

bool FocusDial::subtitleElided() const {
    return QFontMetricsF(subtitleFont()).horizontalAdvance(subtitle_) > side() - 48;
}

QSize FocusDial::sizeHint() const {
    const int s = static_cast<int>(std::ceil(R::of(this).dp(220)));
    return {s, s};
}

void FocusDial::setState(double progress, const QColor& color, const QString& time, const QString& subtitle) {
    const bool same =
        std::abs(progress - progress_) < 1e-6 && color == color_ && time == time_ && subtitle == subtitle_;
    if (same) return;
    // Only a changed text counts as news for a screen reader; progress alone moves the arc without
    // an announcement.
    const bool said = time != time_ || subtitle != subtitle_;
    progress_ = progress;
    color_ = color;
    time_ = time;
    subtitle_ = subtitle;
    // A reader keeps what it read until told (the dial never has the focus: it speaks none of it).
    if (said) ui::notifyAccessibleDescription(this);
    // Only the dial's own square is repainted.
    const int s = sizeHint().width();
    // side() never exceeds this size and the drawing is centred too, so the square covers all that
    // is painted.
    update(QRect((width() - s) / 2, (height() - s) / 2, s, s));
}

void FocusDial::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double side = this->side();
    const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
    // Leaves room for the 16 px pen, half of which lies outside the radius. A side of 220 gives a
    // radius of 98 and an outer edge at 106, inside the 110 available.
    const double radius = side / 2 - 12;
    const QPointF c = square.center();
    const QRectF ring(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    QPen track(colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.45), 16);
    p.setPen(track);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    const double prog = std::clamp(progress_, 0.0, 1.0);
    if (prog > 0) {
        // Sweep from the phase colour to 60 % of it, spread from the top all the way round.
        QConicalGradient g(c, 90);
        g.setColorAt(0, color_);
        g.setColorAt(1, colors::withAlpha(color_, 0.6));
        QPen arc(QBrush(g), 16, Qt::SolidLine, Qt::RoundCap);
        p.setPen(arc);
        // Qt counts arcs in sixteenths of a degree, with 90 degrees at the top and negative spans
        // running clockwise. A progress of 0.25 gives a span of -1440, a quarter turn.
        p.drawArc(ring, 90 * 16, static_cast<int>(-prog * 360 * 16));
    }
    const auto& tt = Theme::of(this).textTheme;
    QFont big = tt.displayLarge.withSize(r.sp(38)).withWeight(800).font();
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.setFont(big);
    const QFontMetricsF fm(big);
    const double th = fm.height();
    const QFont small = subtitleFont();
    const QFontMetricsF fs(small);
    // Time, a 4 px gap and subtitle are centred as one block, so the time alone sits a little
    // above the middle.
    const double total = th + 4 + fs.height();
    const double top = c.y() - total / 2;
    p.drawText(QRectF(square.left(), top, side, th), Qt::AlignCenter, time_);
    p.setFont(small);
    p.setPen(color_);
    p.drawText(QRectF(square.left() + 24, top + th + 4, side - 48, fs.height()), Qt::AlignCenter,
               fs.elidedText(subtitle_, Qt::ElideRight, side - 48));
}

// ---- LiveRhythmBar ----

LiveRhythmBar::LiveRhythmBar(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Session progress"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(12);
}

// Rounds done, and how far the current one has run.
std::optional<ui::AccessibleControl::Range> LiveRhythmBar::accessibleRange() const {
    // A share set from outside takes precedence over the figure counted from the segments. Nothing
    // in the painting reads it.
    if (share_) return Range{*share_, 0, 1};
    double done = 0, total = 0;
    for (const auto& s : segments_) {
        // Breaks do not count. With two focus segments, one done and one current at half, the
        // result is 1.5 / 2 = 0.75; with no focus segment it is 0.
        if (!s.focus) continue;
        total += 1;
        if (s.tone == focus_ui::RhythmSegment::Tone::done) done += 1;
        if (s.tone == focus_ui::RhythmSegment::Tone::current) done += std::clamp(progress_, 0.0, 1.0);
    }
    return Range{total > 0 ? done / total : 0, 0, 1};
}

QString LiveRhythmBar::accessibleValueText() const {
    int done = 0, total = 0;
    for (const auto& s : segments_) {
        if (!s.focus) continue;
        ++total;
        if (s.tone == focus_ui::RhythmSegment::Tone::done) ++done;
    }
    return QStringLiteral("%1 of %2 focus blocks done").arg(done).arg(total);
}

QSize LiveRhythmBar::sizeHint() const {
    return {240, 12};
}

void LiveRhythmBar::setSegments(std::vector<focus_ui::RhythmSegment> segments) {
    if (segments == segments_) return;
    // Blending pairs segments by index, which makes sense only if the count is unchanged. With a
    // different count the new list becomes its own predecessor, and the check below then skips the
    // animation.
    previous_ = segments_.size() == segments.size() ? segments_ : segments;
    segments_ = std::move(segments);
    ui::notifyAccessibleDescription(this);  // its value text: "1 of 2 focus blocks done"
    const int ms = motionMs(420);
    if (anim_) anim_->stop();
    if (ms <= 0 || previous_ == segments_) {
        t_ = 1;
        update();
        return;
    }
    t_ = 0;
    anim_ = startUnitRun(
        this, ms,
        [this](double v) {
            t_ = v;
            update();
        },
        ui::curves::easeInOut());
}

void LiveRhythmBar::setSessionShare(double share) {
    share_ = std::clamp(share, 0.0, 1.0);
}

void LiveRhythmBar::setCurrentProgress(double progress) {
    progress = std::clamp(progress, 0.0, 1.0);
    if (progress == progress_) return;
    progress_ = progress;
    update();
}

void LiveRhythmBar::paintEvent(QPaintEvent*) {
    if (segments_.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int parts = 0;
    // A focus segment is four times as wide as a break. Two focus segments and one break make 9
    // parts, so at 270 px a part is 30 px, a focus segment 120 and the break 30.
    for (const auto& s : segments_) parts += s.focus ? 4 : 1;
    const double unit = width() / static_cast<double>(parts);
    auto look = [this](const focus_ui::RhythmSegment& s, double& h) {
        using T = focus_ui::RhythmSegment::Tone;
        const QColor base = s.focus ? colors::accent() : colors::successGreen();
        h = s.tone == T::current ? 12 : 8;
        if (s.tone == T::current) return base;
        if (s.tone == T::done) return colors::withAlpha(base, 0.35);
        return TavixPalette::tavixSurfaceHigh(this);
    };
    double x = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& s = segments_[i];
        const double w = unit * (s.focus ? 4 : 1);
        double h1 = 8, h0 = 8;
        const QColor c1 = look(s, h1);
        // The old look of the same position is the start of the blend. The segment's own look
        // stands in if there is no old one.
        const QColor c0 = look(i < previous_.size() ? previous_[i] : s, h0);
        // Height blends along with the colour: from 12 to 8 it is 10 at the halfway point.
        const double h = h0 + (h1 - h0) * t_;
        QColor c;
        c.setRgbF(c0.redF() + (c1.redF() - c0.redF()) * t_, c0.greenF() + (c1.greenF() - c0.greenF()) * t_,
                  c0.blueF() + (c1.blueF() - c0.blueF()) * t_,
                  c0.alphaF() + (c1.alphaF() - c0.alphaF()) * t_);
        p.setPen(Qt::NoPen);
        // Taking 1.5 px off both sides leaves a 3 px gap between neighbours. The lower bound keeps
        // very narrow segments from getting a negative width.
        const QRectF box(x + 1.5, (height() - h) / 2, std::max(0.0, w - 3), h);
        if (s.tone == focus_ui::RhythmSegment::Tone::current) {
            // The current segment: its track, filled as far as the phase has run.
            p.setBrush(TavixPalette::tavixSurfaceHigh(this));
            p.drawRoundedRect(box, 2, 2);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(box.x(), box.y(), box.width() * progress_, box.height()), 2, 2);
        } else {
            p.setBrush(c);
            p.drawRoundedRect(box, 2, 2);
        }
        x += w;
    }
}

// ---- StepButton ----

StepButton::StepButton(bool plus, QColor color, double diameter, QWidget* parent)
    : QAbstractButton(parent), plus_(plus), color_(color), diameter_(diameter) {
    setFixedSize(static_cast<int>(std::ceil(diameter)), static_cast<int>(std::ceil(diameter)));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(plus ? QStringLiteral("Longer") : QStringLiteral("Shorter"));
}

void StepButton::setChanges(const QString& what) {
    setAccessibleName((plus_ ? QStringLiteral("Longer ") : QStringLiteral("Shorter ")) + what);
}

void StepButton::setSpokenValue(const QString& value) {
    // Compared first, so a repeated refresh with the same text does not set the description again.
    if (accessibleDescription() != value) setAccessibleDescription(value);
}

QSize StepButton::sizeHint() const {
    return {static_cast<int>(std::ceil(diameter_)), static_cast<int>(std::ceil(diameter_))};
}

// Keeps the flag used for painting and Qt's own enabled state in step. Calling setEnabled()
// directly would block clicks but leave the active colours.
void StepButton::setEnabledStep(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    setEnabled(on);
    setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void StepButton::setColor(const QColor& c) {
    if (c == color_) return;
    color_ = c;
    update();
}

// paintEvent() takes its fill from here too, so the colour reported for the focus ring and the
// painted one cannot drift apart.
std::optional<QColor> StepButton::focusRingFill() const {
    return enabled_ ? colors::withAlpha(color_, 0.22)
                    : colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.4);
}

void StepButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 1.5 px pen reaches 0.75 px beyond the ellipse; the 1 px inset keeps it from being
    // clipped.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill, border, icon;
    if (enabled_) {
        fill = *focusRingFill();
        border = colors::withAlpha(color_, 0.85);
        icon = color_;
    } else {
        fill = *focusRingFill();
        border = colors::withAlpha(TavixPalette::tavixOutline(this), 0.4);
        icon = TavixPalette::tavixOnSurfaceVariant(this);
    }
    p.setPen(QPen(border, 1.5));
    p.setBrush(fill);
    p.drawEllipse(box);
    // The icon scales with the button: 26 px at a diameter of 56, 13 px at 28.
    ui::paintIcon(p, box, plus_ ? icons::add : icons::remove, diameter_ * 26.0 / 56.0, icon);
}

// ---- SessionCompleteHero ----

SessionCompleteHero::SessionCompleteHero(std::int64_t minutes, std::int64_t xp,
                                         std::optional<QString> highlight, QWidget* parent)
    : QWidget(parent), minutes_(minutes), xp_(xp), highlight_(std::move(highlight)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Does not restart the animation. The texts are built from the fields on each paint, so a count
// already running continues towards the new amount.
void SessionCompleteHero::setInputs(std::int64_t minutes, std::int64_t xp) {
    if (minutes == minutes_ && xp == xp_) return;
    minutes_ = minutes;
    xp_ = xp;
    update();
}

QString SessionCompleteHero::minutesText() const {
    return QString::fromStdString(focus_ui::minutesLabel(minutes_)) + QStringLiteral(" protected");
}

// Counts up during the second half of the run. At value_ 0.75 the count is 0.5, which cubic
// ease-out turns into 0.875, so 40 XP reads as +35 XP.
QString SessionCompleteHero::xpText() const {
    const double count = std::clamp((value_ - 0.5) / 0.5, 0.0, 1.0);
    const double eased = ui::curves::easeOutCubic().valueForProgress(count);
    return QStringLiteral("+%1 XP").arg(static_cast<qint64>(std::llround(static_cast<double>(xp_) * eased)));
}

int SessionCompleteHero::heightForWidth(int w) const {
    const R r = R::of(this);
    const auto& tt = Theme::of(this).textTheme;
    // The text gets what remains beside the ring and its gap, with a floor of 60 so that wrapping
    // the highlight still works at tiny widths.
    const double textW = std::max(60.0, w - r.dp(84) - r.dp(18));
    double h =
        QFontMetricsF(tt.headlineSmall.font()).height() + 4 + QFontMetricsF(tt.titleMedium.font()).height();
    if (highlight_) {
        const QFontMetricsF fm(tt.bodySmall.font());
        h += 6 + fm.boundingRect(QRectF(0, 0, textW, 1000), Qt::TextWordWrap, *highlight_).height();
    }
    return static_cast<int>(std::ceil(std::max(h, r.dp(84))));
}

QSize SessionCompleteHero::sizeHint() const {
    return {360, heightForWidth(360)};
}

void SessionCompleteHero::showEvent(QShowEvent*) {
    // The entrance plays once per widget; hiding and showing it again does not replay it.
    if (started_) return;
    started_ = true;
    const int ms = motionMs(1300);
    if (ui::MediaInfo::instance().reducedMotion() || ms <= 0) {
        // Going through onValue() instead of setting the field means the haptic fires here as
        // well.
        onValue(1.0);
        return;
    }
    anim_ = startUnitRun(this, ms, [this](double v) { onValue(v); });
}

void SessionCompleteHero::onValue(double v) {
    value_ = v;
    // A frame rarely lands exactly on 0.55, so the first one at or past it fires, and the flag
    // stops the later ones. That is also the point where the ring is complete.
    if (v >= 0.55 && !hapticFired_) {
        hapticFired_ = true;
        ++haptics_;
        ui::haptics::mediumImpact();
    }
    update();
}

void SessionCompleteHero::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double side = r.dp(84);
    const double stroke = r.dp(6);
    const QRectF sq(0, (height() - side) / 2, side, side);
    const QRectF ring = sq.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // Maps a slice of the whole run to 0..1, which lets one animation drive three stages that
    // overlap: the ring to 0.55, the check mark from 0.45 to 0.75 and the text from 0.5 on.
    auto interval = [this](double a, double b) { return std::clamp((value_ - a) / (b - a), 0.0, 1.0); };
    const double ringT = ui::curves::easeOutCubic().valueForProgress(interval(0.0, 0.55));
    const double checkT = ui::curves::easeOutBack().valueForProgress(interval(0.45, 0.75));
    const double countT = ui::curves::easeOutCubic().valueForProgress(interval(0.5, 1.0));
    const QColor green = colors::successGreen();
    p.setPen(QPen(TavixPalette::tavixTint(this, green, 0.16, 0.14), stroke));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    if (ringT > 0) {
        p.setPen(QPen(green, stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(ring, 90 * 16, static_cast<int>(-ringT * 360 * 16));
    }
    if (checkT > 0) {
        p.save();
        // The origin moves to the centre first, so the check mark grows from its middle and not
        // from a corner. The saved state keeps this out of the text drawing.
        p.translate(sq.center());
        p.scale(checkT, checkT);
        ui::paintIcon(p, QRectF(-side / 2, -side / 2, side, side), icons::check, r.dp(30), green);
        p.restore();
    }
    const auto& tt = Theme::of(this).textTheme;
    // From here on all drawing is text, which fades in together while the ring above stays fully
    // opaque.
    p.setOpacity(countT);
    const double x = side + r.dp(18);
    const double w = std::max(10.0, width() - x);
    const QFont f1 = tt.headlineSmall.font();
    const QFont f2 = tt.titleMedium.withWeight(800).font();
    const QFontMetricsF m1(f1), m2(f2);
    double th = m1.height() + 4 + m2.height();
    QRectF hl;
    const QFont f3 = tt.bodySmall.font();
    if (highlight_) {
        // Measured with the same font, width and wrapping as the drawing below, so the block is
        // centred by its true height.
        hl = QFontMetricsF(f3).boundingRect(QRectF(0, 0, w, 1000), Qt::TextWordWrap, *highlight_);
        th += 6 + hl.height();
    }
    // The block starts 8 px low and rises into place as countT reaches 1.
    double y = (height() - th) / 2 + (1 - countT) * 8;
    p.setFont(f1);
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.drawText(QRectF(x, y, w, m1.height()), Qt::AlignLeft | Qt::AlignVCenter,
               m1.elidedText(minutesText(), Qt::ElideRight, w));
    y += m1.height() + 4;
    p.setFont(f2);
    p.setPen(colors::accent());
    p.drawText(QRectF(x, y, w, m2.height()), Qt::AlignLeft | Qt::AlignVCenter, xpText());
    y += m2.height() + 6;
    if (highlight_) {
        p.setFont(f3);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(QRectF(x, y, w, hl.height() + 2), Qt::AlignLeft | Qt::TextWordWrap, *highlight_);
    }
}

}  // namespace tavix
