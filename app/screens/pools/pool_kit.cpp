/*
 * Turns pool data into what the pool screens show: parsed rows, a search filter, leaderboard
 * ranks, short texts, and the card widgets themselves. Most display choices start from poolStatus,
 * whose result picks the label, the colour and the wording of the time text. PoolCard works out
 * its status once while it is built and uses that same value for its chip, border and time colour,
 * so a card left open does not move from upcoming to active by itself. Colours are mostly passed
 * as functions of the widget and looked up late; the chip is the exception and is refilled by
 * restyle().
 */
#include "app/screens/pools/pool_kit.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "common/log.h"
#include "engine/ui/icon.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kKey{0xe73c};
constexpr ui::IconGlyph kLogin{0xea77};
constexpr ui::IconGlyph kClock{0xe8b5};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Counts complete 24-hour periods, not calendar dates: 36 hours gives 1 and 23 hours gives 0. A
// target already in the past gives 0 rather than a negative number, and anything beyond 999 days
// is shown as 999.
std::int64_t wholeDays(const DateTime& from, const DateTime& to) {
    const std::int64_t micros = (to - from).count();
    const std::int64_t days = micros / (86400LL * 1000000LL);  // truncated toward zero
    return std::clamp<std::int64_t>(days, 0, 999);
}

// The invite code on the card: copies itself when tapped.
class CodeButton : public QAbstractButton {
  public:
    CodeButton(const QString& code, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(code);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Copy invite code"));
        setAccessibleName(QStringLiteral("Invite code ") + code);
    }
    // The text starts at x = 18, after the 14-pixel icon and a 4-pixel gap, so adding 22 leaves 4
    // pixels to its right. The height never drops below the icon's 14 pixels plus 6. Keep these
    // figures in step with paintEvent.
    QSize sizeHint() const override {
        const QFontMetricsF fm(codeFont());
        return {int(fm.horizontalAdvance(text()) + 22), int(std::max(fm.height(), 14.0) + 6)};
    }

