/*
 * Shows the user's focus pools beside the pools open to discovery and lets the user create, join
 * and open them. A load fetches both lists from the backend, and a rebuild then makes the page
 * body anew from the stored state: a sign-in card, two panels on a desktop width, or two tabs with
 * a search field. The create sheet and the join dialog hand their input back to the screen, which
 * calls the backend, closes the overlay and loads again. Anything that resumes after a wait first
 * checks that its widget still exists, since the user can leave at any moment.
 */
#include "app/screens/pools/focus_pool_screen.h"

#include <QAction>
#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextCharFormat>
#include <QVBoxLayout>
#include <algorithm>

#include "app/providers/app_state.h"
#include "app/screens/pools/pool_kit.h"
#include "app/services/backend/backend_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/push/push_notification_service.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kPersonAdd{0xe7fe};
constexpr ui::IconGlyph kKey{0xe73c};
constexpr ui::IconGlyph kGroup{0xe7ef};
constexpr ui::IconGlyph kDateRange{0xe916};

// The backend and the models use std::string while the widgets use QString; this helper and the
// next convert between them, both as UTF-8, so names with accents or other scripts survive the
// round trip.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& t) {
    return t.toStdString();
}

// One sender for the whole program, built on first use. It is returned by reference because
// setPoolNoticeSender assigns to it in place, while sendPoolNotice tests and calls it.
PoolNoticeSender& noticeSender() {
    static PoolNoticeSender sender;
    return sender;
}

// A field under its label, which is also what a reader calls it.
QWidget* labelled(const QString& label, TavixTextField* field) {
    field->setFieldName(label);
    // The box has no parent yet. The layout or dialog that takes it in becomes its owner, and the
    // label and field go with it because the box's own layout makes them its children.
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(themeText(label, &TextTheme::labelMedium, 700, true, 12));
    col->addWidget(field);
    return box;
}

// A line edit's leading action needs a QIcon, not a widget, so the glyph is painted into a pixmap.
// With a pixel ratio of 2, the 36 by 36 pixels measure 18 by 18 in painter units, which is why the
// glyph is drawn at 18. The colour is fixed at this moment; another colour needs a new icon.
QIcon glyphIcon(ui::IconGlyph glyph, const QColor& color) {
    QPixmap pm(QSize(36, 36));
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    ui::paintIcon(p, QRectF(0, 0, 18, 18), glyph, 18, color);
    return QIcon(pm);
}

// A tab of the narrow layout: its label in the accent with an underline when selected.
class PoolTab : public QAbstractButton {
  public:
    // Being checkable, a tab flips its own check before it emits clicked. A click on the tab that
    // is already selected therefore unchecks it for an instant, and setCurrentTab, run by that
    // click, checks it again.
    explicit PoolTab(const QString& label, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The vertical policy is Fixed, so this height is the one the layout uses: the font's height
    // plus 24 pixels of room. The width is only a preference, as both tabs expand to share the
    // row.
    QSize sizeHint() const override { return {120, int(QFontMetricsF(tabFont()).height() + 24)}; }

  protected:
    QFont tabFont() const {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(this).sp(13), 800, 1.2, 0, {}}.font();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor c = isChecked() ? readableTextColor(this, colors::accent(), 13, 800)
                                     : TavixPalette::tavixOnSurfaceVariant(this);
        p.setFont(tabFont());
        p.setPen(c);
        p.drawText(QRectF(rect()), Qt::AlignCenter, text());
        // The thin outline runs under selected and unselected tabs alike, so the two join into one
        // line. The thicker accent bar is painted afterwards to cover it on the selected tab.
        p.fillRect(QRectF(0, height() - 1, width(), 1), TavixPalette::tavixOutline(this));
        if (isChecked()) p.fillRect(QRectF(0, height() - 2.5, width(), 2.5), colors::accent());
    }
};

// The public switch of the create sheet.
class PublicSwitch : public QAbstractButton {
  public:
    explicit PublicSwitch(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCheckable(true);
        // Set before the sheet connects to toggled, so this first change reaches no handler. The
        // sheet shows its opening state through its own refresh instead.
        setChecked(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Public pool"));
        setFixedSize(46, 26);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // With the fixed size of 46 by 26, the inset track is 44 by 24 and the knob is 24 - 6 = 18
        // across. Switched on, the knob starts at x = 45 - 3 - 18 = 24; switched off, at 1 + 3 =
        // 4. That leaves a gap of 3 to the track on either side.
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(isChecked() ? Qt::NoPen : QPen(TavixPalette::tavixOutline(this), 1));
        p.setBrush(isChecked() ? colors::accent() : TavixPalette::tavixSurfaceHigh(this));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const double d = r.height() - 6;
        const double x = isChecked() ? r.right() - 3 - d : r.left() + 3;
        p.setBrush(isChecked() ? QColor(Qt::white) : TavixPalette::tavixOnSurfaceVariant(this));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(x, r.top() + 3, d, d));
    }
};

