/*
 * Keeps a base page, a stack of pages above it and a hash of hidden pages that can come back, and
 * moves between them with snapshot animations. setBase(), push() and pop() end a running
 * transition, change the stack, tell route-aware pages, and leave the visible part to
 * showEntering() or showLeaving(). With an animation, the cleanup after an entering page waits in
 * a callback held by TransitionLayer; without one it runs inside the call. The callback reads the
 * stack to decide what to hide and where the focus goes, so the stack is updated before it.
 */
#include "engine/ui/navigator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>

#include "engine/ui/focus_return.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"

namespace tavix::ui {

namespace {
const char* kNavigatorProp = "_tavixNavigator";
}

// Paints a snapshot of a page while it moves in (forward) or out (reverse).
class TransitionLayer : public QWidget {
  public:
    TransitionLayer(QWidget* parent, QPixmap pix, TransitionSpec spec, bool reverse,
                    std::function<void()> done)
        : QWidget(parent),
          pix_(std::move(pix)),
          spec_(std::move(spec)),
          reverse_(reverse),
          done_(std::move(done)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(parent->rect());
        anim_ = new QVariantAnimation(this);
        anim_->setStartValue(reverse ? 1.0 : 0.0);
        anim_->setEndValue(reverse ? 0.0 : 1.0);
        anim_->setDuration(MediaInfo::instance().animationMs(reverse ? spec_.reverseMs : spec_.forwardMs));
        anim_->setEasingCurve(reverse ? spec_.reverseCurve : spec_.curve);
        value_ = reverse ? 1.0 : 0.0;
        QObject::connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            value_ = v.toDouble();
            update();
        });
        QObject::connect(anim_, &QVariantAnimation::finished, this, [this] { finish(); });
        show();
        raise();
        anim_->start();
    }
    // Ends at once: the page is put at rest and the layer goes.
    void finish() {
        // Reached from the animation's end and from the navigator alike. deleteLater() leaves the
        // navigator's pointer set until the event loop runs, so a second call on a finished layer
        // must do nothing.
        if (finished_) return;
        finished_ = true;
        anim_->stop();
        hide();
        auto done = std::move(done_);
        deleteLater();
        if (done) done();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double v = value_;
        const double w = width(), h = height();
        if (spec_.fade) p.setOpacity(std::clamp(v, 0.0, 1.0));
        // The offset counts in widget sizes and shrinks to nothing at v = 1: an x offset of 1 on a
        // 400 px wide layer leaves the page 300 px away at v = 0.25.
        p.translate(spec_.offset.x() * w * (1 - v), spec_.offset.y() * h * (1 - v));
        // Runs from spec_.scale to 1: a scale of 0.9 gives 0.95 halfway. The translations around
        // p.scale() keep the centre fixed.
        const double s = spec_.scale + (1 - spec_.scale) * v;
        if (s != 1.0) {
            p.translate(w / 2, h / 2);
            p.scale(s, s);
            p.translate(-w / 2, -h / 2);
        }
        p.drawPixmap(QRectF(0, 0, w, h), pix_, QRectF(pix_.rect()));
    }

  private:
    QPixmap pix_;
    TransitionSpec spec_;
    bool reverse_;
    std::function<void()> done_;
    QVariantAnimation* anim_ = nullptr;
    double value_ = 0;
    bool finished_ = false;
};

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
    // of() and popPage() find a navigator by this mark and then static_cast, so a widget of
    // another class must not carry it.
    setProperty(kNavigatorProp, true);
    installFocusKeeping();
}

void Navigator::focusShownPage(NoticeHost* frame, bool evenIfInside) {
    if (!frame || !frame->isVisible() || (!evenIfInside && frame->isAncestorOf(QApplication::focusWidget())))
        return;
    // A dialog or sheet open over the window keeps the focus.
    if (OverlayHost::modalLayer(window())) return;
    focusFirstControl(frame);
}

Navigator::~Navigator() {
    emit tearingDown();
    finishTransition();
    // Waiters of pushed pages resume once the pages are torn down too.
    for (auto& e : pushed_) e.promise.dismissAfterChildrenOf(this);
}

NoticeHost* Navigator::wrap(QWidget* page) {
    auto* frame = new NoticeHost(this);
    frame->setContent(page);
    frame->setGeometry(rect());
    return frame;
}

// Hidden pages are fitted too, so they have the current size when they return. A running
// transition ends because its snapshot has the old size.
void Navigator::resizeEvent(QResizeEvent*) {
    auto fit = [this](const Entry& e) {
        if (e.frame) e.frame->setGeometry(rect());
    };
    fit(base_);
    for (const auto& e : pushed_) fit(e);
    for (const auto& e : kept_) fit(e);
    if (layer_) layer_->finish();
}

bool Navigator::inTransition() const {
    return layer_ != nullptr;
}

void Navigator::finishTransition() {
    if (layer_) layer_->finish();
}

void Navigator::notifyShown(const Entry& e) {
    if (auto* aware = dynamic_cast<RouteAware*>(e.page.data())) aware->routeShown(e.state);
}

