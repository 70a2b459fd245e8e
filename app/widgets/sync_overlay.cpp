/*
 * Shows the progress of a multi-step task as a page that fades in on its first showing.
 * setCurrentStep is the way in for progress: it gives the rows and connectors their states and
 * moves the bar, and these run Tweens of their own that repaint them. setStatus changes the
 * message and then lays the column out again. Layout is all in restyle, which empties the column
 * and refills it from parts created once in the constructor, so it can run any number of times.
 */
#include "app/widgets/sync_overlay.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/theme/colors.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/motion.h"
#include "engine/ui/curves.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/shadow.h"

namespace tavix {

namespace {
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t,
                            a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// A 0..1 value that moves to its target over a duration.
class Tween : public QObject {
  public:
    // The owner is also the QObject parent, so the tween is destroyed with the widget it repaints.
    Tween(QWidget* owner, int ms, QEasingCurve curve) : QObject(owner), owner_(owner), ms_(ms) {
        anim_ = new QVariantAnimation(this);
        anim_->setEasingCurve(curve);
        connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            value_ = v.toDouble();
            changed();
        });
    }
    // Runs on every change of the value (besides repainting the owner).
    void onChange(std::function<void()> fn) { onChange_ = std::move(fn); }
    // A new target starts from the present value, so a change in mid-run does not jump. Without
    // animation, or with a hidden owner, the value is set at once and the change is still reported
    // before this returns.
    void to(double target, bool animate) {
        const int ms = animate ? ui::MediaInfo::instance().animationMs(ms_) : 0;
        anim_->stop();
        if (ms <= 0 || !owner_->isVisible()) {
            value_ = target;
            changed();
            return;
        }
        anim_->setStartValue(value_);
        anim_->setEndValue(target);
        anim_->setDuration(ms);
        anim_->start();
    }
    double value() const { return value_; }

  private:
    void changed() {
        // The callback comes before the repaint request, so what it updates is ready for that
        // paint.
        if (onChange_) onChange_();
        owner_->update();
    }
    QWidget* owner_;
    int ms_;
    double value_ = 0;
    QVariantAnimation* anim_;
    std::function<void()> onChange_;
};
}  // namespace