// The date row: calendar icon, the range, and the hint below.
class DateRow : public QAbstractButton {
  public:
    // The label is made by the sheet, which keeps a pointer to it for later text changes; the row
    // only places it in its layout and so becomes its parent.
    DateRow(KitText* label, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Date range"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        auto* icon = new ui::IconView(kDateRange, 22);
        icon->setColor(colors::accent());
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* col = new QVBoxLayout();
        col->setSpacing(2);
        col->addWidget(label);
        col->addWidget(
            themeText(QStringLiteral("Click to change date range"), &TextTheme::bodySmall, 0, true, 12));
        row->addLayout(col, 1);
        // The icon and texts would otherwise take the press themselves, and only the bare margins
        // would act as a button. This has to follow addLayout: the texts in the inner column
        // become children of the row only then, and findChildren would miss them earlier.
        for (QWidget* w : findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
        // The fill depends on whether the pointer is over the row, so the event handler below asks
        // for a repaint on each enter and leave.
        p.setBrush(underMouse() ? TavixPalette::tavixSurfaceHigh(this) : TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }
};

// Moves a moment to another calendar day but keeps its local time of day. With keepTime at
// 14:05:20, the result is 14:05:20 on day d. Anything finer than a second is not carried over.
DateTime fromQDate(const QDate& d, const DateTime& keepTime) {
    const DateTime::Fields f = keepTime.toLocal().fields();
    return DateTime::local(d.year(), d.month(), d.day(), f.hour, f.minute, f.second);
}

// The calendar day is taken in local time, to match fromQDate. Reading it in another zone could
// shift a moment near midnight to the neighbouring day.
QDate toQDate(const DateTime& t) {
    const DateTime::Fields f = t.toLocal().fields();
    return QDate(f.year, f.month, f.day);
}

}  // namespace

// The new sender replaces the earlier one for all later notices. Passing an empty sender brings
// back the push service.
void setPoolNoticeSender(PoolNoticeSender sender) {
    noticeSender() = std::move(sender);
}

void sendPoolNotice(std::string poolId, std::string title, std::string body, std::string event) {
    // An installed sender takes the notice over completely and the push service is not called.
    // Without one, the event name travels as an entry of the push data, and the caller does not
    // wait for the delivery.
    if (noticeSender()) {
        noticeSender()(std::move(poolId), std::move(title), std::move(body), std::move(event));
        return;
    }
    PushData data;
    data.emplace_back("event", std::move(event));
    fireAndForget(PushNotificationService::notifyPoolMembers(std::move(poolId), std::move(title), std::move(body),
                                                             std::move(data)),
                  "[Pools] notice");
}

// First and last day the date picker offers, given as plain days. If today is day 100, the range
// runs from day 99 to day 465, so the sheet's default start of today lies inside it.
std::pair<QDate, QDate> poolDateBounds(const QDate& today) {
    return {today.addDays(-1), today.addDays(365)};
}

// ---- CreatePoolSheet ----

CreatePoolSheet::CreatePoolSheet(const QString& initialDisplayName, CreateCallback onCreate, QWidget* parent)
    : KitWidget(parent), onCreate_(std::move(onCreate)) {
    setObjectName(QStringLiteral("CreatePoolSheet"));
    start_ = DateTime::now();
    // 604800 seconds are 7 times 24 hours, so a new pool runs for a week unless the user picks
    // other dates.
    end_ = start_ + std::chrono::seconds(604800);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(22, 12, 22, 22);
    col->setSpacing(14);
    auto* handle = new QWidget();
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(QStringLiteral("background: rgba(128,128,128,0.45); border-radius: 2px;"));
    col->addWidget(handle, 0, Qt::AlignHCenter);
    col->addWidget(themeText(QStringLiteral("Create a Focus Pool"), &TextTheme::titleLarge, 800, false));
    col->addWidget(themeText(QStringLiteral("Rally a group around a shared goal and compete on focus time."),
                             &TextTheme::bodyMedium, 0, true));
    name_ = new TavixTextField();
    name_->setObjectName(QStringLiteral("poolName"));
    col->addWidget(labelled(QStringLiteral("Pool name"), name_));
    goal_ = new TavixTextField();
    goal_->setObjectName(QStringLiteral("poolGoal"));
    goal_->setHint(QStringLiteral("What are you all working toward?"));
    col->addWidget(labelled(QStringLiteral("Shared goal"), goal_));
    display_ = new TavixTextField();
    display_->setObjectName(QStringLiteral("poolDisplayName"));
    display_->setText(initialDisplayName);
    col->addWidget(labelled(QStringLiteral("Your display name"), display_));
    // Created empty, like the two texts of the public row below. The refresh that ends the
    // constructor fills them, so their wording lives in one place.
    dateLabel_ = themeText(QString(), &TextTheme::bodyLarge, 700, false);
    auto* dateRow = new DateRow(dateLabel_);
    dateRow->setObjectName(QStringLiteral("poolDates"));
    dateRow_ = dateRow;
    connect(dateRow, &QAbstractButton::clicked, this, [this] { fireAndForget(pickDates(), "[Pools] date range"); });
    col->addWidget(dateRow);
    auto* publicRow = new QHBoxLayout();
    auto* publicCol = new QVBoxLayout();
    publicCol->setSpacing(2);
    publicTitle_ = themeText(QString(), &TextTheme::bodyLarge, 700, false);
    publicText_ = themeText(QString(), &TextTheme::bodySmall, 0, true, 12);
    publicCol->addWidget(publicTitle_);
    publicCol->addWidget(publicText_);
    publicRow->addLayout(publicCol, 1);
    auto* sw = new PublicSwitch();
    sw->setObjectName(QStringLiteral("publicSwitch"));
    switch_ = sw;
    // The switch holds its own checked state, and this handler copies it to public_, the value
    // that create() sends and refresh() words. Changing public_ alone would leave the switch
    // showing the old choice.
    connect(sw, &QAbstractButton::toggled, this, [this](bool on) {
        public_ = on;
        refresh();
    });
    publicRow->addWidget(sw, 0, Qt::AlignVCenter);
    col->addLayout(publicRow);
    auto* create = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("CREATE POOL"));
    create->setObjectName(QStringLiteral("createPool"));
    create->setFillColor(colors::accent());
    create->setFullWidth(true);
    createButton_ = create;
    // The local button is also called create and hides the method of that name, so the call has to
    // go through this->.
    connect(create, &QAbstractButton::clicked, this, [this] { fireAndForget(this->create(), "[Pools] create"); });
    col->addWidget(create);
    // Must come last: refresh uses the labels and the create button without checking that they
    // exist.
    refresh();
}

