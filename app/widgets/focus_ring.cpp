#include "app/widgets/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>
#include <algorithm>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/kit_base.h"

namespace tavix {

namespace {

const char* const kRadiusProp = "_tavixFocusRadius";
const char* const kFillProp = "_tavixFocusFill";

double radiusOf(const QWidget* w, const QRectF& box) {
    double r = 2;  // the kit's standard corner
    if (const auto* shape = dynamic_cast<const FocusRingShape*>(w))
        r = shape->focusRingRadius();
    else if (const QVariant v = w->property(kRadiusProp); v.isValid())
        r = v.toDouble();
    const double round = std::min(box.width(), box.height()) / 2;
    return r < 0 ? round : std::min(r, round);
}

// The rectangle of w in its window's coordinates.
QRect windowRect(const QWidget* w) {
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

// What of the window the widgets above w let show around it: the window, the scrolling views it
// lies in, and any widget that cuts w itself. A snug container does not keep the ring inside.
QRect clipFor(const QWidget* w) {
    const QRect own = windowRect(w);
    QRect clip = windowRect(w->window());
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget()) {
        const auto* area =
            p->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(p->parentWidget()) : nullptr;
        const QRect r = windowRect(p);
        if ((area && area->viewport() == p) || !r.contains(own)) clip &= r;
    }
    return clip;
}

// The frame that draws the ring: a focus frame, so that it is no part of the accessibility tree,
// placed by hand above everything else of the window.
class RingFrame final : public QFocusFrame {
  public:
    explicit RingFrame(QWidget* window) : QFocusFrame(window) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    void showAround(QWidget* target) {
        target_ = target;
        place();
    }
    void hideRing() {
        target_ = nullptr;
        hide();
    }
    QWidget* target() const { return isVisible() ? target_.data() : nullptr; }
    // The control followed, also while the ring cannot be seen (not yet shown, scrolled away).
    QWidget* tracked() const { return target_; }
    QRect ring() const { return ring_; }
    bool inside() const { return inside_; }
    double radius() const { return radius_; }

    void place() {
        QWidget* t = target_;
        if (!t || !t->isVisible() || t->window() != parentWidget()) {
            hide();
            return;
        }
        colors_ = FocusRing::colorsFor(t);
        control_ = QRectF(windowRect(t));
        const double bands = FocusRing::kOuterWidth + (colors_.inner ? FocusRing::kInnerWidth : 0);
        const QRect outside = control_.adjusted(-bands, -bands, bands, bands).toAlignedRect();
        const QRect clip = clipFor(t);
        // Where a scrolling view or the window's edge would cut the ring, it is drawn inside the
        // control's edge instead.
        inside_ = !clip.contains(outside);
        ring_ = inside_ ? control_.toAlignedRect() : outside;
        const QRect shown = ring_ & clip;
        if (shown.isEmpty()) {
            hide();
            return;
        }
        radius_ = radiusOf(t, control_);
        setGeometry(shown);
        raise();
        show();
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-geometry().topLeft());
        const double ow = FocusRing::kOuterWidth;
        const double iw = colors_.inner ? FocusRing::kInnerWidth : 0;
        auto band = [&](double offset, double width, const QColor& c) {
            // A stroke centred `offset` outside the control's edge (inside when negative).
            const QRectF box = control_.adjusted(-offset, -offset, offset, offset);
            const double r = std::max(0.0, radius_ + offset);
            p.setPen(QPen(c, width));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, r, r);
        };
        if (inside_) {
            band(-ow / 2, ow, colors_.outer);
            if (colors_.inner) band(-(ow + iw / 2), iw, *colors_.inner);
        } else {
            if (colors_.inner) band(iw / 2, iw, *colors_.inner);
            band(iw + ow / 2, ow, colors_.outer);
        }
    }

  private:
    QPointer<QWidget> target_;
    FocusRing::Colors colors_;
    QRectF control_;
    QRect ring_;
    double radius_ = 2;
    bool inside_ = false;
};

