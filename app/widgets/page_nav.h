#pragma once
// Moving between pages from a widget on one: the back button of a page and a push of a route.
#include <QColor>
#include <QString>

class QWidget;

namespace tavix {

class ObsidianIconButton;

// A back button: pops the page, or goes to the fallback route when there is nothing to pop.
ObsidianIconButton* shieldBack(QWidget* page, const QColor& colour, const QString& fallback);
// Pushes the route on the router of the context (nothing without one).
void pushRoute(QWidget* context, const QString& route);

}  // namespace tavix