QString CreatePoolSheet::dateText() const {
    return poolDateText(start_) + QStringLiteral(" → ") + poolDateText(end_);
}

// Answers with the text on the label, so it tells what the user sees as of the last refresh.
QString CreatePoolSheet::publicTitle() const {
    return publicTitle_->text();
}

// Takes the two moments as they are. The limits on the days come from the picker's bounds, not
// from here.
void CreatePoolSheet::setRange(const DateTime& start, const DateTime& end) {
    start_ = start;
    end_ = end;
    refresh();
}

// Brings everything that can change on the sheet in line with start_, end_, public_ and creating_.
// Code that alters one of these calls this afterwards, or the sheet keeps showing the old state.
void CreatePoolSheet::refresh() {
    dateLabel_->setText(dateText());
    publicTitle_->setText(public_ ? QStringLiteral("Public pool") : QStringLiteral("Private pool"));
    publicText_->setText(public_ ? QStringLiteral("Shows on Discover — anyone can join instantly.")
                                 : QStringLiteral("Shows on Discover by name, but people need the invite code to join."));
    // createButton_ is set once, in the constructor, to a TavixButton, which is what makes this
    // unchecked cast valid. Another kind of button there would need a change here too.
    auto* b = static_cast<TavixButton*>(createButton_);
    b->setLabel(creating_ ? QStringLiteral("CREATING...") : QStringLiteral("CREATE POOL"));
    b->setEnabled(!creating_);
}

// Opens the picker on the current range and waits for it to close. The days go in as copies, so
// the dialog does not read from the sheet while it is open.
QCoro::Task<> CreatePoolSheet::pickDates() {
    AliveGuard<CreatePoolSheet> alive(this);
    const auto [first, last] = poolDateBounds(toQDate(DateTime::now()));
    const QDate start = toQDate(start_), end = toQDate(end_);
    ui::Future<QVariant> picked = showTavixDialog(
        this, [start, end, first, last] { return new DateRangePicker(start, end, first, last); });
    const std::optional<QVariant> result = co_await picked;
    // Closing the picker without an answer leaves the range untouched. So does an answer that is
    // not a list of exactly two values, as a QVariant of another kind turns into an empty list.
    if (!alive || !result) co_return;
    const QVariantList range = result->toList();
    if (range.size() != 2) co_return;
    // Each end keeps its own time of day; only the day changes. A start at 09:30 stays at 09:30 on
    // the newly picked day.
    setRange(fromQDate(range[0].toDate(), start_), fromQDate(range[1].toDate(), end_));
}

// Checks the form, then hands it to the callback given by the screen. A second call during a
// running creation returns at once, so one form cannot start two pools at the same time.
QCoro::Task<> CreatePoolSheet::create() {
    if (creating_) co_return;
    AliveGuard<CreatePoolSheet> alive(this);
    // The texts are cleaned before the checks, and the cleaned strings are also the ones sent. An
    // entry that cleaning reduces to nothing therefore counts as not filled in.
    const std::string name = ContentSafetyService::clean(s(name_->text()), 80);
    const std::string goal = ContentSafetyService::clean(s(goal_->text()), 180);
    const std::string display = ContentSafetyService::clean(s(display_->text()), 40);
    // Only the name and the goal are required. An empty display name passes here and is sent on as
    // no value rather than as an empty string.
    if (name.empty() || goal.empty()) {
        showTavixSnack(this, QStringLiteral("Fill in title and goal."));
        co_return;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    entries.emplace_back("Pool name", name);
    entries.emplace_back("Shared goal", goal);
    entries.emplace_back("Display name", display);
    if (auto refusal = ContentSafetyService::validateMany(entries, true)) {
        showTavixSnack(this, q(*refusal));
        co_return;
    }
    // Set only after the checks have passed, because their early returns do not reset it. Set any
    // earlier, a refused form would leave the button disabled.
    creating_ = true;
    refresh();
    std::optional<std::string> displayName;
    if (!display.empty()) displayName = display;
    try {
        // The callback's answer is not used here: on success the screen closes this sheet itself,
        // and on failure it shows the message. An exception is logged and then treated like any
        // other end, so the button comes back.
        co_await onCreate_(name, goal, start_, end_, displayName, public_);
    } catch (const std::exception& e) {
        log::debug(std::string("[Pools] create error: ") + e.what());
    }
    // A successful creation has closed the sheet in the meantime, so it may already be deleted
    // here. Its members can be touched only after this check.
    if (!alive) co_return;
    creating_ = false;
    refresh();
}

void CreatePoolSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixPageBackground(this));
    p.drawRoundedRect(QRectF(rect()), 16, 16);
}

// ---- FocusPoolScreen ----

