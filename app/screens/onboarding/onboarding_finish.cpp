// The end of the conversation: the programs to tick for the starter rule, the finish that hands the
// answers over and adds that rule, and SKIP.
#include "app/screens/onboarding/onboarding_kit.h"

namespace tavix {

namespace ob = onboarding;
using namespace onboarding_kit;

// The starter rule's programs: the installed ones, and any program typed by the name it runs as,
// through the one program picker.
void OnboardingScreen::buildAppPicker() {
    if (picker_ || !appList_) return;
    ProgramPickerOptions o;
    o.accent = kAccent;
    o.byName = true;
    o.embedded = true;
    o.preselected = starterApps_;
    picker_ = new ProgramPicker(std::move(o));
    picker_->setObjectName(QStringLiteral("OnboardingPicker"));
    picker_->setFixedHeight(static_cast<int>(R::of(this).dp(400)));
    connect(picker_, &ProgramPicker::chosenChanged, this, [this] {
        starterApps_ = picker_->chosen();
        refresh();
        emit settled();
    });
    appList_->layout()->addWidget(picker_);
    // A search shows its rows at the top of the picker: the page brings the whole picker into view
    // (a program typed by its name is offered there, often below the fold at first), and the rows
    // it made show whole or under the page's cover.
    connect(picker_->search(), &TavixTextField::textChanged, this, [this] {
        QWidget* page = stack_->widget(ob::kPageCount - 1);
        auto* area = page ? page->findChild<QScrollArea*>() : nullptr;
        if (!area || !picker_) return;
        const int top = picker_->mapTo(area->widget(), QPoint(0, 0)).y();
        QScrollBar* bar = area->verticalScrollBar();
        // Shown from the gap above it on (no line of the text above is cut), as far as the page scrolls.
        if (top < bar->value() || top + picker_->height() > bar->value() + area->viewport()->height())
            bar->setValue(
                std::min(bar->maximum(), std::max(0, top - appList_->parentWidget()->layout()->spacing())));
        if (auto* cut = area->findChild<BottomCut*>()) cut->schedule();
    });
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
