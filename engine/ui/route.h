#pragma once
// What a page knows of the route it was built for, and how pages move in and out.
#include <QEasingCurve>
#include <QHash>
#include <QPointF>
#include <QString>

#include "engine/ui/curves.h"

namespace tavix::ui {

struct RouteState {
    QString location;  // as given, path and query: "/focus?launch=1"
    QString path;      // "/focus"
    QString pattern;   // the route's pattern: "/focus-pools/:id"
    QHash<QString, QString> pathParameters;
    QHash<QString, QString> queryParameters;  // the first value of each key

    QString param(const QString& name) const { return pathParameters.value(name); }
    QString query(const QString& name) const { return queryParameters.value(name); }

    // Splits a location into path and query (percent-decoded).
    static RouteState fromLocation(const QString& location);
};

// A page transition: the entering page animates from (offset, scale, opacity 0 when fade) to rest;
// on the way out the same values run backwards over the reverse duration and curve.
struct TransitionSpec {
    int forwardMs = 0;
    int reverseMs = 0;
    QEasingCurve curve = curves::linear();
    QEasingCurve reverseCurve = curves::linear();
    QPointF offset;      // fractions of the page's width (x) and height (y)
    double scale = 1.0;  // starting scale
    bool fade = false;

    static TransitionSpec none() { return {}; }
    bool isNone() const { return forwardMs <= 0 && reverseMs <= 0; }
};

// Pages that want to hear when they are shown again (kept pages of the shell) implement this.
class RouteAware {
  public:
    virtual ~RouteAware() = default;
    // The page became the visible page for this route state (also on its first showing).
    virtual void routeShown(const RouteState& state) { (void)state; }
    // Another page now covers or replaces this one (it is kept).
    virtual void routeHidden() {}
};

}  // namespace tavix::ui
