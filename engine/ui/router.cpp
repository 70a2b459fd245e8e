/*
 * Turns location strings into pages and shows them on two navigators: a root one, and an inner one
 * that lives in the shell's frame while the root's base is the shell. Navigation matches the
 * location, hands a builder or a built page to the fitting navigator, then compares the resulting
 * locations with the last announced ones and signals what changed. Questions and pops go to the
 * root first, because pages pushed there cover the shell. Both navigators are held by guarded
 * pointers that become null on teardown, so they are tested before use.
 */
#include "engine/ui/router.h"

#include <QMetaMethod>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "engine/ui/back.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/plain_text.h"

namespace tavix::ui {

namespace {
const char* kRouterProp = "_tavixRouter";
// Other base pages are keyed by their path; the leading control character keeps this key apart
// from ordinary paths.
const QString kShellKey = QStringLiteral("\x01shell");

// Kept in order of construction. Being local to the function, the list exists before the first
// router registers, even one constructed during static initialisation.
std::vector<Router*>& liveRouters() {
    static std::vector<Router*> list;
    return list;
}

QString decode(const QString& s) {
    return QUrl::fromPercentEncoding(s.toUtf8());
}
}  // namespace

RouteState RouteState::fromLocation(const QString& location) {
    RouteState st;
    st.location = location;
    const int q = location.indexOf(QLatin1Char('?'));
    QString path = q >= 0 ? location.left(q) : location;
    const int hash = path.indexOf(QLatin1Char('#'));
    if (hash >= 0) path = path.left(hash);
    // The path stays percent-encoded here. match() decodes parameters only after splitting at
    // slashes, so "%2F" inside a segment does not become a separator.
    st.path = path.isEmpty() ? QStringLiteral("/") : path;
    if (q >= 0) {
        QString query = location.mid(q + 1);
        const int h = query.indexOf(QLatin1Char('#'));
        if (h >= 0) query = query.left(h);
        for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const int eq = pair.indexOf(QLatin1Char('='));
            QString key = decode(eq >= 0 ? pair.left(eq) : pair);
            QString value = eq >= 0 ? pair.mid(eq + 1) : QString();
            // Plus signs become spaces before decoding, so an encoded plus survives: "a=1+2%2B3"
            // gives "1 2+3". In the other order both would end up as spaces.
            value.replace(QLatin1Char('+'), QLatin1Char(' '));
            value = decode(value);
            if (!st.queryParameters.contains(key)) st.queryParameters.insert(key, value);
        }
    }
    return st;
}

Router::Router(QObject* parent) : QObject(parent) {
    liveRouters().push_back(this);
}

Router::~Router() {
    auto& list = liveRouters();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Once placed, the root belongs to its parent widget; deleting it here as well would pull it
    // out of that tree.
    if (root_ && !root_->parentWidget()) delete root_.data();
}

Router* Router::primary() {
    return liveRouters().empty() ? nullptr : liveRouters().back();
}

// Walks up the parents to the root navigator, which view() tagged with its router. A widget
// outside such a tree gets the newest router, or null when there is none.
Router* Router::of(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (auto* r = qobject_cast<Router*>(p->property(kRouterProp).value<QObject*>())) return r;
    }
    return primary();
}

// Order matters, as the first match wins: "/focus-pools/new" has to be added before
// "/focus-pools/:id", or "new" is taken as an id. Adding a route may also move the stored ones,
// which ends the validity of pointers obtained from match().
void Router::addRoute(RouteDef route) {
    routes_.push_back(std::move(route));
}

void Router::setShell(ShellDef shell) {
    shell_ = std::move(shell);
}

void Router::setNotFound(std::function<QWidget*(const RouteState&)> build) {
    notFound_ = std::move(build);
}

// Waiters of a navigator's pages resume while it is torn down; they must not reach it by then.
void Router::forgetOnTeardown(Navigator* nav) {
    connect(nav, &Navigator::tearingDown, this, [this, nav] {
        // Compared by identity, because an old shell's navigator may be torn down after a newer
        // one has taken its place in inner_, which must then stay.
        if (root_ == nav) root_ = nullptr;
        if (inner_ == nav) inner_ = nullptr;
    });
}

Navigator* Router::view() {
    if (!root_) {
        root_ = new Navigator();
        forgetOnTeardown(root_);
        root_->setProperty(kRouterProp, QVariant::fromValue(static_cast<QObject*>(this)));
        OverlayHost::install(root_);
    }
    return root_;
}