class SyncRing : public QWidget {
  public:
    explicit SyncRing(QWidget* parent = nullptr) : QWidget(parent) {
        clock_ = new RepeatingClock(this, 1500, true);
        clock_->start();
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // 1.04 is the scale paintEvent reaches when the clock reads 1 (0.96 + 0.08), so the ring is
    // not clipped at its largest. A 96 px ring gets 100 px.
    void restyle() { setFixedHeight(static_cast<int>(std::ceil(R::of(this).dp(96) * 1.04))); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const R m = R::of(this);
        const double d = m.dp(96);
        const QRectF sq((width() - d) / 2, (height() - d) / 2, d, d);
        const double s = 0.96 + 0.08 * clock_->value();
        // Moving the centre to the origin and back makes the ring grow about its middle and not
        // from its top left corner.
        p.translate(sq.center());
        p.scale(s, s);
        p.translate(-sq.center());
        paintPulseRing(p, this, sq, m.dp(14), 16);
        const double inner = d - m.dp(10);
        paintSpinnerArc(p, QRectF(sq.center().x() - inner / 2, sq.center().y() - inner / 2, inner, inner), 2,
                        colors::accent(),
                        ui::MediaInfo::instance().animationsEnabled() ? clock_->elapsedMs() : -1);
    }

  private:
    RepeatingClock* clock_;
};

class SyncProgressBar : public QWidget {
  public:
    explicit SyncProgressBar(QWidget* parent = nullptr) : QWidget(parent) {
        tween_ = new Tween(this, 420, ui::curves::easeOutCubic());
        glow_ = new ui::BoxShadowEffect(this);
        // The glow takes its shape from the same fill() that is painted, so it surrounds the
        // filled part only and grows with it.
        glow_->setShapeFunction([this](const QRectF&) { return fill(); });
        glow_->setShadows({ui::BoxShadow{colors::withAlpha(colors::accent(), 0.4), 8, 0, QPointF()}});
        setGraphicsEffect(glow_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setProgress(double v, bool animate) { tween_->to(std::clamp(v, 0.0, 1.0), animate); }
    void restyle() {
        // At least one pixel high, so a small scale cannot make the bar vanish. The radius below
        // is read from the height set here, so the order matters.
        setFixedHeight(std::max(1, qRound(R::of(this).dp(4))));
        glow_->setRadius(height() / 2.0);
    }
    // At value 0.275 a bar 400 px wide is filled for 110 px.
    QRectF fill() const { return QRectF(0, 0, width() * tween_->value(), height()); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double rad = height() / 2.0;
        p.setBrush(TavixPalette::tavixDivider(this));
        p.drawRoundedRect(QRectF(rect()), rad, rad);
        const QRectF f = fill();
        if (f.width() > 0) {
            p.setBrush(colors::accent());
            p.drawRoundedRect(f, rad, rad);
        }
    }

  private:
    Tween* tween_;
    ui::BoxShadowEffect* glow_;
};

class SyncStepRow : public QWidget {
  public:
    SyncStepRow(const QString& label, QWidget* parent = nullptr) : QWidget(parent) {
        scale_ = new Tween(this, 280, ui::curves::easeOutCubic());
        colour_ = new Tween(this, 280, ui::curves::easeOut());
        text_ = new KitText(
            label,
            [this](const QWidget* w) {
                const QColor on = TavixPalette::tavixOnSurface(w);
                const QColor pending = colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(w), 0.55);
                return TextStyle{
                    TextStyle::Family::SpaceGrotesk,   R::of(w).sp(14), state_ == 1 ? 800 : 700, 0.3, 0,
                    mix(pending, on, colour_->value())};
            },
            this);
        // The label's colour follows the colour change as it runs.
        colour_->onChange([this] { text_->restyle(); });
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // 0 done, 1 current, 2 pending.
    void setState(int s, bool animate) {
        // Compared before state_ is overwritten. The initial -1 matches no state, so the first
        // call counts as a change.
        const bool changed = s != state_;
        state_ = s;
        colour_->to(s == 2 ? 0.0 : 1.0, animate && changed);
        if (changed) {
            // Drops the marker to nothing at once, then grows the new one. Without animation the
            // second call sets it straight to full size.
            scale_->to(0.0, false);
            scale_->to(1.0, animate);
        }
        text_->restyle();
    }
    int state() const { return state_; }
    // The height is fixed from the present width, so this has to run again whenever the row's
    // width changes.
    void restyle() {
        text_->restyle();
        setFixedHeight(heightForWidth(width()));
    }
    bool hasHeightForWidth() const override { return true; }
    // The label gets what the marker and the gap leave: at 1 px per dp a row 300 wide gives it
    // 264. The row is never lower than the 22 dp marker, even with a short label.
    int heightForWidth(int w) const override {
        const R m = R::of(this);
        const int tw = std::max(0, w - qRound(m.dp(22) + m.dp(14)));
        return std::max(qRound(m.dp(22)), qRound(m.dp(1)) + text_->heightForWidth(tw));
    }
    QSize sizeHint() const override { return QSize(300, heightForWidth(300)); }

  protected:
    void resizeEvent(QResizeEvent*) override {
        const R m = R::of(this);
        // The same offset as in heightForWidth; if the two differed, the label could wrap to more
        // lines than the row has room for.
        const int x = qRound(m.dp(22) + m.dp(14));
        const int tw = std::max(0, width() - x);
        text_->setGeometry(x, qRound(m.dp(1)), tw, text_->heightForWidth(tw));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const double d = m.dp(22);
        const QRectF box(0, 0, d, d);
        // A negative scale would draw the marker mirrored.
        const double s = std::max(0.0, scale_->value());
        p.translate(box.center());
        p.scale(s, s);
        p.translate(-box.center());
        if (state_ == 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::accent());
            p.drawEllipse(box);
            ui::paintIcon(p, box, icons::check, m.dp(13), colors::ink());
        } else if (state_ == 1) {
            const double in = m.dp(2);
            paintSpinnerArc(p, box.adjusted(in, in, -in, -in), 2, colors::accent(),
                            ui::MediaInfo::instance().animationsEnabled() ? spinMs() : -1);
        } else {
            p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

  private:
    double spinMs() {
        // Created at the first paint that needs it, so a row that is never current, or is painted
        // with animations off, has no clock running.
        if (!spinClock_) {
            spinClock_ = new RepeatingClock(this, 1333, false);
            spinClock_->start();
        }
        return spinClock_->elapsedMs();
    }
    KitText* text_;
    Tween* scale_;
    Tween* colour_;
    RepeatingClock* spinClock_ = nullptr;
    int state_ = -1;
};

class SyncStatusBox : public QWidget, public KitFill {
  public:
    using QWidget::QWidget;
    // The same colour that paintEvent fills with; the two have to be changed together.
    QColor kitFill() const override { return colors::withAlpha(colors::accent(), 0.1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(colors::accent(), 0.3), 1));
        p.setBrush(colors::withAlpha(colors::accent(), 0.1));
        // Half a pixel inwards puts the 1 px outline wholly inside the widget, where its outer
        // half would otherwise be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    }
};

class SyncConnector : public QWidget {
  public:
    explicit SyncConnector(QWidget* parent = nullptr) : QWidget(parent) {
        colour_ = new Tween(this, 280, ui::curves::easeOut());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setDone(bool done, bool animate) { colour_->to(done ? 1.0 : 0.0, animate); }
    double doneness() const { return colour_->value(); }
    void restyle() {
        const R m = R::of(this);
        // The 18 dp line with 4 dp free above and below it, 26 dp in all.
        setFixedHeight(qRound(m.dp(18) + 2 * m.dp(4)));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const R m = R::of(this);
        const QColor c =
            mix(TavixPalette::tavixDivider(this), colors::withAlpha(colors::accent(), 0.6), colour_->value());
        // Starting at 10 dp and 2 px wide, the line is centred on 11 at 1 px per dp, the middle of
        // the 22 dp markers above and below.
        p.fillRect(QRectF(m.dp(10), m.dp(4), 2, m.dp(18)), c);
    }

  private:
    Tween* colour_;
};

// The current step counts as just over half done, so the bar moves as soon as a step begins. Step
// 1 of 4 gives 1.55 / 4 = 0.3875. A negative step is held at 0, and with no steps, or past the
// last one, the bar is full.
double TavixSyncOverlay::progressFor(int count, int current) {
    if (count <= 0 || current >= count) return 1.0;
    return std::clamp((current + 0.55) / count, 0.0, 1.0);
}

TavixSyncOverlay::TavixSyncOverlay(const QString& eyebrow, const QString& title, const QString& subtitle,
                                   const QList<TavixSyncStep>& steps, int currentStep,
                                   std::optional<QString> statusMessage, bool needsAttention, QWidget* parent)
    : KitWidget(parent),
      steps_(steps),
      current_(currentStep),
      status_(statusMessage),
      attention_(needsAttention) {
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget();
    auto* hv = new QVBoxLayout(holder);
    // The stretches above and below centre the column when the page is taller than its content;
    // when it is not, they shrink away and the page scrolls.
    hv->addStretch(1);
    column_ = new QWidget();
    layout_ = new QVBoxLayout(column_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    auto* box = new MaxWidthBox(column_, [](const QWidget*) { return 440.0; });
    hv->addWidget(box);
    hv->addStretch(1);
    scroll_->setWidget(holder);

    ring_ = new SyncRing();
    eyebrow_ = new KitText(eyebrow, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(11), 800, 2.4, 0, colors::accent()};
    });
    title_ = new KitText(title, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(28), 900, 0, 1.15,
                         TavixPalette::tavixOnSurface(w)};
    });
    subtitle_ = new KitText(subtitle, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(14),
                         500,
                         0,
                         1.55,
                         TavixPalette::tavixOnSurfaceVariant(w)};
    });
    bar_ = new SyncProgressBar();
    for (int i = 0; i < steps.size(); ++i) {
        rows_ << new SyncStepRow(steps[i].label);
        // Connectors sit between rows, so there is one fewer: three steps give two. Connector i
        // leads from step i to the next.
        if (i + 1 < steps.size()) connectors_ << new SyncConnector();
    }
    statusBox_ = new SyncStatusBox();
    auto* sv = new QVBoxLayout(statusBox_);
    statusText_ = new KitText(QString(), [this](const QWidget* w) {
        // Asked for at each restyle of the text, so a change of theme or attention shows without a
        // new style function.
        const QColor c = statusColor();
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(13), 500, 0, 1.45, c};
    });
    sv->addWidget(statusText_);
    // The rows, connectors and bar must exist by now. The overlay is not visible yet, so they take
    // their states without animation.
    setCurrentStep(currentStep);
    bar_->setProgress(progress(), false);
    rebuildStatus();
    restyle();
}

