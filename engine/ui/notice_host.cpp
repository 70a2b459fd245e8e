/*
 * Shows one notice at a time over the bottom of a page, or in the window's overlay layer while a
 * dialog or sheet covers the page. showNotice() drops the current notice, picks the parent through
 * layerFor(), then starts the entrance and the timer; the timer and a swipe both end in
 * removeCurrent(). place() works out the notice's geometry from options_, bottomInset_ and
 * enterValue_, and runs again on animation steps, resizes and layout requests.
 */
#include "engine/ui/notice_host.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>

#include "engine/ui/announce.h"
#include "engine/ui/curves.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"

namespace tavix::ui {

NoticeHost::NoticeHost(QWidget* parent) : QWidget(parent) {
    setProperty("_tavixNoticeHost", true);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { removeCurrent(true); });
    enter_ = new QVariantAnimation(this);
    enter_->setStartValue(0.0);
    enter_->setEndValue(1.0);
    enter_->setEasingCurve(curves::easeOutCubic());
    connect(enter_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        enterValue_ = v.toDouble();
        place();
        if (current_)
            if (auto* fx = qobject_cast<FadeEffect*>(current_->graphicsEffect())) fx->setOpacity(enterValue_);
    });
    connect(enter_, &QVariantAnimation::finished, this, [this] {
        if (current_) current_->setGraphicsEffect(nullptr);
    });
}

NoticeHost::~NoticeHost() {
    // A notice shown above an overlay lives in the window's overlay layer: it goes with its host.
    if (current_ && current_->parentWidget() != this) delete current_.data();
}

void NoticeHost::setContent(QWidget* content) {
    if (content_ == content) return;
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) {
        // Reparenting hides a widget, so show() must follow; lower() keeps a notice on screen
        // above the new content.
        content_->setParent(this);
        content_->setGeometry(rect());
        content_->show();
        content_->lower();
    }
}

NoticeHost* NoticeHost::of(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (p->property("_tavixNoticeHost").toBool())
            return const_cast<NoticeHost*>(static_cast<const NoticeHost*>(p));
    }
    // Inside a dialog or sheet: the page beneath it, i.e. the innermost host shown in the window
    // outside every overlay.
    if (!OverlayHost::isInOverlay(w)) return nullptr;
    OverlayHost* overlays = OverlayHost::of(w);
    QWidget* layer = overlays ? overlays->hostWidget() : nullptr;
    if (!layer) return nullptr;
    NoticeHost* best = nullptr;
    int bestDepth = -1;
    // The host deepest in the widget tree wins, so a navigator nested in a page gives its own
    // page's host rather than the outer one. With equal depth the later one in the list is taken.
    for (NoticeHost* h : layer->findChildren<NoticeHost*>()) {
        if (!h->isVisible() || OverlayHost::isInOverlay(h)) continue;
        int depth = 0;
        for (const QWidget* p = h; p && p != layer; p = p->parentWidget()) ++depth;
        if (depth >= bestDepth) {
            best = h;
            bestDepth = depth;
        }
    }
    return best;
}

// Three cases stay in this host: no overlay is open, there is no layer to use, or this host lies
// inside the top overlay itself.
QWidget* NoticeHost::layerFor() const {
    OverlayHost* overlays = OverlayHost::of(this);
    if (!overlays || overlays->count() == 0 || !overlays->hostWidget()) return const_cast<NoticeHost*>(this);
    // A host inside the top overlay is not covered by it.
    if (QWidget* top = overlays->topContent(); top && (top == this || top->isAncestorOf(this)))
        return const_cast<NoticeHost*>(this);
    return overlays->hostWidget();
}

void NoticeHost::showNotice(QWidget* notice, const NoticeOptions& options) {
    if (!notice) return;
    removeCurrent(false);
    options_ = options;
    current_ = notice;
    notice->setParent(layerFor());
    notice->installEventFilter(this);
    if (notice->parentWidget() != this) {
        // Above an overlay: follow it while it moves in or changes size.
        if (OverlayHost* overlays = OverlayHost::of(this)) {
            // The filter stays on the overlay after the notice goes; place() returns at once
            // without a notice, and the next overlay replaces it here.
            if (QWidget* top = overlays->topContent(); top && top != watchedOverlay_) {
                if (watchedOverlay_) watchedOverlay_->removeEventFilter(this);
                watchedOverlay_ = top;
                top->installEventFilter(this);
            }
        }
    }
    notice->show();
    notice->raise();
    const int ms = MediaInfo::instance().animationMs(250);
    if (ms > 0) {
        auto* fx = new FadeEffect(notice);
        fx->setOpacity(0);
        notice->setGraphicsEffect(fx);
        // Set before place() below, so that the notice starts 24 px down and transparent rather
        // than flashing at its resting place.
        enterValue_ = 0;
        enter_->stop();
        enter_->setDuration(ms);
        enter_->start();
    } else {
        enterValue_ = 1;
    }
    place();
    if (!options.persistent)
        timer_->start(MediaInfo::instance().timerMs(options.durationMs));
    else
        timer_->stop();
    // A reader hears the notice as it comes: it is named by its text.
    announce(this, notice->accessibleName());
    emit noticeShown(notice);
}

void NoticeHost::hideCurrent() {
    removeCurrent(true);
}

bool NoticeHost::currentTimed() const {
    return current_ && timer_->isActive();
}

void NoticeHost::setBottomInset(int inset) {
    bottomInset_ = std::max(0, inset);
    place();
}

