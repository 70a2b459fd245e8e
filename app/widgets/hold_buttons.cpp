/*
 * Turns a continuous press, by mouse or by key, into one action. Events on either button go to its
 * HoldDriver, which adds up the time its ticker reports into a progress from 0 to 1 and calls the
 * completion callback at 1. Each progress change repaints the button, and paintEvent reads the
 * progress back to darken that share of the pill. The driver makes its ticker once, in its
 * constructor, so a test's factory must be set before the button is built.
 */
#include "app/widgets/hold_buttons.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/theme/responsive.h"
#include "app/widgets/mode_accent.h"

namespace tavix {

namespace {
std::function<void(HapticKind)>& hapticSink() {
    static std::function<void(HapticKind)> sink;
    return sink;
}
// Held in a function so that it exists on first use, whatever order static objects are set up in.
// An empty function means the frame timer.
std::function<std::unique_ptr<AnimationTicker>()>& tickerFactory() {
    static std::function<std::unique_ptr<AnimationTicker>()> f;
    return f;
}

// Reports measured time, not the nominal 16 ms, so late or dropped frames leave the length of a
// hold unchanged.
class FrameTicker final : public AnimationTicker {
  public:
    FrameTicker() {
        timer_.setInterval(16);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double ms = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            // Restarted before the callback, so the time the callback itself takes counts toward
            // the next tick.
            clock_.restart();
            if (cb_) cb_(ms);
        });
    }
    void start(std::function<void(double)> onTick) override {
        cb_ = std::move(onTick);
        clock_.restart();
        timer_.start();
    }
    void stop() override { timer_.stop(); }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    std::function<void(double)> cb_;
};

void paintHoldFace(QPainter& p, const QRectF& r, const QBrush& fill, double progress, double bandAlpha,
                   const QString& label, const QFont& font, const QColor& textColor) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(pill, fill);
    if (progress > 0) {
        p.save();
        // Without the clip the band's square corners would show outside the rounded ends. The save
        // and restore around it keep the clip off the label.
        p.setClipPath(pill);
        p.fillRect(QRectF(r.left(), r.top(), r.width() * std::min(progress, 1.0), r.height()),
                   QColor(0, 0, 0, static_cast<int>(std::lround(bandAlpha * 255))));
        p.restore();
    }
    p.setFont(font);
    p.setPen(textColor);
    p.drawText(r, Qt::AlignCenter, label);
}
}  // namespace

void Haptics::feedback(HapticKind kind) {
    if (hapticSink()) hapticSink()(kind);
}
void Haptics::setSinkForTests(std::function<void(HapticKind)> sink) {
    hapticSink() = std::move(sink);
}

std::unique_ptr<AnimationTicker> AnimationTicker::create() {
    if (tickerFactory()) return tickerFactory()();
    return std::make_unique<FrameTicker>();
}
void AnimationTicker::setFactoryForTests(std::function<std::unique_ptr<AnimationTicker>()> factory) {
    tickerFactory() = std::move(factory);
}

// ---- HoldDriver

HoldDriver::HoldDriver(double holdMs, std::function<void()> onComplete, QObject* parent)
    : QObject(parent),
      holdMs_(std::max(1.0, holdMs)),
      onComplete_(std::move(onComplete)),
      ticker_(AnimationTicker::create()) {}

// The tick callback captures this, so the ticker stops before the members it uses are gone.
HoldDriver::~HoldDriver() {
    if (ticker_) ticker_->stop();
}

// While the ticker already runs, only the direction changes: a press during the run back picks up
// from the progress reached, say 0.4, instead of starting again at 0.
void HoldDriver::press() {
    direction_ = 1;
    if (!ticking_) {
        ticking_ = true;
        ticker_->start([this](double ms) { tick(ms); });
    }
}