FocusPoolScreen::FocusPoolScreen(QWidget* parent)
    : ObsidianScaffold(QStringLiteral("ACCOUNTABILITY"), QStringLiteral("Focus Pools"), nullptr, parent) {
    setObjectName(QStringLiteral("FocusPoolScreen"));
    setSubtitle(QStringLiteral("Group accountability rooms with rankings and streaks."));
    setBottomPadding(40);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setToolTip(QStringLiteral("Back"));
    // Goes back to the previous page. When there is none to pop, as when the screen was opened
    // directly, it leads to the dashboard, so the button still does something.
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (auto* router = ui::Router::of(this))
            if (!router->pop()) router->go(QStringLiteral("/dashboard"));
    });
    setLeading(back);
    auto* join = new ObsidianIconButton(kPersonAdd);
    join->setToolTip(QStringLiteral("Join with code"));
    join->setObjectName(QStringLiteral("joinAction"));
    connect(join, &QAbstractButton::clicked, this, [this] { fireAndForget(showJoinDialog(), "[Pools] join"); });
    joinAction_ = join;
    setActions({join});
    // Both values decide which body rebuild makes, so they have to be set before it runs. The load
    // started afterwards reads the sign-in state again and fills the lists.
    wide_ = r().isDesktop();
    signedIn_ = BackendService::instance().hasUser();
    rebuild();
    fireAndForget(load(), "[Pools] load");
}

QCoro::Task<> FocusPoolScreen::load() {
    AliveGuard<FocusPoolScreen> alive(this);
    // Each load takes the next number and compares it after its waits. If load 1 is still waiting
    // when load 2 starts, generation_ is 2 and the late answer of load 1 is ignored. The
    // signed-out path counts too, so a load begun before signing out cannot bring the old lists
    // back.
    const std::uint64_t generation = ++generation_;
    BackendService& backend = BackendService::instance();
    signedIn_ = backend.hasUser();
    if (!signedIn_) {
        loading_ = false;
        rebuild();
        co_return;
    }
    // The rebuild right after this shows the loader in place of the lists. The flag goes down
    // again only in the newest load, so an outdated one cannot take the loader away too early.
    loading_ = true;
    rebuild();
    // The rows stay in local variables until both requests are over, so the page never shows a new
    // list next to an old one. After an exception, a list that was not fetched stays empty, and
    // the page still leaves its loading state.
    std::vector<CloudRow> mine, discover;
    try {
        mine = co_await backend.fetchMyPools();
        if (!alive) co_return;
        discover = co_await BackendService::instance().fetchDiscoverablePools();
    } catch (const std::exception& e) {
        log::debug(std::string("[Pools] load error: ") + e.what());
    }
    // A load that ended after a newer one started is dropped.
    if (!alive || generation != generation_) co_return;
    myPools_ = readPools(mine);
    publicPools_ = readPools(discover);
    loading_ = false;
    rebuild();
}

QCoro::Task<> FocusPoolScreen::openPool(std::string poolId) {
    AliveGuard<FocusPoolScreen> alive(this);
    auto* router = ui::Router::of(this);
    if (!router) co_return;
    // The page of a pool the user left must not stay in "My pools"; a join there adds it.
    ui::Future<QVariant> closed = router->push(QStringLiteral("/focus-pools/") + q(poolId));
    // Resumes only when the pool's page is closed, which may be much later. The screen can be gone
    // by then, hence the check before loading again.
    co_await closed;
    if (!alive) co_return;
    co_await load();
}

// Asks the backend at the moment of the action. signedIn_ holds only what the last load saw and
// may be out of date. When it returns false, the message and the change of page have already been
// handled, so callers just return.
bool FocusPoolScreen::ensureSignedIn() {
    if (BackendService::instance().hasUser()) return true;
    showTavixSnack(noticeHost(), QStringLiteral("Sign in to use Focus Pools."));
    if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/auth"));
    return false;
}

std::vector<FocusPoolModel> FocusPoolScreen::filteredPublicPools() const {
    return filterPools(publicPools_, search_);
}

// Works in two passes when the text comes from code. For "gym" with an empty field, the first pass
// only sets the field and returns; textChanged then calls this again with equal text, and that
// pass stores it and rebuilds the list once. Without a field, as in the wide layout, the text is
// stored directly and fills the field when the narrow body is next built.
void FocusPoolScreen::setSearchText(const QString& t) {
    if (searchField_ && searchField_->text() != t) {
        searchField_->setText(t);  // comes back through textChanged
        return;
    }
    search_ = t;
    if (clear_) clear_->setVisible(!search_.isEmpty());
    rebuildDiscover();
}

int FocusPoolScreen::currentTab() const {
    return tab_;
}

// An index outside the two tabs is clamped: -1 gives 0 and 5 gives 1. While loading or in the wide
// layout there is no stack, so the choice is only remembered, and narrowBody applies it later.
void FocusPoolScreen::setCurrentTab(int index) {
    tab_ = std::clamp(index, 0, 1);
    if (stack_) stack_->setCurrentIndex(tab_);
    for (int i = 0; i < tabs_.size(); ++i) tabs_[i]->setChecked(i == tab_);
}

// Tells the two lists apart by the property that poolList puts on each card. The search starts at
// the current body, so cards of a body already replaced do not turn up.
QList<PoolCard*> FocusPoolScreen::cards(bool mine) const {
    QList<PoolCard*> out;
    if (!content_) return out;
    for (PoolCard* c : content_->findChildren<PoolCard*>()) {
        if (c->property("mineList").toBool() == mine) out << c;
    }
    return out;
}