// A step equal to the number of steps marks them all done, and a negative one leaves them all
// pending. With three steps and step 1, the rows are done, current and pending, and only the first
// connector is done.
void TavixSyncOverlay::setCurrentStep(int step) {
    current_ = step;
    const bool animate = isVisible();
    for (int i = 0; i < rows_.size(); ++i)
        rows_[i]->setState(i < current_ ? 0 : (i == current_ ? 1 : 2), animate);
    for (int i = 0; i < connectors_.size(); ++i) connectors_[i]->setDone(i < current_, animate);
    bar_->setProgress(progress(), animate);
}

// Both fields are stored first because the text's style reads them. The full restyle is needed
// since the box is in the layout only while there is a message.
void TavixSyncOverlay::setStatus(std::optional<QString> message, bool needsAttention) {
    status_ = std::move(message);
    attention_ = needsAttention;
    rebuildStatus();
    restyle();
}

TavixSyncOverlay::StepState TavixSyncOverlay::stepState(int i) const {
    if (i < current_) return StepState::Done;
    if (i == current_) return StepState::Current;
    return StepState::Pending;
}

int TavixSyncOverlay::stepRowCount() const {
    return static_cast<int>(rows_.size());
}

bool TavixSyncOverlay::hasStatusBox() const {
    return status_.has_value();
}

