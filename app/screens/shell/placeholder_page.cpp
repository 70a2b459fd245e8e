/*
 * Builds a scaffold page around an empty state whose message contains the route, with an optional
 * back button in the leading slot. All of it is set up in the constructor; afterwards the page
 * changes nothing by itself.
 */
#include "app/screens/shell/placeholder_page.h"

#include <QVBoxLayout>

#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

PlaceholderPage::PlaceholderPage(const QString& route, const QString& screenName, bool backButton,
                                 QWidget* parent)
    : ObsidianScaffold(route.toUpper(), screenName, nullptr, parent), route_(route) {
    setObjectName(QStringLiteral("PlaceholderPage"));
    EmptyStateOptions options;
    options.icon = icons::info;
    options.title = QStringLiteral("Not available yet");
    options.message =
        QStringLiteral("The page at ") + route + QStringLiteral(" is not part of this build yet.");
    auto* body = new TavixEmptyState(options);
    setBody(body);
    if (backButton) {
        auto* back = new ObsidianIconButton(icons::arrowBack);
        back->setToolTip(QStringLiteral("Back"));
        connect(back, &QAbstractButton::clicked, this, [this] {
            if (auto* router = ui::Router::of(this)) {
                // When pop() reports that it closed nothing, for instance because this page was
                // opened directly, the button goes to the dashboard instead, so it does not leave
                // the user stuck here.
                if (!router->pop()) router->go(QStringLiteral("/dashboard"));
            }
        });
        setLeading(back);
    }
}

}  // namespace tavix