// The label exists only while a search without matches is on show; otherwise the text is empty.
QString FocusPoolScreen::noResultsText() const {
    return noResults_ ? noResults_->text() : QString();
}

// Builds one column of cards, or an empty state with buttons if there are no pools. The mine flag
// picks the wording and marks the cards; the discover flag lets private pools ask for a code.
QWidget* FocusPoolScreen::poolList(const std::vector<FocusPoolModel>& pools, bool mine, bool discover) {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    if (pools.empty()) {
        EmptyStateOptions o;
        o.icon = kGroup;
        o.compact = true;
        o.actionIsPrimary = false;  // the page's create button stands above the list
        if (mine) {
            o.title = QStringLiteral("No pools yet");
            o.message = QStringLiteral("Create a pool or join one with an invite code.");
            o.actionLabel = QStringLiteral("CREATE POOL");
            o.onAction = [this] { fireAndForget(showCreateDialog(), "[Pools] create"); };
            o.secondaryLabel = QStringLiteral("JOIN WITH CODE");
            o.onSecondary = [this] { fireAndForget(showJoinDialog(), "[Pools] join"); };
        } else {
            o.title = QStringLiteral("No pools to discover");
            o.message = QStringLiteral("Create the first pool and invite others to focus with you.");
            o.actionLabel = QStringLiteral("CREATE POOL");
            o.onAction = [this] { fireAndForget(showCreateDialog(), "[Pools] create"); };
        }
        col->addWidget(new TavixEmptyState(o));
        col->addStretch(1);
        return box;
    }
    for (const FocusPoolModel& pool : pools) {
        // Holds only in a list built with discover set, for a private pool the user has not
        // joined. A click on such a card opens the join dialog with that pool; on any other card
        // it opens the pool's page.
        const bool needsCode = discover && !pool.isPublic && !pool.isMember;
        // The click comes long after this loop, and the next load replaces the vector that pool
        // refers to. The card's handler therefore owns a copy.
        const FocusPoolModel copy = pool;
        QPointer<FocusPoolScreen> self(this);
        auto* card = new PoolCard(
            pool,
            [self, copy, needsCode] {
                if (!self) return;
                if (needsCode) {
                    fireAndForget(self->showJoinDialog(copy), "[Pools] join");
                } else {
                    fireAndForget(self->openPool(copy.id), "[Pools] open");
                }
            },
            mine, needsCode);
        card->setProperty("mineList", mine);
        col->addWidget(card);
    }
    col->addStretch(1);
    return box;
}

// Replaces only the list under the search field. A full rebuild on each keystroke would also
// replace the field and take the cursor away from the user while typing.
void FocusPoolScreen::rebuildDiscover() {
    if (!discoverList_) return;
    auto* l = discoverList_->layout();
    // takeAt removes the item from the layout but deletes neither it nor its widget, so both are
    // dealt with here. Taking index 0 until nothing is left avoids skipping items as the rest move
    // up.
    while (QLayoutItem* item = l->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);  // out of the page at once; deleted on the next turn
            w->deleteLater();
        }
        delete item;
    }
    // The old label was inside the widgets just removed, so the pointer must not outlive them. It
    // is set again only in the branch without matches.
    noResults_ = nullptr;
    const auto filtered = filteredPublicPools();
    const QString trimmed = search_.trimmed();
    // A search of blanks counts as no search: with no pools at all, the user then gets the usual
    // empty state with its create button instead of a message about a missing match.
    if (trimmed.isEmpty() || !filtered.empty()) {
        l->addWidget(themedScrollArea(poolList(filtered, false, true), this, true));
        return;
    }
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(12, 28, 12, 12);
    col->setSpacing(10);
    col->addWidget(new TintedIcon(icons::search, 32, [](const QWidget* w) { return TavixPalette::tavixOnSurfaceVariant(w); }),
                   0, Qt::AlignHCenter);
    auto* none =
        themeText(QStringLiteral("No pools match \"%1\"").arg(trimmed), &TextTheme::titleMedium, 800, false);
    none->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    noResults_ = none;
    col->addWidget(none);
    auto* hint = themeText(
        QStringLiteral("Private pools show here too — click one and enter its invite code to join."),
        &TextTheme::bodyMedium, 0, true);
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    col->addWidget(hint);
    col->addStretch(1);
    l->addWidget(box);
}

