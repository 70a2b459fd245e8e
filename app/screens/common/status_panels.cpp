/*
 * Builds the status cards that other screens embed: account sync, enforcement permissions, today's
 * app usage and the XP level. The sync card and the permission panel are live: a provider signal
 * or an app resume leads to a fresh read, the result is stored in the widget, and a rebuild
 * derives visibility, texts and colours from it. Both start collapsed to zero height until there
 * is something to show. Their asynchronous work holds guarded pointers and checks them after each
 * wait, since the widget may be gone by then. The usage list and the level card are filled once,
 * in their constructors, from the data passed in.
 */
#include "app/screens/common/status_panels.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/providers/user_provider.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {

// Marks the bars of distracting apps. The AppUsageList constructor and barColor() both take it
// from here, so what is drawn and what is reported stay equal.
QColor darkRed() {
    return QColor::fromRgba(0xFFC0392B);
}

}  // namespace

// ---- Account sync ----

AccountSyncStatusCard::AccountSyncStatusCard(bool compact, QWidget* parent)
    : KitWidget(parent), compact_(compact) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(10);
    icon_ = new ui::IconView(icons::checkCircle, 18);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    // The style is a function that reads compact_ and the screen scale when it is evaluated, so
    // the size is 12 or 13 sp without the text being built again.
    text_ = new KitText(QString(), [this](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodySmall.withSize(R::of(w).sp(compact_ ? 12 : 13))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurface(w));
    });
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
    retry_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("RETRY"));
    row->addWidget(retry_, 0, Qt::AlignVCenter);
    // onRetry_ is looked up at the click, not here, so a handler set after construction, as
    // follow() does, still takes effect.
    connect(retry_, &QAbstractButton::clicked, this, [this] {
        if (onRetry_) onRetry_();
    });
    // Runs last because it touches the icon, the text and the button; it brings the card into line
    // with the default state.
    rebuild();
}

// Replaces the whole state, so a field the caller leaves unset falls back to its default instead
// of keeping the former value.
void AccountSyncStatusCard::setState(const AccountSyncState& state) {
    state_ = state;
    rebuild();
}

// Binds the card to a provider: each change signal copies the provider's sync fields into a new
// state and passes it to setState(). A call adds a connection and removes none, so bind a card
// once.
void AccountSyncStatusCard::follow(UserProvider& user) {
    // The retry handler stored in the card can outlive the provider, so both closures hold a
    // guarded pointer that turns null when the provider is destroyed.
    QPointer<UserProvider> provider(&user);
    auto read = [this, provider] {
        if (!provider) return;
        AccountSyncState st;
        switch (provider->accountSyncStatus()) {
            case AccountSyncStatus::idle:
                st.status = AccountSyncState::Status::idle;
                break;
            case AccountSyncStatus::syncing:
                st.status = AccountSyncState::Status::syncing;
                break;
            case AccountSyncStatus::synced:
                st.status = AccountSyncState::Status::synced;
                break;
            case AccountSyncStatus::needsAttention:
                st.status = AccountSyncState::Status::needsAttention;
                break;
        }
        // Without a message the field stays unset, and rebuild() then picks a line to match the
        // status.
        if (provider->accountSyncMessage())
            st.message = QString::fromStdString(*provider->accountSyncMessage());
        st.pending = provider->pendingAccountSync();
        st.lastSyncLabel = QString::fromStdString(provider->lastAccountSyncLabel());
        // The signed-in flag comes from the backend service, not the provider, so a sign-in or
        // sign-out shows here at the next provider change.
        st.signedIn = BackendService::instance().userId().has_value();
        setState(st);
    };
    connect(&user, &UserProvider::changed, this, read);
    QPointer<AccountSyncStatusCard> self(this);
    setOnRetry([self, provider] {
        // The pointers go in as parameters, not captures: a coroutine copies its parameters into
        // its own frame, while captures live in the lambda object, which is gone once this
        // statement ends and the task may still be waiting.
        fireAndForget(
            [](QPointer<AccountSyncStatusCard> card, QPointer<UserProvider> p) -> QCoro::Task<> {
                DatabaseService* database = co_await DatabaseService::getInstance();
                // Opening the database can suspend, and the card or the provider may be destroyed
                // meanwhile; the retry is dropped if either is.
                if (!card || !p) co_return;
                auto retry = p->retryPendingSync(*database);
                co_await retry;
            }(self, provider),
            "[Account] retry");
    });
    // The signal reports later changes only, so the present state has to be read once by hand.
    read();
}