// Lets go of a hold. Partial progress runs back at the speed it grew; at either end there is
// nothing to run back. Calling it without a press does no harm. Clearing step_ makes the next
// progress change count as a new haptic step.
void HoldDriver::release() {
    step_ = -1;
    if (direction_ == 0 && progress_ <= 0) return;
    if (progress_ > 0 && progress_ < 1) {
        direction_ = -1;
        if (!ticking_) {
            ticking_ = true;
            ticker_->start([this](double ms) { tick(ms); });
        }
    } else {
        // Reached when let go before the first tick, or from inside onComplete_, where progress is
        // still 1. A ticker still running is stopped by its next tick.
        direction_ = 0;
    }
}

namespace {
bool isHoldKey(const QKeyEvent* e) {
    const int k = e->key();
    return k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Select;
}
}  // namespace

// A hold key counts as taken even when it is ignored, so the caller does not pass it to
// QAbstractButton, which would treat Space as an ordinary click.
bool HoldDriver::pressKey(QKeyEvent* e, bool enabled) {
    if (!isHoldKey(e)) return false;
    e->accept();
    // A held key repeats its press (and on X11 its release); only the first press counts.
    if (e->isAutoRepeat() || keyHeld_ || !enabled) return true;
    keyHeld_ = true;
    Haptics::feedback(HapticKind::light);
    press();
    return true;
}

// Acts only if pressKey began a hold. keyHeld_ does not record which key that was, so the release
// of any hold key ends it.
bool HoldDriver::releaseKey(QKeyEvent* e) {
    if (!isHoldKey(e)) return false;
    e->accept();
    if (e->isAutoRepeat() || !keyHeld_) return true;
    keyHeld_ = false;
    release();
    return true;
}

// The key's release will go to whichever widget has the focus next, so without this the hold would
// run on to completion. A hold by mouse leaves keyHeld_ false and is not touched.
void HoldDriver::focusLost() {
    if (!keyHeld_) return;
    keyHeld_ = false;
    release();
}

void HoldDriver::setProgress(double p) {
    progress_ = p;
    if (progress_ < 1) {
        // Squaring brings the steps closer together: they begin at 0, 0.354, 0.5, 0.612 and so on
        // up to 0.935. A long tick that crosses several of them gives one haptic.
        const int s = static_cast<int>(std::floor(8 * progress_ * progress_));
        if (s != step_) {
            Haptics::feedback(HapticKind::selection);
            step_ = s;
        }
    }
    emit progressChanged(progress_);
}

// Moves the progress by the share of the hold time that passed. With a hold of 1100 ms and ticks
// of 16 ms each adds about 0.0145, so the 69th tick, at 1104 ms, completes it.
void HoldDriver::tick(double ms) {
    if (direction_ == 0) {
        ticker_->stop();
        ticking_ = false;
        return;
    }
    double next = progress_ + direction_ * ms / holdMs_;
    if (direction_ > 0 && next >= 1 - 1e-9) {  // summed steps may fall short by rounding
        progress_ = 1;
        // The driver is brought to rest before anyone is told, so running() is false inside the
        // signal and the callback, and a press made there can start the ticker again.
        direction_ = 0;
        ticker_->stop();
        ticking_ = false;
        emit progressChanged(1);
        Haptics::feedback(HapticKind::heavy);
        // The callback must leave this driver alive, since the lines after it still use its
        // members.
        if (onComplete_) onComplete_();
        setProgress(0);
        // setProgress(0) has just left step_ at 0; with -1 the first tick of the next hold counts
        // as a change and is felt.
        step_ = -1;
        return;
    }
    if (direction_ < 0 && next <= 0) {
        next = 0;
        direction_ = 0;
        ticker_->stop();
        ticking_ = false;
    }
    setProgress(next);
}

// ---- HoldToConfirmButton

HoldToConfirmButton::HoldToConfirmButton(const QString& label, const QColor& fill,
                                         std::function<void()> onConfirm, bool enabled, int holdMs,
                                         const QColor& textColor, QWidget* parent)
    : QAbstractButton(parent), label_(label), fill_(fill), text_(textColor) {
    setEnabled(enabled);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    driver_ = new HoldDriver(holdMs, std::move(onConfirm), this);
    // Picks the update() without arguments; the progress the signal carries is dropped, as
    // paintEvent asks the driver for it.
    connect(driver_, &HoldDriver::progressChanged, this, qOverload<>(&QWidget::update));
}

