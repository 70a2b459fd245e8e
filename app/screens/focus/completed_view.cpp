/*
 * Builds the page shown after a focus session and runs its background work: paying the session's
 * rewards, fetching a reflection question and saving the answer. The constructor lays out the
 * widgets, paints them once through refresh(), then starts the reward and question coroutines side
 * by side. Those coroutines and save() change the state flags, and refresh() turns the flags into
 * texts and enabled buttons. Since the view can be destroyed while a coroutine waits, each of
 * these three holds an AliveGuard and checks it before touching members again.
 */
#include "app/screens/focus/completed_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

#include "app/models/focus_session.h"
#include "app/providers/focus_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/services/ai/ai_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/database/database_service.h"
#include "app/services/storage/storage_service.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

// Every widget that refresh() dereferences must exist before the call near the end, and the
// coroutines start after that, because they run inside the constructor up to their first
// suspension. The hero receives its numbers once here; refresh() does not update it.
CompletedView::CompletedView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    const auto& session = focus_.session();
    std::int64_t minutes = focus_.focusDurationMinutes();
    // These fallbacks show only when the provider holds no session.
    std::int64_t xp = 30;
    std::optional<QString> highlight;
    if (session) {
        // Credited minutes win when there are any, otherwise the planned length is shown: 20
        // credited out of 25 shows 20, while 0 credited shows 25.
        minutes = session->creditedFocusMinutes() > 0 ? session->creditedFocusMinutes() : session->durationMinutes;
        xp = session->xpEarned;
        if (auto h = focus_ui::sessionHighlight(*session, focus_.todaySessions()); h && !h->empty()) highlight = q(*h);
    }
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    hero_ = new SessionCompleteHero(minutes, xp, highlight);
    auto* heroCard = new ObsidianSurface(hero_);
    heroCard->setPaddingDp(QMarginsF(18, 18, 18, 18));
    const QColor green = colors::successGreen();
    heroCard->setColor(colors::withAlpha(green, TavixPalette::isTavixLight(this) ? 0.10 : 0.07));
    heroCard->setBorderColor(colors::withAlpha(green, TavixPalette::isTavixLight(this) ? 0.18 : 0.10));
    col->addWidget(heroCard);
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(12);
    streak_ = new ObsidianMetricTile(QString(), QStringLiteral("Streak"), colors::accent());
    rounds_ = new ObsidianMetricTile(QString(), QStringLiteral("Rounds complete"), green);
    tiles->addWidget(streak_, 1);
    tiles->addWidget(rounds_, 1);
    col->addLayout(tiles);

    auto* qInner = new QWidget();
    auto* ql = new QVBoxLayout(qInner);
    ql->setContentsMargins(0, 0, 0, 0);
    ql->setSpacing(8);
    qTitle_ = new KitText(QString(), styleOf(&TextTheme::titleMedium, 800));
    qTitle_->setWordWrap(true);
    qHint_ = new KitText(QString(), styleOf(&TextTheme::bodySmall, 0, std::nullopt, true));
    qHint_->setWordWrap(true);
    answer_ = new QPlainTextEdit();
    answer_->setAccessibleName(QStringLiteral("Your answer"));
    answer_->setTabChangesFocus(true);
    const QFontMetrics fm(Theme::of(this).textTheme.bodyLarge.font());
    // The field takes between two and four lines of text plus 20 px: with a line spacing of 22 px
    // that is 64 to 108 px.
    answer_->setMinimumHeight(fm.lineSpacing() * 2 + 20);
    answer_->setMaximumHeight(fm.lineSpacing() * 4 + 20);
    answer_->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;border:none;border-bottom:2px solid %1;}")
                               .arg(colors::accent().name()));
    ql->addWidget(qTitle_);
    ql->addWidget(qHint_);
    ql->addWidget(new KitText(QStringLiteral("Your answer"), colored(styleOf(&TextTheme::labelMedium, 700), colors::accent())));
    ql->addWidget(answer_);
    auto* qCard = new ObsidianSurface(qInner);
    qCard->setPaddingDp(QMarginsF(16, 16, 16, 16));
    col->addWidget(qCard);
    save_ = filledButton(QStringLiteral("SAVE & FINISH"), colors::accent());
    connect(save_, &QAbstractButton::clicked, this, [this] { fireAndForget(save(), "[Focus] save"); });
    col->addWidget(save_);
    again_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("GO AGAIN"));
    again_->setFullWidth(true);
    again_->setRadius(14);
    connect(again_, &QAbstractButton::clicked, this, [this] { fireAndForget(screen_.goAgain(), "[Focus] again"); });
    col->addWidget(again_);
    col->addStretch(1);

    auto* scaffold = new ObsidianScaffold(QStringLiteral("SESSION COMPLETE"), QStringLiteral("Session done."), body);
    scaffold->setSubtitle(QStringLiteral("Answer one question. TAVIX will learn and categorize it."));
    scaffold->setScrollOnDesktop(true);
    scaffold->setStatusLine(new UnsavedLine(ChangePlace::focus));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold);
    refresh();
    // The streak can change after the page is built, for instance once the award is paid, so the
    // tiles follow the user state. Using this as the context ends the connection with the view.
    connect(&screen_.users(), &UserProvider::changed, this, [this] { refresh(); });
    fireAndForget(settleCompletionRewards(), "[Focus] rewards");
    fireAndForget(loadQuestion(), "[Focus] question");
}