  protected:
    // Measuring and painting both use this font, so the size hint matches the drawn text.
    QFont codeFont() const {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(this).sp(12), 700, 1.2, 0, {}}.font();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor c = TavixPalette::tavixOnSurfaceVariant(this);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(c, 0.1));
            p.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        ui::paintIcon(p, QRectF(0, (height() - 14) / 2.0, 14, 14), kKey, 14, c);
        p.setFont(codeFont());
        p.setPen(readableTextColor(this, c, codeFont().pixelSize(), 700));
        p.drawText(QRectF(18, 0, width() - 18, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    bool event(QEvent* e) override {
        // The hover background depends on underMouse(), so entering and leaving must each ask for
        // a repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }
};

}  // namespace

// Active is tested first and wins over upcoming; a pool that is neither counts as ended.
PoolStatus poolStatus(const FocusPoolModel& pool, const DateTime& now) {
    if (pool.isActive(now)) return PoolStatus::active;
    if (pool.isUpcoming(now)) return PoolStatus::upcoming;
    return PoolStatus::ended;
}

QString poolStatusLabel(PoolStatus status) {
    switch (status) {
        case PoolStatus::active:
            return QStringLiteral("ACTIVE");
        case PoolStatus::upcoming:
            return QStringLiteral("UPCOMING");
        case PoolStatus::ended:
            return QStringLiteral("ENDED");
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new status is left out.
    return {};
}

QColor poolStatusColor(PoolStatus status, const QColor& secondary) {
    switch (status) {
        case PoolStatus::active:
            return colors::accent();
        case PoolStatus::upcoming:
            return colors::successGreen();
        case PoolStatus::ended:
            return secondary;
    }
    return secondary;
}

// Both counts run to local midnight at the start of the target day, not to its stored time. At
// Monday 18:00, a pool ending Thursday 15:00 has 54 hours to Thursday 00:00 and reads "2 days
// left". Once the last day has begun the difference is negative, and an active pool reads "0 days
// left".
QString poolTimeText(const FocusPoolModel& pool, const DateTime& now) {
    switch (poolStatus(pool, now)) {
        case PoolStatus::active:
            return QString::number(wholeDays(now, startOfLocalDay(pool.endDate.toLocal()))) + QStringLiteral(" days left");
        case PoolStatus::upcoming:
            return QStringLiteral("Starts in ") +
                   QString::number(wholeDays(now, startOfLocalDay(pool.startDate.toLocal()))) + QStringLiteral("d");
        case PoolStatus::ended:
            return QStringLiteral("Ended");
    }
    return {};
}

// Matches the search anywhere in the title or the goal, ignoring case and outer spaces, and keeps
// the incoming order. A search made only of spaces counts as no search and returns every pool.
std::vector<FocusPoolModel> filterPools(const std::vector<FocusPoolModel>& pools, const QString& search) {
    const QString needle = search.trimmed().toLower();
    if (needle.isEmpty()) return pools;
    std::vector<FocusPoolModel> out;
    for (const FocusPoolModel& p : pools)
        if (q(p.title).toLower().contains(needle) || q(p.goal).toLower().contains(needle)) out.push_back(p);
    return out;
}

// " ab12 " becomes "AB12"; spaces inside the code are kept.
QString normalizeInviteCode(const QString& typed) {
    return typed.trimmed().toUpper();
}

// Works on its own copy and overwrites whatever rank the entries came with. Ties keep their
// incoming order but still get different ranks: minutes 30, 90, 90 become 90, 90, 30 with ranks 1,
// 2, 3.
std::vector<PoolMemberStats> rankLeaderboard(std::vector<PoolMemberStats> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PoolMemberStats& a, const PoolMemberStats& b) {
        return a.totalFocusMinutes > b.totalFocusMinutes;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].rank = static_cast<std::int64_t>(i + 1);
    return entries;
}

// Ranks 1 to 3 have fixed colours that ignore the theme; any other rank, including 0, takes the
// caller's colour.
QColor rankColor(std::int64_t rank, const QColor& other) {
    switch (rank) {
        case 1:
            return QColor::fromRgba(0xFFFFD700);
        case 2:
            return QColor::fromRgba(0xFFC0C0C0);
        case 3:
            return QColor::fromRgba(0xFFCD7F32);
        default:
            return other;
    }
}

std::vector<FocusPoolModel> readPools(const std::vector<nlohmann::ordered_json>& rows) {
    std::vector<FocusPoolModel> out;
    for (const auto& row : rows) {
        // The try sits inside the loop so that one malformed row is logged and dropped while the
        // rest still load. The result can therefore be shorter than the input.
        try {
            out.push_back(FocusPoolModel::fromJson(row));
        } catch (const std::exception& e) {
            log::debug(std::string("[Pools] unreadable pool row: ") + e.what());
        }
    }
    return out;
}

// Day, month, year in local time without leading zeros, such as 5/3/2025.
QString poolDateText(const DateTime& date) {
    const DateTime::Fields f = date.toLocal().fields();
    return QStringLiteral("%1/%2/%3").arg(f.day).arg(f.month).arg(f.year);
}

TintedIcon::TintedIcon(ui::IconGlyph icon, double size, ColorFn color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(std::move(color)) {
    setFixedSize(sizeHint());
}

// Rounds up so that a fractional size, such as 13.5, gets a 14-pixel box and is not cut off.
QSize TintedIcon::sizeHint() const {
    const int s = int(std::ceil(size_));
    return {s, s};
}

void TintedIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The colour is asked for at each paint, so a repaint after a theme change is enough; without
    // a colour function the icon is grey.
    ui::paintIcon(p, QRectF(rect()), icon_, size_, color_ ? color_(this) : QColor(Qt::gray));
}

// The returned box has no parent, so the caller must place it in a layout or give it one. The icon
// is 2 larger than the nominal text size, and only the text goes through the responsive scaling.
// The colour function must be set, because the text calls it unchecked.
QWidget* poolIconText(ui::IconGlyph icon, const QString& text, ColorFn color, double size, int weight) {
    auto* box = new QWidget();
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(new TintedIcon(icon, size + 2, color), 0, Qt::AlignVCenter);
    auto* t = new KitText(text, [color, size, weight](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(R::of(w).sp(size)).withWeight(weight).withColor(color(w));
    });
    t->setWordWrap(false);
    row->addWidget(t, 0, Qt::AlignVCenter);
    return box;
}

// ---- PoolCard ----

PoolCard::PoolCard(const FocusPoolModel& pool, std::function<void()> onTap, bool mine, bool needsCode, QWidget* parent)
    : KitWidget(parent), pool_(pool), onTap_(std::move(onTap)), needsCode_(needsCode) {
    setObjectName(QStringLiteral("PoolCard"));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(q(pool.title));
    status_ = poolStatus(pool, DateTime::now());
    const PoolStatus status = status_;
    // Captures the status by value, so the child widgets that keep this function do not depend on
    // the card pointer.
    const ColorFn statusColor = [status](const QWidget* w) {
        return poolStatusColor(status, TavixPalette::tavixOnSurfaceVariant(w));
    };
    const ColorFn variant = [](const QWidget* w) { return TavixPalette::tavixOnSurfaceVariant(w); };

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 14, 16, 14);
    col->setSpacing(8);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* title = new KitText(q(pool.title), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
    title->setWordWrap(false);
    title->setMaxLines(1);
    // With the Ignored policy a long title does not widen the card; it takes only the room left by
    // the lock and the chip.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    head->addWidget(title, 1);
    if (!pool.isPublic) head->addWidget(new TintedIcon(icons::lock, 16, variant), 0, Qt::AlignVCenter);
    // The transparent colours are placeholders until restyle() runs at the end of the constructor.
    chip_ = new ObsidianChip(poolStatusLabel(status_), Qt::transparent, Qt::transparent);
    head->addWidget(chip_, 0, Qt::AlignVCenter);
    col->addLayout(head);
    if (!pool.goal.empty()) {
        auto* goal = new KitText(q(pool.goal), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        goal->setMaxLines(2);
        col->addWidget(goal);
    }
    auto* foot = new QHBoxLayout();
    foot->setSpacing(14);
    auto* timeBox = poolIconText(kClock, poolTimeText(pool, DateTime::now()), statusColor, 12, 700);
    time_ = timeBox->findChild<KitText*>();
    foot->addWidget(timeBox);
    if (pool.memberCount > 0)
        foot->addWidget(poolIconText(icons::person, QString::number(pool.memberCount), variant, 12, 600));
    foot->addStretch(1);
    // The join hint takes precedence: a card that needs a code never shows the code itself, even
    // if the pool is public or the user's own.
    if (needsCode) {
        joinHint_ = poolIconText(kLogin, QStringLiteral("Join with code"),
                                 [](const QWidget* w) { return readableTextColor(w, colors::accent(), 12, 800); }, 12, 800);
        foot->addWidget(joinHint_);
    } else if ((mine || pool.isPublic) && !pool.inviteCode.empty()) {
        // Reached only for the user's own or a public pool with a code. The button handles its own
        // clicks, so tapping the code copies it without also opening the card.
        auto* code = new CodeButton(q(pool.inviteCode));
        code->setObjectName(QStringLiteral("inviteCode"));
        const std::string invite = pool.inviteCode;
        connect(code, &QAbstractButton::clicked, this, [this, invite] {
            if (QClipboard* c = QGuiApplication::clipboard()) c->setText(q(invite));
            showTavixSnack(this, QStringLiteral("Invite code copied!"));
        });
        code_ = code;
        foot->addWidget(code);
    }
    col->addLayout(foot);
    restyle();
}

QString PoolCard::shownCode() const {
    return code_ ? code_->text() : QString();
}

QString PoolCard::timeText() const {
    return time_ ? time_->text() : QString();
}

// The chip holds the colours it was given and must be refilled here, while the border and fill are
// looked up during painting and need only the update().
void PoolCard::restyle() {
    const QColor c = poolStatusColor(status_, TavixPalette::tavixOnSurfaceVariant(this));
    if (chip_) chip_->setColors(colors::withAlpha(c, 0.15), c);
    update();
}

void PoolCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor statusColor = poolStatusColor(status_, TavixPalette::tavixOnSurfaceVariant(this));
    const QColor border = status_ == PoolStatus::active ? colors::withAlpha(statusColor, 0.45)
                                                        : TavixPalette::tavixOutline(this);
    QColor fill = TavixPalette::tavixSurface(this);
    if (underMouse()) fill = colors::composite(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.03), fill);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    const double radius = r().isDesktop() ? 12 : 4;
    // The half-pixel inset keeps the 1-pixel outline inside the widget: a card 200 wide is drawn
    // from 0.5 to 199.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void PoolCard::mousePressEvent(QMouseEvent* e) {
    // Accepting the press makes this widget receive the matching release; a plain QWidget ignores
    // it and lets it pass to the parent.
    e->accept();
}

