/*
 * Decides which widget the keyboard reaches next, and carries the focus from a body to the one
 * that replaces it. Walks of the window's focus chain supply the stops for reordering and for a
 * control's rank within its group. For a replaced body, the focused control is reduced to a key,
 * an index and a place while the old body still stands, and a short-lived helper owned by the new
 * body looks it up there once that body shows. ArrowKeyGroup instead filters its members' events,
 * moving the focus on arrow keys and, for a single choice, keeping Tab focus on one member.
 */
#include "engine/ui/focus_order.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace tavix::ui {

// Visibility is judged relative to the window, so the answer also holds before the window itself
// is shown.
bool isTabStop(const QWidget* w) {
    return w && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(w->window()) && w->isEnabled() &&
           !w->focusProxy();
}

namespace {

// The widgets of a part that the window's focus chain holds, in its order: the part, then its
// descendants as the chain meets them.
QList<QWidget*> chainOf(QWidget* part) {
    QList<QWidget*> out;
    if (!part) return out;
    QList<QWidget*> inside = part->findChildren<QWidget*>();
    inside.prepend(part);
    if (inside.size() == 1) return inside;
    // The chain is walked from the window once; what it never meets keeps the order it was made in.
    QWidget* start = part->window();
    QWidget* w = start;
    int seen = 0;
    // Ends early once every widget of the part is found, or after one full round back at the
    // window.
    do {
        if (w == part || part->isAncestorOf(w)) {
            out << w;
            ++seen;
        }
        w = w->nextInFocusChain();
    } while (w && w != start && seen < inside.size());
    // Children that are windows of their own have a separate focus chain, so the walk misses them
    // and they are appended here.
    for (QWidget* c : inside)
        if (!out.contains(c)) out << c;
    return out;
}

}  // namespace

QList<QWidget*> tabStops(const QList<QWidget*>& parts) {
    QList<QWidget*> out;
    for (QWidget* part : parts) {
        if (!part || !part->isVisibleTo(part->window())) continue;
        // When parts overlap, a shared widget keeps the position it got from the first part that
        // holds it.
        for (QWidget* w : chainOf(part))
            if (isTabStop(w) && !out.contains(w)) out << w;
    }
    return out;
}

void orderTabStops(const QList<QWidget*>& parts) {
    QList<QWidget*> all;
    // Unlike tabStops(), this ignores whether a widget is shown or enabled, so one that appears
    // later already has its place.
    for (QWidget* part : parts)
        for (QWidget* w : chainOf(part))
            if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && !all.contains(w)) all << w;
    // Pairs must be linked from front to back, because each call moves the second widget behind
    // the first: A, B, C needs A-B, then B-C.
    for (int i = 1; i < all.size(); ++i) QWidget::setTabOrder(all[i - 1], all[i]);
}

bool focusNextStop(const QList<QWidget*>& stops, bool next) {
    const int cur = static_cast<int>(stops.indexOf(QApplication::focusWidget()));
    if (cur < 0 || stops.isEmpty()) return false;
    const int n = static_cast<int>(stops.size());
    // Adding n - 1 steps back without a negative remainder: from stop 0 of 3, (0 + 2) % 3 is 2,
    // the last.
    QWidget* to = stops[(cur + (next ? 1 : n - 1)) % n];
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    revealInScrollAreas(to);
    return true;
}

void revealInScrollAreas(QWidget* w, const QWidget* upTo) {
    if (!w) return;
    const int margin = 12;  // room for the focus ring
    // Goes from the innermost area outwards and ends after the window, so it does not climb into a
    // parent window.
    for (QWidget* p = w->parentWidget(); p && p != upTo; p = p->isWindow() ? nullptr : p->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(p);
        // The ancestor check leaves out widgets of the area that are not in its scrolled content,
        // such as its scroll bars.
        if (area && area->widget() && area->widget()->isAncestorOf(w)) area->ensureWidgetVisible(w, margin, margin);
    }
}

namespace {
// What tells a control apart from its neighbours in a rebuilt body: its class and names.
QString controlKey(const QWidget* w) {
    // One arg() call fills all three places, so a percent sign in a name is not taken for a
    // placeholder. A QPushButton named save without an accessible name gives "QPushButton|save|".
    return QStringLiteral("%1|%2|%3")
        .arg(QLatin1String(w->metaObject()->className()), w->objectName(), w->accessibleName());
}
QList<QWidget*> controlsKeyed(const QWidget* root, const QString& key) {
    QList<QWidget*> out;
    // Hidden controls count too, so an index taken in the old body can be used in a new one that
    // is not shown yet.
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->focusPolicy() != Qt::NoFocus && controlKey(w) == key) out << w;
    return out;
}
}  // namespace