// While hidden, text_ may still hold the line of an earlier state, because rebuild() returns
// before updating it; shown_ decides whether that line counts.
QString AccountSyncStatusCard::text() const {
    return shown_ ? text_->text() : QString();
}

void AccountSyncStatusCard::restyle() {
    const R r = R::of(this);
    const int pad = static_cast<int>(r.dp(compact_ ? 10 : 12));
    layout()->setContentsMargins(pad, pad, pad, pad);
    update();
}

// Derives everything visible from state_. It has to run after each change of state_, and it sets
// shown_ and color_, which paintEvent() and text() rely on.
void AccountSyncStatusCard::rebuild() {
    using S = AccountSyncState::Status;
    const bool syncing = state_.status == S::syncing;
    // Pending work counts as attention whatever the status is, so an idle card with pending
    // changes shows up too.
    const bool attention = state_.status == S::needsAttention || state_.pending;
    // Signed out, the card appears only when something needs attention. For example, synced and
    // signed out with nothing pending is hidden, while the same state with pending changes is
    // shown. Idle with nothing pending is hidden either way.
    shown_ = (syncing || attention || state_.status == S::synced) && (state_.signedIn || attention);
    setVisible(shown_);
    if (!shown_) {
        // Takes the height to zero as well, and the early return leaves icon, text and button as
        // they were.
        setFixedHeight(0);
        return;
    }
    // setFixedHeight(0) set both the minimum and the maximum, so both must be released or the card
    // would stay flat when it comes back.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    color_ = attention || syncing ? colors::accent() : colors::successGreen();
    // Attention wins over syncing: a sync running with changes pending shows the warning icon,
    // though the text below still says it is syncing.
    icon_->setGlyph(attention ? icons::warning : syncing ? icons::sync : icons::checkCircle);
    icon_->setColor(color_);
    // A message from the provider comes before the built-in lines. The last branch is reached when
    // the status is idle, and an idle card is shown only with changes pending, hence the waiting
    // text.
    QString t;
    if (state_.message)
        t = *state_.message;
    else if (state_.status == S::syncing)
        t = QStringLiteral("Syncing account...");
    else if (state_.status == S::synced)
        t = state_.lastSyncLabel;
    else if (state_.status == S::needsAttention)
        t = QStringLiteral("Sync needs connection. Your data on this computer is safe.");
    else
        t = QStringLiteral("Sync waiting for connection.");
    text_->setText(t);
    // Retry needs an account, so a signed-out card shows the warning without the button. During a
    // sync the button stays in place but disabled, which keeps a second retry from being started
    // by a click.
    retry_->setVisible(attention && state_.signedIn);
    retry_->setEnabled(!syncing);
    retry_->setTextColor(color_);
    // Sets the margins again and asks for a repaint, which the new color_ needs for the background
    // and border.
    restyle();
}

void AccountSyncStatusCard::paintEvent(QPaintEvent*) {
    if (!shown_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px outline on whole pixels and keeps it inside the
    // widget, where it would otherwise be cut in half at the edges.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, TavixPalette::tavixTint(this, color_, 0.12, 0.10));
    p.setPen(QPen(TavixPalette::tavixTintBorder(this, color_, 0.32, 0.22), 1));
    p.drawPath(path);
}

// ---- Permissions ----

PermissionSwitch::PermissionSwitch(QWidget* parent) : QAbstractButton(parent) {
    // Being checkable, the button flips its state before clicked(bool) is emitted; the handler in
    // PermissionStatusPanel::rebuild() depends on receiving the new state.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void PermissionSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The track has fixed coordinates and does not follow the widget's size: it reaches to x 43
    // and y 23, so the widget must be at least that large plus the outline.
    QRectF track(1, 3, 42, 20);
    QPainterPath path;
    path.addRoundedRect(track, 10, 10);
    const QColor on = colors::accent();
    QColor fill = isChecked() ? on : TavixPalette::tavixSurfaceHigh(this);
    // Scales the alpha instead of setting it, so a colour that is already translucent fades
    // further. Granted permissions have disabled switches and therefore appear in this dimmed
    // form.
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.55);
    p.fillPath(path, fill);
    p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
    if (!isChecked()) p.drawPath(path);
    // The 16-wide knob keeps 2 px from the end of the track: on, it starts at 43 - 18 = 25 and
    // ends at 41; off, it covers 3 to 19.
    const double x = isChecked() ? track.right() - 18 : track.left() + 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? QColor(Qt::white) : TavixPalette::tavixOnSurfaceVariant(this));
    p.drawEllipse(QRectF(x, track.top() + 2, 16, 16));
}

