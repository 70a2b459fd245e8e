/*
 * Shows one month of streak events together with the user's current streak, best streak and
 * freezes left. The constructor builds the frame and starts loadEvents(), which reads the events
 * once; from then on rebuild() filters them by month_ and refills labels and list after a provider
 * change, a month step or a new frame. buildFrame() must have made the widgets before rebuild()
 * runs, and it runs again when a resize crosses the desktop boundary. Events, month and loading
 * state live outside the widgets, so they survive that change of frame.
 */
#include "app/screens/insights/streak_history_screen.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/providers/user_provider.h"
#include "app/services/database/database_service.h"
#include "app/theme/app_theme.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/icon.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kGreen(0x2E, 0xCC, 0x71);
const QColor kRed(0xE7, 0x4C, 0x3C);
const QColor kAccent(0xFF, 0x6A, 0x3D);
const QColor kBlue(0x3A, 0x7B, 0xFF);
constexpr ui::IconGlyph kBroken{0xe8e3};    // a falling trend
constexpr ui::IconGlyph kFreeze{0xeb3b};    // a snowflake
constexpr ui::IconGlyph kNoEvents{0xe615};  // a calendar with a cross

// There is no default label, so a compiler with switch warnings can point out an event type added
// later. The last return covers a value that matches no case.
QColor colorOf(StreakEventType t) {
    switch (t) {
        case StreakEventType::gained:
            return kGreen;
        case StreakEventType::broken:
            return kRed;
        case StreakEventType::freezeUsed:
            return kAccent;
    }
    return kAccent;
}

// Has to know the same types as colorOf(), since eventRow() combines both. A value that matches no
// case gets the flame.
ui::IconGlyph iconOf(StreakEventType t) {
    switch (t) {
        case StreakEventType::gained:
            return icons::fire;
        case StreakEventType::broken:
            return kBroken;
        case StreakEventType::freezeUsed:
            return kFreeze;
    }
    return icons::fire;
}

// A card on the theme's low surface colour.
class LowSurface : public ObsidianSurface {
  public:
    using ObsidianSurface::ObsidianSurface;

  protected:
    // The colour is looked up at each restyle so that it follows the theme, and is set before the
    // base class does its own restyling.
    void restyle() override {
        setColor(TavixPalette::tavixSurfaceLow(this));
        ObsidianSurface::restyle();
    }
};

// The hero's 46 dp square: the accent at 14 % under a flame.
class FlameBadge : public QWidget {
  public:
    // Fixed in both directions, so the layout takes sizeHint() as the exact size and the badge
    // stays square.
    FlameBadge() { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
    QSize sizeHint() const override {
        // The scale is read at each call, so the size follows a change of scale once the layout
        // asks again.
        const int d = qRound(R::of(this).dp(46));
        return {d, d};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = kAccent;
        tint.setAlphaF(0.14);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        // The flame is centred in the square: at a scale of 1 the badge is 46 wide and the icon
        // 24, which leaves (46 - 24) / 2 = 11 on each side.
        const double s = R::of(this).dp(24);
        ui::paintIcon(p, QRectF((width() - s) / 2, (height() - s) / 2, s, s), icons::fire, s, kAccent);
    }
};

// Returns a card without a parent; the list layout in rebuild() takes it over. The figures are
// copied into labels, so the event need not outlive the call.
QWidget* eventRow(const StreakEventModel& e) {
    const QColor color = colorOf(e.type);
    auto* content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* badge = new ObsidianSurface(new ui::IconView(iconOf(e.type), 20));
    QColor tint = color;
    // 28 of 255 is about 11 % opacity, enough for a tint behind the icon in the same hue.
    tint.setAlpha(28);
    badge->setColor(tint);
    badge->setBorderColor(Qt::transparent);
    badge->setPaddingDp(QMarginsF(9, 9, 9, 9));
    // The icon was handed straight to the surface, so it is fetched back as the badge's child to
    // get its colour.
    badge->findChild<ui::IconView*>()->setColor(color);
    // Keeps the badge at its own size; the text column takes the spare width through its stretch
    // of 1.
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(badge);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = new KitText(streakEventText(e), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodyMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    title->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(new KitText(streakEventDate(e.date), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
    }));
    row->addLayout(texts, 1);
    // The count of remaining freezes is shown for this type alone. colorOf() gives it the accent,
    // so the tint behind the chip matches the chip's text.
    if (e.type == StreakEventType::freezeUsed) {
        row->addWidget(
            new ObsidianChip(QString::number(e.freezesRemaining) + QStringLiteral(" left"), tint, kAccent));
    }
    auto* card = new LowSurface(content);
    card->setPaddingDp(QMarginsF(14, 12, 14, 12));
    return card;
}

}  // namespace