QString CompletedView::questionText() const {
    return qTitle_->text();
}

// Derives all changing texts and button states from the current fields, so it can be called at any
// time and repeated without harm. Code that changes questionLoading_, question_ or saving_ has to
// call it afterwards, or the page keeps its old look.
void CompletedView::refresh() {
    setTextIfChanged(streak_->valueText(), q(focus_ui::streakLabel(screen_.users().user().currentStreak)));
    setTextIfChanged(rounds_->valueText(),
                     QStringLiteral("%1/%2").arg(focus_.completedRounds()).arg(focus_.totalRoundsPlanned()));
    setTextIfChanged(qTitle_, questionLoading_ ? QStringLiteral("Writing your question...") : q(question_.value_or("")));
    setTextIfChanged(qHint_, questionLoading_ ? QStringLiteral("TAVIX is using this session and your recent patterns.")
                                              : QStringLiteral("Answer naturally. TAVIX will infer the category."));
    {
        // The editor is a plain Qt widget, so its text colours and font are copied from the theme
        // on each refresh.
        QPalette pal = answer_->palette();
        pal.setColor(QPalette::Text, TavixPalette::tavixOnSurface(this));
        pal.setColor(QPalette::PlaceholderText, TavixPalette::tavixOnSurfaceVariant(this));
        answer_->setPalette(pal);
        answer_->setFont(Theme::of(this).textTheme.bodyLarge.font());
    }
    answer_->setPlaceholderText(questionLoading_ ? QStringLiteral("Generating question...")
                                                 : QStringLiteral("Describe what you did and what changed."));
    save_->setLabel(saving_ ? QStringLiteral("LEARNING...") : QStringLiteral("SAVE & FINISH"));
    // Both buttons are locked during a save, so GO AGAIN cannot start another session while this
    // one is still being classified.
    save_->setEnabled(!saving_);
    again_->setEnabled(!saving_);
}

// Pays the session's XP at most once per view. It is started by the constructor and again by
// save(); whichever comes second returns at the flag.
QCoro::Task<> CompletedView::settleCompletionRewards() {
    if (rewardsSettled_) co_return;
    // Set before the first co_await, so a second call made while this one is suspended already
    // sees it.
    rewardsSettled_ = true;
    const auto& session = focus_.session();
    if (!session || !session->wasCompleted) co_return;
    // The values are copied out before suspending, because session refers to provider state that
    // may be replaced while this coroutine waits.
    const std::string id = session->id;
    const std::int64_t xp = session->xpEarned;
    const DateTime startedAt = session->startedAt;
    AliveGuard alive(this);
    // The user state outlives the view: once started, the awards go on even when the view is
    // closed meanwhile; the user state pays each session once, also across a crash.
    UserProvider& user = screen_.users();
    FocusScreen::WorkScope counted;
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive) co_return;
    const bool paid = co_await user.awardCompletedSession(id, xp, *storage, startedAt);
    // Pools are synced only when this call really paid the award. The guard is needed as well,
    // because screen_ is reached through the view.
    if (paid && alive) fireAndForget(screen_.syncSessionToPools(), "[Focus] pools");
}

// Asks the AI service for a question based on the session and on recent reflections, then unlocks
// the question texts. A timeout, an exception and an empty reply all lead to the fixed fallback
// question, so the loading state ends in each case.
QCoro::Task<> CompletedView::loadQuestion() {
    AliveGuard alive(this);
    const auto& session = focus_.session();
    const std::string currentId = session ? session->id : std::string();
    std::vector<std::string> recent;
    // Collects up to six other reflections from today as "category: text" lines, for example
    // "Study: read chapter 3". The current session is skipped, as are reflections with nothing
    // left after cleaning; the cleaned text serves only for that test, and the stored text is what
    // gets sent.
    for (const auto& s : focus_.todaySessions()) {
        if (recent.size() >= 6) break;
        if (s.id == currentId || !s.reflection) continue;
        const std::string r = ContentSafetyService::clean(*s.reflection, 100000);
        if (r.empty()) continue;
        recent.push_back(s.category.value_or("Unclassified") + ": " + *s.reflection);
    }
    const std::int64_t minutes = session ? session->durationMinutes : focus_.focusDurationMinutes();
    std::optional<std::string> taskTitle = session ? session->taskTitle : std::nullopt;
    std::optional<std::string> result;
    try {
        QCoro::Task<std::string> ask = screen_.ai().generateFocusReviewQuestion(minutes, recent, taskTitle);
        // The limit is 8 seconds before timerMs() adjusts it. When it runs out, the awaited
        // optional comes back empty.
        const std::chrono::milliseconds limit(ui::MediaInfo::instance().timerMs(8000));
        QCoro::Task<std::optional<std::string>> limited = withTimeout(std::move(ask), limit);
        result = co_await std::move(limited);
    } catch (...) {
        result.reset();
    }
    // Past the await the view may be gone, so no member may be read or written before this check.
    if (!alive) co_return;
    question_ = result && !result->empty() ? *result : focus_ui::fallbackQuestion();
    questionLoading_ = false;
    refresh();
}