void Navigator::notifyHidden(const Entry& e) {
    if (auto* aware = dynamic_cast<RouteAware*>(e.page.data())) aware->routeHidden();
}

// Keeps or destroys a page that has left the screen. push() leaves keepAlive false, so a popped
// page is destroyed; deleteLater() lets code of that page still on the call stack return first.
void Navigator::retire(Entry& e) {
    if (!e.frame) return;
    if (e.keepAlive) {
        e.frame->hide();
        notifyHidden(e);
        kept_.insert(e.key, e);
    } else {
        e.frame->hide();
        e.frame->deleteLater();
    }
}

// done runs inside this call when nothing is animated, else when the layer finishes, at its end or
// when finishTransition() cuts it short. Callers must have the stack in its new state before they
// call.
void Navigator::showEntering(Entry& entering, const TransitionSpec& t, std::function<void()> done) {
    finishTransition();
    NoticeHost* frame = entering.frame;
    frame->setGeometry(rect());
    frame->show();
    frame->raise();
    const bool animate = !t.isNone() && isVisible() && MediaInfo::instance().animationMs(t.forwardMs) > 0;
    if (!animate) {
        done();
        return;
    }
    // Lay the page out, take its picture, and let the picture move in over the page below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QPixmap pix = frame->grab();
    frame->hide();
    QPointer<NoticeHost> guard(frame);
    // The frame is shown before done() because done() moves the focus, and focusShownPage()
    // ignores a frame that is not visible. The guard covers a frame destroyed while the picture
    // moves; done() still runs then.
    layer_ = new TransitionLayer(this, pix, t, false, [guard, done = std::move(done)] {
        if (guard) {
            guard->show();
            guard->raise();
        }
        done();
    });
}

// The entry comes by value, already taken off the stack. The picture is grabbed before retire()
// hides the frame, and the layer needs no callback because the real widgets are settled when it
// starts.
void Navigator::showLeaving(Entry leaving, QWidget* revealed, const TransitionSpec& t) {
    finishTransition();
    if (revealed) {
        revealed->setGeometry(rect());
        revealed->show();
    }
    const bool animate = leaving.frame && leaving.frame->isVisible() && !t.isNone() && isVisible() &&
                         MediaInfo::instance().animationMs(t.reverseMs) > 0;
    QPixmap pix;
    if (animate) pix = leaving.frame->grab();
    retire(leaving);
    if (animate) layer_ = new TransitionLayer(this, pix, t, true, nullptr);
}

void Navigator::setBase(const QString& key, const RouteState& state, const std::function<QWidget*()>& build,
                        const TransitionSpec& transition, bool keepAlive, bool back) {
    // A running setBase() puts the page it replaced into kept_ only when it ends. Ending it first
    // lets a quick return find that page: from A to B and straight back to A reuses a kept A
    // instead of building another.
    finishTransition();
    popToBase();
    // Where the user was on the page that is left, for a way back to it.
    if (QWidget* focus = QApplication::focusWidget(); base_.frame && base_.frame->isAncestorOf(focus))
        base_.left = std::make_shared<FocusReturn>(FocusReturn::capture(focus));
    else
        base_.left.reset();
    // Same key: the page stays and gets the new state, without build() or a transition, and its
    // keepAlive is left as it was.
    if (base_.frame && base_.key == key) {
        base_.state = state;
        notifyShown(base_);
        emit topChanged();
        return;
    }
    Entry next;
    if (kept_.contains(key)) {
        next = kept_.take(key);
        next.state = state;
    } else {
        QWidget* page = build ? build() : nullptr;
        if (!page) page = new QWidget();
        next.page = page;
        next.frame = wrap(page);
        next.key = key;
        next.state = state;
        next.keepAlive = keepAlive;
    }
    next.keepAlive = keepAlive;
    // Copied, because the callback needs it after base_ is overwritten. Until that runs, the old
    // page is in neither base_ nor kept_, so keptPages() and pageOf() miss it.
    Entry old = base_;
    base_ = next;
    notifyShown(base_);
    // A reused entry brings along what was captured when it was last left; a page built just now
    // has nothing, and the focus goes to its first control.
    std::shared_ptr<FocusReturn> backTo = back ? base_.left : nullptr;
    showEntering(base_, transition, [this, old, backTo]() mutable {
        // Before the page left hides: hidden, it would hand the focus on by itself.
        if (base_.page && !(backTo && !OverlayHost::modalLayer(window()) && backTo->restore()))
            focusShownPage(base_.frame);
        if (old.frame && old.frame != base_.frame) {
            if (old.keepAlive) {
                old.frame->hide();
                notifyHidden(old);
                kept_.insert(old.key, old);
            } else {
                old.frame->hide();
                old.frame->deleteLater();
            }
        }
    });
    emit topChanged();
}