namespace {
// The widgets under root of that key that are shown in it.
QList<QWidget*> shownKeyed(const QWidget* root, const QString& key) {
    QList<QWidget*> out;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root) && controlKey(w) == key) out << w;
    return out;
}

// Gives the focus to the control that matches the one focused in the old body, once the new body
// shows (a body put in a layout is shown after the events already posted).
class FocusKeeper : public QObject {
  public:
    FocusKeeper(QWidget* fresh, QString key, qsizetype index, ControlPlace place)
        : QObject(fresh), key_(std::move(key)), index_(index), place_(std::move(place)) {
        // Either the Show event or a body that is already visible starts the search; being a child
        // of the body, the keeper goes with it.
        fresh->installEventFilter(this);
        if (fresh->isVisible()) settleSoon();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Show) settleSoon();
        return false;
    }

  private:
    void settleSoon() {
        // Repeated Show events before the queued call runs lead to a single search.
        if (queued_) return;
        queued_ = true;
        QMetaObject::invokeMethod(this, [this] { settle(); }, Qt::QueuedConnection);
    }
    void settle() {
        auto* fresh = static_cast<QWidget*>(parent());
        const QList<QWidget*> same = controlsKeyed(fresh, key_);
        QWidget* w = index_ >= 0 && index_ < same.size() ? same[index_] : nullptr;
        // If the same index is missing or hidden, the first visible control of that key is used:
        // index 2 with two matches left falls back this way.
        if (!w || !w->isVisible()) {
            w = nullptr;
            for (QWidget* c : same)
                if (c->isVisible()) w = w ? w : c;
        }
        // Gone from the new body (a row that changes with the state): the control now in its
        // place in the same group takes the focus.
        if (!w && same.isEmpty()) w = place_.in(fresh);
        // When matches exist but all are hidden, w is null and the focus stays where it is.
        if (w) w->setFocus(Qt::OtherFocusReason);
        deleteLater();
    }
    QString key_;
    qsizetype index_;
    ControlPlace place_;
    bool queued_ = false;
};
}  // namespace

ControlPlace ControlPlace::of(QWidget* control, const QWidget* root) {
    ControlPlace p;
    if (!control || !root) return p;
    for (QWidget* a = control->parentWidget(); a && a != root; a = a->parentWidget()) {
        // Compares the exact meta object, so a QWidget subclass declared without Q_OBJECT is
        // passed over as well.
        if (a->metaObject() == &QWidget::staticMetaObject) continue;  // a plain box says nothing
        p.groupKey = controlKey(a);
        p.groupIndex = shownKeyed(root, p.groupKey).indexOf(a);
        // Stays -1 when the control is not a Tab stop at this moment, and in() then returns null.
        p.stopIndex = tabStops({a}).indexOf(control);
        break;
    }
    return p;
}

QWidget* ControlPlace::in(const QWidget* root) const {
    if (!root || groupIndex < 0 || stopIndex < 0) return nullptr;
    const QList<QWidget*> groups = shownKeyed(root, groupKey);
    if (groupIndex >= groups.size()) return nullptr;
    const QList<QWidget*> stops = tabStops({groups[groupIndex]});
    // Clamped for a group that shrank: a stored index of 2 with two stops left gives min(2, 1),
    // the last one.
    return stops.isEmpty() ? nullptr : stops[std::min(stopIndex, stops.size() - 1)];
}

std::optional<FocusedControl> FocusedControl::in(QWidget* body) {
    QWidget* focused = QApplication::focusWidget();
    if (!body || !focused || !body->isAncestorOf(focused)) return std::nullopt;
    FocusedControl c;
    c.key = controlKey(focused);
    c.index = controlsKeyed(body, c.key).indexOf(focused);
    c.place = ControlPlace::of(focused, body);
    return c;
}

void keepFocusIn(QWidget* old, QWidget* fresh) {
    if (const std::optional<FocusedControl> focused = FocusedControl::in(old)) keepFocusIn(*focused, fresh);
}

void keepFocusIn(const FocusedControl& focused, QWidget* fresh) {
    // Not stored anywhere: the new body owns the keeper, which deletes itself after its one
    // search.
    if (fresh) new FocusKeeper(fresh, focused.key, focused.index, focused.place);
}

// ---- ArrowKeyGroup

ArrowKeyGroup::ArrowKeyGroup(const QList<QWidget*>& members, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    for (QWidget* w : members) {
        if (!w) continue;
        members_ << w;
        w->installEventFilter(this);
    }
    update();
}