QColor TavixSyncOverlay::statusColor() const {
    // Attention shows in amber on the light theme alone; on the dark one the text keeps the accent
    // colour.
    return (isLight() && attention_) ? colors::amber() : colors::accent();
}

// Parts not laid out yet (the overlay went away before its first layout) have no parent.
TavixSyncOverlay::~TavixSyncOverlay() {
    // Parts that have been laid out belong to the column and go with it; the parent test below
    // leaves those alone. A status box that never had a message is one that must be deleted here.
    QList<QWidget*> parts{ring_, eyebrow_, title_, subtitle_, bar_, statusBox_};
    for (auto* r : rows_) parts << r;
    for (auto* c : connectors_) parts << c;
    for (QWidget* w : parts)
        if (w && !w->parent()) delete w;
}

void TavixSyncOverlay::rebuildStatus() {
    statusText_->setText(status_.value_or(QString()));
    statusText_->restyle();
    // Hiding matters after a message is withdrawn: restyle takes the box out of the layout, but it
    // is still a child of the column and would stay drawn there.
    statusBox_->setVisible(status_.has_value());
}

void TavixSyncOverlay::restyle() {
    // Emptying the layout deletes only its items, which include the old spacings; the widgets live
    // on and are added again below in their order from top to bottom.
    const R m = r();
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    auto gap = [&](double d) { layout_->addSpacing(qRound(m.dp(d))); };
    ring_->restyle();
    layout_->addWidget(ring_);
    gap(32);
    layout_->addWidget(eyebrow_);
    gap(10);
    layout_->addWidget(title_);
    gap(10);
    layout_->addWidget(subtitle_);
    gap(28);
    bar_->restyle();
    layout_->addWidget(bar_);
    gap(24);
    for (int i = 0; i < rows_.size(); ++i) {
        rows_[i]->restyle();
        layout_->addWidget(rows_[i]);
        if (i < connectors_.size()) {
            connectors_[i]->restyle();
            layout_->addWidget(connectors_[i]);
        }
    }
    // Without a message the gap is left out too, so no blank space remains under the last step.
    if (status_) {
        gap(24);
        const int pad = qRound(m.dp(12));
        statusBox_->layout()->setContentsMargins(pad, pad, pad, pad);
        layout_->addWidget(statusBox_);
    }
    auto* hv = static_cast<QVBoxLayout*>(scroll_->widget()->layout());
    const int side = qRound(m.hPad());
    hv->setContentsMargins(side, qRound(m.dp(32)), side, qRound(m.dp(32)));
    styleScrollArea(scroll_, this);
    update();
}