// Builds the tabs and, once loaded, a stack with one page for each. While loading it returns
// before the stack exists, so stack_, searchField_ and discoverList_ stay null and the methods
// using them check for that.
QWidget* FocusPoolScreen::narrowBody() {
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* tabRow = new QHBoxLayout();
    tabRow->setSpacing(0);
    tabs_.clear();
    for (int i = 0; i < 2; ++i) {
        auto* tab = new PoolTab(i == 0 ? QStringLiteral("MY POOLS") : QStringLiteral("DISCOVER"));
        tab->setChecked(i == tab_);
        connect(tab, &QAbstractButton::clicked, this, [this, i] { setCurrentTab(i); });
        tabs_ << tab;
        tabRow->addWidget(tab, 1);
    }
    col->addLayout(tabRow);
    if (loading_) {
        col->addWidget(new TavixLoadingView(QStringLiteral("LOADING POOLS"),
                                            QStringLiteral("Fetching your accountability pools..."), true));
        col->addStretch(1);
        return body;
    }
    auto* stack = new QStackedWidget();
    stack_ = stack;
    stack->addWidget(themedScrollArea(poolList(myPools_, true, false), this, true));
    auto* discover = new QWidget();
    auto* dcol = new QVBoxLayout(discover);
    dcol->setContentsMargins(0, 0, 0, 0);
    dcol->setSpacing(10);
    auto* searchRow = new QHBoxLayout();
    searchRow->setSpacing(6);
    auto* field = new TavixTextField();
    field->setObjectName(QStringLiteral("poolSearch"));
    field->setHint(QStringLiteral("Search pools by name"));
    field->edit()->addAction(glyphIcon(icons::search, TavixPalette::tavixOnSurfaceVariant(this)),
                             QLineEdit::LeadingPosition);
    // Restores the search after a rebuild. It comes before the connection to textChanged, so it
    // does not call setSearchText while the list below is still missing.
    field->setText(search_);
    searchField_ = field;
    searchRow->addWidget(field, 1);
    auto* clear = new ObsidianIconButton(icons::close);
    clear->setToolTip(QStringLiteral("Clear search"));
    clear->setObjectName(QStringLiteral("clearSearch"));
    clear->setVisible(!search_.isEmpty());
    clear_ = clear;
    searchRow->addWidget(clear, 0, Qt::AlignVCenter);
    connect(field, &TavixTextField::textChanged, this, [this](const QString& t) { setSearchText(t); });
    connect(clear, &QAbstractButton::clicked, this, [this] {
        if (searchField_) {
            searchField_->setText(QString());
            searchField_->edit()->clearFocus();
        }
        setSearchText(QString());
    });
    dcol->addLayout(searchRow);
    auto* list = new QWidget();
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    discoverList_ = list;
    dcol->addWidget(list, 1);
    stack->addWidget(discover);
    // Brings back the tab the user was on, since every rebuild makes a new stack that starts at
    // its first page.
    stack->setCurrentIndex(tab_);
    // The stack gets just over half of the height r() reports, within limits, and its lists scroll
    // inside it. A height of 900 gives 468; 400 would give 208 and is raised to 260; 1200 would
    // give 624 and is cut to 560. restyle repeats this formula, so the two must change together.
    const double h = std::clamp(0.52 * r().h(), 260.0, 560.0);
    stack->setFixedHeight(int(h));
    col->addWidget(stack);
    col->addStretch(1);
    // Fills the discover page and so needs discoverList_ and its layout, both set above.
    rebuildDiscover();
    return body;
}

// Builds one half of the wide layout. It shows loader, cards or an empty block under the same
// header, so creating a pool stays possible in all three states.
QWidget* FocusPoolScreen::panel(bool mine) {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* name = new KitText(mine ? QStringLiteral("MY POOLS") : QStringLiteral("DISCOVER"), [](const QWidget* w) {
        return Theme::of(w).textTheme.labelLarge.withSize(R::of(w).sp(14)).withColor(colors::accent());
    });
    name->setWordWrap(false);
    head->addWidget(name, 1, Qt::AlignVCenter);
    // Shared by the header's buttons and those of the empty block further down, so both places
    // open the same dialogs.
    auto openCreate = [this] { fireAndForget(showCreateDialog(), "[Pools] create"); };
    auto openJoin = [this] { fireAndForget(showJoinDialog(), "[Pools] join"); };
    if (mine) {
        auto* join = new TavixButton(TavixButton::Kind::Outlined, kKey, QStringLiteral("JOIN"));
        join->setObjectName(QStringLiteral("panelJoin"));
        connect(join, &QAbstractButton::clicked, this, openJoin);
        head->addWidget(join);
    }
    // The page's one primary action is MY POOLS' create; DISCOVER's opens the same sheet.
    auto* create =
        new TavixButton(mine ? TavixButton::Kind::Filled : TavixButton::Kind::Outlined, icons::add,
                        mine ? QStringLiteral("CREATE POOL") : QStringLiteral("CREATE PUBLIC POOL"));
    create->setObjectName(QStringLiteral("panelCreate"));
    if (mine) create->setFillColor(colors::accent());
    connect(create, &QAbstractButton::clicked, this, openCreate);
    head->addWidget(create);
    col->addLayout(head);
    auto* divider = new QWidget();
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(false);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(TavixPalette::tavixOutline(this).name(QColor::HexArgb)));
    col->addWidget(divider);
    if (loading_) {
        col->addWidget(new TavixLoadingView(QStringLiteral("LOADING POOLS"),
                                            QStringLiteral("Fetching accountability pools..."), true));
        col->addStretch(1);
    } else if (!(mine ? myPools_ : publicPools_).empty()) {
        col->addWidget(themedScrollArea(poolList(mine ? myPools_ : publicPools_, mine, false), this, true),
                       1);
    } else {
        auto* block = new QWidget();
        auto* b = new QVBoxLayout(block);
        b->setContentsMargins(0, 24, 0, 24);
        b->setSpacing(10);
        auto* tile = new ObsidianSurface(new ui::IconView(kGroup, 26));
        tile->setColor(colors::withAlpha(colors::accent(), 0.14));
        tile->setBorderColor(Qt::transparent);
        tile->setPaddingPx(QMarginsF(14, 14, 14, 14));
        // The icon was handed straight to the surface and no pointer to it was kept, so it is
        // looked up among the tile's children to get its colour.
        tile->findChild<ui::IconView*>()->setColor(colors::accent());
        tile->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        b->addWidget(tile, 0, Qt::AlignHCenter);
        auto* title = themeText(
            mine ? QStringLiteral("Build your accountability circle") : QStringLiteral("No public pools yet"),
            &TextTheme::titleMedium, 800, false);
        title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        b->addWidget(title);
        auto* msg = themeText(
            mine ? QStringLiteral("Create a pool for your team or join one using an invite code.")
                 : QStringLiteral("Start the first public pool and invite others to focus with you."),
            &TextTheme::bodyMedium, 0, true);
        msg->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        b->addWidget(msg);
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        if (mine) {
            auto* join = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("JOIN WITH CODE"));
            connect(join, &QAbstractButton::clicked, this, openJoin);
            buttons->addWidget(join);
        }
        // The header above holds the page's primary create button.
        auto* make =
            new TavixButton(TavixButton::Kind::Outlined,
                            mine ? QStringLiteral("CREATE POOL") : QStringLiteral("CREATE PUBLIC POOL"));
        connect(make, &QAbstractButton::clicked, this, openCreate);
        buttons->addWidget(make);
        buttons->addStretch(1);
        b->addLayout(buttons);
        // Keeps the empty block within 390 wide, so its centred texts do not stretch across a
        // broad panel.
        col->addWidget(new MaxWidthBox(block, [](const QWidget*) { return 390.0; }));
        col->addStretch(1);
    }
    auto* surface = new ObsidianSurface(box);
    return surface;
}

