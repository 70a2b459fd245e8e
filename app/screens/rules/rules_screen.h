#pragma once
// The rules tab: the apps the rules block right now (a rail of bubbles with the unblock entry),
// every rule as a card with its live status and switch, the suspension banner, and the empty state.
// It keeps nothing of its own: every update reads the rule state and the clock again (on a rule
// change, every 10 s, every second of a break and on every return to the foreground). The widgets
// stay and are updated in place; only a change of the page's arrangement (window class, empty,
// suspended) builds the body anew.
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
#include "engine/ui/accessibility.h"
#include "engine/ui/plain_text.h"

class QSpacerItem;
class QTimer;

namespace tavix {
class PeriodicTimer;
}

namespace tavix {

class FocusRulesProvider;
class ObsidianScaffold;
class ObsidianIconButton;
class AccentSwitch;
class AppLetterAvatar;

// One blocked app: its icon (or letter avatar) in a ring with a lock badge, its name and its status
// (drawn by the bubble itself).
class BlockedAppBubble : public QAbstractButton, public ui::AccessiblePaintedTexts {
    Q_OBJECT
  public:
    BlockedAppBubble(QString label, std::string iconBase64, QWidget* parent = nullptr);
    // The status line and the ring: its colour, the badge (none while blocking is off) and its lock.
    void setState(QString status, QColor ring, bool badge, bool onBreak);
    QString label() const { return label_; }
    const std::string& icon() const { return icon_; }
    QString status() const { return status_; }
    AppLetterAvatar* avatar() const { return avatar_; }
    QSize sizeHint() const override;
    QList<Text> accessibleTexts() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void restyleTexts();
    QString label_;
    std::string icon_;
    QString status_;
    QColor ring_;
    bool badge_ = true;
    bool onBreak_ = false;
    AppLetterAvatar* avatar_;
    QWidget* badgeView_ = nullptr;
    ui::PaintedText name_;
    ui::PaintedText statusText_;
    QRect nameRect_;
    QRect statusRect_;
    QPointer<QWidget> styledIn_;
};

// A rule's card: kind glyphs, status pill, name, apps line, switch and chevron. The card draws its
// texts itself (one widget and its switch per card, however long the list).
class HorizontalRuleCard : public QAbstractButton, public ui::AccessiblePaintedTexts {
    Q_OBJECT
  public:
    HorizontalRuleCard(const FocusRule& rule, const rulescreen::RuleCardStatus& status, const QColor& modeAccent,
                       QWidget* parent = nullptr);
    const FocusRule& rule() const { return rule_; }
    const rulescreen::RuleCardStatus& status() const { return status_; }
    QColor statusColor() const;
    AccentSwitch* toggle() const { return switch_; }
    // A new state of the same rule: its texts, switch and status change in place.
    void setRule(const FocusRule& rule, const rulescreen::RuleCardStatus& status, const QColor& modeAccent);
    // A new status for the same rule (the 10 s refresh).
    void setStatus(const rulescreen::RuleCardStatus& status);
    // The status pill, the name and the apps line as drawn (text, and place in the card).
    QList<Text> accessibleTexts() const override;
    // Where the status pill's fill is drawn (its label lies inside, clear of its ends).
    QRect statusPillRect() const;

  signals:
    void toggled(bool on);

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void applyStatus(const rulescreen::RuleCardStatus& status, bool restyleAnyway);
    void describeStatus();
    void restyleTexts();
    FocusRule rule_;
    rulescreen::RuleCardStatus status_;
    QColor accent_;
    AccentSwitch* switch_;
    ui::PaintedText pill_;
    ui::PaintedText name_;
    ui::PaintedText apps_;
    ui::PaintedTextItem* pillItem_;
    ui::PaintedTextItem* nameItem_;
    ui::PaintedTextItem* appsItem_;
    QSpacerItem* chevronItem_;
    QPointer<QWidget> styledIn_;
};

// The empty state's text.
inline constexpr char kNoRulesMessage[] =
    "A rule blocks the apps you pick on a repeating schedule, with nothing to start each day. Create your "
    "first one to begin.";

class FocusRulesScreen : public KitWidget {
    Q_OBJECT
  public:
    // Without a rule state the process-wide one (through the rule flow) is used.
    explicit FocusRulesScreen(FocusRulesProvider* rules = nullptr, QWidget* parent = nullptr);
    ~FocusRulesScreen() override;

    // Reads the rules and the clock again and updates what is shown: in place, or a body built anew
    // when the page's arrangement changed.
    void rebuild();
    // The 10 s refresh (the same update).
    void refresh();
    // A change heard (the tick, the rules, the user, a return to the foreground): the update at
    // once while the screen is shown; while it is hidden, at its next showing.
    void onChange();
    // A change is waiting for the next showing.
    bool isStale() const { return stale_; }
    // Builds the body anew whatever changed (a change of window class; the benchmark's baseline).
    void rebuildBody();
    // Updates done, and bodies built.
    int rebuilds() const { return rebuilds_; }
    int bodyBuilds() const { return bodyBuilds_; }

    // What the last update showed (tests and the benchmark read these).
    const rulescreen::BlockedNow& blockedNow() const { return blocked_; }
    const rulescreen::BlockedTitle& blockedTitle() const { return title_; }
    bool showsEmptyState() const { return empty_; }
    QString bannerText() const { return banner_; }
    ObsidianScaffold* page() const { return page_; }
    // The page header's add button: in view at every width and rule count.
    QAbstractButton* addButton() const;
    // The card of a rule, or null (also while the card is still to come: see filling()).
    HorizontalRuleCard* cardFor(const std::string& ruleId) const;
    // A long list of rules is shown a screenful at a time: true while cards are still to come in
    // the next frames.
    bool filling() const;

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
    class Body;
    struct View;
    View read() const;
    std::string arrangement(bool empty, bool suspended) const;
    void apply(const View& view);
    FocusRulesProvider& rules() const;
    std::string mode() const;
    QCoro::Task<> loadMeta();
    QCoro::Task<> loadBreak();
    QCoro::Task<> unblock(std::string appId, QString name, std::int64_t seconds);
    QCoro::Task<> switchOn(std::string ruleId);

    FocusRulesProvider* rules_;
    ObsidianScaffold* page_;
    ObsidianIconButton* add_;
    QPointer<Body> body_;
    std::string shownArrangement_;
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
    bool switchingOn_ = false;
    bool stale_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