void TavixSyncOverlay::resizeEvent(QResizeEvent*) {
    scroll_->setGeometry(rect());
    // A new width can wrap a label differently, and the rows' fixed heights do not follow by
    // themselves.
    for (auto* row : rows_) row->restyle();
}

void TavixSyncOverlay::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    if (faded_) return;
    // Set before the animation check, so the overlay fades in on its first showing or not at all.
    faded_ = true;
    const int ms = ui::MediaInfo::instance().animationMs(280);
    if (ms <= 0) return;
    auto* fx = new ui::FadeEffect(this);
    // Transparent before it is attached, so no frame is drawn at full opacity ahead of the fade.
    fx->setOpacity(0);
    setGraphicsEffect(fx);
    fade_ = new QVariantAnimation(this);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->setDuration(ms);
    fade_->setEasingCurve(ui::curves::easeOut());
    connect(fade_, &QVariantAnimation::valueChanged, this, [this, fx](const QVariant& v) {
        opacity_ = v.toDouble();
        fx->setOpacity(opacity_);
    });
    connect(fade_, &QVariantAnimation::finished, this, [this] {
        opacity_ = 1;
        // Removing the effect deletes it. The value handler above still holds the pointer, so this
        // has to wait until the animation has finished.
        setGraphicsEffect(nullptr);
    });
    opacity_ = 0;
    fade_->start();
}

void TavixSyncOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    const double W = width(), H = height();
    auto glow = [&](const QRectF& box, QColor centre) {
        // Half the shorter side, so the glow has faded out by the nearer edges of its box and
        // shows no straight border.
        const double radius = std::min(box.width(), box.height()) / 2;
        QRadialGradient g(box.center(), radius);
        g.setColorAt(0, centre);
        // The same colour with zero alpha, so the glow fades without shifting in hue.
        QColor clear = centre;
        clear.setAlpha(0);
        g.setColorAt(1, clear);
        p.fillRect(box, g);
    };
    // For a width of 400 the box is 560 by 320, which gives a radius of 160 about the point (200,
    // 40), near the top edge.
    glow(QRectF(-80, -120, W + 160, 320), QColor::fromRgba(0x14FF6A3D));
    // The box ends 140 below the page and starts 240 above its bottom edge, so the centre lies 50
    // above that edge. For a width of 400 it is 460 by 380 and centred on x 290, right of the
    // middle.
    glow(QRectF(60, H + 140 - 380, W - 60 + 120, 380), QColor::fromRgba(0x0FFF6A3D));
}

}  // namespace tavix