class RingManager final : public QObject {
  public:
    static RingManager& instance() {
        static auto* m = [] {
            auto* r = new RingManager();
            r->setParent(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(r);
            return r;
        }();
        return *m;
    }
    RingFrame* shownFrame() const { return frame_ && frame_->target() ? frame_.data() : nullptr; }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
            case QEvent::KeyPress:
            case QEvent::ShortcutOverride:
                keyboard_ = true;
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
            case QEvent::TabletPress:
                keyboard_ = false;
                hideRing();
                break;
            case QEvent::FocusIn:
                if (watched->isWidgetType())
                    focusIn(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(e));
                break;
            case QEvent::FocusOut:
                // Focus that leaves for nothing (cleared, another window) takes the ring with it;
                // focus that moves on brings it to the next control.
                if (watched->isWidgetType() && frame_ &&
                    (static_cast<QFocusEvent*>(e)->reason() == Qt::ActiveWindowFocusReason ||
                     frame_->tracked() == FocusRing::targetFor(static_cast<QWidget*>(watched))))
                    hideRing();
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::EnabledChange:
            case QEvent::ParentChange:
                if (frame_ && frame_->tracked() && watched->isWidgetType() && watched != frame_) {
                    QWidget* t = frame_->tracked();
                    auto* w = static_cast<QWidget*>(watched);
                    if (t && (w == t || w->isAncestorOf(t))) frame_->place();
                }
                break;
            default:
                break;
        }
        return false;
    }

  private:
    void focusIn(QWidget* w, const QFocusEvent* e) {
        const Qt::FocusReason reason = e->reason();
        const bool byKeyboard = keyboard_ && reason != Qt::MouseFocusReason &&
                                reason != Qt::PopupFocusReason && reason != Qt::MenuBarFocusReason;
        if (!byKeyboard || w->isWindow() || !(w->focusPolicy() & Qt::TabFocus) ||
            qobject_cast<QFocusFrame*>(w)) {
            hideRing();
            return;
        }
        QWidget* window = w->window();
        if (!frame_ || frame_->parentWidget() != window) {
            if (frame_) frame_->hideRing();
            frame_ = nullptr;
            for (QObject* c : window->children())
                if (auto* f = dynamic_cast<RingFrame*>(c)) frame_ = f;
            if (!frame_) frame_ = new RingFrame(window);
        }
        frame_->showAround(FocusRing::targetFor(w));
    }
    void hideRing() {
        if (frame_) frame_->hideRing();
    }

    QPointer<RingFrame> frame_;
    bool keyboard_ = false;
};

}  // namespace

void setFocusRingRadius(QWidget* w, double radius) {
    if (w) w->setProperty(kRadiusProp, radius);
}

void setFocusRingFill(QWidget* w, const QColor& fill) {
    if (w) w->setProperty(kFillProp, fill);
}

QColor controlFill(const QWidget* control) {
    const QColor around = backgroundBehind(control->parentWidget() ? control->parentWidget() : control);
    std::optional<QColor> own;
    if (const auto* shape = dynamic_cast<const FocusRingShape*>(control)) own = shape->focusRingFill();
    if (!own) {
        if (const QVariant v = control->property(kFillProp); v.isValid()) own = v.value<QColor>();
    }
    if (!own) return backgroundBehind(control);
    return colors::composite(*own, around);
}

FocusRing::Colors FocusRing::colorsFor(const QWidget* control) {
    const QColor around = backgroundBehind(control->parentWidget() ? control->parentWidget() : control);
    const QColor fill = controlFill(control);
    Colors c;
    // A little above 3:1, so that the page's gradient and a hover tint keep it there.
    c.outer = colors::readableShade(colors::accent(), around, 3.3);
    if (colors::contrast(c.outer, fill) < 3.3) {
        // A band of the page's colour parts them; where even that does not read on the fill, the
        // ink or white, whichever does.
        const QColor ink = colors::ink();
        const QColor white(Qt::white);
        if (colors::contrast(around, fill) >= 3.3)
            c.inner = around;
        else
            c.inner = colors::contrast(ink, fill) >= colors::contrast(white, fill) ? ink : white;
    }
    return c;
}

QWidget* FocusRing::targetFor(QWidget* w) {
    QWidget* target = w;
    while (QWidget* p = target->parentWidget()) {
        if (p->isWindow() || p->focusProxy() != target) break;
        target = p;
    }
    return target;
}

void FocusRing::install() {
    if (QCoreApplication::instance()) (void)RingManager::instance();
}

QWidget* FocusRing::shownAround() {
    RingFrame* f = RingManager::instance().shownFrame();
    return f ? f->target() : nullptr;
}

QRect FocusRing::ringRect() {
    RingFrame* f = RingManager::instance().shownFrame();
    return f ? f->ring() : QRect();
}

double FocusRing::ringRadius() {
    RingFrame* f = RingManager::instance().shownFrame();
    return f ? f->radius() : 0;
}

bool FocusRing::drawnInside() {
    RingFrame* f = RingManager::instance().shownFrame();
    return f && f->inside();
}

}  // namespace tavix
