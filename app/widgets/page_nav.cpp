/*
 * Reaches the router through a widget and does nothing where none is found.
 */
#include "app/widgets/page_nav.h"

#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/router.h"

namespace tavix {

ObsidianIconButton* shieldBack(QWidget* page, const QColor& colour, const QString& fallback) {
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setIconColor(colour);
    back->setToolTip(QStringLiteral("Back"));
    // The page is the connection's context, so the handler goes away with it; the router is looked
    // up at click time.
    QObject::connect(back, &QAbstractButton::clicked, page, [page, fallback] {
        if (auto* router = ui::Router::of(page)) {
            if (!router->pop()) router->goBack(fallback);
        }
    });
    return back;
}

void pushRoute(QWidget* context, const QString& route) {
    if (auto* router = ui::Router::of(context)) router->push(route);
}

}  // namespace tavix
