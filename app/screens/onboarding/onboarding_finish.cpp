// The end of the conversation: the installed programs to tick for the starter rule, the finish that
// hands the answers over and adds that rule, and SKIP.
#include "app/screens/onboarding/onboarding_kit.h"

namespace tavix {

namespace ob = onboarding;
using namespace onboarding_kit;

// The installed programs as ticks for the starter rule, by name; the first ones the user picks.
QCoro::Task<> OnboardingScreen::loadApps() {
    appsLoaded_ = true;
    QPointer<OnboardingScreen> self(this);
    std::vector<InstalledApp> apps;
    try {
        apps = co_await TavixDeviceControlService::getInstalledApps(false);
    } catch (const std::exception& e) {
        log::debug(std::string("[Onboarding] installed apps: ") + e.what());
    }
    if (!self || !appList_) co_return;
    auto name = [](const InstalledApp& a) {
        auto it = a.find("name");
        return it == a.end() ? std::string() : it->second;
    };
    std::vector<std::pair<QString, std::string>> rows;
    for (const InstalledApp& a : apps) {
        auto id = a.find("packageName");
        if (id == a.end() || id->second.empty()) continue;
        const std::string n = name(a);
        rows.push_back({QString::fromStdString(n.empty() ? fallbackAppLabel(id->second) : n), id->second});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.first, b.first, Qt::CaseInsensitive) < 0;
    });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.second == b.second; }),
               rows.end());
    if (rows.size() > 12) rows.resize(12);
    auto* layout = static_cast<QVBoxLayout*>(appList_->layout());
    if (rows.empty())
        layout->addWidget(
            authBody(QStringLiteral("No apps found yet. Add them on Rules once you are in."), 13));
    for (const auto& [label, id] : rows) {
        auto* box = new TavixCheckBox(label);
        box->setObjectName(QStringLiteral("OnboardingApp_") + QString::fromStdString(id));
        box->setAccent(kAccent);
        box->setChecked(std::find(starterApps_.begin(), starterApps_.end(), id) != starterApps_.end());
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            auto it = std::find(starterApps_.begin(), starterApps_.end(), id);
            if (on && it == starterApps_.end()) starterApps_.push_back(id);
            if (!on && it != starterApps_.end()) starterApps_.erase(it);
        });
        layout->addWidget(box);
    }
    emit settled();
}

QCoro::Task<> OnboardingScreen::finish(QString route, bool skipped) {
    QPointer<OnboardingScreen> self(this);
    if (nameText_.trimmed().isEmpty()) {
        goTo(2);
        showRequiredStepMessage(QStringLiteral("Enter your name to finish setup."));
        emit settled();
        co_return;
    }
    if (!modeChosen_) {
        goTo(8);
        showRequiredStepMessage(QStringLiteral("Choose your TAVIX mode to finish setup."));
        emit settled();
        co_return;
    }
    saving_ = true;
    refresh();
    std::optional<QString> failure;
    try {
        StorageService* storage = co_await StorageService::getInstance();
        if (!self) co_return;
        const std::string name = ContentSafetyService::clean(nameText_.trimmed().toStdString(), 40);
        const std::string goal = ContentSafetyService::clean(ob::derivedGoal(targets_), 180);
        OnboardingAnswers answers;
        // Check-ins and reminders follow the answer on the permissions page.
        answers.nudgesEnabled = notificationsAllowed_;
        answers.externalAppLockEnabled = false;
        answers.targets = targets_;
        answers.q1Answer = q1_;
        answers.q2Answer = q2_;
        if (band_) answers.screenTimeBand = std::string(band_->key());
        if (age_) answers.age = *age_;
        answers.occupation = occupation_;
        auto storing = AppStateScope::instance().user().updateOnboarding(mode_, goal, name, *storage,
                                                                         std::move(answers));
        co_await storing;
    } catch (const FormatError& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        // A failing store must not leave the flow saving forever: say so and let the user retry.
        log::debug(std::string("[Onboarding] save failed: ") + e.what());
        failure = QStringLiteral("Could not save your setup. Please try again.");
    }
    if (!self) co_return;
    if (failure) {
        saving_ = false;
        refresh();
        SnackOptions o;
        o.background = kRed;
        o.textColor = QColor(Qt::white);
        showTavixSnack(this, *failure, o);
        emit settled();
        co_return;
    }
    AppStateScope::startWork(AppStateScope::instance().rules().seedStarterRulesFromInstalledApps(),
                             "[Onboarding] seed");
    // The conversation ends with the starter rule of the apps ticked on the last page.
    if (std::optional<FocusRule> starter = buildStarterRule(starterApps_))
        AppStateScope::startWork(AppStateScope::instance().rules().addRule(std::move(*starter)),
                                 "[Onboarding] starter rule");
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (const std::string& t : targets_) targets.push_back(t);
    track("onboarding_completed", {{"route", route.toStdString()},
                                   {"skipped", skipped},
                                   {"mode", mode_},
                                   {"targets", targets},
                                   {"neural_focus", false},
                                   {"integrity_tracking", false},
                                   {"distraction_shield", false}});
    emit settled();
    if (ui::Router* router = ui::Router::of(this) ? ui::Router::of(this) : ui::Router::primary())
        router->go(route);
}

QCoro::Task<> OnboardingScreen::skipOnboarding() {
    if (saving_) co_return;
    if (nameText_.trimmed().isEmpty()) {
        goTo(2);
        showRequiredStepMessage(QStringLiteral("First, tell TAVIX what to call you."));
        emit settled();
        co_return;
    }
    if (modeChosen_) {
        auto finishing = finish(QStringLiteral("/dashboard"), true);
        co_await finishing;
        co_return;
    }
    goTo(8);
    showRequiredStepMessage(QStringLiteral("Pick a mode, then TAVIX can finish setup."));
    emit settled();
}

}  // namespace tavix
