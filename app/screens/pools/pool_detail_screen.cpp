/*
 * Builds the page of a single focus pool: its figures, a join card or the user's own stats card,
 * the ranking, and the owner's actions on members. load() fetches the pool, the membership and the
 * leaderboard into pool_, member_ and entries_, then rebuild() makes a whole new page from that
 * state. Joining, removing and blocking change the backend and run load() again instead of editing
 * the stored state; leaving goes back. These are coroutines on a widget that may be destroyed
 * while they wait, so they check an AliveGuard before using the screen again. Notices go through
 * host_, which stays while rebuild() replaces the pages under it.
 */
#include "app/screens/pools/pool_detail_screen.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "app/screens/pools/focus_pool_screen.h"
#include "app/screens/pools/pool_kit.h"
#include "app/services/backend/backend_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/page_text.h"
#include "app/widgets/share_card.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kKey{0xe73c};
constexpr ui::IconGlyph kGroup{0xe7ef};
constexpr ui::IconGlyph kCalendar{0xe935};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The round rank badge of the stats card.
class RankBadge : public QWidget {
  public:
    RankBadge(std::int64_t rank, QWidget* parent = nullptr) : QWidget(parent), rank_(rank) { setFixedSize(52, 52); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor c = tavix::rankColor(rank_, colors::accent());
        p.setPen(QPen(c, 2));
        p.setBrush(colors::withAlpha(c, 0.2));
        // The 2 px pen is centred on the outline, so a 1 px inset keeps the whole ring inside the
        // 52 px widget.
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        // Ranks above 99 get the smaller font because the text grows with the digits: rank 7 draws
        // "#7" at 17, rank 120 draws "#120" at 13 in the same circle.
        QFont f = TextStyle{TextStyle::Family::SpaceGrotesk, rank_ > 99 ? 13.0 : 17.0, 900, 0, 0, {}}.font();
        p.setFont(f);
        p.setPen(readableTextColor(this, c, 17, 900));
        p.drawText(QRectF(rect()), Qt::AlignCenter, QStringLiteral("#") + QString::number(rank_));
    }

  private:
    std::int64_t rank_;
};

class MenuDots : public QAbstractButton {
  public:
    explicit MenuDots(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Member actions"));
        setAccessibleName(QStringLiteral("Member actions"));
        setFixedSize(34, 34);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover disc depends on underMouse(), which is why event() has to ask for a repaint
        // when the pointer enters or leaves.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.08));
            p.drawEllipse(QRectF(rect()));
        }
        ui::paintIcon(p, QRectF(rect()), icons::moreVert, 20, TavixPalette::tavixOnSurfaceVariant(this));
    }
    bool event(QEvent* e) override {
        // update() only schedules a paint, so calling it before the base class handles the event
        // is fine. Without it the hover disc would appear or vanish only at the next unrelated
        // repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }
};

}  // namespace

// Falls back to a general line when the pool or the user's own entry is missing, since the full
// text needs the rank and focus time from one and the title and invite code from the other. The
// text carries the invite code, so whoever receives it can read the code, for a private pool too.
QString poolShareText(const std::optional<FocusPoolModel>& pool, const std::optional<PoolMemberStats>& mine) {
    if (!pool || !mine) return QStringLiteral("Check out my TAVIX Focus Pool ranking!");
    return QStringLiteral("I'm ranked #") + QString::number(mine->rank) + QStringLiteral(" in \"") + q(pool->title) +
           QStringLiteral("\" on TAVIX! 🏆 ") + q(mine->focusTimeLabel()) +
           QStringLiteral(" of deep focus. Join with code: ") + q(pool->inviteCode);
}

// ---- MetaStat ----

MetaStat::MetaStat(ui::IconGlyph icon, const QString& label, const QString& value, std::function<void()> onTap,
                   QWidget* parent)
    : KitWidget(parent), onTap_(std::move(onTap)) {
    // The object name, like the others set in these constructors, identifies the widget from
    // outside; the name is part of what a lookup relies on, so keep it when restructuring.
    setObjectName(QStringLiteral("MetaStat"));
    if (onTap_) setCursor(Qt::PointingHandCursor);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(new TintedIcon(icon, 18, [](const QWidget* w) { return TavixPalette::tavixOnSurfaceVariant(w); }));
    // The colour callback runs later, whenever the text is styled, so it captures this plain bool
    // and not the constructor's onTap, which has already been moved from.
    const bool tappable = static_cast<bool>(onTap_);
    // An empty value is shown as one space, so the label holds some text in either case; value()
    // trims it and reports an empty string again.
    value_ = new KitText(value.isEmpty() ? QStringLiteral(" ") : value, [tappable](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(
            tappable ? colors::accent() : TavixPalette::tavixOnSurface(w));
    });
    // The value stays on one line and may shrink to 0.6 of its size, so a long invite code does
    // not wrap and make one column taller than its neighbours.
    value_->setWordWrap(false);
    value_->setMinimumFontScale(0.6);
    col->addWidget(value_);
    col->addWidget(themeText(label, &TextTheme::bodySmall, 0, true, 12));
}