// Checks the answer, has it classified, stores the result and closes the session, in that order. A
// rejected answer returns before saving_ is set, which leaves the buttons usable for another try.
QCoro::Task<> CompletedView::save() {
    AliveGuard alive(this);
    if (saving_) co_return;
    // The answer is cleaned with a limit of 500 before the empty test, so input that cleans down
    // to nothing counts as no answer.
    const std::string answer = ContentSafetyService::clean(answer_->toPlainText().toStdString(), 500);
    if (answer.empty()) {
        showTavixSnack(this, QStringLiteral("Add a quick answer first. One line is enough for TAVIX to learn from this session."));
        co_return;
    }
    const auto check = ContentSafetyService::validate(answer, "Session reflection");
    if (!check.ok) {
        showTavixSnack(this, check.reason && !check.reason->empty()
                                 ? q(*check.reason)
                                 : QString::fromLatin1(kUnsafeContentMessage));
        co_return;
    }
    // Usually does nothing, since the constructor has already started the rewards.
    fireAndForget(settleCompletionRewards(), "[Focus] rewards");
    FocusScreen::WorkScope counted;
    // Raised before the first co_await: from here a second click returns at the check above.
    saving_ = true;
    ++pending_;
    refresh();
    const auto& session = focus_.session();
    const std::int64_t minutes = session ? session->durationMinutes : focus_.focusDurationMinutes();
    std::optional<std::string> taskTitle = session ? session->taskTitle : std::nullopt;
    // The user may save before the question has arrived. The classifier then gets a general
    // question as context, while the database call below receives no shown question.
    const std::string asked = question_.value_or(focus_ui::classifyFallbackQuestion());
    std::optional<FocusReviewClassification> result;
    try {
        QCoro::Task<FocusReviewClassification> ask = screen_.ai().classifyFocusReviewAnswer(answer, minutes, asked, taskTitle);
        const std::chrono::milliseconds limit(ui::MediaInfo::instance().timerMs(12000));
        QCoro::Task<std::optional<FocusReviewClassification>> limited = withTimeout(std::move(ask), limit);
        result = co_await std::move(limited);
    } catch (...) {
        result.reset();
    }
    if (!alive) co_return;
    // Without a classification the session is still saved, under "Work", with the user's own
    // answer as the summary, zero confidence and the AI flag off.
    const FocusReviewClassification c = result ? *result : FocusReviewClassification{"Work", answer, 0.0, false};
    DatabaseService* db = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    const std::optional<std::string> shownQuestion = questionLoading_ ? std::nullopt : question_;
    // A local reference to the provider, so the last two calls do not have to go through the
    // view's member.
    FocusProvider& focus = focus_;
    co_await focus.classifyCompletedSession(*db, shownQuestion, c.category, c.generatedByAi, c.summary, c.confidence,
                                            answer);
    // The view goes away with the change to idle; nothing of it is touched past this point
    // except through the guard.
    co_await focus.finishCompletedSession();
    // Only a view that survived the finish resets its flags and repaints; if it is gone, the
    // coroutine ends here and the counter below is not raised.
    if (!alive) co_return;
    saving_ = false;
    --pending_;
    ui::haptics::heavyImpact();
    refresh();
    co_await maybeRequestReview();
}

// Keeps a running count of saved sessions in the preferences. A missing entry counts as 0, so the
// first save writes 1; without a preferences store nothing is counted.
QCoro::Task<> CompletedView::maybeRequestReview() {
    co_await StorageService::getInstance();
    PreferencesStore* prefs = StorageService::preferences();
    if (!prefs) co_return;
    const std::int64_t n = prefs->getInt("completed_sessions_count").value_or(0);
    co_await prefs->setInt("completed_sessions_count", n + 1);
    // The in-app review prompt reports itself unavailable on the desktop: nothing is asked.
}

}  // namespace tavix
