#include "engine/ui/focus_return.h"

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>

#include "engine/ui/focus_order.h"
#include "engine/ui/navigator.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"

namespace tavix::ui {

namespace {

const char* const kFirstControlProp = "_tavixFirstControl";

bool isPageScope(const QWidget* w) {
    return OverlayHost::isFrame(w) || w->property("_tavixNoticeHost").toBool();
}

// A page the focus may still go to: shown, and no overlay on its way out.
bool scopeUsable(const QWidget* scope) {
    return scope && scope->isVisible() && !OverlayHost::isClosingFrame(scope);
}

// The widgets of scope that take Tab focus, in the window's focus order.
std::vector<QWidget*> tabStopsIn(const QWidget* scope) {
    std::vector<QWidget*> out;
    if (!scope) return out;
    const QWidget* start = scope;
    QWidget* w = start->nextInFocusChain();
    for (int guard = 0; w && w != start && guard < 100000; ++guard, w = w->nextInFocusChain())
        if (scope->isAncestorOf(w) && takesTabFocus(w)) out.push_back(w);
    return out;
}

// Neighbours of w within scope that take Tab focus now, up to n, forward or backward, up to the
// scope's end (the chain does not wrap around to the page's other end).
std::vector<QPointer<QWidget>> neighbours(QWidget* w, const QWidget* scope, bool forward, int n) {
    std::vector<QPointer<QWidget>> out;
    QWidget* p = forward ? w->nextInFocusChain() : w->previousInFocusChain();
    for (int guard = 0; p && p != w && guard < 100000 && static_cast<int>(out.size()) < n; ++guard) {
        if (!scope->isAncestorOf(p)) break;
        if (takesTabFocus(p)) out.emplace_back(p);
        p = forward ? p->nextInFocusChain() : p->previousInFocusChain();
    }
    return out;
}

// Made again and not shown yet (a control put in a layout shows on the next turn of the event
// loop): it takes Tab focus once shown, unless it or a part it lies in was hidden on purpose.
bool aboutToTakeTabFocus(const QWidget* w, const QWidget* scope) {
    if (!w || !scope || !scope->isVisible() || !scope->isAncestorOf(w) || w->isVisible()) return false;
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || w->focusProxy()) return false;
    for (const QWidget* p = w; p && p != scope; p = p->parentWidget())
        if (p->isHidden() && p->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
    return true;
}

QString readerNameOf(const QWidget* w) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(w));
    return i ? i->text(QAccessible::Name) : QString();
}

// Keeps the focus in its page when the focused control goes away.
class FocusKeeper final : public QObject {
  public:
    FocusKeeper() {
        connect(qApp, &QApplication::focusChanged, this, &FocusKeeper::changed);
        qApp->installEventFilter(this);
    }

  protected:
    // A control the keyboard moves to is scrolled into view (Tab from outside a scroll area, the
    // focus given back); a click's focus stays put, as scrolling under the pointer would lose it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::MouseFocusReason && reason != Qt::ActiveWindowFocusReason &&
            reason != Qt::PopupFocusReason)
            revealInScrollAreas(static_cast<QWidget*>(watched));
        return false;
    }

  private:
    void changed(QWidget* old, QWidget* now) {
        if (!now) {
            // Deleted, or cleared: the page keeps it unless it is still where it was.
            if (old && old == last_.control()) keep(last_, nullptr);
            return;
        }
        const FocusReturn lost = last_;
        last_ = FocusReturn::capture(now);
        recent_.erase(std::remove_if(recent_.begin(), recent_.end(),
                                     [now](const QPointer<QWidget>& w) { return !w || w == now; }),
                      recent_.end());
        recent_.emplace_back(now);
        if (recent_.size() > kRecent) recent_.erase(recent_.begin());
        // Hidden or disabled, Qt hands the focus on along the window's chain, which may leave
        // the page; a move by the user or the program leaves a control that is still there.
        if (!old || old != lost.control() || takesTabFocus(old)) return;
        const QWidget* scope = pageScopeOf(old);
        if (scope && !scope->isAncestorOf(now)) keep(lost, now);
    }

    // After this turn, unless something moved the focus meanwhile.
    void keep(const FocusReturn& place, QWidget* jumpedTo) {
        QPointer<QWidget> jumped(jumpedTo);
        const bool wasCleared = !jumpedTo;
        QTimer::singleShot(0, this, [place, jumped, wasCleared] {
            QWidget* focus = QApplication::focusWidget();
            if (wasCleared ? focus != nullptr : (!jumped || focus != jumped.data())) return;
            if (place.control() && takesTabFocus(place.control())) return;  // still there
            QWidget* target = place.target();
            if (!target || target == focus) return;
            // A dialog or sheet open in that window keeps the focus itself.
            QWidget* modal = OverlayHost::modalLayer(target->window());
            if (modal && !modal->isAncestorOf(target)) return;
            target->setFocus(Qt::OtherFocusReason);
        });
    }

  public:
    // The widget focused last that still exists and lies outside `page`.
    QWidget* lastOutside(const QWidget* page) const {
        for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
            if (*it && *it != page && !page->isAncestorOf(*it)) return *it;
        return nullptr;
    }

  private:
    static constexpr std::size_t kRecent = 8;
    FocusReturn last_;
    std::vector<QPointer<QWidget>> recent_;  // oldest first
};

