#pragma once
// The first-run conversation of thirteen pages: name, context, how the user works, targets, screen
// time, the estimate of lost time, the discipline mode, the plan, notifications and the closing
// page, where the user ticks the apps of the starter rule. Nothing is stored until the finish hands all
// answers to the user state and adds that rule.
#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/user_model.h"
#include "app/widgets/kit_base.h"

class QScrollArea;
class QStackedWidget;

namespace tavix {

class ObsidianProgressBar;
class PeriodicTimer;
class TavixButton;

class OnboardingScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit OnboardingScreen(QWidget* parent = nullptr);
    ~OnboardingScreen() override;

    // Where the analytics events go ("onboarding_started", "onboarding_completed"); the analytics
    // service installs itself here. Unset: a debug line.
    using AnalyticsSink =
        std::function<void(const std::string& event, const nlohmann::ordered_json& properties)>;
    static void setAnalyticsSink(AnalyticsSink sink);

    int pageIndex() const { return page_; }
    std::string mode() const { return mode_; }
    bool modeChosen() const { return modeChosen_; }
    const std::vector<std::string>& targets() const { return targets_; }
    std::optional<QString> requiredMessage() const { return required_; }
    bool saving() const { return saving_; }
    bool realityRevealed() const { return realityRevealed_; }
    bool planRevealed() const { return planRevealed_; }
    // The answer on the permissions page: ALLOW pressed and a notification service took it, so
    // check-ins and reminders are on. Unavailable: ALLOW found no notification service.
    bool notificationsAllowed() const { return notificationsAllowed_; }
    bool notificationsUnavailable() const { return notificationsUnavailable_; }
    // The apps ticked on the last page, in the order ticked: the starter rule's apps.
    const std::vector<std::string>& starterApps() const { return starterApps_; }
    // The last page's picker, once that page was entered.
    class ProgramPicker* appPicker() const {
        return picker_;
    }
    // "SEE MY RULE →" with apps ticked (the finish makes the rule), else "GO TO RULES →".
    QString seeRuleLabel() const;
    QString displayName() const;
    QString progressLabel() const;
    bool bottomNavShown() const;

    void goTo(int page);
    void next() { goTo(page_ + 1); }
    void prev();
    QCoro::Task<> finish(QString route = QStringLiteral("/dashboard"), bool skipped = false);
    QCoro::Task<> skipOnboarding();

  signals:
    void settled();

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void onEntered(int page);
    void applySmartDefaults();
    void selectMode(const std::string& key);
    void showRequiredStepMessage(const QString& text);
    void startRun(int which);
    void refresh();
    void layoutModeGrid();
    QWidget* buildPage(int page);
    void buildAppPicker();

    int page_ = 0;
    bool saving_ = false;
    std::string mode_ = "balanced";
    bool modeChosen_ = false;
    std::vector<std::string> targets_;
    std::optional<std::string> q1_, q2_;
    std::optional<QString> required_;
    std::optional<ScreenTimeBand> band_;
    std::optional<int> age_;
    std::optional<std::string> occupation_;
    bool flashShown_ = false;
    bool realityRevealed_ = false;
    bool planRevealed_ = false;
    bool notificationsAllowed_ = false;
    bool notificationsUnavailable_ = false;
    bool asking_ = false;
    double runValue_[2] = {0, 0};
    std::unique_ptr<PeriodicTimer> runTimer_[2];
    std::int64_t runStart_[2] = {0, 0};
    QString nameText_;
    std::vector<std::string> starterApps_;
    QWidget* appList_ = nullptr;
    class ProgramPicker* picker_ = nullptr;

    QStackedWidget* stack_ = nullptr;
    QWidget* frame_ = nullptr;
    KitText* progressLabel_ = nullptr;
    ObsidianProgressBar* progressBar_ = nullptr;
    QWidget* bottomBar_ = nullptr;
    TavixButton* back_ = nullptr;
    TavixButton* skip_ = nullptr;
    QWidget* handoff_ = nullptr;
    QWidget* handoffLoader_ = nullptr;
    TavixButton* seeRule_ = nullptr;
    TavixButton* dashboard_ = nullptr;
    QWidget* flash_ = nullptr;
    KitText* flashLabel_ = nullptr;
    QWidget* modeGrid_ = nullptr;
    QScrollArea* modeArea_ = nullptr;  // the intensity page's scrolling view, whose height the cards share
    std::vector<std::function<void()>> refreshers_;
};

}  // namespace tavix