ArrowKeyGroup* ArrowKeyGroup::install(const QList<QWidget*>& members, Options options) {
    QObject* owner = nullptr;
    for (QWidget* w : members)
        if (w) {
            // The group lives as long as this owner; a first member without a parent owns the
            // group itself.
            owner = w->parentWidget() ? static_cast<QObject*>(w->parentWidget()) : w;
            break;
        }
    if (!owner) return nullptr;
    return new ArrowKeyGroup(members, std::move(options), owner);
}

ArrowKeyGroup* ArrowKeyGroup::installChoice(const QList<QWidget*>& members, bool chooseOnMove) {
    Options o;
    o.choice = true;
    o.chooseOnMove = chooseOnMove;
    return install(members, std::move(o));
}

ArrowKeyGroup* ArrowKeyGroup::installNavigation(const QList<QWidget*>& members, Keys keys) {
    Options o;
    o.keys = keys;
    return install(members, std::move(o));
}

QList<QWidget*> ArrowKeyGroup::members() const {
    QList<QWidget*> out;
    for (const auto& m : members_)
        if (m) out << m;
    return out;
}

bool ArrowKeyGroup::chosen(const QWidget* w) const {
    if (options_.isChosen) return options_.isChosen(w);
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(w));
    if (!i) return false;
    const QAccessible::State s = i->state();
    return s.checked || s.selected;
}

void ArrowKeyGroup::update() {
    QWidget* f = QApplication::focusWidget();
    placeStop(members().contains(f) ? f : nullptr);
}

// The single Tab stop is the focused member, else the first chosen one, else the first member. The
// others get ClickFocus, so Tab skips them while a click still focuses them. Groups that are not a
// choice keep their own policies.
void ArrowKeyGroup::placeStop(QWidget* focused) {
    if (!options_.choice) return;
    const QList<QWidget*> all = members();
    QWidget* stop = focused;
    for (QWidget* w : all)
        if (!stop && chosen(w)) stop = w;
    if (!stop && !all.isEmpty()) stop = all.first();
    for (QWidget* w : all) {
        const Qt::FocusPolicy p = w == stop ? Qt::StrongFocus : Qt::ClickFocus;
        if (w->focusPolicy() != p) w->setFocusPolicy(p);
    }
}

bool ArrowKeyGroup::eventFilter(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w) return false;
    switch (event->type()) {
        case QEvent::FocusIn:
            placeStop(w);
            return false;
        case QEvent::FocusOut: {
            QWidget* to = QApplication::focusWidget();
            // Qt has already set the new focus widget here. Moving within the group puts the stop
            // on that member; leaving it returns the stop to the chosen one.
            placeStop(members().contains(to) ? to : nullptr);
            return false;
        }
        case QEvent::KeyPress:
            break;
        default:
            return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // Arrows on the numeric keypad carry KeypadModifier and are accepted; with Shift, Ctrl or Alt
    // the key goes on to the member.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    int step = 0;
    const bool upDown = options_.keys != Keys::leftRight, leftRight = options_.keys != Keys::upDown;
    switch (key->key()) {
        case Qt::Key_Up:
            step = upDown ? -1 : 0;
            break;
        case Qt::Key_Down:
            step = upDown ? 1 : 0;
            break;
        case Qt::Key_Left:
            // Mirrored for right-to-left layouts, where the previous member lies to the right.
            step = leftRight ? (w->layoutDirection() == Qt::RightToLeft ? 1 : -1) : 0;
            break;
        case Qt::Key_Right:
            step = leftRight ? (w->layoutDirection() == Qt::RightToLeft ? -1 : 1) : 0;
            break;
        default:
            break;
    }
    if (step == 0) return false;
    QList<QWidget*> shown;
    for (QWidget* m : members())
        if (m->isVisible() && m->isEnabled()) shown << m;
    const int cur = static_cast<int>(shown.indexOf(w));
    // The key is consumed even with nowhere to go, so the member's own arrow handling does not
    // run.
    if (cur < 0 || shown.size() < 2) return true;
    const int n = static_cast<int>(shown.size());
    // Adding n wraps backwards: from 0 of 3, (0 - 1 + 3) % 3 is 2. The QPointer turns null if a
    // focus handler deletes the member, which the reveal and the cast below accept.
    QPointer<QWidget> to = shown[(cur + step + n) % n];
    placeStop(to);
    to->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    revealInScrollAreas(to);
    // Only buttons are clicked; a member of another kind just receives the focus.
    if (options_.choice && options_.chooseOnMove)
        if (auto* b = qobject_cast<QAbstractButton*>(to.data())) b->click();
    return true;
}

}  // namespace tavix::ui