void NoticeHost::removeCurrent(bool /*animated*/) {
    timer_->stop();
    enter_->stop();
    if (!current_) return;
    QWidget* old = current_;
    // Cleared before noticeHidden is sent, so a slot sees no current notice and may show another.
    // deleteLater() keeps the old widget valid for that slot.
    current_ = nullptr;
    old->removeEventFilter(this);
    old->hide();
    old->deleteLater();
    emit noticeHidden(old);
}

void NoticeHost::resizeEvent(QResizeEvent*) {
    if (content_) content_->setGeometry(rect());
    place();
}

void NoticeHost::place() {
    if (!current_) return;
    const int m = options_.margin;
    // The margin applies on both sides: a 400 px host with margin 16 gives 368, and a 1000 px host
    // stops at a maxWidth of 600, centred at x = 200.
    const int w = std::max(0, std::min(options_.maxWidth, width() - 2 * m));
    const int h = current_->hasHeightForWidth() ? current_->heightForWidth(w) : current_->sizeHint().height();
    // The last 24 px of the entrance: at enterValue_ 0.5 the notice is 12 px below its resting
    // place. It is added after the overlay check, which works on the resting place.
    const int slide = static_cast<int>((1.0 - enterValue_) * 24);
    QPoint origin;
    QWidget* layer = current_->parentWidget();
    // In the overlay layer the coordinates are the layer's, so this host's corner is added; as a
    // child of this host the notice starts from 0, 0.
    if (layer && layer != this) origin = mapTo(layer, QPoint(0, 0));
    const int x = origin.x() + (width() - w) / 2;
    int y = origin.y() + height() - bottomInset_ - m - h;
    if (layer && layer != this) y = clearOfOverlayButtons(layer, QRect(x, y, w, h), origin.y() + m);
    current_->setGeometry(x, y + slide, w, h);
}

int NoticeHost::clearOfOverlayButtons(QWidget* layer, const QRect& wanted, int top) const {
    // Shown above a dialog or sheet, the notice keeps off that overlay's controls (its buttons and
    // fields): it moves above the overlay when there is room, else up to the nearest place where it
    // covers none of them (the top of the page when nothing lower is free).
    OverlayHost* overlays = OverlayHost::of(this);
    QWidget* overlay = overlays ? overlays->topContent() : nullptr;
    if (!overlay) return wanted.y();
    const int gap = options_.margin / 2;
    std::vector<QRect> avoid;
    for (QWidget* c : overlay->findChildren<QWidget*>()) {
        // A widget that can take the focus counts as a control too. Each rectangle grows by half
        // the margin, 8 px with margin 16, so the notice also keeps a distance.
        const bool control = qobject_cast<QAbstractButton*>(c) || c->focusPolicy() != Qt::NoFocus;
        if (!control || !c->isVisibleTo(overlay) || c->width() <= 0) continue;
        avoid.emplace_back(QRect(c->mapTo(layer, QPoint(0, 0)), c->size()).adjusted(-gap, -gap, gap, gap));
    }
    auto clear = [&](int y) {
        const QRect r(wanted.x(), y, wanted.width(), wanted.height());
        return std::none_of(avoid.begin(), avoid.end(), [&](const QRect& a) { return a.intersects(r); });
    };
    if (clear(wanted.y())) return wanted.y();
    const int aboveOverlay = overlay->mapTo(layer, QPoint(0, 0)).y() - gap - wanted.height();
    if (aboveOverlay >= top && clear(aboveOverlay)) return aboveOverlay;
    // Candidates: just above each control, from the lowest up.
    std::vector<int> above;
    // A control whose grown rectangle starts at 500 gives y = 452 to a 48 px notice, which then
    // ends at 499 and does not intersect it. Sorting from the largest y makes the first fit the
    // lowest.
    for (const QRect& a : avoid) above.push_back(a.top() - wanted.height());
    std::sort(above.begin(), above.end(), std::greater<int>());
    for (int y : above)
        if (y <= wanted.y() && y >= top && clear(y)) return y;
    if (clear(top)) return top;
    for (const QRect& a : avoid) {  // below a button near the top, as the last resort
        const int y = a.bottom() + 1;
        if (y >= top && y <= wanted.y() && clear(y)) return y;
    }
    // No free place: the notice keeps the wanted position and covers a control.
    return wanted.y();
}

// Returns false throughout, so the notice and the overlay still get their events. The overlay's
// moves and resizes only place the notice again.
bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedOverlay_ && watched != current_) {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
            place();
        return false;
    }
    if (watched != current_) return false;
    // A downward swipe on the notice dismisses it.
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            dragStart_ = me->globalPosition().toPoint();
            dragging_ = true;
            break;
        }
        case QEvent::MouseMove:
            if (dragging_) {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->globalPosition().toPoint().y() - dragStart_.y() > 24) {
                    dragging_ = false;
                    // Only this notice goes, not one that replaced it meanwhile.
                    QPointer<QWidget> swiped = current_;
                    // Deferred until the event loop runs again, so the notice is not hidden in the
                    // middle of its own mouse event.
                    QTimer::singleShot(0, this, [this, swiped] {
                        if (swiped && current_ == swiped) removeCurrent(true);
                    });
                }
            }
            break;
        case QEvent::MouseButtonRelease:
            dragging_ = false;
            break;
        // The notice's size hint may have changed, for example through a longer text.
        case QEvent::LayoutRequest:
            place();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace tavix::ui