QString MetaStat::value() const {
    return value_->text().trimmed();
}

void MetaStat::mousePressEvent(QMouseEvent* e) {
    // QWidget ignores a press by default and passes it to the parent, which would then get the
    // release as well. Accepting it here is what brings the release to mouseReleaseEvent().
    e->accept();
}

void MetaStat::mouseReleaseEvent(QMouseEvent* e) {
    // The tap counts on release and only inside the widget, so dragging off before letting go
    // cancels it. Without a callback the release does nothing.
    if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
}

// ---- MyStatsCard ----

MyStatsCard::MyStatsCard(const PoolMemberStats& entry, const FocusPoolModel& pool, QWidget* parent)
    : KitWidget(parent), entry_(entry) {
    setObjectName(QStringLiteral("MyStatsCard"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(18, 18, 18, 14);
    col->setSpacing(14);
    auto* head = new QHBoxLayout();
    head->setSpacing(14);
    head->addWidget(new RankBadge(entry.rank));
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    auto* name = themeText(q(entry.displayName), &TextTheme::titleMedium, 800, false);
    name->setMaxLines(1);
    names->addWidget(name);
    auto* in = themeText(QStringLiteral("in ") + q(pool.title), &TextTheme::bodySmall, 0, true, 12);
    // The pool title may take two lines while the display name above is held to one, so a long
    // title stays readable beside the badge.
    in->setMaxLines(2);
    names->addWidget(in);
    head->addLayout(names, 1);
    col->addLayout(head);
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(8);
    tiles->addWidget(new ObsidianMetricTile(q(entry.focusTimeLabel()), QStringLiteral("Focus time"), colors::accent()), 1);
    tiles->addWidget(new ObsidianMetricTile(QString::number(entry.sessionsCompleted), QStringLiteral("Sessions"),
                                            colors::successGreen()),
                     1);
    tiles->addWidget(new ObsidianMetricTile(QString::number(entry.activeDays) + QStringLiteral("d"),
                                            QStringLiteral("Active days"), colors::secondaryBlue()),
                     1);
    col->addLayout(tiles);
    auto* foot = new KitText(QStringLiteral("TAVIX · Focus Pools"), [](const QWidget* w) {
        return Theme::of(w).textTheme.labelSmall.withSpacing(1.2).withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    foot->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    col->addWidget(foot);
}

QColor MyStatsCard::kitFill() const {
    // A single opaque colour for a card that is painted as a gradient: the 0.12 accent tint lies
    // between the gradient's 0.15 and 0.08 alphas and is blended over the surface. Adjust it along
    // with paintEvent().
    return colors::composite(colors::withAlpha(colors::accent(), 0.12), TavixPalette::tavixSurface(this));
}

QColor LeaderboardRow::kitFill() const {
    const QColor surface = TavixPalette::tavixSurface(this);
    // The 0.08 accent tint is the one paintEvent() uses for the user's own row, and other rows
    // report the plain surface. Change both places together, or the reported fill no longer
    // matches what is drawn.
    return own_ ? colors::composite(colors::withAlpha(colors::accent(), 0.08), surface) : surface;
}

void MyStatsCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset puts the 1 px border on pixel centres, so it stays sharp and is not
    // cut off at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Opaque under the tint, so that the shared picture reads on any background.
    p.setPen(Qt::NoPen);
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(r, 14, 14);
    // The second pass lays the tint and the border over the opaque base. Both passes use the same
    // rectangle and radius, so no base colour shows outside the border.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, colors::withAlpha(colors::accent(), 0.15));
    g.setColorAt(1, colors::withAlpha(colors::successGreen(), 0.08));
    p.setPen(QPen(colors::withAlpha(colors::accent(), 0.3), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, 14, 14);
}

// ---- LeaderboardRow ----

QColor LeaderboardRow::rankColor(std::int64_t rank, const QWidget* context) {
    // The namespace qualifier is needed: inside the class a bare rankColor finds this static
    // member, which takes a widget and not a colour as its second argument.
    return tavix::rankColor(rank, TavixPalette::tavixOnSurfaceVariant(context));
}

// The row takes a copy of the entry and owns both callbacks, so it does not depend on the screen's
// entries_, which a later load replaces. The callbacks are reached only through triggerRemove()
// and triggerBlock().
LeaderboardRow::LeaderboardRow(const PoolMemberStats& entry, bool own, bool menu, std::function<void()> onRemove,
                               std::function<void()> onBlock, QWidget* parent)
    : KitWidget(parent), entry_(entry), own_(own), onRemove_(std::move(onRemove)), onBlock_(std::move(onBlock)) {
    setObjectName(QStringLiteral("LeaderboardRow"));
    auto* row = new QHBoxLayout(this);
    // The menu button is 34 px wide around a 20 px icon, which leaves 7 px of blank space on its
    // right. With the 6 px margin the dots end 13 px from the edge, close to the 14 px of a row
    // without a menu.
    row->setContentsMargins(14, 10, menu ? 6 : 14, 10);
    row->setSpacing(12);
    const std::int64_t rank = entry.rank;
    auto* rankText = new KitText(QStringLiteral("#") + QString::number(rank), [rank](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(900).withColor(LeaderboardRow::rankColor(rank, w));
    });
    rankText->setWordWrap(false);
    // A minimum width for the rank lets names start at the same place in rows such as "#1" and
    // "#12".
    rankText->setMinimumWidth(36);
    row->addWidget(rankText, 0, Qt::AlignVCenter);
    auto* nameBox = new QHBoxLayout();
    nameBox->setSpacing(8);
    auto* name = new KitText(q(entry.displayName), [own](const QWidget* w) {
        return Theme::of(w).textTheme.bodyLarge.withWeight(own ? 800 : 600).withColor(TavixPalette::tavixOnSurface(w));
    });
    name->setWordWrap(false);
    name->setMaxLines(1);
    // The name's own width is ignored by the layout, so it gets what the rank, the chip and the
    // figures leave over. Otherwise a long name would push the figures out or force the row wider.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    nameBox->addWidget(name, 1);
    if (own) {
        auto* you = new ObsidianChip(QStringLiteral("YOU"), colors::withAlpha(colors::accent(), 0.16), colors::accent());
        nameBox->addWidget(you, 0, Qt::AlignVCenter);
    }
    auto* nameArea = new QWidget();
    // The name and the chip were added while the layout had no widget; setLayout() is what makes
    // them children of nameArea.
    nameArea->setLayout(nameBox);
    nameBox->setContentsMargins(0, 0, 0, 0);
    row->addWidget(nameArea, 1, Qt::AlignVCenter);
    auto* figures = new QVBoxLayout();
    figures->setSpacing(2);
    auto* time = new KitText(q(entry.focusTimeLabel()), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleSmall.withWeight(800).withColor(colors::accent());
    });
    time->setWordWrap(false);
    time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figures->addWidget(time);
    auto* detail = themeText(QString::number(entry.sessionsCompleted) + QStringLiteral(" sessions · ") +
                                 QString::number(entry.activeDays) + QStringLiteral("d"),
                             &TextTheme::bodySmall, 0, true, 11);
    detail->setWordWrap(false);
    detail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figures->addWidget(detail);
    row->addLayout(figures);
    if (menu) {
        auto* dots = new MenuDots();
        dots->setObjectName(QStringLiteral("memberMenu"));
        menu_ = dots;
        // The menu belongs to the row and deletes itself when closed, so repeated clicks do not
        // pile up menus. popup() returns at once, unlike exec(), so no nested event loop runs
        // while a load may replace the row. Using the row as the actions' receiver drops the
        // connections if it is destroyed.
        connect(dots, &QAbstractButton::clicked, this, [this, dots] {
            auto* m = new QMenu(this);
            m->setAttribute(Qt::WA_DeleteOnClose);
            m->addAction(QStringLiteral("Remove member"), this, [this] { triggerRemove(); });
            m->addAction(QStringLiteral("Block from pool"), this, [this] { triggerBlock(); });
            m->popup(dots->mapToGlobal(QPoint(0, dots->height())));
        });
        row->addWidget(dots, 0, Qt::AlignVCenter);
    }
}

void LeaderboardRow::triggerRemove() const {
    // A row may be built without callbacks, and calling an empty std::function throws, hence the
    // test here and in triggerBlock().
    if (onRemove_) onRemove_();
}

void LeaderboardRow::triggerBlock() const {
    if (onBlock_) onBlock_();
}

void LeaderboardRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (own_) {
        p.setPen(QPen(colors::withAlpha(colors::accent(), 0.3), 1));
        p.setBrush(colors::withAlpha(colors::accent(), 0.08));
    } else {
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
        p.setBrush(TavixPalette::tavixSurface(this));
    }
    p.drawRoundedRect(r, 10, 10);
}

// ---- PoolDetailScreen ----

PoolDetailScreen::PoolDetailScreen(std::string poolId, QWidget* parent) : KitWidget(parent), poolId_(std::move(poolId)) {
    setObjectName(QStringLiteral("PoolDetailScreen"));
    // The host fills the screen and the page sits in holder_ inside it, so swapping pages in
    // rebuild() does not take a visible notice down. The screen itself has no layout;
    // resizeEvent() sizes the host.
    host_ = new ui::NoticeHost(this);
    host_->setObjectName(QStringLiteral("poolNotices"));
    holder_ = new QWidget();
    auto* l = new QVBoxLayout(holder_);
    l->setContentsMargins(0, 0, 0, 0);
    host_->setContent(holder_);
    // The width class must be known before the first rebuild(), which chooses between the two
    // layouts by it.
    wide_ = r().isDesktop();
    rebuild();
    fireAndForget(load(), "[Pools] detail load");
}

std::optional<PoolMemberStats> PoolDetailScreen::myStats() const {
    const auto uid = BackendService::instance().userId();
    if (!uid) return std::nullopt;
    // Finds the user's entry by id, not by display name, because two members may have the same
    // name. Signed out, or without an entry of their own, the result is empty.
    for (const PoolMemberStats& e : entries_)
        if (e.userId == *uid) return e;
    return std::nullopt;
}

bool PoolDetailScreen::isOwner() const {
    const auto uid = BackendService::instance().userId();
    // False while signed out or before a pool is loaded, so the owner's menu and the private code
    // stay hidden in those states.
    return uid && pool_ && pool_->createdBy == *uid;
}

// Shows the loading view, gathers pool, membership and leaderboard in locals, and stores them
// together at the end. A load that is dropped halfway therefore leaves no mix of old and new data
// in the members.
QCoro::Task<> PoolDetailScreen::load() {
    AliveGuard<PoolDetailScreen> alive(this);
    // Each load takes a new number, and only the holder of the latest one may store its result. If
    // load 1 is still waiting when load 2 starts, generation_ is 2, and load 1 finds 1 != 2 and
    // stops, even if it finishes last.
    const std::uint64_t generation = ++generation_;
    ++loads_;
    loading_ = true;
    rebuild();
    BackendService& backend = BackendService::instance();
    std::optional<FocusPoolModel> pool;
    bool member = false;
    std::vector<PoolMemberStats> entries;
    try {
        const std::optional<CloudRow> row = co_await backend.fetchPool(poolId_);
        // The screen may have been closed during the wait, so every resume is followed by this
        // check before poolId_ or another member is read.
        if (!alive) co_return;
        if (row) {
            try {
                // A row that cannot be parsed leaves pool empty, which the page shows the same way
                // as a pool that does not exist.
                pool = FocusPoolModel::fromJson(*row);
            } catch (const std::exception& e) {
                log::debug(std::string("[Pools] unreadable pool row: ") + e.what());
            }
        }
        if (pool) {
            member = co_await BackendService::instance().isPoolMember(poolId_);
            if (!alive) co_return;
            const std::vector<CloudRow> rows = co_await BackendService::instance().fetchPoolLeaderboard(poolId_);
            if (!alive) co_return;
            for (const CloudRow& r : rows) {
                // Parsing is guarded row by row, so one bad entry is logged and skipped and the
                // rest of the ranking still appears.
                try {
                    entries.push_back(PoolMemberStats::fromJson(r));
                } catch (const std::exception& e) {
                    log::debug(std::string("[Pools] unreadable leaderboard row: ") + e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        // What was read before the failure is kept. If only the leaderboard call throws, the pool
        // and the membership are still shown with an empty ranking; if the first fetch throws,
        // pool is empty and the page says the pool was not found.
        log::debug(std::string("[Pools] detail load error: ") + e.what());
    }
    // The alive test comes first because generation_ is itself a member and must not be read on a
    // destroyed screen. It is needed again here since an exception can skip the checks inside the
    // try block.
    if (!alive || generation != generation_) co_return;
    pool_ = pool;
    member_ = pool ? member : false;
    // Entries go through rankLeaderboard() before they are stored, so the badge, the rows and the
    // share text all read the same ranks. Without a pool nothing of an earlier load is left
    // behind.
    entries_ = pool ? rankLeaderboard(std::move(entries)) : std::vector<PoolMemberStats>{};
    loading_ = false;
    // Must follow the assignments above: rebuild() picks the page from loading_ and pool_ and
    // fills it from entries_ and member_.
    rebuild();
}

void PoolDetailScreen::back() {
    // When there is no earlier page to return to, pop() reports false and the pool list is opened
    // instead. Outside a router this does nothing.
    if (auto* router = ui::Router::of(this))
        if (!router->pop()) router->go(QStringLiteral("/focus-pools"));
}

QList<LeaderboardRow*> PoolDetailScreen::rows() const {
    // Searches the current page only. After a rebuild the old page stays under holder_ until its
    // deferred deletion, so searching from there could return rows of both.
    return content_ ? content_->findChildren<LeaderboardRow*>() : QList<LeaderboardRow*>();
}

QList<MetaStat*> PoolDetailScreen::metaStats() const {
    return content_ ? content_->findChildren<MetaStat*>() : QList<MetaStat*>();
}

QString PoolDetailScreen::emptyText() const {
    // empty_ points at either the "Pool not found" text or the empty leaderboard's text, whichever
    // the last rebuild() made; with neither on the page the result is an empty string.
    return empty_ ? empty_->text() : QString();
}

// Needs pool_ to be set, as it dereferences it without a test; rebuild() calls it only in the
// branch where a pool is loaded.
QWidget* PoolDetailScreen::poolOverview() {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    const FocusPoolModel& pool = *pool_;
    auto* statsBox = new QWidget();
    auto* stats = new QHBoxLayout(statsBox);
    stats->setContentsMargins(0, 0, 0, 0);
    stats->setSpacing(12);
    stats->addWidget(new MetaStat(kCalendar, QStringLiteral("Duration"),
                                  QString::number(pool.durationDays()) + QStringLiteral("d")),
                     1);
    // The number of members is the number of leaderboard entries that were read, so rows skipped
    // by load() are not counted, and a failed leaderboard call shows 0.
    stats->addWidget(new MetaStat(kGroup, QStringLiteral("Members"), QString::number(entries_.size())), 1);
    // A private pool's code is for its members and owner only.
    const bool codeVisible = pool.isPublic || member_ || isOwner();
    if (codeVisible) {
        // The code is copied because the tap handler runs long after this method, when the
        // reference into pool_ may no longer hold the same pool.
        const QString code = q(pool.inviteCode);
        QPointer<PoolDetailScreen> self(this);
        stats->addWidget(new MetaStat(kKey, QStringLiteral("Invite"), code,
                                      [self, code] {
                                          if (QClipboard* c = QGuiApplication::clipboard()) c->setText(code);
                                          if (self) showTavixSnack(self->host_, QStringLiteral("Invite code copied!"));
                                      }),
                         1);
    } else {
        stats->addWidget(new MetaStat(kKey, QStringLiteral("Invite"), QStringLiteral("Members only")), 1);
    }
    col->addWidget(new ObsidianSurface(statsBox));
    const auto mine = myStats();
    // A non-member gets the join card, a member with an entry gets the stats card. A member
    // without an entry gets neither, and then card_ stays null and shareCard() has nothing to
    // share.
    if (!member_) {
        auto* join = new QWidget();
        auto* jc = new QVBoxLayout(join);
        jc->setContentsMargins(0, 0, 0, 0);
        jc->setSpacing(10);
        jc->addWidget(themeText(QStringLiteral("Join this pool"), &TextTheme::titleMedium, 800, false));
        jc->addWidget(themeText(
            pool.isPublic ? QStringLiteral("This is a public pool — no invite code needed. Join to "
                                           "contribute completed focus sessions and appear on the "
                                           "leaderboard.")
                          : QStringLiteral("Join to contribute completed focus sessions and appear on "
                                           "the leaderboard."),
            &TextTheme::bodyMedium, 0, true));
        // The label and the enabled state follow joining_, because a rebuild can happen while a
        // join is waiting, for example when the window crosses the desktop width. A fresh button
        // would otherwise invite a second join.
        auto* button = new TavixButton(TavixButton::Kind::Filled,
                                       joining_ ? QStringLiteral("JOINING...") : QStringLiteral("JOIN POOL"));
        button->setObjectName(QStringLiteral("joinPool"));
        button->setFillColor(colors::accent());
        button->setFullWidth(true);
        button->setEnabled(!joining_);
        connect(button, &QAbstractButton::clicked, this, [this] { fireAndForget(joinPool(), "[Pools] join by id"); });
        // Kept so that joinPool() can update the button in place, without building the page again.
        join_ = button;
        jc->addWidget(button);
        col->addWidget(new ObsidianSurface(join));
    } else if (mine) {
        auto* card = new MyStatsCard(*mine, pool);
        card_ = card;
        col->addWidget(card);
    }
    col->addStretch(1);
    return box;
}

QWidget* PoolDetailScreen::poolLeaderboard() {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(new ObsidianSectionHeading(QStringLiteral("LIVE RANKING"), QStringLiteral("Leaderboard")));
    auto* list = new QWidget();
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    const auto uid = BackendService::instance().userId();
    // The owner gets a menu on every row but their own, so they cannot remove or block themselves
    // from here.
    const bool owner = isOwner();
    if (entries_.empty()) {
        // Non-members and members see different texts for an empty ranking, because for someone
        // outside the pool it does not mean that nobody has logged a session.
        auto* empty = themeText(member_ ? QStringLiteral("No sessions logged yet. Be the first!")
                                        : QStringLiteral("Join this pool to see member progress."),
                                &TextTheme::bodyMedium, 0, true);
        empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        empty_ = empty;
        rows->addSpacing(20);
        rows->addWidget(empty);
    }
    // The row callbacks hold a guarded pointer to the screen and their own copy of the entry,
    // since a load can replace entries_ while a row or its menu is still in use.
    QPointer<PoolDetailScreen> self(this);
    for (const PoolMemberStats& e : entries_) {
        const bool own = uid && e.userId == *uid;
        rows->addWidget(new LeaderboardRow(
            e, own, owner && !own,
            [self, e] {
                if (self) fireAndForget(self->removeMember(e), "[Pools] remove member");
            },
            [self, e] {
                if (self) fireAndForget(self->blockMember(e), "[Pools] block member");
            }));
    }
    rows->addStretch(1);
    // On a wide window the ranking scrolls by itself inside its panel, next to the overview. On a
    // narrow one it is part of the single column, and a scroll area of its own would sit inside
    // the page.
    if (wide_) {
        col->addWidget(themedScrollArea(list, this), 1);
    } else {
        col->addWidget(list);
    }
    return box;
}

// Makes a complete new page from the current state and swaps it into holder_. There are three
// cases: loading, no pool, and the pool's page. It may be called at any time, and whatever pointed
// into the former page is stale afterwards.
void PoolDetailScreen::rebuild() {
    auto* l = holder_->layout();
    QWidget* old = content_;
    // The old page is deleted only later, so these pointers would go on naming its widgets if they
    // were not cleared. Each branch below sets just the ones its page has.
    card_ = nullptr;
    join_ = nullptr;
    share_ = nullptr;
    leave_ = nullptr;
    empty_ = nullptr;
    scaffold_ = nullptr;
    QWidget* page = nullptr;
    if (loading_) {
        page = new TavixLoadingView(QStringLiteral("LOADING POOL"),
                                    QStringLiteral("Fetching pool details and member progress..."));
    } else if (!pool_) {
        auto* t = themeText(QStringLiteral("Pool not found"), &TextTheme::titleMedium, 700, false);
        t->setAlignment(Qt::AlignCenter);
        empty_ = t;
        auto* box = new QWidget();
        auto* c = new QVBoxLayout(box);
        c->addStretch(1);
        c->addWidget(t);
        auto* backButton = new TavixButton(TavixButton::Kind::Text, QStringLiteral("BACK"));
        connect(backButton, &QAbstractButton::clicked, this, [this] { back(); });
        c->addWidget(backButton, 0, Qt::AlignHCenter);
        c->addStretch(1);
        page = box;
    } else {
        // The array is indexed by the numeric value of PoolStatus, so its order and length must
        // follow that enum.
        static const QString kEyebrow[] = {QStringLiteral("POOL / ACTIVE"), QStringLiteral("POOL / UPCOMING"),
                                           QStringLiteral("POOL / ENDED")};
        // The status is worked out when the page is built, so a pool that starts or ends while the
        // page is open keeps its heading until the next rebuild.
        const PoolStatus status = poolStatus(*pool_, DateTime::now());
        auto* scaffold = new ObsidianScaffold(kEyebrow[static_cast<int>(status)], q(pool_->title));
        scaffold->setSubtitle(q(pool_->goal));
        scaffold->setBottomPadding(40);
        auto* backButton = new ObsidianIconButton(icons::arrowBack);
        backButton->setToolTip(QStringLiteral("Back"));
        connect(backButton, &QAbstractButton::clicked, this, [this] { back(); });
        scaffold->setLeading(backButton);
        // Sharing and leaving make sense for members only; for others share_ and leave_ stay null.
        if (member_) {
            auto* share = new ObsidianIconButton(icons::share);
            share->setToolTip(QStringLiteral("Share my stats card"));
            share->setObjectName(QStringLiteral("shareCard"));
            connect(share, &QAbstractButton::clicked, this, [this] { shareCard(); });
            auto* leave = new ObsidianIconButton(icons::logout);
            leave->setToolTip(QStringLiteral("Leave pool"));
            leave->setObjectName(QStringLiteral("leavePool"));
            connect(leave, &QAbstractButton::clicked, this, [this] { fireAndForget(leavePool(), "[Pools] leave"); });
            scaffold->setActions({share, leave});
            share_ = share;
            leave_ = leave;
        }
        auto* body = new QWidget();
        if (wide_) {
            auto* row = new QHBoxLayout(body);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(24);
            // The stretch factors 4 and 6 give the overview two fifths of the width and the
            // ranking three fifths, after the 24 px gap.
            row->addWidget(themedScrollArea(poolOverview(), this), 4);
            auto* board = new ObsidianSurface(poolLeaderboard());
            row->addWidget(board, 6);
        } else {
            auto* col = new QVBoxLayout(body);
            col->setContentsMargins(0, 0, 0, 0);
            col->setSpacing(18);
            col->addWidget(poolOverview());
            col->addWidget(poolLeaderboard());
        }
        scaffold->setBody(body);
        scaffold_ = scaffold;
        page = scaffold;
    }
    content_ = page;
    l->addWidget(page);
    if (old) {
        // Deletion is deferred because a rebuild can be reached from a handler of a widget in the
        // old page, which must still exist when the handler returns. Hiding it right away keeps
        // the two pages from sharing the layout until then.
        old->hide();
        old->deleteLater();
    }
}

// Beware of the argument order: the message comes before the title, and as all three are QString a
// swap would compile. They are taken by value because the coroutine goes on using them after the
// caller's temporaries could be gone.
QCoro::Task<bool> PoolDetailScreen::confirmMemberAction(QString confirmLabel, QString message, QString title) {
    AliveGuard<PoolDetailScreen> alive(this);
    QPointer<PoolDetailScreen> self(this);
    ui::Future<QVariant> shown = showTavixDialog(this, [self, confirmLabel, message, title]() -> QWidget* {
        auto* box = new DialogBody(title, message, confirmLabel);
        box->setObjectName(QStringLiteral("confirmDialog"));
        TavixButton* confirm = box->primaryButton();
        confirm->setObjectName(QStringLiteral("confirmAction"));
        confirm->setFillColor(colors::dangerRed());
        confirm->setTextColor(Qt::white);
        // Closing with true is the only way to a yes. Any other way of closing gives no value or
        // one that is not true, and the test at the end counts that as a refusal.
        QObject::connect(confirm, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, QVariant(true)); });
        if (self) self->dialog_ = box;
        return box;
    });
    const std::optional<QVariant> result = co_await shown;
    // A dialog confirmed after the screen is gone also counts as no, so callers do not start an
    // action for a closed page.
    co_return alive && result && result->toBool();
}

QCoro::Task<> PoolDetailScreen::removeMember(PoolMemberStats member) {
    // Both public actions run through memberAction() and differ only in the flag, so confirmation,
    // error notice and reload stay the same for the two.
    co_await memberAction(std::move(member), false);
}

QCoro::Task<> PoolDetailScreen::blockMember(PoolMemberStats member) {
    co_await memberAction(std::move(member), true);
}

// Asks first, then calls the backend, then loads the page again so that the ranks close up. The
// entry is taken by value, as the row it came from may be replaced during the waits.
QCoro::Task<> PoolDetailScreen::memberAction(PoolMemberStats member, bool block) {
    AliveGuard<PoolDetailScreen> alive(this);
    const QString name = q(member.displayName);
    const bool confirmed =
        block ? co_await confirmMemberAction(
                    QStringLiteral("BLOCK"),
                    name + QStringLiteral(" will be removed and will not be able to rejoin this pool with the invite code."),
                    QStringLiteral("Block member?"))
              : co_await confirmMemberAction(
                    QStringLiteral("REMOVE"),
                    name + QStringLiteral(" will leave this pool. They can rejoin later with the invite code unless you "
                                          "block them."),
                    QStringLiteral("Remove member?"));
    if (!confirmed || !alive) co_return;
    BackendService& backend = BackendService::instance();
    const bool ok = block ? co_await backend.blockPoolMember(member.userId, poolId_)
                          : co_await backend.removePoolMember(member.userId, poolId_);
    if (!alive) co_return;
    ui::NoticeHost* host = host_;
    if (ok) {
        showTavixSnack(host, name + (block ? QStringLiteral(" is blocked and can't rejoin this pool.")
                                           : QStringLiteral(" was removed from the pool.")));
        // The success notice is shown before the reload; it lives in host_ and so stays up while
        // rebuild() replaces the page.
        co_await load();
        co_return;
    }
    QPointer<PoolDetailScreen> self(this);
    showTavixSnack(host,
                   (block ? QStringLiteral("Couldn't block ") : QStringLiteral("Couldn't remove ")) + name +
                       QStringLiteral(". Check your connection and try again."),
                   [self, member, block] {
                       // Trying again runs the whole action from the start, confirmation included,
                       // with the copied entry; the guarded pointer makes it a no-op once the
                       // screen is gone.
                       if (self) fireAndForget(self->memberAction(member, block), "[Pools] member action");
                   });
}

QCoro::Task<> PoolDetailScreen::joinPool() {
    // joining_ is set before the first wait, so a second click during a running join returns here
    // and does not send another request.
    if (joining_ || !pool_) co_return;
    AliveGuard<PoolDetailScreen> alive(this);
    joining_ = true;
    if (join_) {
        // The cast relies on poolOverview() being the only place that sets join_, always to a
        // TavixButton.
        static_cast<TavixButton*>(join_.data())->setLabel(QStringLiteral("JOINING..."));
        join_->setEnabled(false);
    }
    ui::NoticeHost* host = host_;
    // The name is cleaned before it is validated, so the check sees the very text that would be
    // sent. A rejected name ends the join before the backend is called, and the button is
    // restored.
    const std::string name = ContentSafetyService::clean(AppStateScope::instance().user().user().name, 40);
    const ContentSafetyResult check = ContentSafetyService::validate(name, "Display name", true);
    if (!check.ok) {
        joining_ = false;
        if (join_) {
            static_cast<TavixButton*>(join_.data())->setLabel(QStringLiteral("JOIN POOL"));
            join_->setEnabled(true);
        }
        showTavixSnack(host, q(check.reason.value_or(kUnsafeContentMessage)));
        co_return;
    }
    const std::string trimmed = q(name).trimmed().toStdString();
    std::optional<std::string> displayName;
    // A name that is blank after trimming is sent as no name at all, not as an empty string; the
    // notice to the other members then says "Someone new".
    if (!trimmed.empty()) displayName = trimmed;
    const bool ok = co_await BackendService::instance().joinPoolById(poolId_, displayName);
    if (!alive) co_return;
    // Cleared before any further rebuild, since poolOverview() reads it. If the reload fails to
    // confirm the membership, the join button comes back ready for use.
    joining_ = false;
    if (!ok) {
        // join_ is looked up again after the wait, because a rebuild may have replaced the button
        // or removed it.
        if (join_) {
            static_cast<TavixButton*>(join_.data())->setLabel(QStringLiteral("JOIN POOL"));
            join_->setEnabled(true);
        }
        showTavixSnack(host, QStringLiteral("Could not join pool. You may need to sign in, or the owner may have "
                                            "restricted this pool."));
        co_return;
    }
    // pool_ is tested again although it was set on entry: a load that ran during the wait may have
    // cleared it. A missing or empty title gives way to a general one.
    const std::string title = pool_ && !pool_->title.empty() ? pool_->title : std::string("New pool member");
    sendPoolNotice(poolId_, title,
                   (trimmed.empty() ? std::string("Someone new") : trimmed) +
                       " joined the pool. Say hi on the leaderboard!",
                   "member_joined");
    showTavixSnack(host, QStringLiteral("Joined pool!"));
    // The reload is what turns the page into the member's view, with the share and leave buttons;
    // member_ is not set here.
    co_await load();
}

QCoro::Task<> PoolDetailScreen::leavePool() {
    AliveGuard<PoolDetailScreen> alive(this);
    const bool confirmed = co_await confirmMemberAction(
        QStringLiteral("LEAVE"), QStringLiteral("Your session history stays, but you will no longer appear on the leaderboard."),
        QStringLiteral("Leave pool?"));
    if (!confirmed || !alive) co_return;
    const bool ok = co_await BackendService::instance().leavePool(poolId_);
    if (!alive) co_return;
    if (ok) {
        // No reload is needed on success, as the page closes.
        back();
        co_return;
    }
    // A failed leave keeps the page: the user is still a member.
    QPointer<PoolDetailScreen> self(this);
    showTavixSnack(host_,
                   QStringLiteral("Couldn't leave the pool. Check your connection and try again."), [self] {
                       if (self) fireAndForget(self->leavePool(), "[Pools] leave");
                   });
}

std::optional<QString> PoolDetailScreen::shareCard() {
    // There is a card only when the last rebuild() found the user's own entry, so without one the
    // call ends quietly with no notice.
    if (!card_) return std::nullopt;
    ui::NoticeHost* host = host_;
    QString error;
    std::optional<QString> path;
    const QByteArray png = renderWidgetPng(card_, 3.0);
    if (png.isEmpty()) {
        error = QStringLiteral("no image");
    } else {
        path = writeShareFile(QStringLiteral("tavix_pool_card.png"), png, &error);
    }
    // One test covers both ways to fail: an empty image never sets path, and a failed write
    // returns none with its reason in error.
    if (!path) {
        log::debug("Share card error: " + error.toStdString());
        QPointer<PoolDetailScreen> self(this);
        showTavixSnack(host,
                       QStringLiteral("Couldn't open the share sheet. Try again, or copy the invite code from this screen "
                                      "instead."),
                       [self] {
                           if (self) self->shareCard();
                       });
        return std::nullopt;
    }
    // The text is made from the stored pool and entry at this moment, the same state the pictured
    // card was built from.
    announceSharedCard(host, *path, poolShareText(pool_, myStats()));
    return path;
}

void PoolDetailScreen::restyle() {
    const bool wide = r().isDesktop();
    // Rebuilding only when the width class changes keeps a window drag from making a new page at
    // every step, which would also lose the scroll position.
    if (wide != wide_) {
        wide_ = wide;
        // During a load only wide_ is updated; the rebuild() at the end of load() then uses the
        // new layout.
        if (!loading_) rebuild();
    }
}

void PoolDetailScreen::resizeEvent(QResizeEvent*) {
    // The host is not in a layout, so it has to be fitted by hand on every resize; without this it
    // would keep its former size.
    host_->setGeometry(rect());
    restyle();
}

void PoolDetailScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), TavixPalette::tavixPageBackground(this));
}

}  // namespace tavix