std::optional<RouteState> Router::match(const QString& location, const RouteDef** route) const {
    RouteState st = RouteState::fromLocation(location);
    // Empty parts are dropped, so "/focus/" and "//focus" match the same pattern as "/focus", and
    // "/" matches a pattern without segments.
    const QStringList segs = st.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const RouteDef& def : routes_) {
        const QStringList pat = def.pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pat.size() != segs.size()) continue;
        QHash<QString, QString> params;
        bool ok = true;
        for (int i = 0; i < pat.size() && ok; ++i) {
            if (pat[i].startsWith(QLatin1Char(':'))) {
                const QString value = decode(segs[i]);
                if (value.isEmpty())
                    ok = false;
                else
                    params.insert(pat[i].mid(1), value);
            } else if (pat[i] != segs[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        st.pattern = def.pattern;
        st.pathParameters = params;
        if (route) *route = &def;
        return st;
    }
    if (route) *route = nullptr;
    return std::nullopt;
}

// Falls through three sources until one yields a page: the route's builder, the not-found builder,
// then a plain label. A route builder that returns null therefore also ends at the not-found page,
// and the result is never null.
QWidget* Router::buildPage(const RouteDef* route, const RouteState& state) const {
    QWidget* page = nullptr;
    if (route && route->build) page = route->build(state);
    if (!page && notFound_) page = notFound_(state);
    if (!page) {
        // Plain fallback page for a location without a route.
        page = new QWidget();
        auto* layout = new QVBoxLayout(page);
        auto* text = new PlainText(QStringLiteral("Page not found: ") + state.path, page);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
    }
    return page;
}

TransitionSpec Router::transitionFor(const RouteDef* route, const RouteState& state) const {
    if (route && route->transition) return route->transition(state);
    return TransitionSpec::none();
}

void Router::go(const QString& location) {
    goTo(location, false);
}

void Router::goBack(const QString& location) {
    goTo(location, true);
}

void Router::goTo(const QString& location, bool back) {
    Navigator* root = view();
    const RouteDef* route = nullptr;
    std::optional<RouteState> matched = match(location, &route);
    RouteState st = matched ? *matched : RouteState::fromLocation(location);
    // Without a shell builder, a shell route is shown as an ordinary page on the root.
    if (route && route->inShell && shell_.build) {
        const bool shellUp = inner_ && root->baseKey() == kShellKey;
        if (!shellUp) {
            // A new shell: its first page is built first, then the frame around it enters with the
            // route's transition.
            auto* inner = new Navigator();
            inner_ = inner;
            forgetOnTeardown(inner);
            // No transition for the inner page: the frame that contains it already moves in with
            // the route's transition, and the two would otherwise run together.
            inner->setBase(
                st.path, st, [this, route, st] { return buildPage(route, st); }, TransitionSpec::none(),
                route->keepAlive);
            root->setBase(
                kShellKey, st,
                [this, inner, st]() {
                    QWidget* frame = shell_.build(*this, inner, st);
                    if (!frame) frame = new QWidget();
                    if (!inner->parentWidget()) inner->setParent(frame);  // the builder did not place it
                    return frame;
                },
                transitionFor(route, st), false);
        } else {
            // Pages pushed over the shell go first, or they would still cover the page set below.
            root->popToBase();
            // The key is the path without its query, so "/focus" and "/focus?launch=1" share one.
            // Only this branch passes on the back flag; elsewhere goBack() acts just like go().
            inner_->setBase(
                st.path, st, [this, route, st] { return buildPage(route, st); }, transitionFor(route, st),
                route->keepAlive, back);
        }
    } else {
        // Dropped before the new base is set, so shellActive() is already false while the page is
        // being built.
        inner_ = nullptr;
        root->setBase(
            st.path, st, [this, route, st] { return buildPage(route, st); }, transitionFor(route, st), false);
    }
    announce();
}

Future<QVariant> Router::push(const QString& location) {
    Navigator* root = view();
    const RouteDef* route = nullptr;
    std::optional<RouteState> matched = match(location, &route);
    RouteState st = matched ? *matched : RouteState::fromLocation(location);
    QWidget* page = buildPage(route, st);
    Future<QVariant> f;
    // The page goes inside the shell only when nothing is pushed on the root; otherwise it would
    // open hidden beneath that page. A route outside the shell is pushed on the root and covers
    // the frame.
    if (route && route->inShell && inner_ && root->baseKey() == kShellKey && !root->canPop()) {
        f = inner_->push(page, transitionFor(route, st), st);
    } else {
        f = root->push(page, transitionFor(route, st), st);
    }
    announce();
    // Popping changes the location back.
    QPointer<Router> self(this);
    // pop() itself announces nothing; the location is read again when the page's result arrives.
    // That can be after the router is gone, hence the guard.
    f.then([self](const std::optional<QVariant>&) {
        if (self) self->announce();
    });
    return f;
}

Future<QVariant> Router::pushPage(QWidget* page, const TransitionSpec& transition, const QWidget* from) {
    Navigator* nav = from ? Navigator::of(from) : nullptr;
    if (!nav) nav = view();
    // The page has no location of its own, so it carries the state of the page it is put on.
    RouteState st = nav->topState();
    Future<QVariant> f = nav->push(page, transition, st);
    QPointer<Router> self(this);
    f.then([self](const std::optional<QVariant>&) {
        if (self) self->announce();
    });
    return f;
}

bool Router::canPop() const {
    if (root_ && root_->canPop()) return true;
    return inner_ && root_ && root_->baseKey() == kShellKey && inner_->canPop();
}

bool Router::pop(std::optional<QVariant> result) {
    if (!root_) return false;
    if (root_->canPop()) return root_->pop(std::move(result));
    if (inner_ && root_->baseKey() == kShellKey && inner_->canPop()) return inner_->pop(std::move(result));
    return false;
}

bool Router::shellActive() const {
    return inner_ && root_ && root_->baseKey() == kShellKey;
}

QWidget* Router::shellWidget() const {
    return shellActive() ? root_->basePage() : nullptr;
}

// A page pushed on the root hides the shell, so the inner navigator answers only when the root has
// nothing to pop. With "/focus" in the shell and "/settings" pushed over it, this gives
// "/settings" while shellLocation() still gives "/focus".
QString Router::location() const {
    if (!root_) return QString();
    if (!root_->canPop() && shellActive()) return inner_->topState().location;
    return root_->topState().location;
}

QString Router::shellLocation() const {
    return shellActive() ? inner_->topState().location : QString();
}

QWidget* Router::topPage() const {
    if (!root_) return nullptr;
    if (!root_->canPop() && shellActive()) return inner_->topPage();
    return root_->topPage();
}

void Router::announce() {
    const QString loc = location();
    const QString shellLoc = shellLocation();
    if (loc != lastLocation_) {
        lastLocation_ = loc;
        emit locationChanged(loc);
    }
    if (shellLoc != lastShellLocation_) {
        lastShellLocation_ = shellLoc;
        // Leaving the shell is recorded but not signalled. Going from "/focus" to a page outside
        // the shell and back therefore signals "/focus" again.
        if (!shellLoc.isEmpty()) emit shellLocationChanged(shellLoc);
    }
}

bool Router::handleBack() {
    if (root_) {
        if (OverlayHost* overlays = OverlayHost::of(root_)) {
            if (overlays->handleBack()) return true;
        }
    }
    QWidget* top = topPage();
    if (top && top->isVisible()) {
        // Guarded: a handler may delete other interceptors (or the page) while the request is offered.
        std::vector<QPointer<BackInterceptor>> interceptors;
        for (BackInterceptor* i : BackInterceptor::all()) interceptors.emplace_back(i);
        QPointer<QWidget> topGuard(top);
        for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) {
            if (!*it || !topGuard) continue;
            QWidget* owner = (*it)->owner();
            if (!owner || !owner->isVisible()) continue;
            // An interceptor counts when its owner is the top page, lies inside it or encloses it,
            // as the shell's frame does for a shell page. Owners on covered pages get no say.
            const bool onTop = owner == top || top->isAncestorOf(owner) || owner->isAncestorOf(top);
            if (onTop && (*it)->offer()) return true;
        }
    }
    if (pop()) {
        // The pop's own callback may announce too; a repeat with unchanged locations emits
        // nothing.
        announce();
        return true;
    }
    return false;
}

BackDispatcher* Router::installBackHandling(QWidget* window) {
    QPointer<Router> self(this);
    // The dispatcher may outlive the router; requests then count as not handled.
    return new BackDispatcher(window, [self] { return self ? self->handleBack() : false; });
}

void Router::requestAppClose() {
    if (isSignalConnected(QMetaMethod::fromSignal(&Router::appCloseRequested))) {
        emit appCloseRequested();
        return;
    }
    if (root_ && root_->window()) {
        QPointer<QWidget> w = root_->window();
        // Queued, so the window closes only after the calling handler has returned to the event
        // loop, and not while its widgets are still in use on the stack. The window may be deleted
        // before then, which the guarded pointer detects.
        QMetaObject::invokeMethod(
            w,
            [w] {
                if (w) w->close();
            },
            Qt::QueuedConnection);
    }
}

}  // namespace tavix::ui
