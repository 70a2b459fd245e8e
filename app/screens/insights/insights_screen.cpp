/*
 * Builds the Insights page for one local day, and the month calendar that picks the day. Provider
 * signals, day changes and the return to the foreground lead to InsightsScreen::rebuild(), which
 * derives the day's figures, compares a text signature with the one last shown, and then keeps,
 * updates or replaces keyed cards. refresh() is the asynchronous path: it reloads violations, has
 * rule windows stored, loads the sessions and rebuilds. selectedDay_ is held as a local midnight,
 * and pastDayChosen_ decides whether a new date may move it. The calendar returns its day as the
 * overlay's result, in epoch microseconds.
 */
#include "app/screens/insights/insights_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/today_figures.h"
#include "app/providers/user_provider.h"
#include "app/screens/insights/insights_panels.h"
#include "app/services/database/database_service.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/responsive_columns.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kAccent(0xFF, 0x6A, 0x3D);
const QColor kRed(0xE7, 0x4C, 0x3C);

// One tracker for all page instances, made on first use. It belongs to no single page, so work
// started by a page that has since been destroyed still counts in outstandingWork().
BackgroundWork& work() {
    static BackgroundWork w;
    return w;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Both instants are turned into local time before year, month and day are compared. 23:30 and
// 00:30 an hour later are therefore different dates, while 00:30 and 23:30 of one local day are
// the same.
bool sameDate(const DateTime& a, const DateTime& b) {
    const auto x = a.toLocal().fields();
    const auto y = b.toLocal().fields();
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

// The midnight rather than the current instant, because figures() uses selectedDay_ as the lower
// bound for session starts: a later time of day would drop the morning's sessions.
DateTime today() {
    return startOfLocalDay(DateTime::now());
}

// A thin indeterminate bar: a moving accent segment on the high surface, rounded ends.
class ThinProgress : public KitWidget {
  public:
    // One sweep takes 70 ticks (1.4 / 0.02) of 40 ms, about 2.8 seconds. The timer belongs to the
    // object and ends with it.
    ThinProgress() {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(4);
        setObjectName(QStringLiteral("insightsProgress"));
        startTimer(40);
    }

  protected:
    void timerEvent(QTimerEvent*) override {
        // The phase stays below 1.4: the bar's full width plus the segment's 0.4. The segment's
        // left edge thus runs from -0.4 to 1.0 of the width, so it slides in from the left and is
        // gone on the right before the phase wraps.
        phase_ = std::fmod(phase_ + 0.02, 1.4);
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r = QRectF(rect());
        p.setBrush(TavixPalette::tavixSurfaceHigh(this));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const double start = (phase_ - 0.4) * r.width();
        // Clips the segment on the left by shortening it. On a bar 100 wide, phase 0.1 gives start
        // -30, so the segment begins at 0 and is 40 - 30 = 10 wide. At phase 1.2 it starts at 80
        // and would end at 120; the next line cuts it to 100.
        QRectF seg(std::max(0.0, start), 0, 0.4 * r.width() + std::min(0.0, start), r.height());
        seg.setRight(std::min(seg.right(), r.right()));
        // At phase 0 the segment lies wholly left of the bar and its width is zero, so there is
        // nothing to draw.
        if (seg.width() > 0) {
            p.setBrush(kAccent);
            p.drawRoundedRect(seg, r.height() / 2, r.height() / 2);
        }
    }

  private:
    double phase_ = 0;
};

// The style is a callback because theme and text scale are read from the widget itself; at this
// point the label has no parent to take them from.
KitText* label(const QString& s) {
    auto* t = new KitText(s, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelSmall.withSize(R::of(w).sp(11))
            .withWeight(800)
            .withSpacing(1.6)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    t->setWordWrap(false);
    return t;
}

// The returned box has no parent yet and is owned by whatever layout takes it. The panel becomes a
// descendant of the box, so card updates have to look it up with findChild() instead of casting
// the card.
QWidget* section(const QString& eyebrow, const QString& title, QWidget* panel) {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    col->addWidget(new ObsidianSectionHeading(eyebrow, title));
    col->addWidget(panel);
    return box;
}

}  // namespace

// ---- Date picker ----

DayPicker::DayPicker(const DateTime& selected, const DateTime& first, const DateTime& last, QWidget* parent)
    : KitWidget(parent),
      selected_(startOfLocalDay(selected)),
      first_(startOfLocalDay(first)),
      last_(startOfLocalDay(last)) {
    // The three dates are local midnights by now, as are the grid's days, so they compare exactly:
    // a first date given as 15:20 still leaves its own day selectable. month_ is kept on the first
    // of the month, which shiftMonth() and the arrow limits rely on.
    const auto f = selected_.fields();
    month_ = localMidnight(f.year, f.month, 1);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 18, 20, 16);
    col->setSpacing(12);
    auto* head = new QHBoxLayout();
    prev_ = new ObsidianIconButton(icons::chevronLeft);
    prev_->setToolTip(QStringLiteral("Previous month"));
    next_ = new ObsidianIconButton(icons::chevronRight);
    next_->setToolTip(QStringLiteral("Next month"));
    title_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(false);
    head->addWidget(prev_);
    head->addWidget(title_, 1);
    head->addWidget(next_);
    col->addLayout(head);
    grid_ = new QWidget();
    // The layout installs itself on grid_, and rebuild() fetches it back through grid_->layout(),
    // so no member is kept for it.
    new QGridLayout(grid_);
    col->addWidget(grid_);
    auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CANCEL"));
    col->addWidget(cancel, 0, Qt::AlignRight);
    connect(prev_, &QAbstractButton::clicked, this, [this] { shiftMonth(-1); });
    connect(next_, &QAbstractButton::clicked, this, [this] { shiftMonth(1); });
    // Closes without a value, which is the case in which pickDate() leaves the day as it was.
    connect(cancel, &QAbstractButton::clicked, this, [this] { closeTavixOverlay(this); });
    // Has to come last: rebuild() uses the title, both arrows and the grid without checking them.
    rebuild();
}

// The month passed on can be 0 or 13, so this relies on localMidnight() carrying into the
// neighbouring year: December plus one is asked for as month 13.
void DayPicker::shiftMonth(int step) {
    const auto f = month_.fields();
    const DateTime next = localMidnight(f.year, f.month + step, 1);
    const auto fl = first_.fields();
    const auto ll = last_.fields();
    // Compares first days of months, not the bounds themselves. With a first date of 15 March,
    // March can still be shown although its first day lies before the bound. A step outside the
    // range is ignored and the shown month stays.
    if (next < localMidnight(fl.year, fl.month, 1) || next > localMidnight(ll.year, ll.month, 1)) return;
    month_ = next;
    rebuild();
}

// Matches the "day" property that rebuild() sets, not the button's text, and passes over disabled
// buttons, so a day outside the selectable range is not handed out.
QAbstractButton* DayPicker::dayButton(int day) const {
    for (auto* b : grid_->findChildren<QAbstractButton*>())
        if (b->property("day").toInt() == day && b->isEnabled()) return b;
    return nullptr;
}

// Cells are made anew rather than recoloured. month_ is not touched, so a restyle keeps the month
// the user had moved to.
void DayPicker::restyle() {
    rebuild();
}

void DayPicker::rebuild() {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    const auto m = month_.fields();
    title_->setText(QString::fromLatin1(kMonths[m.month - 1]) + QLatin1Char(' ') + QString::number(m.year));
    const auto fl = first_.fields();
    const auto ll = last_.fields();
    // The same month limits as in shiftMonth(). The arrows show them to the user; the check there
    // also holds for callers that bypass the arrows.
    prev_->setEnabled(month_ > localMidnight(fl.year, fl.month, 1));
    next_->setEnabled(month_ < localMidnight(ll.year, ll.month, 1));
    auto* grid = static_cast<QGridLayout*>(grid_->layout());
    // takeAt() hands over just the layout item. Its widget remains a child of grid_, so both have
    // to be deleted or the old days would stay behind the new ones.
    while (QLayoutItem* item = grid->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    grid->setSpacing(4);
    static const char* const kLetters[] = {"M", "T", "W", "T", "F", "S", "S"};
    for (int i = 0; i < 7; ++i) {
        auto* t = new KitText(QString::fromLatin1(kLetters[i]), [](const QWidget* w) {
            return Theme::of(w).textTheme.labelSmall.withWeight(700).withColor(
                TavixPalette::tavixOnSurfaceVariant(w));
        });
        t->setAlignment(Qt::AlignCenter);
        grid->addWidget(t, 0, i);
    }
    // Number of empty cells before the 1st: weekday counts from 1 for Monday, so a month that
    // starts on a Wednesday (3) has a lead of 2.
    const int lead = month_.fields().weekday - 1;  // Monday first
    // Day 0 of the next month is the last day of this one: for February 2024 this asks for 0 March
    // and gets 29. It spares a table of month lengths and a leap year rule.
    const int days = localMidnight(m.year, m.month + 1, 0).fields().day;
    for (int d = 1; d <= days; ++d) {
        const DateTime day = localMidnight(m.year, m.month, d);
        // Both ends are included. Days outside are still drawn, but disabled, so the month keeps
        // its shape.
        const bool enabled = !(day < first_) && !(day > last_);
        const bool chosen = sameDate(day, selected_);
        auto* b =
            new TavixButton(chosen ? TavixButton::Kind::Filled : TavixButton::Kind::Text, QString::number(d));
        b->setProperty("day", d);
        b->setEnabled(enabled);
        b->setMinimumWidth(36);
        // Row 0 holds the weekday letters, hence the 1 added to the row. With a lead of 2, the 1st
        // is cell 2 (row 1, column 2) and the 6th is cell 7, which starts row 2 at column 0.
        const int cell = lead + d - 1;
        grid->addWidget(b, 1 + cell / 7, cell % 7);
        // The day is captured by value, since the loop variable is gone by the time of the click.
        // The signal goes out before the overlay closes, so its listeners run while the picker is
        // still open; the number passed on is what pickDate() turns back into a date.
        connect(b, &QAbstractButton::clicked, this, [this, day] {
            emit picked(day);
            closeTavixOverlay(this, QVariant::fromValue<qint64>(day.microsecondsSinceEpoch()));
        });
    }
}

// ---- Page ----

int InsightsScreen::outstandingWork() {
    return work().pending();
}

// The three providers are held by reference, so they must outlive the page.
InsightsScreen::InsightsScreen(FocusProvider& focus, UserProvider& user, FocusRulesProvider& rules,
                               QWidget* parent)
    : ObsidianScaffold(QStringLiteral("YOUR PATTERNS"), QStringLiteral("Insights"), nullptr, parent),
      focus_(focus),
      user_(user),
      rules_(rules),
      selectedDay_(today()) {
    setObjectName(QStringLiteral("InsightsScreen"));
    setSubtitle(QStringLiteral("Patterns, wrap-ups, and the next useful move."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setToolTip(QStringLiteral("Dashboard"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        // A page that stands outside a router gets null here, and the click then does nothing.
        if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/dashboard"));
    });
    setLeading(back);
    // Must exist before the first rebuild, which hands its cards to columns_ without a check.
    columns_ = new ResponsiveColumns({}, 16, true);
    setBody(columns_);

    // These rebuilds are not forced, so a provider change that alters nothing on the page costs
    // the figures and a signature but no widgets. With the page as the context object, the
    // connections end when it is destroyed.
    connect(&focus_, &FocusProvider::changed, this, [this] { rebuild(); });
    connect(&user_, &UserProvider::changed, this, [this] { rebuild(); });
    connect(&rules_, &FocusRulesProvider::changed, this, [this] { rebuild(); });
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { onResume(); });
    // Runs before any session has been read from the database: loading_ is still true, so the
    // header gets its progress bar, and today's figures come from what the providers already hold.
    rebuild(true);
    // The callback runs later, when the page may already have been destroyed. self is then null
    // and no work is started.
    QPointer<InsightsScreen> self(this);
    ui::FrameScheduler::instance().addPostFrameCallback(this, [self] {
        if (self) work().start(self->refresh(), "[Insights] refresh");
    });
}

InsightsScreen::~InsightsScreen() = default;

// Reads the clock at each call, so the answer turns at midnight without any signal. That is why
// the result is part of signature() and of the header's key.
bool InsightsScreen::isToday() const {
    return sameDate(selectedDay_, DateTime::now());
}

// The date is corrected first so that the right day shows at once, while refresh() still has the
// database to wait for.
void InsightsScreen::onResume() {
    syncToToday();
    work().start(refresh(), "[Insights] refresh");
}

// A page left on today follows the date: opened on Monday and resumed on Tuesday, it moves to
// Tuesday. A past day the user chose stays put, however many midnights pass.
void InsightsScreen::syncToToday() {
    if (pastDayChosen_) return;
    if (!isToday()) {
        selectedDay_ = today();
        rebuild();
    }
}

void InsightsScreen::changeDate(const DateTime& day) {
    selectedDay_ = startOfLocalDay(day);
    // Going back to today clears the mark, so the page follows the date again from then on.
    pastDayChosen_ = !sameDate(selectedDay_, DateTime::now());
    rebuild();
}

QCoro::Task<> InsightsScreen::pickDate() {
    // The dialog can stay open for any length of time and the page may be destroyed meanwhile. The
    // guard has to be made before the wait to be able to tell.
    AliveGuard<InsightsScreen> alive(this);
    // Copied so that the function building the dialog does not need the page.
    const DateTime selected = selectedDay_;
    auto result = co_await showTavixDialog(this, [selected]() -> QWidget* {
        return new DayPicker(selected, localMidnight(2020, 1, 1), DateTime::now());
    });
    // Three ways to leave the day unchanged: the page is gone, the dialog gave no result, or its
    // value is invalid. The page test stands first because the next line uses members.
    if (!alive || !result || !result->isValid()) co_return;
    changeDate(DateTime::fromMicrosecondsSinceEpoch(result->toLongLong()));
}

// The page can be destroyed during any of the waits, so each one is followed by a check of the
// guard before a member is used again.
QCoro::Task<> InsightsScreen::refresh() {
    AliveGuard<InsightsScreen> alive(this);
    if (!alive) co_return;
    // Done before loading, so that a refresh started just after midnight already works on the new
    // day.
    syncToToday();
    DatabaseService* database = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    co_await focus_.refreshFocusViolations(*database);
    if (!alive) co_return;
    // During a vacation or an emergency pass the rules are not in force, so no rule windows are
    // stored for today; the sessions are loaded all the same.
    if (!rules_.isOnVacation() && !rules_.isEmergencyPassActive()) {
        const DateTime now = DateTime::now();
        // The task gets a list of its own, so a change to the rules during the wait cannot disturb
        // it. One reading of the clock serves for both the day and the moment, which keeps them
        // from falling on different sides of midnight.
        std::vector<FocusRule> rules = rules_.rules();
        // An error here is logged and passed over. The sessions are then still read and the
        // loading state still ends.
        try {
            (void)co_await database->materializeRuleFocusWindows(startOfLocalDay(now), std::move(rules), now);
        } catch (const std::exception& e) {
            log::debug(std::string("[Insights] rule windows error: ") + e.what());
        }
    }
    if (!alive) co_return;
    // Read after the rule window step, so whatever that step stored is already in the database.
    std::vector<FocusSessionModel> sessions = database->getFocusSessions(1000);
    if (!alive) co_return;
    sessions_ = std::move(sessions);
    // loading_ is part of the signature, so clearing it makes the next line rebuild even when no
    // sessions were found, and the progress bar goes.
    loading_ = false;
    rebuild();
}

DayFigures InsightsScreen::figures() const {
    // A past day rests on the loaded sessions and violations alone, with zeros in place of the
    // protected minutes and windows that are asked for today.
    if (!isToday()) return dayFigures(sessions_, focus_.focusViolations(), selectedDay_, false, 0, 0);
    // Today: the focus state's sessions, current as sessions start and end, over the loaded ones;
    // the day's minutes and sessions as the other screens show them.
    const DateTime end = selectedDayEnd(selectedDay_);
    std::vector<FocusSessionModel> day = focus_.todaySessions();
    // The number of sessions from the focus state, fixed before loaded ones are added. Loaded
    // sessions are checked for duplicates against these, and the focus state's copy wins: with A
    // and B held and A and C loaded, the result is A, B, C with the held A.
    const std::size_t held = day.size();
    for (const FocusSessionModel& s : sessions_) {
        // The day includes its start and excludes its end, so a session that starts exactly at the
        // next midnight belongs to the next day.
        if (s.startedAt < selectedDay_ || !(s.startedAt < end)) continue;
        // The iterators are taken anew for each session because push_back() may move the vector's
        // contents.
        if (std::none_of(day.begin(), day.begin() + static_cast<std::ptrdiff_t>(held),
                         [&](const FocusSessionModel& t) { return t.id == s.id; }))
            day.push_back(s);
    }
    DayFigures f = dayFigures(
        day, focus_.focusViolations(), selectedDay_, true, rules_.protectedMinutesForRange(selectedDay_, end),
        static_cast<std::int64_t>(rules_.protectedWindowsForRange(selectedDay_, end).size()));
    const TodayFigures today = todayFigures(focus_, rules_);
    // These two fields alone are replaced; periods, hits and interruptions stay as dayFigures()
    // worked them out. focusMinutes can therefore exceed the sum over creditedPeriods, and
    // heatHours() spreads that difference.
    f.focusMinutes = today.focusMinutes;
    f.sessions = today.sessions;
    return f;
}

std::vector<HourData> InsightsScreen::heatHours() const {
    const DayFigures f = figures();
    if (!isToday()) return dayHours(selectedDay_, f.creditedPeriods, f.dayViolations);
    // Today the hero counts the running session so far and the protected time not logged yet too:
    // the hours take them over their spans, so they add up to the hero's figure.
    const DateTime now = DateTime::now();
    // Minutes that no credited period carries, each amount with the spans it is to be spread over.
    std::vector<SpannedMinutes> others;
    const std::int64_t live = focus_.liveFocusMinutes();
    // The running session covers the time from its start to now. Without live minutes or a session
    // there is no span to add.
    if (live > 0 && focus_.session()) others.push_back({{{focus_.session()->startedAt, now}}, live});
    std::int64_t logged = 0;
    for (const FocusSessionModel& s : f.creditedPeriods) logged += s.creditedFocusMinutes();
    // What remains of the hero's figure: with 90 minutes shown, 50 logged and 25 running, 15 are
    // left. The sources are read one after another and can disagree for a moment, so a negative
    // rest becomes 0.
    const std::int64_t unlogged = std::max<std::int64_t>(0, f.focusMinutes - logged - live);
    // The windows are asked for up to now, not to the day's end as in figures(): a window later
    // today has not yet protected anything that could be drawn.
    others.push_back(
        {unloggedProtectionSpans(rules_.protectedWindowsForRange(selectedDay_, now), f.creditedPeriods),
         unlogged});
    return dayHours(selectedDay_, f.creditedPeriods, f.dayViolations, others);
}

// A figure newly shown on a card must be added here as well as to that card's key. Otherwise a
// change in it alone leaves the signature equal and rebuild() returns early.
QString InsightsScreen::signature(const DayFigures& f) const {
    const UserModel& u = user_.user();
    // The commas keep neighbouring numbers apart: 1 minute with 12 periods and 11 minutes with 2
    // periods would both read 112 without them. A missing last active date is written as 0.
    QString s = QString::number(selectedDay_.microsecondsSinceEpoch()) + QLatin1Char('|') +
                QString::number(loading_) + QString::number(isToday()) + QLatin1Char('|') +
                QString::number(f.focusMinutes) + QLatin1Char(',') + QString::number(f.focusPeriods) +
                QLatin1Char(',') + QString::number(f.sessions) + QLatin1Char(',') +
                QString::number(f.blockedHits) + QLatin1Char(',') + QString::number(f.interruptedOwn) +
                QLatin1Char(',') + QString::number(f.wrappedUpOwn) + QLatin1Char('|') +
                QString::number(u.currentStreak) + QLatin1Char(',') + QString::number(u.longestStreak) +
                QLatin1Char(',') + QString::number(u.streakFreezesRemaining) + QLatin1Char(',') +
                QString::number(u.dailyFocusGoalMinutes) + QLatin1Char(',') +
                QString::number(u.lastActiveDate ? u.lastActiveDate->microsecondsSinceEpoch() : 0) +
                QLatin1Char('|') + QString::number(sessions_.size()) + QLatin1Char('|');
    // The counts above cannot show an edit to a session, such as a reflection added later, so
    // these texts go in too.
    for (const auto& d : f.daySessions)
        s += q(d.id) + QString::number(d.wasCompleted) + q(d.reflection.value_or("")) +
             q(d.category.value_or(""));
    // Built from the same inputs as the rules card in rebuild(). The two calls have to stay alike,
    // or the card's status could change without a rebuild.
    const RulesPanelFigures rf =
        rulesPanelFigures(rules_.rules(), static_cast<std::int64_t>(rules_.activeRules().size()),
                          rules_.isOnVacation() || rules_.isEmergencyPassActive(), focus_.focusViolations(),
                          selectedDay_, isToday());
    s += QLatin1Char('|') + q(rf.status) + QString::number(rf.blockedDate) +
         QString::number(rf.lastSevenDays) + QString::number(rf.appsCovered) + QString::number(rf.showHint);
    return s;
}

// The figures are worked out even when nothing changed, since the signature needs them. The build
// and update functions below capture locals by reference, which holds because card() runs them at
// once and does not store them.
void InsightsScreen::rebuild(bool force) {
    const DayFigures f = figures();
    const QString sig = signature(f);
    if (!force && sig == shown_) return;
    shown_ = sig;
    ++builds_;
    const bool todayShown = isToday();
    const UserModel& user = user_.user();
    QList<QWidget*> children;
    // Each card is keyed by what it shows; a card whose key is unchanged is kept as it is.
    std::vector<std::pair<QString, QPointer<QWidget>>> kept;
    // A card of the same kind with an update shows the new figures in place.
    auto card = [&](const QString& key, const auto& build, const std::function<void(QWidget*)>& update = {}) {
        // An exact key is looked for first, then a card of the same kind, meaning the key up to
        // its first '|'. When "hero|90,120,..." becomes "hero|95,120,...", the kind "hero|" still
        // matches and the card is updated. "stats0|" and "stats1|" do not match, so that change
        // builds a new card. A key without '|' would have an empty kind and match any card left
        // over, so each key needs one.
        QWidget* w = nullptr;
        for (auto& [k, c] : cards_)
            if (c && k == key) {
                w = c;
                // An emptied entry counts as taken: it cannot be matched a second time, and the
                // removal at the end passes it over.
                c = nullptr;
                break;
            }
        if (!w && update) {
            const QString kind = key.left(key.indexOf(QLatin1Char('|')) + 1);
            for (auto& [k, c] : cards_)
                if (c && k.startsWith(kind)) {
                    w = c;
                    c = nullptr;
                    update(w);
                    break;
                }
        }
        // Reached without a card when nothing of this kind was shown before, or when the key
        // changed and the card has no update.
        if (!w) w = build();
        // Stored under the new key even when the card was just updated, so the next rebuild
        // compares with what it shows now.
        kept.emplace_back(key, w);
        children << w;
    };
    const QString n = QStringLiteral(",");

    // 1. Header.
    // The day steps go from the day shown when clicked, so the selector shows each day in place.
    card(
        QStringLiteral("header") + QString::number(loading_) + QLatin1Char('|') +
            QString::number(selectedDay_.microsecondsSinceEpoch()) + n + QString::number(todayShown),
        [&]() -> QWidget* {
            // The loading state is part of the kind: when loading ends, a new header is built
            // without the bar, whereas a step to another day just sets the selector.
            auto* box = new QWidget();
            auto* col = new QVBoxLayout(box);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(10);
            col->addWidget(label(QStringLiteral("FOCUS DATA")));
            // The selector keeps these callbacks long after this rebuild, so they hold the page
            // weakly instead of using the locals captured by reference.
            QPointer<InsightsScreen> self(this);
            auto* selector = new DateSelector(
                selectedDay_, todayShown,
                [self] {
                    if (self) self->changeDate(stepSelectedDay(self->selectedDay_, -1));
                },
                [self] {
                    // Tested at the click, so the page cannot be stepped past today even if the
                    // header was built earlier.
                    if (self && !self->isToday()) self->changeDate(stepSelectedDay(self->selectedDay_, 1));
                },
                [self] {
                    // Started apart from work(), so an open date dialog does not count as
                    // outstanding work.
                    if (self) fireAndForget(self->pickDate(), "[Insights] pick date");
                });
            selector->setDay(selectedDay_, todayShown, !todayShown);
            // Kept so that the update below reaches the selector directly. It is a QPointer and
            // turns null when its header is deleted.
            selector_ = selector;
            col->addWidget(selector);
            if (loading_) col->addWidget(new ThinProgress());
            return box;
        },
        [&](QWidget*) {
            if (selector_) selector_->setDay(selectedDay_, todayShown, !todayShown);
        });
    // 2. Hero.
    const QString dayLabel = q(insightsDayLabel(selectedDay_, todayShown));
    // The key holds the three values passed to the card, so a change in any of them leads to
    // setFigures() on the existing card.
    card(
        QStringLiteral("hero|") + QString::number(f.focusMinutes) + n +
            QString::number(user.dailyFocusGoalMinutes) + n + dayLabel,
        [&]() -> QWidget* { return new FocusHeroCard(f.focusMinutes, user.dailyFocusGoalMinutes, dayLabel); },
        [&](QWidget* w) {
            static_cast<FocusHeroCard*>(w)->setFigures(f.focusMinutes, user.dailyFocusGoalMinutes, dayLabel);
        });
    // 3. Stat cards.
    // The first card counts what the day summary counts (completed focus periods, rule windows
    // included) and says so; a started session is not a period until it completes.
    // The blocked card's colour is part of its kind: the figures alone change in place.
    const QString periodsLabel =
        f.focusPeriods == 1 ? QStringLiteral("Focus period") : QStringLiteral("Focus periods");
    const QString interruptedLabel = QStringLiteral("Interrupted");
    // Hits, not apps: the dashboard counts the apps blocked now.
    const QString hitsLabel =
        f.blockedHits == 1 ? QStringLiteral("Blocked hit") : QStringLiteral("Blocked hits");
    card(
        QStringLiteral("stats") + QString::number(f.blockedHits > 0) + QLatin1Char('|') +
            QString::number(f.focusPeriods) + n + QString::number(f.interruptedOwn) + n +
            QString::number(f.blockedHits),
        [&]() -> QWidget* {
            auto* box = new QWidget();
            auto* row = new QHBoxLayout(box);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(10);
            // Equal stretch gives the three cards the same width whatever their numbers.
            row->addWidget(
                insightStatCard(icons::checkCircle, QString::number(f.focusPeriods), periodsLabel, kAccent),
                1);
            row->addWidget(
                insightStatCard(icons::stop, QString::number(f.interruptedOwn), interruptedLabel, kAccent),
                1);
            row->addWidget(insightStatCard(icons::shield, QString::number(f.blockedHits), hitsLabel,
                                           f.blockedHits > 0 ? kRed : kAccent),
                           1);
            return box;
        },
        [&](QWidget* w) {
            // The positions rest on the children being found in the order the three cards were
            // added: periods, interrupted, hits. If the counts are not three each, the card is
            // left as it is.
            const auto values = w->findChildren<KitText*>(QStringLiteral("statValue"));
            const auto labels = w->findChildren<KitText*>(QStringLiteral("statLabel"));
            if (values.size() != 3 || labels.size() != 3) return;
            values[0]->setText(QString::number(f.focusPeriods));
            labels[0]->setText(periodsLabel);
            values[1]->setText(QString::number(f.interruptedOwn));
            labels[1]->setText(interruptedLabel);
            values[2]->setText(QString::number(f.blockedHits));
            labels[2]->setText(hitsLabel);
        });
    // 4. Daily direction.
    const QString nextMove = q(nextMoveText(f));
    // The streak figures are the kind; the day's lines change in place.
    const QString summary = q(daySummaryFor(f.focusPeriods, todayShown, f.focusMinutes, f.blockedHits));
    const QString note = q(streakNote(todayShown, selectedDay_, user.lastActiveDate));
    card(
        QStringLiteral("direction") + QString::number(user.currentStreak) + n +
            QString::number(user.longestStreak) + n + QString::number(user.streakFreezesRemaining) +
            QLatin1Char('|') + nextMove + n + summary + n + note,
        [&]() -> QWidget* {
            return aiInsightPanel(nextMove, user, selectedDay_, todayShown, f.focusMinutes, f.focusPeriods,
                                  f.blockedHits);
        },
        [&](QWidget* w) {
            // The lines are found by object name. A name the panel does not have is skipped, so
            // the others still change.
            const std::pair<const char*, QString> lines[] = {
                {"daySummary", summary}, {"nextMove", nextMove}, {"streakNote", note}};
            for (const auto& [name, text] : lines)
                if (auto* t = w->findChild<KitText*>(QLatin1String(name))) t->setText(text);
        });
    // 5. Heat map: the same minutes as the hero's figure, hour by hour.
    {
        // The key lists each hour and not the total, since a minute can move from one hour to
        // another while the sum stays the same.
        const std::vector<HourData> hours = heatHours();
        QString key = QStringLiteral("heat|");
        for (const HourData& h : hours)
            key += QString::number(h.minutes) + QLatin1Char('/') + QString::number(h.hits) + n;
        card(
            key, [&]() -> QWidget* { return new ActivityHeatMap(hours); },
            [&](QWidget* w) { static_cast<ActivityHeatMap*>(w)->setHours(hours); });
    }
    // 6. Rules.
    {
        const RulesPanelFigures rf =
            rulesPanelFigures(rules_.rules(), static_cast<std::int64_t>(rules_.activeRules().size()),
                              rules_.isOnVacation() || rules_.isEmergencyPassActive(),
                              focus_.focusViolations(), selectedDay_, todayShown);
        // The hint is part of the kind: the status and figures change in place.
        card(
            QStringLiteral("rules") + QString::number(rf.showHint) + QLatin1Char('|') + q(rf.status) + n +
                QString::number(rf.blockedDate) + n + QString::number(rf.lastSevenDays) + n +
                QString::number(rf.appsCovered),
            [&]() -> QWidget* { return rulesPanel(rf); }, [&](QWidget* w) { setRulesPanelFigures(w, rf); });
    }
    // 7. Categories.
    if (!f.creditedPeriods.empty()) {
        // A day without credited periods gets no card here; one shown before then stays unclaimed
        // and is removed at the end.
        QString key = QStringLiteral("categories|");
        // Seventeen significant digits tell any two doubles apart, so even a tiny change in a
        // share changes the key.
        for (const CategoryShare& c : categoryBreakdown(f.creditedPeriods))
            key += q(c.name) + QLatin1Char('/') + QString::number(c.sessions) + QLatin1Char('/') +
                   QString::number(c.minutes) + QLatin1Char('/') + QString::number(c.share, 'g', 17) + n;
        card(
            key,
            [&]() -> QWidget* {
                return section(QStringLiteral("WHERE IT WENT"), QStringLiteral("Your focus, by app"),
                               new CategoryBreakdown(f.creditedPeriods));
            },
            [&](QWidget* w) {
                if (auto* panel = w->findChild<CategoryBreakdown*>()) panel->setPeriods(f.creditedPeriods);
            });
    }
    // 8. Blocked apps.
    if (!f.dayViolations.empty()) {
        // The key describes what the card shows: the total and up to five rows. This card has no
        // update function, so any change to its key builds it anew.
        QString key = QStringLiteral("blocked|") + QString::number(f.blockedHits) + n;
        for (std::size_t i = 0; i < f.dayViolations.size() && i < 5; ++i) {
            const FocusViolationModel& v = f.dayViolations[i];
            key += q(violationProgramName(v)) + QLatin1Char('/') + q(timeOfDayLabel(v.timestamp)) +
                   QLatin1Char('/') + q(violationSourceLabel(v, rules_.rules())) + n;
        }
        card(key, [&]() -> QWidget* {
            auto* content = new QWidget();
            auto* col = new QVBoxLayout(content);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(10);
            auto* head = new KitText(
                QString::number(f.blockedHits) + QStringLiteral(" blocked-app hit") +
                    (f.blockedHits == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" today"),
                [](const QWidget* w) {
                    return Theme::of(w).textTheme.bodyMedium.withWeight(800).withColor(kRed);
                });
            head->setObjectName(QStringLiteral("blockedHead"));
            col->addWidget(head);
            // The same limit of five as in the key above. The two must change together, or rows
            // could differ while the key stays equal.
            for (std::size_t i = 0; i < f.dayViolations.size() && i < 5; ++i) {
                const FocusViolationModel& v = f.dayViolations[i];
                auto* row = new QHBoxLayout();
                row->setSpacing(10);
                auto* lock = new ui::IconView(icons::lock, 16);
                lock->setColor(kRed);
                row->addWidget(lock);
                auto* t = new KitText(q(violationProgramName(v)) + QStringLiteral(" - ") +
                                          q(timeOfDayLabel(v.timestamp)),
                                      [](const QWidget* w) {
                                          return Theme::of(w).textTheme.bodyMedium.withWeight(600).withColor(
                                              TavixPalette::tavixOnSurface(w));
                                      });
                t->setMaxLines(1);
                t->setObjectName(QStringLiteral("blockedRow"));
                row->addWidget(t, 1);
                // A copy, because the alpha is changed for the chip's background while the text
                // keeps the full red.
                QColor chipBg = kRed;
                chipBg.setAlphaF(0.12);
                // Tagged with what blocked it (the rule, the session), not the discipline mode.
                auto* tag = new ObsidianChip(q(violationSourceLabel(v, rules_.rules())), chipBg, kRed);
                tag->setObjectName(QStringLiteral("blockedSource"));
                row->addWidget(tag);
                col->addLayout(row);
            }
            auto* surface = tintedSurface(content, kRed, 0.08, 0.18);
            return section(QStringLiteral("KEPT OUT"), QStringLiteral("Apps we blocked"), surface);
        });
    }
    // 9. Own sessions, the last eight, newest first.
    if (!f.ownSessions.empty()) {
        // Copies from the back of the list, which turns its order round. With 3 sessions all 3 are
        // taken, with 12 the last 8; the minimum keeps the end iterator inside the list.
        const auto& own = f.ownSessions;
        std::vector<FocusSessionModel> shown(
            own.rbegin(),
            own.rbegin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(own.size())));
        // The start time and texts are in the key next to the id, so an edited session updates the
        // list although its id is unchanged.
        QString key = QStringLiteral("sessions|");
        for (const FocusSessionModel& s : shown) {
            key += q(s.id) + QLatin1Char('/') + QString::number(s.startedAt.microsecondsSinceEpoch()) +
                   QLatin1Char('/') + QString::number(s.durationMinutes) + QLatin1Char('/') +
                   q(sessionStatusWord(s)) + QLatin1Char('/') + q(s.category.value_or("")) +
                   QLatin1Char('/') + q(s.taskTitle.value_or("")) + QLatin1Char('/') +
                   q(s.reflection.value_or("")) + n;
        }
        card(
            key,
            [&]() -> QWidget* {
                return section(QStringLiteral("RECENT"), QStringLiteral("Your sessions"),
                               new SessionList(shown));
            },
            [&](QWidget* w) {
                if (auto* list = w->findChild<SessionList*>()) list->setSessions(shown);
            });
    }
    // The new list is handed over before the leftover cards are deleted. Those go through
    // deleteLater(), because a rebuild can start from a click inside a card, whose handler still
    // has to return.
    columns_->setChildren(children);
    // The cards not kept go.
    for (auto& [k, w] : cards_)
        if (w) w->deleteLater();
    // cards_ now holds the page's cards in page order under their current keys, ready to be
    // matched by the next rebuild.
    cards_ = std::move(kept);
}

QStringList InsightsScreen::shownTexts() const {
    QStringList out;
    // Visibility is judged relative to columns_, so the texts count even while the page itself is
    // not on screen, and labels hidden inside a card are left out.
    for (auto* t : columns_->findChildren<ui::PlainText*>())
        if (t->isVisibleTo(columns_)) out << t->text();
    return out;
}

}  // namespace tavix
