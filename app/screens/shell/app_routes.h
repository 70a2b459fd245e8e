#pragma once
// The app's route table: every route path with its screen, its page transition and whether it
// lives inside the main shell; the router over it; the transitions; and the two callbacks of the
// sign-in screen.
#include <qcoro/qcorotask.h>

#include <functional>
#include <vector>

#include <QDBusConnection>
#include <QPointer>
#include <QString>

#include "engine/ui/route.h"

class QWidget;

namespace tavix {
namespace ui {
class Router;
}

enum class PageTransition { slideUp, slide, fade, tab, focusLaunch };

struct RouteEntry {
    QString path;
    QString screen;  // the screen's name
    PageTransition transition;
    bool shell;
};

// In the router's order.
const std::vector<RouteEntry>& routeTable();

// The transitions.
ui::TransitionSpec slideUpPage();
ui::TransitionSpec slidePage();
ui::TransitionSpec fadePage();
ui::TransitionSpec tabPage(const ui::RouteState& state);
ui::TransitionSpec focusLaunchPage();
// The transition a route uses for a location ("/focus?launch=1" selects the focus launch).
PageTransition transitionOf(const RouteEntry& entry, const ui::RouteState& state);

// Tab index of a location (-1 for none), and the start offset of a tab page (updates lastTabIndex).
int tabIndexOf(const QString& location);
double tabDriftDx(const QString& location);
int& lastTabIndex();

// Builds a route's screen. Screens that a build does not hold yet are placeholder pages naming the
// route; a screen registers its builder here to take its route over.
using ScreenBuilder = std::function<QWidget*(const ui::RouteState& state)>;
void setScreenBuilder(const QString& path, ScreenBuilder builder);
QWidget* buildScreen(const RouteEntry& entry, const ui::RouteState& state);

// The router, made on first use with the whole table and the main shell.
ui::Router& appRouter();
// Drops the router (tests).
void resetAppRouterForTests();

// The sign-in screen's callbacks.
QCoro::Task<> onAuthenticated();
void onContinue();

// A tapped notification's payload, as a route.
void handlePushPayload(const QString& payload);
// The route a payload keyword maps to.
QString routeForPushKeyword(const QString& keyword);
// Local notifications through the notification server on the bus; a clicked notice opens its
// route and brings the window forward.
class FreedesktopNotifications;
FreedesktopNotifications& installDesktopNotifications(QPointer<QWidget> window,
                                                      QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace tavix