bool PoolCard::event(QEvent* e) {
    if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
    return KitWidget::event(e);
}

void PoolCard::mouseReleaseEvent(QMouseEvent* e) {
    // The release must fall inside the card, so dragging off before letting go cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) {
        // Runs a local copy because the handler may destroy this card, and onTap_ with it, while
        // it is still executing.
        auto tap = onTap_;
        tap();
    }
}

// ---- SignInRequiredCard ----

SignInRequiredCard::SignInRequiredCard(std::function<void()> onSignIn, QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("SignInRequiredCard"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* icon = new ui::IconView(icons::lock, 28);
    icon->setColor(colors::accent());
    col->addWidget(icon);
    col->addWidget(new KitText(QStringLiteral("Sign in required"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    }));
    auto* body = new KitText(
        QStringLiteral("Focus Pools sync through your Tavix account so members, invite codes, and leaderboards stay "
                       "connected."),
        [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
    body->setWordWrap(true);
    col->addWidget(body);
    col->addSpacing(6);
    auto* button = new TavixButton(TavixButton::Kind::Filled, kLogin, QStringLiteral("SIGN IN"));
    button->setObjectName(QStringLiteral("signIn"));
    button->setFillColor(colors::accent());
    // Left alignment keeps the button at its own width instead of stretching it across the column.
    col->addWidget(button, 0, Qt::AlignLeft);
    // The handler is captured by value, so it outlives the constructor; when it is empty, a click
    // does nothing.
    connect(button, &QAbstractButton::clicked, this, [onSignIn] {
        if (onSignIn) onSignIn();
    });
    button_ = button;
}

}  // namespace tavix