QWidget* FocusPoolScreen::wideBody() {
    auto* body = new QWidget();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    // Equal stretch factors let the two panels share the width evenly, whatever their contents.
    row->addWidget(panel(true), 1);
    row->addWidget(panel(false), 1);
    return body;
}

// Replaces the whole body from signedIn_, wide_, loading_ and the two lists. The chosen tab and
// the search text live in members, not in the widgets, and so survive it.
void FocusPoolScreen::rebuild() {
    // These pointers lead into the body about to be replaced. They are cleared before a new one is
    // built because only the narrow layout sets them again; otherwise they would point at deleted
    // widgets after a change to the wide layout or the sign-in card.
    stack_ = nullptr;
    discoverList_ = nullptr;
    searchField_ = nullptr;
    clear_ = nullptr;
    noResults_ = nullptr;
    tabs_.clear();
    QWidget* body = nullptr;
    if (!signedIn_) {
        auto* card = new SignInRequiredCard([this] {
            if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/auth"));
        });
        body = new QWidget();
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->addWidget(new ObsidianSurface(card));
        col->addStretch(1);
        setFloatingActionButton(nullptr);
        fab_ = nullptr;
    } else if (wide_) {
        body = wideBody();
        setFloatingActionButton(nullptr);
        fab_ = nullptr;
    } else {
        body = narrowBody();
        // The floating button sits outside the body, so it is kept when one narrow body follows
        // another and made only if missing. The other two layouts remove it and clear fab_, which
        // lets it be made anew here later.
        if (!fab_) {
            auto* fab = new TavixButton(TavixButton::Kind::Filled, icons::add, QStringLiteral("CREATE POOL"));
            fab->setObjectName(QStringLiteral("createFab"));
            fab->setFillColor(colors::accent());
            connect(fab, &QAbstractButton::clicked, this, [this] { fireAndForget(showCreateDialog(), "[Pools] create"); });
            setFloatingActionButton(fab);
            fab_ = fab;
        }
    }
    // The previous body goes with the next turn of the event loop; until then it stays out of sight.
    if (content_) content_->hide();
    content_ = body;
    setBody(body);
}

// Crossing the desktop width needs another kind of body, so everything is rebuilt, from the lists
// already held and without a new load. Within the same layout only the stack's height has to
// follow the window.
void FocusPoolScreen::restyle() {
    ObsidianScaffold::restyle();
    const bool wide = r().isDesktop();
    if (wide != wide_) {
        wide_ = wide;
        rebuild();
        return;
    }
    if (stack_) stack_->setFixedHeight(int(std::clamp(0.52 * r().h(), 260.0, 560.0)));
}

// A pool passed in changes only the title and the explanation. Which pool is joined depends on the
// code the user enters, as join() receives the code and the name but no pool.
QCoro::Task<> FocusPoolScreen::showJoinDialog(std::optional<FocusPoolModel> pool) {
    if (!ensureSignedIn()) co_return;
    AliveGuard<FocusPoolScreen> alive(this);
    const QString profileName = q(AppStateScope::instance().user().user().name);
    const QString title = pool ? QStringLiteral("Join “%1”").arg(q(pool->title)) : QStringLiteral("Join a pool");
    const QString explanation =
        pool ? QStringLiteral("This is a private pool. Enter the invite code you were given to join it.")
             : QStringLiteral(
                   "Public pools are open — find them under Discover and click Join, no code needed. Use a "
                   "code for a private pool, or one someone shared with you.");
    QPointer<FocusPoolScreen> self(this);
    ui::Future<QVariant> shown = showTavixDialog(this, [self, title, explanation, profileName]() -> QWidget* {
        auto* box = new DialogBody(title, explanation, QStringLiteral("JOIN"));
        box->setObjectName(QStringLiteral("joinDialog"));
        auto* code = new TavixTextField();
        code->setObjectName(QStringLiteral("inviteCodeField"));
        code->setHint(QStringLiteral("8-character code"));
        code->edit()->setInputMethodHints(Qt::ImhPreferUppercase);
        box->addContent(labelled(QStringLiteral("Invite code"), code));
        auto* name = new TavixTextField();
        name->setObjectName(QStringLiteral("joinDisplayName"));
        name->setText(profileName);
        box->addContent(labelled(QStringLiteral("Display name on leaderboard"), name));
        TavixButton* join = box->primaryButton();
        join->setObjectName(QStringLiteral("joinSubmit"));
        join->setFillColor(colors::accent());
        // Shared by the button and by submitting the code field from the keyboard. Both
        // connections use the dialog as their context, so they end with it; the screen may go
        // first, hence the check inside.
        auto submit = [self, box, code, name] {
            if (!self) return;
            fireAndForget(self->join(QPointer<QWidget>(box), code->text(), name->text()), "[Pools] join");
        };
        QObject::connect(join, &QAbstractButton::clicked, box, submit);
        QObject::connect(code, &TavixTextField::submitted, box, submit);
        // Remembered so that the open dialog can be reached from outside this builder.
        if (self) self->joinDialog_ = box;
        return box;
    });
    co_await shown;
}

