#pragma once
// The rules tab: the apps the rules block right now (a rail of bubbles with the unblock entry),
// every rule as a card with its live status and switch, the suspension banner, and the empty state.
// It keeps nothing of its own: every rebuild reads the rule state and the clock again (on a rule
// change, every 10 s and on every return to the foreground).
#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/models/focus_rule.h"
#include "app/screens/rules/rules_screen_logic.h"
#include "app/widgets/kit_base.h"

class QTimer;

namespace tavix {
class PeriodicTimer;
}

namespace tavix {

class FocusRulesProvider;
class ObsidianScaffold;
class AccentSwitch;

// One blocked app: its icon in a ring with a lock badge, its name and its status.
class BlockedAppBubble : public QAbstractButton {
    Q_OBJECT
  public:
    BlockedAppBubble(QString label, std::string iconBase64, QString status, QColor ring, bool badge,
                     bool onBreak, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QString status() const { return status_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QString status_;
    QColor ring_;
    bool badge_;
    bool onBreak_;
    class AppAvatar* avatar_;
    KitText* name_;
    KitText* statusText_;
};

// A rule's card: kind glyphs, status pill, name, apps line, switch and chevron.
class HorizontalRuleCard : public QAbstractButton {
    Q_OBJECT
  public:
    HorizontalRuleCard(const FocusRule& rule, const rulescreen::RuleCardStatus& status, const QColor& modeAccent,
                       QWidget* parent = nullptr);
    const FocusRule& rule() const { return rule_; }
    const rulescreen::RuleCardStatus& status() const { return status_; }
    QColor statusColor() const;
    AccentSwitch* toggle() const { return switch_; }
    // A new status for the same rule (the 10 s refresh).
    void setStatus(const rulescreen::RuleCardStatus& status);

  signals:
    void toggled(bool on);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    FocusRule rule_;
    rulescreen::RuleCardStatus status_;
    QColor accent_;
    AccentSwitch* switch_;
    KitText* pill_ = nullptr;
    KitText* apps_ = nullptr;
};

class FocusRulesScreen : public KitWidget {
    Q_OBJECT
  public:
    // Without a rule state the process-wide one (through the rule flow) is used.
    explicit FocusRulesScreen(FocusRulesProvider* rules = nullptr, QWidget* parent = nullptr);
    ~FocusRulesScreen() override;

    // Reads the rules and the clock again and rebuilds the body.
    void rebuild();
    // The 10 s refresh: reads the clock again; when only the rule cards' statuses changed they are
    // updated in place, otherwise the body is rebuilt.
    void refresh();
    int rebuilds() const { return rebuilds_; }
    int bodyBuilds() const { return bodyBuilds_; }

    // What the last rebuild showed (tests and the benchmark read these).
    const rulescreen::BlockedNow& blockedNow() const { return blocked_; }
    const rulescreen::BlockedTitle& blockedTitle() const { return title_; }
    bool showsEmptyState() const { return empty_; }
    QString bannerText() const { return banner_; }
    ObsidianScaffold* page() const { return page_; }

    // The display label and icon text of an app: the installed-app entry by identifier, then by
    // name, else the readable name made from the identifier.
    QString label(const std::string& appId) const;
    std::string icon(const std::string& appId) const;
    // Replaces the app names (entries with "packageName", "name", "iconBase64").
    void applyMeta(const std::vector<std::map<std::string, std::string>>& entries);

    // The break state read from the device bridge.
    void setBreak(std::int64_t seconds, std::optional<std::string> app);
    bool isAppOnBreak(const std::string& appId) const;

    // Actions (public so that tests drive them as a tap would).
    void onToggle(const FocusRule& rule, bool value);
    void onTap(const FocusRule& rule);
    void onAdd();
    void openApp(const std::string& appId);
    // Opens an app's detail; the default shows the unblock flow's first step (none until it is set).
    static void setAppOpener(std::function<void(QWidget* context, std::string appId, QString label,
                                                std::int64_t breakSeconds)>
                                 opener);

  protected:
    void restyle() override;

  private:
    QWidget* buildBody();
    QWidget* buildBlocked(bool withTitle);
    QWidget* buildRules(bool withTitle);
    QWidget* buildBanner();
    std::string shape() const;
    FocusRulesProvider& rules() const;
    std::string mode() const;
    QCoro::Task<> loadMeta();
    QCoro::Task<> loadBreak();
    QCoro::Task<> unblock(std::string appId, QString name, std::int64_t seconds);

    FocusRulesProvider* rules_;
    ObsidianScaffold* page_;
    std::unique_ptr<PeriodicTimer> refreshTimer_;
    QTimer* breakTicker_;
    std::map<std::string, std::map<std::string, std::string>> byId_;
    std::map<std::string, std::map<std::string, std::string>> byName_;
    std::int64_t breakSeconds_ = 0;
    std::optional<std::string> breakApp_;
    rulescreen::BlockedNow blocked_;
    rulescreen::BlockedTitle title_;
    bool empty_ = false;
    QString banner_;
    int rebuilds_ = 0;
    int bodyBuilds_ = 0;
    bool wasDesktop_ = false;
    // What the shown body was built from, apart from the cards' statuses.
    std::string shownShape_;
    std::vector<std::pair<std::string, QPointer<HorizontalRuleCard>>> cards_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