// This and the two functions below forward to the permission gate sheet, so the panel and the
// sheet agree on wording and on which permissions are critical.
QString permissionLabel(EnforcementPermission p) {
    return PermissionGateSheet::label(p);
}

QString permissionDescription(EnforcementPermission p) {
    return PermissionGateSheet::description(p);
}

bool permissionCritical(EnforcementPermission p) {
    return PermissionGateSheet::isCritical(p);
}

PermissionStatusPanel::PermissionStatusPanel(StatusSource statuses, Requester request, QWidget* parent)
    : KitWidget(parent),
      source_(statuses ? std::move(statuses) : StatusSource(&EnforcementReadiness::statuses)),
      request_(request ? std::move(request) : Requester(&EnforcementReadiness::request)) {
    // An empty source or requester has by now been replaced by the EnforcementReadiness function,
    // so refresh() and switchOn() can call them without a check.
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* title = new KitText(QStringLiteral("Permissions"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    col->addWidget(title);
    // The colour is worked out from statuses_ each time the style is evaluated, so a change of
    // statuses_ must be followed by summary_->restyle(), as rebuild() does.
    summary_ = new KitText(QString(), [this](const QWidget* w) {
        bool critical = false;
        for (const auto& s : statuses_)
            if (permissionCritical(s.permission) && !s.granted) critical = true;
        return Theme::of(w)
            .textTheme.bodySmall.withSize(R::of(w).sp(13))
            .withHeight(1.4)
            .withColor(critical ? colors::dangerRed() : TavixPalette::tavixOnSurfaceVariant(w));
    });
    summary_->setWordWrap(true);
    col->addWidget(summary_);
    shieldOnly_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodySmall.withSize(R::of(w).sp(13))
            .withHeight(1.4)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    shieldOnly_->setObjectName(QStringLiteral("shieldOnlyNote"));
    shieldOnly_->setWordWrap(true);
    shieldOnly_->hide();
    col->addWidget(shieldOnly_);
    rows_ = new QWidget();
    auto* rl = new QVBoxLayout(rows_);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(14);
    col->addWidget(rows_);
    surface_ = new ObsidianSurface(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(surface_);
    // Nothing is shown until the first statuses arrive, so the panel does not claim that
    // permissions are on or off before it knows; rebuild() lifts both the hiding and the zero
    // height.
    surface_->hide();
    setFixedHeight(0);
    // Permissions can be changed outside the app while it is in the background, so they are read
    // again when it comes back.
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this,
            [this] { fireAndForget(refresh(), "[Permissions] refresh"); });
    fireAndForget(refresh(), "[Permissions] refresh");
}

// Reads the statuses and rebuilds the rows from them. The list lands in a local first, and members
// are touched only after the check that the panel outlived the wait.
QCoro::Task<> PermissionStatusPanel::refresh() {
    QPointer<PermissionStatusPanel> self(this);
    std::vector<PermissionStatus> list = co_await source_();
    if (!self) co_return;
    statuses_ = std::move(list);
    loaded_ = true;
    rebuild();
}

// Gives null for an index out of range, which includes any index before the first load. Every
// refresh replaces the rows, so the pointer should not be kept.
QWidget* PermissionStatusPanel::rowAt(int i) const {
    auto* l = rows_->layout();
    return i >= 0 && i < l->count() ? l->itemAt(i)->widget() : nullptr;
}

void PermissionStatusPanel::rebuild() {
    if (!loaded_) return;
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    surface_->show();
    // The same test as in the summary's style above, so wording and colour agree: one critical
    // permission that is off is enough for the warning, while missing non-critical ones leave the
    // reassuring line.
    bool critical = false;
    for (const auto& s : statuses_)
        if (permissionCritical(s.permission) && !s.granted) critical = true;
    summary_->setText(
        critical ? QStringLiteral("TAVIX cannot block anything right now. Your rules will look active but "
                                  "nothing will be stopped.")
                 : QStringLiteral("Everything TAVIX needs is on."));
    summary_->restyle();
    const std::optional<std::string> shieldOnly = EnforcementReadiness::shieldOnlyNote();
    shieldOnly_->setText(shieldOnly ? QString::fromStdString(*shieldOnly) : QString());
    shieldOnly_->setVisible(shieldOnly.has_value());
    QLayout* l = rows_->layout();
    // takeAt() hands over the layout item, which is deleted here, but not its widget. The widget
    // goes through deleteLater() because this can run inside a click of one of these switches,
    // when the request and the refresh finish without suspending; deleting at once would destroy
    // the sender during its own signal.
    while (QLayoutItem* item = l->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (const PermissionStatus& s : statuses_) {
        const bool red = permissionCritical(s.permission) && !s.granted;
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("permissionRow"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(12);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        auto* label = new KitText(permissionLabel(s.permission), [red](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withWeight(700).withColor(
                red ? colors::dangerRed() : TavixPalette::tavixOnSurface(w));
        });
        label->setObjectName(QStringLiteral("label"));
        texts->addWidget(label);
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        // Red is kept for a critical permission that is off; a non-critical one that is off has
        // the accent colour, like a granted one, and differs by its text.
        const QColor badgeColor =
            s.granted ? colors::accent() : (red ? colors::dangerRed() : colors::accent());
        auto* badge = new KitText(
            s.granted ? QStringLiteral("On") : QStringLiteral("Off"), [badgeColor](const QWidget* w) {
                return Theme::of(w).textTheme.labelSmall.withWeight(800).withColor(badgeColor);
            });
        badge->setObjectName(QStringLiteral("badge"));
        line->addWidget(badge, 0, Qt::AlignTop);
        if (!s.granted) {
            auto* desc = new KitText(permissionDescription(s.permission), [](const QWidget* w) {
                return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
            });
            desc->setWordWrap(true);
            desc->setObjectName(QStringLiteral("description"));
            line->addWidget(desc, 1);
        } else {
            line->addStretch(1);
        }
        texts->addLayout(line);
        h->addLayout(texts, 1);
        auto* sw = new PermissionSwitch();
        // A granted permission shows as on and disabled: the panel can ask for a permission but
        // not take it back.
        sw->setChecked(s.granted);
        sw->setEnabled(!s.granted);
        sw->setAccessibleName(permissionLabel(s.permission));
        // Copied because s refers to an element of statuses_, which the next refresh replaces,
        // while the handler lives on until its row is destroyed.
        const EnforcementPermission perm = s.permission;
        // The switch has already flipped, so it shows on while the request runs, and the refresh
        // then puts a row with the actual state in its place. A second click in the meantime
        // arrives as off and starts no request.
        connect(sw, &QAbstractButton::clicked, this, [this, perm, sw](bool on) {
            if (!on) {
                sw->setChecked(false);
                return;
            }
            fireAndForget(switchOn(perm), "[Permissions] request");
        });
        h->addWidget(sw, 0, Qt::AlignVCenter);
        l->addWidget(row);
    }
}

// Asks for the permission, then reads the statuses again instead of trusting the result of the
// request.
QCoro::Task<> PermissionStatusPanel::switchOn(EnforcementPermission p) {
    QPointer<PermissionStatusPanel> self(this);
    (void)co_await request_(p);  // a failure shows as the row staying off
    if (!self) co_return;
    co_await refresh();
    // refresh() also returns normally when the panel was destroyed during its wait, so the check
    // is needed again before this is used.
    if (!self) co_return;
    // A second read, after a nominal 500 ms, picks up a grant that is reported only a little after
    // the request returns. With the panel as context, the timer does nothing once the panel is
    // gone.
    QTimer::singleShot(ui::MediaInfo::instance().timerMs(500), this,
                       [this] { fireAndForget(refresh(), "[Permissions] refresh"); });
}

// ---- App usage ----

QString AppUsageEntry::shortLabel() const {
    // Rounds down to whole minutes: 59 s gives "<1m", 60 s gives "1m", 3600 s gives "1h", and 3900
    // s is 65 minutes, so "1h 5m". Zero and negative times give "0m".
    const std::int64_t s = seconds;
    if (s < 1) return QStringLiteral("0m");
    if (s < 60) return QStringLiteral("<1m");
    const std::int64_t m = s / 60;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    const std::int64_t h = s / 3600;
    const std::int64_t r = m % 60;
    return r == 0 ? QStringLiteral("%1h").arg(h) : QStringLiteral("%1h %2m").arg(h).arg(r);
}

namespace {

// Draws an app's image stretched to the widget and clipped to rounded corners, or its initial on a
// plain tile when the pixmap is null.
class AppInitialIcon : public QWidget {
  public:
    AppInitialIcon(const QString& initial, const QPixmap& image, QWidget* parent = nullptr)
        : QWidget(parent), initial_(initial), image_(image) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF box(rect());
        QPainterPath path;
        path.addRoundedRect(box, 6, 6);
        if (!image_.isNull()) {
            p.setClipPath(path);
            p.drawPixmap(rect(), image_);
            return;
        }
        p.fillPath(path, TavixPalette::tavixSurfaceHigh(this));
        p.setPen(TavixPalette::tavixOnSurface(this));
        QFont f =
            Theme::of(this).textTheme.labelLarge.withWeight(800).font(ui::MediaInfo::instance().textScale());
        p.setFont(f);
        p.drawText(box, Qt::AlignCenter, initial_);
    }

  private:
    QString initial_;
    QPixmap image_;
};

}  // namespace

AppUsageList::AppUsageList(std::vector<AppUsageEntry> entries, int limit, QWidget* parent)
    : KitWidget(parent) {
    // The longest use comes first, and a stable sort keeps entries of equal time in the order the
    // caller gave.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AppUsageEntry& a, const AppUsageEntry& b) { return a.seconds > b.seconds; });
    // Filtering after the sort makes the limit keep the largest: with a limit of 2, times of 30,
    // 0, 90 and 60 leave 90 and 60. A limit of zero or less leaves nothing and leads to the empty
    // text.
    for (auto& e : entries)
        if (e.seconds > 0 && static_cast<int>(shown_.size()) < limit) shown_.push_back(e);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(static_cast<int>(R::of(this).dp(12)));
    if (shown_.empty()) {
        auto* t = new KitText(QStringLiteral("No app time recorded yet today."), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        t->setObjectName(QStringLiteral("emptyText"));
        col->addWidget(t);
        return;
    }
    // The list is sorted and not empty here, so the first entry is the largest. Bars are relative
    // to it, not to the day's total: with 3600 s first, an entry of 900 s fills a quarter.
    const std::int64_t largest = shown_.front().seconds;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const AppUsageEntry& e = shown_[i];
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        // Stays null when there is no icon or its data cannot be decoded, and AppInitialIcon then
        // falls back to the letter.
        QPixmap image;
        if (e.iconBase64 && !e.iconBase64->isEmpty())
            image.loadFromData(QByteArray::fromBase64(e.iconBase64->toLatin1()));
        auto* icon = new AppInitialIcon(initialOf(static_cast<int>(i)), image);
        const int edge = static_cast<int>(R::of(this).dp(30));
        icon->setFixedSize(edge, edge);
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* mid = new QVBoxLayout();
        mid->setSpacing(6);
        auto* name = new KitText(e.name, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withWeight(600).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        name->setMaxLines(1);
        mid->addWidget(name);
        auto* barRow = new QHBoxLayout();
        barRow->setSpacing(10);
        const double value =
            largest > 0 ? std::clamp(static_cast<double>(e.seconds) / largest, 0.0, 1.0) : 0.0;
        auto* bar = new ObsidianProgressBar(value, e.isDistracting ? darkRed() : colors::accent(), 5);
        // Added in the order of shown_, so one index means the same app in barValue(), barColor()
        // and initialOf().
        bars_.push_back(bar);
        barRow->addWidget(bar, 1);
        auto* label = new KitText(e.shortLabel(), [](const QWidget* w) {
            return Theme::of(w).textTheme.labelSmall.withWeight(700).withColor(
                TavixPalette::tavixOnSurfaceVariant(w));
        });
        barRow->addWidget(label, 0);
        mid->addLayout(barRow);
        row->addLayout(mid, 1);
        col->addLayout(row);
    }
}

// The index must be below the number of shown entries, not of those passed in; at() throws
// std::out_of_range otherwise, as in the two methods below.
double AppUsageList::barValue(int i) const {
    return bars_.at(static_cast<std::size_t>(i))->value();
}

QColor AppUsageList::barColor(int i) const {
    return shown_.at(static_cast<std::size_t>(i)).isDistracting ? darkRed() : colors::accent();
}

// An empty name gives "?", so the icon tile is not left blank.
QString AppUsageList::initialOf(int i) const {
    const QString& n = shown_.at(static_cast<std::size_t>(i)).name;
    return n.isEmpty() ? QStringLiteral("?") : n.left(1).toUpper();
}

// ---- Level card ----

XpLevelCard::XpLevelCard(const UserModel& user, std::function<void()> onTap, QWidget* parent)
    : KitWidget(parent), onTap_(std::move(onTap)) {
    // The figures are read from the user once and turned into texts and a bar value; later changes
    // to the user do not reach this card.
    const std::int64_t level = AppConstants::levelForXp(user.totalXP);
    const std::int64_t toNext = user.xpToNextLevel();
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* head = new QHBoxLayout();
    head->setSpacing(12);
    auto* tileBox = new QWidget();
    tileBox->setFixedSize(40, 40);
    tileBox->setObjectName(QStringLiteral("boltTile"));
    auto* tl = new QVBoxLayout(tileBox);
    tl->setContentsMargins(0, 0, 0, 0);
    auto* bolt = new ui::IconView(icons::bolt, 20);
    bolt->setColor(readableOn(colors::accent()));
    tl->addWidget(bolt, 0, Qt::AlignCenter);
    // A plain QWidget paints no background of its own, so the tile gets its accent fill from the
    // palette's Window colour, which is used only with auto-fill on.
    tileBox->setAutoFillBackground(true);
    QPalette pal = tileBox->palette();
    pal.setColor(QPalette::Window, colors::accent());
    tileBox->setPalette(pal);
    head->addWidget(tileBox, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    levelLine_ = new KitText(
        QStringLiteral("LEVEL %1 · %2").arg(level).arg(QString::fromStdString(user.levelTitle()).toUpper()),
        [](const QWidget* w) {
            return Theme::of(w).textTheme.labelMedium.withWeight(800).withSpacing(1.2).withColor(
                colors::accent());
        });
    xpLine_ = new KitText(QStringLiteral("%1 XP earned").arg(user.totalXP), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    texts->addWidget(levelLine_);
    texts->addWidget(xpLine_);
    head->addLayout(texts, 1);
    col->addLayout(head);
    nextLine_ = new KitText(
        QStringLiteral("Earn %1 XP to unlock Level %2").arg(toNext).arg(level + 1), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withWeight(600).withColor(colors::accent());
        });
    nextLine_->setWordWrap(true);
    col->addWidget(nextLine_);
    // Clamped so that a progress outside 0 to 1 cannot give the bar a value beyond its ends.
    bar_ = new ObsidianProgressBar(std::clamp(user.xpProgress(), 0.0, 1.0), colors::accent(), 9);
    col->addWidget(bar_);
    auto* surface = new ObsidianSurface(content);
    surface->setColor(colors::withAlpha(colors::accent(), 0.07));
    surface->setBorderColor(colors::withAlpha(colors::accent(), 0.34));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(surface);
    // The hand cursor appears only when a tap does something; without a callback the card is plain
    // display.
    if (onTap_) setCursor(Qt::PointingHandCursor);
}

// Acts on release, and only inside the card, so the user can cancel a press by dragging off before
// letting go.
void XpLevelCard::mouseReleaseEvent(QMouseEvent* e) {
    if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
}

}  // namespace tavix