QCoro::Task<> FocusPoolScreen::join(QPointer<QWidget> dialog, QString codeText, QString displayText) {
    AliveGuard<FocusPoolScreen> alive(this);
    const QString code = normalizeInviteCode(codeText);
    // A code with nothing left after normalizing ends here without a message, and the dialog stays
    // open for another try.
    if (code.isEmpty()) co_return;
    const QString trimmedName = displayText.trimmed();
    // Blank input becomes no value instead of an empty string. The notice further down then falls
    // back to the profile name.
    std::optional<std::string> displayName;
    if (!trimmedName.isEmpty()) displayName = s(trimmedName);
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    entries.emplace_back("Display name", displayName);
    // This check comes before the request, so a refused name joins nothing and leaves the dialog
    // open for a correction.
    if (auto refusal = ContentSafetyService::validateMany(entries, true)) {
        showTavixSnack(noticeHost(), q(*refusal));
        co_return;
    }
    const std::optional<JoinPoolResult> joined = co_await BackendService::instance().joinPool(s(code), displayName);
    if (!alive) co_return;
    // The dialog is held by a QPointer because the user may close it while the request runs; it is
    // then null and there is nothing to close. It closes before the outcome is known to the user,
    // so the message for a failed join appears on the page.
    if (dialog) closeTavixOverlay(dialog);
    if (!joined) {
        showTavixSnack(noticeHost(), QStringLiteral("Code not found or already a member."));
        co_return;
    }
    const std::string who = displayName.value_or(AppStateScope::instance().user().user().name);
    // Sent only after the backend has confirmed the join. A pool without a title gets a general
    // heading, so the notice never arrives with an empty one.
    sendPoolNotice(joined->poolId, joined->title.empty() ? std::string("New pool member") : joined->title,
                   who + " joined the pool. Say hi on the leaderboard!", "member_joined");
    // The lists are loaded before the message, so the new pool can already be seen under the
    // user's pools when the success is announced.
    co_await load();
    if (!alive) co_return;
    showTavixSnack(noticeHost(), QStringLiteral("Joined pool!"));
}

QCoro::Task<> FocusPoolScreen::showCreateDialog() {
    if (!ensureSignedIn()) co_return;
    QPointer<FocusPoolScreen> self(this);
    const QString profileName = q(AppStateScope::instance().user().user().name);
    ui::Future<QVariant> shown = showTavixSheet(this, [self, profileName]() -> QWidget* {
        // The sheet knows only this callback and not the screen. If the screen is gone when the
        // user submits, it answers false and sends no request.
        auto* sheet = new CreatePoolSheet(
            profileName, [self](std::string name, std::string goal, DateTime start, DateTime end,
                                std::optional<std::string> displayName, bool isPublic) -> QCoro::Task<bool> {
                if (!self) co_return false;
                co_return co_await self->createPool(std::move(name), std::move(goal), start, end,
                                                    std::move(displayName), isPublic);
            });
        // createPool closes the sheet through this pointer, so it must be set before the user can
        // submit.
        if (self) self->sheet_ = sheet;
        return sheet;
    });
    co_await shown;
}

QCoro::Task<bool> FocusPoolScreen::createPool(std::string name, std::string goal, DateTime start, DateTime end,
                                              std::optional<std::string> displayName, bool isPublic) {
    AliveGuard<FocusPoolScreen> alive(this);
    // The backend takes its arguments in another order than this method. Name and goal are both
    // strings, and start and end share one type, so a swapped pair would compile without a
    // complaint.
    const std::optional<FocusPoolResult> created =
        co_await BackendService::instance().createPool(displayName, end, goal, isPublic, start, name);
    if (!alive) co_return false;
    // The sheet is left open on failure, which is what keeps the user's entries for the next try,
    // as the message promises.
    if (!created) {
        showTavixSnack(
            noticeHost(),
            QStringLiteral("Couldn't create the pool. Make sure you're online and signed in, then click "
                           "Create pool again. Your details are still here."));
        co_return false;
    }
    if (sheet_) closeTavixOverlay(sheet_);
    co_await load();
    // The pool exists by now, so the answer is true even if the screen has gone and the pool's
    // page can no longer be opened from it.
    if (!alive) co_return true;
    // Not awaited, because openPool finishes only after the user leaves the pool's page. Waiting
    // for it would hold back this method's answer for all that time.
    fireAndForget(openPool(created->id), "[Pools] open");
    co_return true;
}

}  // namespace tavix
