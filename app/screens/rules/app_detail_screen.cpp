/*
 * Builds the page of one app and runs the flow that ends in a timed break. A rebuild reads the
 * rules and the clock afresh, so the cards keep no copy of rule state, while the usage and hit
 * counts come from the single load the constructor starts. The page closes with a short text
 * request; runUnblockFlow, which pushed the page, reads that text, runs the challenge if one is
 * asked for and then makes the grant. Code resuming after a co_await checks a shared flag or a
 * guarded pointer before it touches a widget.
 */
#include "app/screens/rules/app_detail_screen.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QPointer>
#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/friction_countdown_page.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rules_screen_logic.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "common/app_identity.h"
#include "engine/async.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kRed = QColor::fromRgba(0xFFE74C3C);

KitText* heading(const QString& s) {
    return new KitText(s, [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
}
KitText* body(const QString& s, bool muted = true) {
    auto* t = new KitText(s, [muted](const QWidget* w) {
        return Theme::of(w).textTheme.bodyMedium.withHeight(1.4).withColor(
            muted ? TavixPalette::tavixOnSurfaceVariant(w) : TavixPalette::tavixOnSurface(w));
    });
    t->setWordWrap(true);
    return t;
}

// Matches the identifier exactly and leaves disabled rules out. Allow-only rules are included, so
// callers that care about blocking must sort them out themselves. The result holds copies, which
// stay valid if the provider's list changes later.
std::vector<FocusRule> coveringRules(const std::string& appId) {
    std::vector<FocusRule> out;
    for (const FocusRule& r : RuleFlow::rules().rules())
        if (r.enabled && std::find(r.apps.begin(), r.apps.end(), appId) != r.apps.end()) out.push_back(r);
    return out;
}

// An allow-only rule covers an app but does not block it here, so an app named only in such rules
// gets the "Covered by" subtitle and no unblock button. An empty list gives false.
bool blockedBy(const std::vector<FocusRule>& covering, const DateTime& now) {
    return std::any_of(covering.begin(), covering.end(),
                       [&](const FocusRule& r) { return !r.isAllowOnly && r.isActiveNow(now); });
}

}  // namespace

AppDetailScreen::AppDetailScreen(std::string appId, QString label, std::int64_t breakSeconds, QWidget* parent)
    : KitWidget(parent), appId_(std::move(appId)), label_(std::move(label)), breakSeconds_(breakSeconds) {
    setObjectName(QStringLiteral("AppDetailScreen"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    page_ = new ObsidianScaffold(QStringLiteral("APP"), label_);
    page_->setScrollOnDesktop(true);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { ui::Navigator::popPage(this); });
    page_->setLeading(back);
    l->addWidget(page_);
    // Both connections name this page as the receiver, so Qt drops them when the page is
    // destroyed.
    connect(&RuleFlow::rules(), &FocusRulesProvider::changed, this, &AppDetailScreen::rebuild);
    // The unblock card follows the discipline mode, which lives with the user.
    connect(&UserProvider::instance(), &UserProvider::changed, this, &AppDetailScreen::rebuild);
    // The first build comes before the load, so the page shows at once with a skeleton in the
    // Today card; load() rebuilds it with the figures.
    rebuild();
    fireAndForget(load(), "[Rules] app usage");
}

// Coroutines still waiting hold their own copy of the pointer, so they can read this false after
// the members are gone.
AppDetailScreen::~AppDetailScreen() { *alive_ = false; }

QCoro::Task<> AppDetailScreen::load() {
    // The copy keeps the flag alive past the page. Reading alive_ itself after the await would
    // touch a destroyed member.
    auto alive = alive_;
    std::map<std::string, AppUsage> usage;
    // A failed query is treated as an empty result: the page then shows 0 opens and 0m instead of
    // staying on the skeleton.
    try {
        usage = co_await TavixDeviceControlService::getUsageToday();
    } catch (...) {
        usage.clear();
    }
    if (!*alive) co_return;
    if (auto it = usage.find(appId_); it != usage.end()) {
        seconds_ = it->second.seconds;
        opens_ = it->second.opens;
    }
    // Today's blocked hits of this program (a program ended as it starts never opens), so the card
    // shows both figures and neither reads as the other.
    hits_ = 0;
    if (AppStateScope::instance().hasFocus()) {
        // Hits are counted by local calendar day, not over the last 24 hours: one from 23:50 no
        // longer counts at 00:10.
        const std::int64_t today = localDayNumber(DateTime::now());
        // The recorded name is reduced by ExeIdentityFromPath before the comparison, so appId_ has
        // to be in that same form for a hit to count.
        for (const FocusViolationModel& v : AppStateScope::instance().focus().focusViolations())
            if (localDayNumber(v.timestamp) == today && ExeIdentityFromPath(v.packageName) == appId_) ++hits_;
    }
    // todayCard() swaps the skeleton for the figures on this flag, so the flag and all the figures
    // must be set before the rebuild.
    loaded_ = true;
    rebuild();
}

ChallengeDifficulty AppDetailScreen::challengeDifficultyForCurrentRules(const std::string& mode,
                                                                        const std::vector<FocusRule>& covering,
                                                                        const DateTime& now) {
    // The rules do not matter when the mode asks for no challenge, not even a hardcore one.
    if (!challengeRequiredForMode(mode)) return ChallengeDifficulty::easy;
    bool harder = false;
    for (const FocusRule& r : covering) {
        if (r.isAllowOnly || !r.isActiveNow(now)) continue;
        // Nothing ranks above brutal here, so the search can stop. A harder rule is only
        // remembered, because a later rule may still be hardcore. For example, an active harder
        // rule beside a hardcore rule outside its hours gives hard, and the mode's own difficulty
        // is used only when neither kind is active.
        if (r.difficulty == RuleDifficulty::hardcore) return ChallengeDifficulty::brutal;
        if (r.difficulty == RuleDifficulty::harder) harder = true;
    }
    return harder ? ChallengeDifficulty::hard : difficultyForMode(mode);
}

QString AppDetailScreen::fmt(std::int64_t seconds) {
    // Adding 59 before the division rounds a started minute up, so a break with one second left
    // still reads 1m and not 0m. 3541 seconds become 60 minutes and read 1h; 3661 become 62 and
    // read 1h 2m. Negative input counts as 0.
    const std::int64_t m = (std::max<std::int64_t>(0, seconds) + 59) / 60;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    if (m % 60 == 0) return QStringLiteral("%1h").arg(m / 60);
    return QStringLiteral("%1h %2m").arg(m / 60).arg(m % 60);
}

QString AppDetailScreen::screenTimeLabel(std::int64_t s) {
    if (s < 1) return QStringLiteral("0m");
    if (s < 60) return QStringLiteral("<1m");
    // Minutes are rounded down here, the reverse of fmt(), so unfinished minutes are not counted
    // as use. 3661 seconds give m = 61, h = 1 and r = 1, which reads 1h 1m, where fmt() would say
    // 1h 2m.
    const std::int64_t m = s / 60;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    const std::int64_t h = s / 3600, r = m - 60 * h;
    return r == 0 ? QStringLiteral("%1h").arg(h) : QStringLiteral("%1h %2m").arg(h).arg(r);
}

QString AppDetailScreen::subtitle() const {
    const auto covering = coveringRules(appId_);
    // Blocking is tested first, because a blocked app is also a covered one and would otherwise
    // get only the count.
    if (blockedBy(covering, DateTime::now())) return QStringLiteral("Blocked right now by one of your rules.");
    if (!covering.empty())
        return QStringLiteral("Covered by %1 %2.")
            .arg(covering.size())
            .arg(covering.size() == 1 ? QStringLiteral("rule") : QStringLiteral("rules"));
    return QStringLiteral("Not covered by any rule.");
}

void AppDetailScreen::rebuild() {
    const DateTime now = DateTime::now();
    // The cards share this one list and one instant, so they cannot disagree about a rule that
    // starts or ends while the page is being built.
    const auto covering = coveringRules(appId_);
    const bool blocked = blockedBy(covering, now);
    page_->setSubtitle(subtitle());
    auto* content = new QWidget();
    const R rr = r();
    if (rr.isDesktop()) {
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(24);
        auto* left = new QVBoxLayout();
        left->setSpacing(16);
        left->addWidget(todayCard());
        left->addWidget(rulesCard(covering, now));
        // The stretch takes the spare height; without it the cards would be pulled apart to fill
        // the column.
        left->addStretch(1);
        // The factors 5 and 4 divide what the spacing leaves: of 924 px the columns get 500 and
        // 400, as far as their minimum sizes allow.
        row->addLayout(left, 5);
        auto* right = new QVBoxLayout();
        right->addWidget(unblockCard(covering, blocked, now));
        right->addStretch(1);
        row->addLayout(right, 4);
    } else {
        auto* col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(static_cast<int>(rr.dp(16)));
        col->addWidget(todayCard());
        col->addWidget(rulesCard(covering, now));
        col->addWidget(unblockCard(covering, blocked, now));
    }
    page_->setBody(content);
}

QWidget* AppDetailScreen::todayCard() {
    auto* w = new QWidget();
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(heading(QStringLiteral("Today")));
    // Before the load ends the counters are still 0 and would read as real figures.
    if (!loaded_) {
        col->addWidget(new TavixSkeleton(3, 64, true));
    } else {
        auto* row = new QHBoxLayout();
        row->setSpacing(24);
        // The row pointer is captured by value, and each call adds a column of stretch 1, so the
        // figures stand at equal widths.
        auto stat = [row](const QString& value, const QString& label) {
            auto* c = new QVBoxLayout();
            c->setSpacing(2);
            c->addWidget(new KitText(value, [](const QWidget* w) {
                return Theme::of(w).textTheme.headlineSmall.withWeight(900).withColor(TavixPalette::tavixOnSurface(w));
            }));
            auto* t = body(label);
            t->setMaxLines(2);
            c->addWidget(t);
            row->addLayout(c, 1);
        };
        stat(QString::number(opens_), QStringLiteral("Opens"));
        stat(QString::number(hits_),
             hits_ == 1 ? QStringLiteral("Blocked hit") : QStringLiteral("Blocked hits"));
        stat(screenTimeLabel(seconds_), QStringLiteral("Screen time"));
        col->addLayout(row);
    }
    return new ObsidianSurface(w);
}

QWidget* AppDetailScreen::rulesCard(const std::vector<FocusRule>& covering, const DateTime& now) {
    auto* w = new QWidget();
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    col->addWidget(heading(QStringLiteral("Rules")));
    if (covering.empty()) col->addWidget(body(QStringLiteral("No rule covers this app yet.")));
    for (const FocusRule& r : covering) {
        const bool active = r.isActiveNow(now);
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* dot = new QWidget();
        dot->setFixedSize(10, 10);
        const QColor c = active ? kRed : TavixPalette::tavixOutline(this);
        // A radius of 5 on a 10 px square makes a circle. The style sheet gets the colour as
        // #rrggbb, without alpha.
        dot->setStyleSheet(QStringLiteral("background:%1;border-radius:5px;").arg(c.name()));
        row->addWidget(dot);
        auto* name = body(QString::fromStdString(r.name), false);
        // body() turns word wrap on. It is turned off again for the name and the status so that a
        // rule stays on one line, with the name taking the spare width.
        name->setWordWrap(false);
        name->setMaxLines(1);
        row->addWidget(name, 1);
        auto* status = body(active ? QStringLiteral("Blocking now") : QString::fromStdString(r.summaryLabel()));
        status->setWordWrap(false);
        status->setMaxLines(1);
        row->addWidget(status);
        col->addLayout(row);
    }
    return new ObsidianSurface(w);
}

// Picks one sentence and, where an unblock is on offer, a button. The order of the tests is the
// rule: a running break comes first, then an app that is not blocked, then a hard-mode hold, and
// only then the challenge or the plain unblock.
QWidget* AppDetailScreen::unblockCard(const std::vector<FocusRule>& covering, bool blockedNow, const DateTime& now) {
    const std::string mode = sheetMode();
    const bool challenge = challengeRequiredForMode(mode);
    const ChallengeDifficulty difficulty = challengeDifficultyForCurrentRules(mode, covering, now);
    // The 15 must stay equal to the minutes runUnblockFlow() grants for "break", or the card
    // promises a different time from the one given. For a challenge the card shows the reward of
    // the difficulty, while the grant uses what the challenge sheet returns.
    const std::int64_t n = challenge ? breakRewardFor(difficulty).count() : 15;
    const bool onBreak = breakSeconds_ > 0;
    // A value here is both the verdict and the sentence to show.
    const auto hold = rulescreen::hardModeHold(covering, appId_, label_.toStdString(), now);
    auto* w = new QWidget();
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* title = new KitText(onBreak ? QStringLiteral("On break") : QStringLiteral("Need it now?"),
                              [onBreak](const QWidget* w) {
                                  return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(
                                      onBreak ? colors::accent() : TavixPalette::tavixOnSurface(w));
                              });
    col->addWidget(title);
    if (onBreak)
        unblockLine_ = label_ + QStringLiteral(" is open on a break — ") + fmt(breakSeconds_) +
                       QStringLiteral(" left. The block returns when the break ends.");
    else if (!blockedNow)
        unblockLine_ = label_ + QStringLiteral(" is not blocked right now, so there is nothing to unblock.");
    else if (hold)
        unblockLine_ = QString::fromStdString(*hold);
    else if (challenge)
        unblockLine_ = QStringLiteral("Win a challenge and %1 opens for %2 minutes — this app only, then the block "
                                      "returns. Miss it and TAVIX keeps asking until you quit or answer deliberately.")
                           .arg(label_)
                           .arg(n);
    else
        unblockLine_ = QStringLiteral("Unblock %1 for up to %2 minutes. This opens this app only; everything else "
                                      "stays blocked.")
                           .arg(label_)
                           .arg(n);
    col->addWidget(body(unblockLine_));
    // Cleared on every build, so unblockButton() gives null when this card has no button and not
    // the one from an earlier build.
    button_ = nullptr;
    // This condition has to agree with the choice of text above: the button appears just for the
    // two sentences that offer an unblock.
    if (blockedNow && !onBreak && !hold) {
        button_ = new TavixButton(TavixButton::Kind::Filled,
                                  (challenge ? QStringLiteral("EARN %1 MINUTES") : QStringLiteral("UNBLOCK %1 MINUTES")).arg(n));
        button_->setFillColor(colors::accent());
        button_->setTextColor(Qt::black);
        button_->setFullWidth(true);
        button_->setRadius(26);
        connect(button_, &QAbstractButton::clicked, this, [this] { fireAndForget(requestBreak(), "[Rules] unblock"); });
        col->addWidget(button_);
    }
    return new ObsidianSurface(w);
}

QCoro::Task<> AppDetailScreen::requestBreak() {
    // Further clicks while the countdown is open end here, so one page runs one countdown at a
    // time.
    if (requesting_) co_return;
    requesting_ = true;
    auto alive = alive_;
    QPointer<AppDetailScreen> self(this);
    // The mode is read once and used on both sides of the wait, so the challenge decision follows
    // the mode the countdown was shown for.
    const std::string mode = sheetMode();
    const bool done = co_await BreakFrictionDelayPage::show(this, label_, QString::fromStdString(mode));
    // The page can be destroyed during the countdown, so no member may be touched before this
    // test; even resetting requesting_ has to come after it.
    if (!*alive || !self) co_return;
    requesting_ = false;
    if (!done) co_return;
    // The rules may have changed while the countdown ran: a hard-mode hold now still wins.
    const DateTime now = DateTime::now();
    const auto covering = coveringRules(appId_);
    // If the block has ended or a hold has begun, no request is sent. The page stays open and the
    // rebuild shows the sentence that fits now.
    if (!blockedBy(covering, now) || rulescreen::hardModeHold(covering, appId_, label_.toStdString(), now)) {
        rebuild();
        co_return;
    }
    if (challengeRequiredForMode(mode)) {
        const ChallengeDifficulty d = challengeDifficultyForCurrentRules(mode, covering, now);
        // The difficulty travels as the enum's name after the colon, to be read back by
        // challengeDifficultyFromRoute(). The length is passed along, so the conversion does not
        // rely on a terminating null.
        ui::Navigator::popPage(this, QVariant(QStringLiteral("challenge:") + QString::fromUtf8(enumName(d).data(), static_cast<qsizetype>(enumName(d).size()))));
    } else {
        ui::Navigator::popPage(this, QVariant(QStringLiteral("break")));
    }
}

// The strings are taken by value because the coroutine runs on across several waits, when
// references to the caller's arguments might no longer hold.
QCoro::Task<std::optional<std::int64_t>> AppDetailScreen::runUnblockFlow(QWidget* context, std::string appId,
                                                                         QString label, std::int64_t breakSeconds) {
    // The widget behind context can go away while the page or the sheet is open; the guarded
    // pointer then turns null and the flow ends without a grant.
    QPointer<QWidget> view(context);
    ui::Router* router = ui::Router::of(context);
    if (!router) co_return std::nullopt;
    auto* page = new AppDetailScreen(appId, label, breakSeconds);
    const ui::TransitionSpec transition = ui::TransitionSpec::none();
    ui::Future<QVariant> closed = router->pushPage(page, transition, context);
    std::optional<QVariant> result = co_await closed;
    // The Back button pops the page without a result. An empty text would match neither branch
    // below, so that also ends with nothing granted.
    if (!result || !view) co_return std::nullopt;
    const std::string text = result->toString().toStdString();
    const std::string mode = sheetMode();
    std::int64_t minutes = 0;
    if (text == "break") {
        minutes = 15;
    } else if (text.rfind("challenge", 0) == 0) {
        const ChallengeDifficulty d = rulescreen::challengeDifficultyFromRoute(text, mode);
        // Storage is optional here: if it cannot be opened, the profile is built from a null
        // pointer and the mode, and the challenge still takes place.
        StorageService* storage = nullptr;
        try {
            storage = co_await StorageService::getInstance();
        } catch (...) {
            storage = nullptr;
        }
        const OnboardingProfile profile = onboardingProfileFrom(storage, mode);
        // Opening the storage was another wait, and the sheet needs a living widget to show over.
        if (!view) co_return std::nullopt;
        const auto won = co_await BlockChallengeSheet::show(view, appId, d, profile);
        if (!won) co_return std::nullopt;
        minutes = won->count();
    } else {
        co_return std::nullopt;
    }
    // Both branches meet at this one grant. The minutes are returned only after it completes, so a
    // grant that throws reaches the caller as an exception and not as a number.
    co_await TavixDeviceControlService::grantChallengeBreak(minutes, appId);
    co_return minutes;
}

}  // namespace tavix
