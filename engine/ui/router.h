#pragma once
// The app's router over route paths. go() replaces the location (building the matching page),
// push() puts a page on top and returns its result. Routes marked as shell routes live inside a
// nested navigator held by the shell's frame; their pages are kept with their state while hidden.
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

#include "engine/ui/future.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"

namespace tavix::ui {

class BackDispatcher;
class Router;

struct RouteDef {
    QString pattern;  // "/focus-pools/:id": whole-path match, ":name" takes one non-empty segment
    std::function<QWidget*(const RouteState&)> build;
    std::function<TransitionSpec(const RouteState&)> transition{};  // none when empty
    bool inShell = false;
    bool keepAlive = true;  // shell routes only: the page is kept while another tab is shown
};

struct ShellDef {
    // Makes the frame around the shell's navigator (the frame must show `inner`).
    std::function<QWidget*(Router& router, Navigator* inner, const RouteState& state)> build;
};

class Router : public QObject {
    Q_OBJECT
  public:
    explicit Router(QObject* parent = nullptr);
    ~Router() override;

    void addRoute(RouteDef route);
    void setShell(ShellDef shell);
    // The page for a location that matches no route.
    void setNotFound(std::function<QWidget*(const RouteState&)> build);

    // The root navigator: the caller places it (it is made on first use and owned by the caller's
    // widget tree once placed; the router deletes it if it was never placed).
    Navigator* view();

    // Matches a location against the routes in order.
    std::optional<RouteState> match(const QString& location, const RouteDef** route = nullptr) const;

    void go(const QString& location);
    // The same, as a step back: a page kept since it was left gets the focus it had then.
    void goBack(const QString& location);
    Future<QVariant> push(const QString& location);
    // Pushes a page that has no route of its own onto the navigator nearest to `from` (the root
    // navigator when from is null).
    Future<QVariant> pushPage(QWidget* page, const TransitionSpec& transition = {},
                              const QWidget* from = nullptr);
    // Pops the top-most page with the result; false when there is nothing to pop.
    bool pop(std::optional<QVariant> result = std::nullopt);
    bool canPop() const;

    // The top-most page's location, and the location of the shell's page.
    QString location() const;
    QString shellLocation() const;
    bool shellActive() const;
    Navigator* shellNavigator() const { return inner_; }
    QWidget* shellWidget() const;
    // The page the user sees on top (inside the shell when the shell is on top).
    QWidget* topPage() const;

    // A back request: the top overlay, then interceptors on the top page, then a pop.
    bool handleBack();
    // Makes Esc, Alt+Left and the mouse back button of window into back requests.
    BackDispatcher* installBackHandling(QWidget* window);
    // Asks the platform to close the app: emits appCloseRequested, or closes the window when
    // nobody listens.
    void requestAppClose();

    static Router* of(const QWidget* w);
    // The router made last that still exists.
    static Router* primary();

  signals:
    void locationChanged(const QString& location);
    void shellLocationChanged(const QString& location);
    void appCloseRequested();

  private:
    void goTo(const QString& location, bool back);
    QWidget* buildPage(const RouteDef* route, const RouteState& state) const;
    TransitionSpec transitionFor(const RouteDef* route, const RouteState& state) const;
    void announce();
    void forgetOnTeardown(Navigator* nav);

    std::vector<RouteDef> routes_;
    ShellDef shell_;
    std::function<QWidget*(const RouteState&)> notFound_;
    QPointer<Navigator> root_;
    QPointer<Navigator> inner_;
    QString lastLocation_;
    QString lastShellLocation_;
};

}  // namespace tavix::ui