Future<QVariant> Navigator::push(QWidget* page, const TransitionSpec& transition, const RouteState& state) {
    if (!page) return Future<QVariant>();
    finishTransition();
    Entry e;
    e.page = page;
    e.frame = wrap(page);
    e.state = state;
    e.key = state.path;
    e.opener = std::make_shared<FocusReturn>(FocusReturn::captureOpener(page));
    // Points into pushed_, whose storage push_back() may move, so the frame and the entry are
    // copied out before it.
    Entry* below = pushed_.empty() ? &base_ : &pushed_.back();
    QPointer<NoticeHost> belowFrame = below->frame;
    Entry belowCopy = *below;
    pushed_.push_back(e);
    pushedTransitions_.push_back(transition);
    Future<QVariant> result = e.promise.future();
    notifyShown(pushed_.back());
    QPointer<NoticeHost> framePtr(e.frame);
    showEntering(pushed_.back(), transition, [this, belowFrame, belowCopy, framePtr] {
        // Hiding the page below hands its focus on along the chain, into this page: that is not
        // the page's own choice.
        const bool pageTookFocus = framePtr && framePtr->isAncestorOf(QApplication::focusWidget());
        // The page below stays with its state but is not painted while covered.
        if (belowFrame && !pushed_.empty() && pushed_.back().frame != belowFrame) {
            belowFrame->hide();
            notifyHidden(belowCopy);
        }
        focusShownPage(framePtr, !pageTookFocus);
    });
    emit topChanged();
    return result;
}

bool Navigator::pop(std::optional<QVariant> result) {
    if (pushed_.empty()) return false;
    // Runs the callback of an unfinished push, so the page below gets its routeHidden() before the
    // routeShown() that follows here.
    finishTransition();
    Entry top = pushed_.back();
    TransitionSpec t = pushedTransitions_.back();
    pushed_.pop_back();
    pushedTransitions_.pop_back();
    Entry& now = pushed_.empty() ? base_ : pushed_.back();
    if (now.frame) {
        now.frame->setGeometry(rect());
        now.frame->show();
        now.frame->stackUnder(top.frame);
    }
    Promise<QVariant> promise = top.promise;
    notifyShown(now);
    // Back where the page was opened from, or to the page's first control, before the page that
    // leaves hides: hidden with the focus, it would hand it on along the window's chain first.
    if (!OverlayHost::modalLayer(window()) && (!top.opener || !top.opener->restore()))
        focusShownPage(now.frame);
    showLeaving(top, now.frame, t);
    emit topChanged();
    // Last, since a waiter may push or pop again from here; no member is used after it.
    promise.completeWith(std::move(result));
    return true;
}

void Navigator::popToBase() {
    if (pushed_.empty()) return;
    finishTransition();
    // The stack is emptied first, and the promises are dismissed in a loop of their own once the
    // pages are hidden, so a waiter that asks for topPage() or depth() sees the base alone.
    auto list = std::move(pushed_);
    pushed_.clear();
    pushedTransitions_.clear();
    if (base_.frame) base_.frame->show();
    for (auto& e : list) {
        if (e.frame) {
            e.frame->hide();
            e.frame->deleteLater();
        }
    }
    for (auto& e : list) e.promise.dismiss();
    emit topChanged();
}

QWidget* Navigator::topPage() const {
    return pushed_.empty() ? base_.page.data() : pushed_.back().page.data();
}

QWidget* Navigator::basePage() const {
    return base_.page;
}

RouteState Navigator::topState() const {
    return pushed_.empty() ? base_.state : pushed_.back().state;
}

QList<QWidget*> Navigator::keptPages() const {
    QList<QWidget*> out;
    for (const auto& e : kept_)
        if (e.page) out << e.page;
    return out;
}

void Navigator::forget(const QString& key) {
    if (!kept_.contains(key)) return;
    Entry e = kept_.take(key);
    if (e.frame) e.frame->deleteLater();
}

Navigator* Navigator::of(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (p->property(kNavigatorProp).toBool())
            return const_cast<Navigator*>(static_cast<const Navigator*>(p));
    }
    return nullptr;
}

// Matches the page, not its frame: a notice lies beside the page in the frame, so it belongs to no
// page and gives null.
QWidget* Navigator::pageOf(const QWidget* w) const {
    auto holds = [w](const Entry& e) { return e.page && (e.page == w || e.page->isAncestorOf(w)); };
    if (holds(base_)) return base_.page;
    for (const auto& e : pushed_)
        if (holds(e)) return e.page;
    for (const auto& e : kept_)
        if (holds(e)) return e.page;
    return nullptr;
}

bool Navigator::popPage(const QWidget* w, std::optional<QVariant> result) {
    // The nearest navigator whose top pushed page holds w.
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (!p->property(kNavigatorProp).toBool()) continue;
        auto* nav = const_cast<Navigator*>(static_cast<const Navigator*>(p));
        if (nav->canPop() && nav->pageOf(w) == nav->topPage()) return nav->pop(std::move(result));
        // The search ends at the first navigator: a widget on its base page does not pop the page
        // of an outer navigator that holds it.
        return false;
    }
    return false;
}

}  // namespace tavix::ui
