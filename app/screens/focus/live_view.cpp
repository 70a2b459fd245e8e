/*
 * Builds the page of a running session once, then keeps it current by pulling state from the focus
 * provider and the screen's rules and pushing it into the widgets. The constructor lays out the
 * pieces and ends with a first refresh(), which needs them all to exist. Later refreshes compare
 * with what was last shown, so a phase or pause change is announced once and tiles and button are
 * touched only when they differ. The first phase is spoken from showEvent(), since the view is
 * still hidden during construction. Button clicks go back to the screen, which acts on the
 * session.
 */
#include "app/screens/focus/live_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/today_figures.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/screens/focus/timer_blocked_apps_section.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/announce.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

using namespace focusview;

// Both references are kept for the view's whole life, so the screen and the provider must outlive
// it.
LiveView::LiveView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    // The body starts without a parent. Widgets added to its column become its children, and the
    // scaffold receives the body once it is filled.
    auto* body = new QWidget();
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    bar_ = new LiveRhythmBar();
    column_->addWidget(bar_);
    dial_ = new FocusDial();
    column_->addWidget(dial_, 0, Qt::AlignHCenter);

    warning_ = new Tappable([this] {
        if (auto* router = ui::Router::of(this)) router->push(QStringLiteral("/settings"));
    });
    {
        auto* wl = new QHBoxLayout(warning_);
        wl->setContentsMargins(14, 12, 14, 12);
        wl->setSpacing(10);
        auto* icon = new ui::IconView(icons::warning, 20);
        icon->setColor(colors::dangerRed());
        auto* text = new KitText(
            QStringLiteral(
                "App blocking is off \u2014 this session isn't blocking anything. Click to turn it on."),
            styleOf(&TextTheme::bodyMedium, 600));
        text->setWordWrap(true);
        auto* chev = new ui::IconView(icons::chevronRight, 20);
        chev->setColor(colors::dangerRed());
        wl->addWidget(icon);
        wl->addWidget(text, 1);
        wl->addWidget(chev);
        auto* box = new ObsidianSurface(warning_);
        box->setColor(colors::withAlpha(colors::dangerRed(), 0.12));
        box->setBorderColor(colors::withAlpha(colors::dangerRed(), 0.4));
        // From here warning_ means the surface around the tappable row, so hiding it in refresh()
        // takes frame and contents together. The swap must come before the column receives it.
        warning_ = box;
    }
    column_->addWidget(warning_);
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(12);
    sessions_ =
        new ObsidianMetricTile(QStringLiteral("0"), QStringLiteral("Sessions today"), colors::accent());
    focusToday_ =
        new ObsidianMetricTile(QStringLiteral("0m"), QStringLiteral("Focus today"), colors::accent());
    tiles->addWidget(sessions_, 1);
    tiles->addWidget(focusToday_, 1);
    auto* actions = new QWidget();
    auto* al = new QVBoxLayout(actions);
    al->setContentsMargins(0, 0, 0, 0);
    al->setSpacing(12);
    // Label and colour are only starting values; the refresh() that ends the constructor sets them
    // for the current state and phase.
    primary_ = filledButton(QStringLiteral("REQUEST BREAK"), colors::accent());
    connect(primary_, &QAbstractButton::clicked, this, [this] { screen_.primaryAction(); });
    // The session's own control takes the focus when the view shows.
    ui::setFirstControl(primary_);
    al->addWidget(primary_);
    end_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("END SESSION"));
    end_->setFullWidth(true);
    end_->setRadius(14);
    connect(end_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(screen_.abandonSession(), "[Focus] end"); });
    al->addWidget(end_);
    column_->addLayout(tiles);
    column_->addStretch(1);

    scaffold_ = new ObsidianScaffold(QStringLiteral("IN SESSION"), QString(), body);
    scaffold_->setSubtitle(QStringLiteral("Stay in the zone. The timer handles the rest."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { screen_.backToDashboard(); });
    scaffold_->setLeading(back);
    scaffold_->setScrollOnDesktop(true);
    scaffold_->setStatusLine(new UnsavedLine(ChangePlace::focus));
    scaffold_->setBottomBar(actions);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold_);
    // Rule changes alter the rail's blocked apps and are passed to today's figures, so they need a
    // full refresh. With this as the context, the connection ends with the view.
    connect(&screen_.rules(), &FocusRulesProvider::changed, this, [this] { refresh(); });
    refresh();
}

void LiveView::tellPhase() {
    told_ = true;
    ui::announce(this, q(focus_ui::spokenPhase(focus_.phase(), focus_.completedRounds(),
                                               focus_.totalRoundsPlanned())) +
                           QStringLiteral(". ") + q(focus_.timeDisplay()) + QStringLiteral(" left."));
}

void LiveView::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    // told_ is never reset, so showing the view again stays silent. Without a session it remains
    // false, and a later show can still speak.
    if (!told_ && focus_.session()) tellPhase();
}

QString LiveView::phaseTitle() const {
    return title_;
}