FocusKeeper* keeper = nullptr;

}  // namespace

void setFirstControl(QWidget* control, bool first) {
    // A field that hands its focus to its editor is reached through the editor.
    for (int guard = 0; control && control->focusProxy() && guard < 8; ++guard)
        control = control->focusProxy();
    if (control) control->setProperty(kFirstControlProp, first);
}

bool takesTabFocus(const QWidget* w) {
    return w && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !w->focusProxy() &&
           w->width() > 0 && w->height() > 0;
}

QWidget* pageScopeOf(const QWidget* w) {
    if (!w) return nullptr;
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (isPageScope(p)) return const_cast<QWidget*>(p);
    return w->window();
}

QWidget* firstControlIn(const QWidget* scope) {
    if (!scope || !scope->isVisible()) return nullptr;
    // A frame around a navigator (the shell) answers for the page shown in it.
    for (Navigator* nav : scope->findChildren<Navigator*>()) {
        if (!nav->isVisible() || Navigator::of(nav->parentWidget()) != Navigator::of(scope)) continue;
        QWidget* page = nav->topPage();
        QWidget* frame = page ? pageScopeOf(page) : nullptr;
        if (frame && frame != scope && nav->isAncestorOf(frame))
            if (QWidget* inner = firstControlIn(frame)) return inner;
    }
    const std::vector<QWidget*> stops = tabStopsIn(scope);
    for (QWidget* w : stops)
        if (w->property(kFirstControlProp).toBool()) return w;
    return stops.empty() ? nullptr : stops.front();
}

bool focusFirstControl(const QWidget* scope, Qt::FocusReason reason) {
    QWidget* w = firstControlIn(scope);
    if (!w) return false;
    w->setFocus(reason);
    return true;
}

void showStackedView(QStackedLayout* stack, QWidget* view) {
    if (!stack || !view) return;
    QWidget* old = stack->currentWidget();
    if (old == view) return;
    QWidget* focus = QApplication::focusWidget();
    const bool wasHere = !focus || (old && old->isAncestorOf(focus));
    stack->setCurrentWidget(view);
    if (!wasHere || !view->isVisible()) return;
    if (QWidget* modal = OverlayHost::modalLayer(view->window()); modal && !modal->isAncestorOf(view)) return;
    QWidget* first = firstControlIn(view);
    if (first && first != QApplication::focusWidget()) first->setFocus(Qt::OtherFocusReason);
}

FocusReturn FocusReturn::capture(QWidget* control) {
    FocusReturn r;
    if (!control) return r;
    r.control_ = control;
    r.scope_ = pageScopeOf(control);
    r.name_ = readerNameOf(control);
    if (r.scope_) {
        r.after_ = neighbours(control, r.scope_, true, 3);
        r.before_ = neighbours(control, r.scope_, false, 2);
        r.place_ = ControlPlace::of(control, r.scope_);
    }
    return r;
}

QWidget* FocusReturn::target() const {
    const bool inPage = scopeUsable(scope_);
    if (inPage) {
        if (takesTabFocus(control_)) return control_;
        // The control made again (a row rebuilt): the one of its name, also when it shows only
        // on the next turn (it takes the focus then).
        if (!name_.isEmpty()) {
            for (QWidget* w : tabStopsIn(scope_))
                if (w != control_.data() && readerNameOf(w) == name_) return w;
            for (QWidget* w : scope_->findChildren<QWidget*>())
                if (w != control_.data() && aboutToTakeTabFocus(w, scope_) && readerNameOf(w) == name_)
                    return w;
        }
        for (const auto& w : after_)
            if (takesTabFocus(w) && scope_->isAncestorOf(w)) return w;
        for (const auto& w : before_)
            if (takesTabFocus(w) && scope_->isAncestorOf(w)) return w;
        // Its part built again, without it (a row that changes with the state): the one in its place.
        if (QWidget* w = place_.in(scope_); takesTabFocus(w)) return w;
        if (QWidget* first = firstControlIn(scope_)) return first;
    }
    return fallback_ ? fallback_->target() : nullptr;
}

bool FocusReturn::restore(Qt::FocusReason reason) const {
    QWidget* t = target();
    if (!t) return false;
    t->setFocus(reason);
    return true;
}

FocusReturn FocusReturn::captureOpener(const QWidget* opened) {
    QWidget* focus = QApplication::focusWidget();
    if (opened && focus && (focus == opened || opened->isAncestorOf(focus)))
        focus = keeper ? keeper->lastOutside(opened) : nullptr;
    return capture(focus);
}

void installFocusKeeping() {
    if (keeper || !qApp) return;
    keeper = new FocusKeeper();
    keeper->setParent(qApp);
}

}  // namespace tavix::ui
