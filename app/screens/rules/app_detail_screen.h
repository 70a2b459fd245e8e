#pragma once
// A blocked app's page: today's use, the rules that cover it and the unblock card. The card never
// grants anything itself: after the friction countdown it closes the page with "break" or
// "challenge:<difficulty>", and the rules screen turns that into a grant. A hard-mode rule active
// now holds the app: no unblock is offered until it ends.
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/block_challenge.h"
#include "app/models/focus_rule.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class ObsidianScaffold;
class TavixButton;

class AppDetailScreen : public KitWidget {
    Q_OBJECT
  public:
    AppDetailScreen(std::string appId, QString label, std::int64_t breakSeconds, QWidget* parent = nullptr);
    ~AppDetailScreen() override;

    // The difficulty the covering rules active now ask for (easy when the mode asks no challenge).
    static ChallengeDifficulty challengeDifficultyForCurrentRules(const std::string& mode,
                                                                  const std::vector<FocusRule>& covering,
                                                                  const DateTime& now);
    // "<m>m", "<h>h" or "<h>h <m>m"; minutes rounded up.
    static QString fmt(std::int64_t seconds);
    // "0m", "<1m", "<m>m", "<h>h" or "<h>h <m>m".
    static QString screenTimeLabel(std::int64_t seconds);

    // The unblock flow from a blocked app: the page, then a 15-minute break or the challenge, then
    // the grant and the fresh break state. The result is the minutes granted (none when nothing was).
    static QCoro::Task<std::optional<std::int64_t>> runUnblockFlow(QWidget* context, std::string appId, QString label,
                                                                  std::int64_t breakSeconds);

    ObsidianScaffold* page() const { return page_; }
    QString subtitle() const;
    QString unblockLine() const { return unblockLine_; }
    TavixButton* unblockButton() const { return button_; }
    bool usageLoaded() const { return loaded_; }
    // Today's blocked hits of the program.
    std::int64_t hitsToday() const { return hits_; }
    // The card's button: the countdown, then the page closes with its request.
    QCoro::Task<> requestBreak();
    void rebuild();

  private:
    QCoro::Task<> load();
    QWidget* todayCard();
    QWidget* rulesCard(const std::vector<FocusRule>& covering, const DateTime& now);
    QWidget* unblockCard(const std::vector<FocusRule>& covering, bool blockedNow, const DateTime& now);

    std::string appId_;
    QString label_;
    std::int64_t breakSeconds_;
    std::int64_t seconds_ = 0;
    std::int64_t opens_ = 0;
    std::int64_t hits_ = 0;
    bool loaded_ = false;
    bool requesting_ = false;
    ObsidianScaffold* page_;
    QString unblockLine_;
    TavixButton* button_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
