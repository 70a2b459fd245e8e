/*
 * Paints one figure as icon, label, value and line over a gradient, and lets the parts rise and
 * fade in when the slide becomes current. ActiveScope wraps a page and holds whether it is
 * current; a change calls scopeChanged() on the slides inside, which starts or stops the
 * animation, and each animation step repaints with the value from progress(). ModeSlide is the
 * same slide with its Spec picked by session mode and no animation.
 */
#include "app/screens/wrap/stat_slide.h"

#include <QPainter>
#include <QRadialGradient>
#include <algorithm>

#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/theme/responsive.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace wrap;

// ---- ActiveScope ----

ActiveScope::ActiveScope(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    // The child must not be null; from here on the scope owns it.
    child_->setParent(this);
}

void ActiveScope::setActive(bool on) {
    if (active_ == on) return;
    // Set before the slides are told, because scopeChanged() asks of() for the new state.
    active_ = on;
    for (StatSlide* s : findChildren<StatSlide*>()) s->scopeChanged();
}

// The nearest scope above w decides. With no scope at all the answer is true, so a slide used by
// itself counts as current.
bool ActiveScope::of(const QWidget* w) {
    for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* scope = qobject_cast<const ActiveScope*>(p)) return scope->active();
    return true;
}

void ActiveScope::resizeEvent(QResizeEvent*) {
    child_->setGeometry(rect());
}

// ---- StatSlide ----

StatSlide::StatSlide(Spec spec, QWidget* parent) : QWidget(parent), spec_(std::move(spec)) {
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    anim_->setDuration(720);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void StatSlide::setSpec(Spec spec) {
    spec_ = std::move(spec);
    update();
}

// A slide whose animation is not running rests at one end: 1 when it is current, 0 while it waits
// for its turn. Halfway through a run the value is 0.5.
double StatSlide::progress() const {
    if (!spec_.animated) return 1.0;
    if (anim_->state() == QAbstractAnimation::Running) return anim_->currentValue().toDouble();
    return lastActive_ ? 1.0 : 0.0;
}

// Plays only on the change from inactive to active, so showing a slide that is already current
// does not restart it. With a duration of 0 nothing runs and progress() goes straight to 1.
void StatSlide::scopeChanged() {
    const bool now = ActiveScope::of(this);
    if (now && !lastActive_) {
        ++plays_;
        const int ms = ui::MediaInfo::instance().animationMs(720);
        anim_->stop();
        if (ms > 0 && spec_.animated) {
            anim_->setDuration(ms);
            anim_->start();
        }
    } else if (!now && lastActive_) {
        anim_->stop();
    }
    lastActive_ = now;
    update();
}

void StatSlide::showEvent(QShowEvent*) {
    scopeChanged();
}

void StatSlide::hideEvent(QHideEvent*) {
    // Outside a scope a slide plays each time its page comes into view.
    bool scoped = false;
    for (const QWidget* p = parentWidget(); p && !scoped; p = p->parentWidget())
        scoped = qobject_cast<const ActiveScope*>(p) != nullptr;
    if (scoped) return;
    anim_->stop();
    // Makes the next show count as a fresh activation.
    lastActive_ = false;
}

void StatSlide::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF area(rect());
    QLinearGradient g(spec_.fromTopCentre ? QPointF(area.width() / 2, 0) : QPointF(0, 0),
                      QPointF(area.width(), area.height()));
    g.setColorAt(0, spec_.from);
    g.setColorAt(1, spec_.to);
    p.fillRect(area, g);

    const Layout l = layout();
    const double t = progress();
    // Draws one part in its own stretch of the run, from a to b. The stretches overlap, so the
    // parts arrive one after another. A v of 0.25 draws at a quarter opacity and 18 below the
    // final place; a v of 1 draws in place.
    auto part = [&](double a, double b, const std::function<void()>& draw) {
        const double v = spec_.animated ? interval(t, a, b) : 1.0;
        p.save();
        p.setOpacity(std::clamp(v, 0.0, 1.0));
        p.translate(0, (1 - v) * 24);
        draw();
        p.restore();
    };
    part(0.0, 0.5, [&] { ui::paintIcon(p, l.icon, spec_.icon, 30, spec_.accent); });
    part(0.1, 0.6, [&] {
        p.setFont(l.labelFont);
        p.setPen(spec_.accent);
        p.drawText(l.label, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(l.labelFont).elidedText(spec_.label, Qt::ElideRight, l.label.width()));
    });
    part(0.2, 0.8, [&] {
        p.setFont(l.valueFont);
        p.setPen(Qt::white);
        p.drawText(l.value, Qt::AlignLeft | Qt::AlignVCenter, spec_.value);
    });
    part(0.35, 1.0, [&] {
        p.setFont(l.lineFont);
        p.setPen(Qt::white);
        p.drawText(l.line, Qt::AlignLeft | Qt::TextWordWrap, spec_.line);
    });
}