QSize HoldToConfirmButton::sizeHint() const {
    return QSize(240, static_cast<int>(R::of(this).dp(54)));
}

void HoldToConfirmButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const R m = R::of(this);
    QFont f = TextStyle{TextStyle::Family::SpaceGrotesk, m.sp(16), 800}.font();
    QColor fill = isEnabled() ? fill_ : colors::withAlpha(fill_, 0.4);
    paintHoldFace(p, QRectF(rect()), fill, driver_->progress(), 0.28, label_, f, text_);
}

// The base class is not called, so the mouse never sets the button down or makes it emit clicked;
// only a completed hold acts.
void HoldToConfirmButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !isEnabled()) return;
    Haptics::feedback(HapticKind::light);
    driver_->press();
}

void HoldToConfirmButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    driver_->release();
}

void HoldToConfirmButton::keyPressEvent(QKeyEvent* e) {
    if (!driver_->pressKey(e, isEnabled())) QAbstractButton::keyPressEvent(e);
}

void HoldToConfirmButton::keyReleaseEvent(QKeyEvent* e) {
    if (!driver_->releaseKey(e)) QAbstractButton::keyReleaseEvent(e);
}

void HoldToConfirmButton::focusOutEvent(QFocusEvent* e) {
    driver_->focusLost();
    QAbstractButton::focusOutEvent(e);
}

// ---- HoldToCommit

HoldToCommit::HoldToCommit(const QString& label, std::function<void()> onCommit, QWidget* parent)
    : QAbstractButton(parent), label_(label), accent_(modeAccent(QString())) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    driver_ = new HoldDriver(1100, std::move(onCommit), this);
    connect(driver_, &HoldDriver::progressChanged, this, qOverload<>(&QWidget::update));
}

void HoldToCommit::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    update();
}
void HoldToCommit::setAccent(const QColor& accent) {
    accent_ = accent;
    update();
}
// The widget itself stays enabled for Qt, so it can keep the focus and still takes the hold keys
// without acting on them. A hold already under way is not stopped.
void HoldToCommit::setCommitEnabled(bool on) {
    enabled_ = on;
    update();
}

QSize HoldToCommit::sizeHint() const {
    return QSize(240, static_cast<int>(R::of(this).dp(56)));
}

QColor HoldToCommit::gradientEnd() const {
    // Moves each channel 22% of the way to white: 0.5 becomes 0.61, and 1 stays 1.
    return QColor::fromRgbF(accent_.redF() + (1 - accent_.redF()) * 0.22, accent_.greenF() + (1 - accent_.greenF()) * 0.22,
                            accent_.blueF() + (1 - accent_.blueF()) * 0.22);
}

QColor HoldToCommit::labelColour() const {
    return readableOn(accent_);
}

void HoldToCommit::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const R m = R::of(this);
    const QRectF r(rect());
    QLinearGradient g(r.topLeft(), r.topRight());
    g.setColorAt(0, accent_);
    g.setColorAt(1, gradientEnd());
    QFont f = TextStyle{TextStyle::Family::SpaceGrotesk, m.sp(16), 900}.font();
    paintHoldFace(p, r, QBrush(g), driver_->progress(), 0.22, label_, f, labelColour());
}

void HoldToCommit::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !enabled_) return;
    Haptics::feedback(HapticKind::light);
    driver_->press();
}

// Does not ask enabled_, so a hold begun before setCommitEnabled(false) can still be let go.
void HoldToCommit::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    driver_->release();
}

void HoldToCommit::keyPressEvent(QKeyEvent* e) {
    if (!driver_->pressKey(e, enabled_)) QAbstractButton::keyPressEvent(e);
}

void HoldToCommit::keyReleaseEvent(QKeyEvent* e) {
    if (!driver_->releaseKey(e)) QAbstractButton::keyReleaseEvent(e);
}

void HoldToCommit::focusOutEvent(QFocusEvent* e) {
    driver_->focusLost();
    QAbstractButton::focusOutEvent(e);
}

}  // namespace tavix