void LiveView::refresh() {
    const FocusPhase phase = focus_.phase();
    const bool paused = focus_.state() == FocusState::paused;
    const std::string mode = focus_.disciplineMode();
    // Breaks have fixed colours, focus takes the mode's accent. The dial, tiles and primary button
    // share this colour; the rail keeps the mode's accent even in a break.
    QColor phaseColor = phase == FocusPhase::longBreak    ? colors::secondaryBlue()
                        : phase == FocusPhase::shortBreak ? colors::successGreen()
                                                          : modeAccent(q(mode));
    const QString title =
        q(focus_ui::phaseLabel(phase, focus_.completedRounds(), focus_.totalRoundsPlanned()));
    // The label is built from the phase and the round counts, so a changed text marks a new phase.
    // In the constructor title_ is empty and the view hidden, so nothing is spoken then.
    if (title != title_) {
        // A phase that begins is told once, with its time; the dial's value gives the time later.
        // The first is told as the view shows (the session starts, or is found running).
        if (!title_.isEmpty() || isVisible()) tellPhase();
        // Stored after the test above, which needs the old title to tell the first refresh from
        // later ones.
        title_ = title;
        scaffold_->header()->setTitle(title);
    } else if (wasPaused_ && *wasPaused_ != paused && isVisible()) {
        // A break paused or resumed is told once: the button that swapped says nothing of it.
        ui::announce(this,
                     q(focus_ui::spokenPhase(phase, focus_.completedRounds(), focus_.totalRoundsPlanned())) +
                         (paused ? QStringLiteral(" paused. ") : QStringLiteral(" resumed. ")) +
                         q(focus_.timeDisplay()) + QStringLiteral(" left."));
    }
    // Updated even while hidden, so a pause made out of sight is not announced late. Being unset
    // before the first refresh keeps the initial state from counting as a change.
    wasPaused_ = paused;
    bar_->setSegments(focus_ui::rhythmSegments(focus_.totalRoundsPlanned(), focus_.completedRounds(),
                                               phase != FocusPhase::focus));
    // The dial below gets the same progress, so the current segment and the arc agree.
    bar_->setCurrentProgress(focus_ui::dialProgress(focus_.remainingSeconds(), focus_.totalSeconds()));
    // With 50 minutes planned and 1500 seconds done, the share is 1500 / 3000 = 0.5. A duration of
    // zero gives 0.0 instead of a division by zero.
    const std::int64_t sessionSeconds = focus_.focusDurationMinutes() * 60;
    bar_->setSessionShare(sessionSeconds > 0 ? static_cast<double>(focus_.sessionFocusSecondsDone()) /
                                                   static_cast<double>(sessionSeconds)
                                             : 0.0);
    const auto apps = focus_.sessionBlockedApps();
    const SessionMode sm = focus_.sessionMode();
    const bool showRail = !apps.empty() && (sm == SessionMode::blocking || sm == SessionMode::both);
    if (showRail && !rail_) {
        rail_ = new TimerBlockedAppsSection(apps, modeAccent(q(mode)));
        // Index 1 puts the rail between the rhythm bar and the dial.
        column_->insertWidget(1, rail_);
    } else if (showRail) {
        rail_->setApps(apps, modeAccent(q(mode)));
    } else if (!showRail && rail_) {
        rail_->deleteLater();
        // Deletion waits for the event loop, and the QPointer would stay set until then. Clearing
        // it now keeps the code below and the next refresh off the dying rail.
        rail_ = nullptr;
    }
    if (rail_) {
        // A break lifts the session's blocking; an active rule keeps its own apps blocked.
        std::set<std::string> ruleBlocked;
        // A rule blocks an app when exactly one of "allow-only" and "listed" holds. If only A is
        // listed, a normal rule blocks A, while an allow-only rule blocks every session app except
        // A. During focus the set stays empty.
        if (phase != FocusPhase::focus)
            for (const FocusRule& r : screen_.rules().activeRules())
                for (const std::string& app : apps)
                    if (r.isAllowOnly != (std::find(r.apps.begin(), r.apps.end(), app) != r.apps.end()))
                        ruleBlocked.insert(app);
        // Zero seconds stands for no break, so a return to focus clears what the last break set.
        rail_->setSessionBreak(phase == FocusPhase::focus ? 0 : focus_.remainingSeconds(),
                               std::move(ruleBlocked));
    }
    dial_->setState(focus_ui::dialProgress(focus_.remainingSeconds(), focus_.totalSeconds()), phaseColor,
                    q(focus_.timeDisplay()), q(focus_ui::phaseSubtitle(phase, paused)));
    warning_->setVisible(focus_.sessionBlockingUnavailable());
    auto& rules = screen_.rules();
    const TodayFigures today = todayFigures(focus_, rules);
    const std::int64_t sessions = today.sessions;
    const std::int64_t minutes = today.focusMinutes;
    // Compared with the text on the tile, so a refresh that changes nothing does not set it again.
    if (sessions_->valueText()->text() != QString::number(sessions))
        sessions_->setValue(QString::number(sessions));
    const QString ft = q(focus_ui::focusTodayLabel(minutes));
    if (focusToday_->valueText()->text() != ft) focusToday_->setValue(ft);
    // tileColor_ starts as an invalid colour, which equals no valid one, so the first refresh
    // colours the tiles.
    if (phaseColor != tileColor_) {
        tileColor_ = phaseColor;
        sessions_->setValueColor(phaseColor);
        focusToday_->setValueColor(phaseColor);
    }
    const QString pl = q(focus_ui::primaryLabel(focus_.state(), phase));
    if (primary_->label() != pl) primary_->setLabel(pl);
    // The text colour is derived from the fill, so the two must change together to stay readable.
    if (primary_->currentFill() != phaseColor) {
        primary_->setFillColor(phaseColor);
        primary_->setTextColor(readableOn(phaseColor));
    }
}

}  // namespace tavix