StatSlide::Layout StatSlide::layout() const {
    const QRectF area(rect());
    const R r = R::of(this);
    const double side = width() < 360 ? 28 : 40;
    const double w = std::max(10.0, area.width() - 2 * side);
    Layout l;
    l.labelFont = wfont(r.sp(11), 800, 3);
    l.valueFont = fitted(display(r.sp(spec_.valueSize), 900, spec_.valueSpacing), spec_.value, w);
    l.lineFont = wfont(r.sp(22), 400);
    const QFontMetricsF lfm(l.labelFont), vfm(l.valueFont), nfm(l.lineFont);
    const QRectF lineBox = nfm.boundingRect(QRectF(0, 0, w, 10000), Qt::TextWordWrap, spec_.line);
    // QFont reports a pixel size of -1 when its size was set in points, and the metrics then
    // supply the height. A 60 pixel font gets 64.8.
    const double valueH = l.valueFont.pixelSize() > 0 ? l.valueFont.pixelSize() * 1.08 : vfm.height();
    const double total = 30 + 22 + lfm.height() + 10 + valueH + 14 + lineBox.height();
    // Centred, but never above 24: a total of 276 in a height of 600 starts at 162.
    double y = std::max(24.0, (area.height() - total) / 2);
    l.icon = QRectF(side, y, 30, 30);
    y += 30 + 22;
    l.label = QRectF(side, y, w, lfm.height());
    y += lfm.height() + 10;
    l.value = QRectF(side, y, w + 10, valueH);
    y += valueH + 14;
    l.line = QRectF(side, y, w, lineBox.height() + 4);
    return l;
}

// The boxes are the resting ones, so a reader gets the texts even before they have faded in.
QList<ui::AccessiblePaintedTexts::Text> StatSlide::accessibleTexts() const {
    const Layout l = layout();
    QList<Text> out;
    for (const auto& [text, box] : {std::pair{spec_.label, l.label}, std::pair{spec_.value, l.value},
                                    std::pair{spec_.line, l.line}})
        if (!text.isEmpty()) out.append({text, box.toAlignedRect()});
    return out;
}

// ---- ModeSlide ----

StatSlide::Spec ModeSlide::specFor(const FocusWrapModel& m) {
    Spec s;
    // A mode without a case here keeps the colours a new Spec starts with.
    switch (m.topMode) {
        case SessionMode::none:
            s.from = argb(0xFF1A1A1A), s.to = argb(0xFF0D0D0D);
            break;
        case SessionMode::minimalist:
            s.from = argb(0xFF001A50), s.to = argb(0xFF000D28);
            break;
        case SessionMode::blocking:
            s.from = argb(0xFF3D1200), s.to = argb(0xFF180800);
            break;
        case SessionMode::both:
            s.from = argb(0xFF003030), s.to = argb(0xFF001818);
            break;
    }
    s.label = QStringLiteral("TOP PROTECTION MODE");
    s.value = wrapModeName(m.topMode);
    s.line = QStringLiteral("You kept your sessions on track.");
    s.icon = kShield;
    s.accent = wrapModeColor(m.topMode);
    s.valueSize = 60;
    s.valueSpacing = -2;
    // progress() then gives 1 at once, so the slide is complete from its first paint.
    s.animated = false;
    return s;
}

// specFor() runs before the base class is constructed, so it must work from the model alone.
ModeSlide::ModeSlide(const FocusWrapModel& m, QWidget* parent) : StatSlide(specFor(m), parent) {}

}  // namespace tavix
