#pragma once
// The page of a route whose screen is not part of this build yet: it names the route and the screen
// and says that the screen is not available, nothing more.
#include <QString>

#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"

namespace tavix {

class PlaceholderPage : public ObsidianScaffold {
    Q_OBJECT
  public:
    PlaceholderPage(const QString& route, const QString& screenName, bool backButton,
                    QWidget* parent = nullptr);
    QString route() const { return route_; }

  private:
    QString route_;
};

}  // namespace tavix