// The surface starts without a child and gets its content at the end, once all labels exist. The
// zeros set here are placeholders until setValues() is called.
StreakHero::StreakHero(QWidget* parent) : ObsidianSurface(nullptr, parent) {
    setObjectName(QStringLiteral("streakHero"));
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    col->addWidget(new FlameBadge(), 0, Qt::AlignLeft);
    streak_ = new KitText(QStringLiteral("0d"), [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.displayLarge.withFamily(TextStyle::Family::SpaceGrotesk)
            .withSize(R::of(w).sp(54))
            .withWeight(700)
            .withHeight(1.05)
            .withColor(TavixPalette::tavixOnSurface(w));
    });
    streak_->setWordWrap(false);
    streak_->setObjectName(QStringLiteral("heroStreak"));
    col->addWidget(streak_);
    col->addWidget(new KitText(QStringLiteral("Current focus streak"), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodyMedium.withWeight(600).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    }));
    col->addSpacing(6);
    auto* facts = new QHBoxLayout();
    facts->setSpacing(16);
    // The first parameter is a reference to a pointer, so the helper both creates the value label
    // and stores it in best_ or freezes_, where setValues() finds it.
    auto fact = [](KitText*& value, const QString& label) {
        auto* box = new QWidget();
        auto* c = new QVBoxLayout(box);
        c->setContentsMargins(0, 0, 0, 0);
        c->setSpacing(2);
        value = new KitText(QStringLiteral("0"), [](const QWidget* w) {
            return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        value->setWordWrap(false);
        c->addWidget(value);
        auto* l = new KitText(label, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        l->setWordWrap(false);
        c->addWidget(l);
        return box;
    };
    facts->addWidget(fact(best_, QStringLiteral("Personal best")));
    // Gets just its width here. Its colour depends on the theme and is set in restyle().
    line_ = new QWidget();
    line_->setFixedWidth(1);
    facts->addWidget(line_);
    facts->addWidget(fact(freezes_, QStringLiteral("Freezes left")));
    facts->addStretch(1);
    col->addLayout(facts);
    setChild(content);
    setPaddingDp(QMarginsF(28, 28, 28, 28));
}

// The two streaks are lengths in days and get a "d"; the freezes are a plain count.
void StreakHero::setValues(std::int64_t current, std::int64_t best, std::int64_t freezes) {
    streak_->setText(QString::number(current) + QStringLiteral("d"));
    best_->setText(QString::number(best) + QStringLiteral("d"));
    freezes_->setText(QString::number(freezes));
}

QString StreakHero::streakText() const {
    return streak_->text();
}

void StreakHero::restyle() {
    QLinearGradient g(0, 0, 1, 1);
    // The gradient's coordinates are fractions of the painted shape, so (0, 0) to (1, 1) runs from
    // the top left to the bottom right corner at any size.
    g.setCoordinateMode(QGradient::ObjectBoundingMode);
    if (isLight()) {
        g.setColorAt(0, QColor(0xFF, 0xF4, 0xEC));
        g.setColorAt(1, Qt::white);
    } else {
        g.setColorAt(0, QColor(0x2A, 0x16, 0x0F));
        g.setColorAt(1, QColor(0x15, 0x1C, 0x26));
    }
    setGradient(g);
    // A plain QWidget has no colour of its own to follow the theme, so its style sheet is written
    // again with the current outline colour.
    line_->setStyleSheet(QStringLiteral("background:%1;").arg(TavixPalette::tavixOutline(this).name()));
    ObsidianSurface::restyle();
}

// The local weekday, month and day, without a year, as in "Mon, Jan 5".
QString streakEventDate(const DateTime& date) {
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTime::Fields f = date.toLocal().fields();
    // Maps weekday numbers to a table that starts on Monday: 1 gives (1 + 6) % 7 = 0, and Sunday
    // gives 6 whether it is counted as 7 or as 0.
    return QString::fromLatin1(kDays[(f.weekday + 6) % 7]) + QStringLiteral(", ") +
           QString::fromLatin1(kMonths[f.month - 1]) + QLatin1Char(' ') + QString::number(f.day);
}

// A gain that leads to a streak of 1 or less reads as a start, from 2 on as an extension. A break
// quotes the length before the event, as that is the streak that was lost. A type that matches no
// case gives an empty text.
QString streakEventText(const StreakEventModel& e) {
    switch (e.type) {
        case StreakEventType::gained:
            return e.streakAfter > 1 ? QStringLiteral("Streak extended to %1 days").arg(e.streakAfter)
                                     : QStringLiteral("Streak started");
        case StreakEventType::broken:
            return QStringLiteral("Streak broken at %1 days").arg(e.streakBefore);
        case StreakEventType::freezeUsed:
            return QStringLiteral("Freeze used — chain saved");
    }
    return {};
}

// Works on a running month number so that a step of any size crosses years. December 2024 plus one
// is 2024 * 12 + 11 + 1 = 24300, which is year 2025, month 1. January 2025 minus one is 24299,
// which is year 2024, month 12.
DateTime shiftedMonth(const DateTime& month, int step) {
    const DateTime::Fields f = month.toLocal().fields();
    std::int64_t index = static_cast<std::int64_t>(f.year) * 12 + (f.month - 1) + step;
    // Integer division in C++ rounds towards zero, so a negative index needs rounding down by
    // hand: -1 gives year -1 and month 12, where plain division would give year 0 and month 0.
    const std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
    const std::int64_t m = index - year * 12 + 1;
    return localMidnight(year, m, 1);
}

// No provider is passed in: the page uses the shared UserProvider both for the signal and for the
// figures.
StreakHistoryScreen::StreakHistoryScreen(QWidget* parent)
    : ObsidianScaffold(QStringLiteral("STREAK HISTORY"), QStringLiteral("Your streak"), nullptr, parent) {
    setObjectName(QStringLiteral("StreakHistoryScreen"));
    setSubtitle(QStringLiteral("Every day your chain grew, broke, or was saved by a freeze."));
    setBottomPadding(40);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setToolTip(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        // When there is no earlier page to return to, pop() reports false and the dashboard is
        // opened instead. Outside a router the click does nothing.
        if (auto* router = ui::Router::of(this))
            if (!router->pop()) router->goBack(QStringLiteral("/dashboard"));
    });
    setLeading(back);
    const DateTime::Fields now = DateTime::now().toLocal().fields();
    // month_ is the first of a month at local midnight, here and after each step.
    month_ = localMidnight(now.year, now.month, 1);
    connect(&UserProvider::instance(), &UserProvider::changed, this, [this] { rebuild(); });
    // The frame comes before the load because loadEvents() ends in rebuild(), which uses tiles,
    // arrows and list without null checks. Until then the list shows the loading view.
    buildFrame(R::of(this).isDesktop());
    fireAndForget(loadEvents(), "[StreakHistory] load");
}

// Makes a full set of widgets for one of the two layouts and points the members at them. Nothing
// is carried over from the earlier widgets: the rebuild at the end fills the new ones from the
// page's state.
void StreakHistoryScreen::buildFrame(bool desktop) {
    desktop_ = desktop;
    // Lets resizeEvent() act from now on; resizes that arrive earlier are ignored.
    built_ = true;
    // Desktop: the page stands still and the history list scrolls.
    setScrollOnDesktop(!desktop);
    content_ = new QWidget();
    auto* figures = new QHBoxLayout();
    figures->setSpacing(10);
    // Made with empty values, which rebuild() fills in before this function returns.
    tiles_[0] = new ObsidianMetricTile(QString(), QStringLiteral("Current streak"), kBlue);
    tiles_[1] = new ObsidianMetricTile(QString(), QStringLiteral("Best"), kAccent);
    tiles_[2] = new ObsidianMetricTile(QString(), QStringLiteral("Freezes left"), kAccent);
    for (auto* t : tiles_) figures->addWidget(t, 1);
    auto* counts = new QHBoxLayout();
    counts->setSpacing(10);
    // The order gained, broken, freezes used must match the numeric values of StreakEventType,
    // because counts() uses the type as its index and rebuild() copies by position.
    countTiles_[0] = new ObsidianMetricTile(QStringLiteral("0"), QStringLiteral("Gained"), kGreen);
    countTiles_[1] = new ObsidianMetricTile(QStringLiteral("0"), QStringLiteral("Broken"), kRed);
    // The month's freezes spent; "Freezes left" above is what remains.
    countTiles_[2] = new ObsidianMetricTile(QStringLiteral("0"), QStringLiteral("Freezes used"), kAccent);
    for (auto* t : countTiles_) counts->addWidget(t, 1);

    auto* selector = new QHBoxLayout();
    prev_ = new ObsidianIconButton(icons::chevronLeft);
    prev_->setToolTip(QStringLiteral("Previous month"));
    next_ = new ObsidianIconButton(icons::chevronRight);
    next_->setToolTip(QStringLiteral("Next month"));
    monthLabel_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    monthLabel_->setAlignment(Qt::AlignCenter);
    selector->addWidget(prev_);
    selector->addWidget(monthLabel_, 1);
    selector->addWidget(next_);
    // Stepping back has no limit; a month without events shows the empty state.
    connect(prev_, &QAbstractButton::clicked, this, [this] { shiftMonth(-1); });
    // The button stays enabled on the current month and is merely faded by rebuild(), so the
    // refusal to step into the future has to be made here.
    connect(next_, &QAbstractButton::clicked, this, [this] {
        if (!isCurrentMonth()) shiftMonth(1);
    });

    auto* listBox = new QWidget();
    list_ = new QVBoxLayout(listBox);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(10);
    // An earlier desktop frame may have set this. rebuild() takes null to mean that the layout has
    // no hero.
    hero_ = nullptr;

    if (!desktop) {
        // One column: figures, month counts, month selector, list. The stretch at the end keeps a
        // short list at the top.
        auto* col = new QVBoxLayout(content_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(14);
        col->addLayout(figures);
        col->addLayout(counts);
        col->addLayout(selector);
        col->addWidget(listBox);
        col->addStretch(1);
        // The figure tiles live only in this layout.
    } else {
        // The figure tiles are not shown on desktop: the hero carries the same figures.
        for (auto* t : tiles_) t->hide();
        auto* row = new QHBoxLayout(content_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(20);
        auto* left = new QWidget();
        // The left column keeps this width and the history panel gets all the rest through its
        // stretch.
        left->setFixedWidth(390);
        auto* leftCol = new QVBoxLayout(left);
        leftCol->setContentsMargins(0, 0, 0, 0);
        leftCol->setSpacing(14);
        hero_ = new StreakHero();
        leftCol->addWidget(hero_);
        leftCol->addLayout(counts);
        leftCol->addStretch(1);
        // The tiles stay owned (hidden) so that their values are kept for tests and a resize.
        auto* hidden = new QWidget(left);
        hidden->hide();
        // setLayout() makes the tiles children of the hidden widget. Without it they would have no
        // parent and so nothing to delete them with the page.
        hidden->setLayout(figures);
        row->addWidget(left, 0, Qt::AlignTop);
        auto* panel = new QWidget();
        auto* pcol = new QVBoxLayout(panel);
        pcol->setContentsMargins(0, 0, 0, 0);
        pcol->setSpacing(14);
        // The selector is placed outside the scroll area, so the month and its arrows stay in view
        // while the list moves.
        pcol->addLayout(selector);
        auto* scroll = new QScrollArea();
        // The content follows the width of the viewport, so long titles wrap. This is needed
        // because the horizontal scroll bar is switched off.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget();
        auto* icol = new QVBoxLayout(inner);
        // The right margin leaves a gap between the cards and the vertical scroll bar.
        icol->setContentsMargins(0, 0, 6, 0);
        icol->addWidget(listBox);
        icol->addStretch(1);
        scroll->setWidget(inner);
        styleScrollArea(scroll, this);
        pcol->addWidget(scroll, 1);
        auto* surface = new ObsidianSurface(panel);
        surface->setObjectName(QStringLiteral("historyPanel"));
        row->addWidget(surface, 1);
    }
    setBody(content_);
    rebuild();
}

void StreakHistoryScreen::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // The comparison with desktop_ limits the costly new frame to a resize that crosses the
    // boundary; other resizes are left to the layouts.
    if (built_ && R::of(this).isDesktop() != desktop_) buildFrame(R::of(this).isDesktop());
}

// The clock is read at each call, so once a new month begins with the page open, the next arrow
// can step into it.
bool StreakHistoryScreen::isCurrentMonth() const {
    const DateTime::Fields now = DateTime::now().toLocal().fields();
    const DateTime::Fields m = month_.toLocal().fields();
    return now.year == m.year && now.month == m.month;
}

// Compares the local year and month of each event. One at 23:30 on the 31st stays in that month
// even where its UTC date is already the 1st.
std::vector<StreakEventModel> StreakHistoryScreen::monthEvents() const {
    const DateTime::Fields m = month_.toLocal().fields();
    std::vector<StreakEventModel> out;
    for (const auto& e : events_) {
        const DateTime::Fields f = e.date.toLocal().fields();
        if (f.year == m.year && f.month == m.month) out.push_back(e);
    }
    // Newest first. The stable sort keeps events with equal dates in the order they were loaded,
    // so they do not swap places between rebuilds.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return b.date < a.date; });
    return out;
}

// Accepts any step: the limit at the current month is kept by the arrow's handler, not here.
void StreakHistoryScreen::shiftMonth(int step) {
    month_ = shiftedMonth(month_, step);
    rebuild();
}

// Called from the constructor alone, so later provider changes refresh the streak figures but not
// the events.
QCoro::Task<> StreakHistoryScreen::loadEvents() {
    AliveGuard<StreakHistoryScreen> alive(this);
    // Declared outside the try block so that an error leaves an empty list and the code below
    // still runs.
    std::vector<StreakEventModel> events;
    try {
        DatabaseService* db = co_await DatabaseService::getInstance();
        events = db->getStreakEvents();
    } catch (const std::exception& e) {
        // The page opens with no events rather than loading for ever.
        log::debug(std::string("[StreakHistory] load error: ") + e.what());
    }
    // Both outcomes pass here. The page may have gone during the wait, so no member is used before
    // this test.
    if (!alive) co_return;
    events_ = std::move(events);
    // Has to be cleared before the rebuild, since rebuild() and counts() both branch on it.
    loading_ = false;
    rebuild();
}

// Read from the label, so this is the title as last shown by rebuild().
QString StreakHistoryScreen::monthTitle() const {
    return monthLabel_->text();
}
QStringList StreakHistoryScreen::rowTexts() const {
    return rows_;
}
// Events per type in the shown month. While loading, the result is three zeros, which the tiles
// then show.
std::array<std::int64_t, 3> StreakHistoryScreen::counts() const {
    std::array<std::int64_t, 3> c{};
    if (loading_) return c;
    // The type's numeric value is the index, so it must lie between 0 and 2. A further event type
    // needs a larger array and another tile.
    for (const auto& e : monthEvents()) ++c[static_cast<int>(e.type)];
    return c;
}
// Empty while the list shows events or the loading view.
QString StreakHistoryScreen::emptyTitle() const {
    return emptyTitle_;
}

void StreakHistoryScreen::rebuild() {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    const UserModel& user = UserProvider::instance().user();
    // Present in the desktop layout alone; the tiles below are filled in both, even when hidden.
    if (hero_) hero_->setValues(user.currentStreak, user.longestStreak, user.streakFreezesRemaining);
    tiles_[0]->setValue(QString::number(user.currentStreak) + QStringLiteral("d"));
    tiles_[1]->setValue(QString::number(user.longestStreak) + QStringLiteral("d"));
    tiles_[2]->setValue(QString::number(user.streakFreezesRemaining));
    const auto c = counts();
    for (int i = 0; i < 3; ++i) countTiles_[i]->setValue(QString::number(c[i]));
    const DateTime::Fields m = month_.toLocal().fields();
    monthLabel_->setText(QString::fromLatin1(kMonths[m.month - 1]) + QLatin1Char(' ') +
                         QString::number(m.year));
    // The effect is made once for each next button, which then owns it, and is reused by later
    // rebuilds. The cast below holds as long as no other kind of effect is put on this button.
    auto* fx = next_->graphicsEffect();
    if (!fx) {
        auto* opacity = new ui::FadeEffect(next_);
        next_->setGraphicsEffect(opacity);
        fx = opacity;
    }
    static_cast<ui::FadeEffect*>(fx)->setOpacity(isCurrentMonth() ? 0.35 : 1.0);

    // Empties the list first, whatever follows. Taking an item out does not delete its widget, so
    // that is done separately, and deferred because a button in the old content may have led here.
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // rows_ and emptyTitle_ mirror what the list shows, so they are cleared ahead of the early
    // returns below.
    rows_.clear();
    emptyTitle_.clear();
    // Without this branch the page would claim that a month is empty before its events have been
    // read.
    if (loading_) {
        list_->addWidget(new TavixLoadingView(QStringLiteral("LOADING"),
                                              QStringLiteral("Reading your streak history..."), true));
        return;
    }
    // Fetched once, so the rows and the test for an empty month rest on the same list.
    const auto events = monthEvents();
    for (const auto& e : events) {
        rows_ << streakEventText(e);
        list_->addWidget(eventRow(e));
    }
    if (!events.empty()) return;
    EmptyStateOptions options;
    // An empty current month can still be filled, so it gets a button that leads to the focus
    // page. For another month the text just points to the arrows.
    if (isCurrentMonth()) {
        options.icon = icons::fire;
        options.title = QStringLiteral("Your streak starts with one session");
        options.message = QStringLiteral("Finish a focus session today and this calendar starts filling in.");
        options.actionLabel = QStringLiteral("START FOCUSING");
        options.onAction = [this] {
            if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/focus"));
        };
    } else {
        options.icon = kNoEvents;
        options.title = QStringLiteral("No streak activity this month");
        options.message = QStringLiteral("Use the arrows to check another month.");
    }
    emptyTitle_ = options.title;
    auto* surface = new ObsidianSurface(new TavixEmptyState(options));
    list_->addWidget(surface);
}

}  // namespace tavix
