/*
 * Frames the routed pages with navigation, a side rail on wide windows and a floating bar on
 * narrow ones, and hands the focus state on to device control and enforcement. Changes of the user
 * or focus state are merged into one queued build, which takes a snapshot of keys, refreshes the
 * navigation, lays out the children and queues a push for after the next frame. Key strings decide
 * whether anything is pushed, so a session that notifies every second causes little work. A tap
 * just asks the router to go somewhere; the highlight moves once the router reports the new
 * location. The rail and the bar must exist before the first build, and the stored data is loaded
 * after the first frame.
 */
#include "app/screens/shell/main_shell.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "engine/ui/curves.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "app/models/focus_rule.h"
#include "app/providers/app_state.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/screens/common/desktop_update_panel.h"
#include "app/screens/shell/back_trail.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/widgets/brand.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "engine/async.h"
#include "engine/ui/fonts.h"
#include "engine/ui/frame_scheduler.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// Joins with commas and does not escape, so the result serves for comparing lists and not for
// splitting them again: {"a", "b"} gives "a,b" and an empty list gives "".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

// The index is a position in navDestinations(), so a reordering there has to be repeated here. The
// default covers index 5 and anything out of range.
ui::IconGlyph navIcon(int index) {
    switch (index) {
        case 0:
            return icons::columns;
        case 1:
            return icons::calendarCheck;
        case 2:
            return icons::bullseye;
        case 3:
            return icons::userCircle;
        case 4:
            return icons::building;
        default:
            return icons::shieldHalf;
    }
}

// The navigation's accent: the user's discipline mode.
QColor accentOf(const UserModel& user) {
    return modeAccent(QString::fromStdString(user.disciplineMode));
}

// One cell of the bottom bars: icon above label; the selected one is a pill. A page tab.
class BottomNavItem : public QWidget, public ui::AccessibleControl, public FocusRingShape {
  public:
    // The index goes unchecked into navDestinations() and must be a valid position there. Entries
    // 4 and 5 have an empty barLabel, which would leave this control without an accessible name.
    BottomNavItem(int index, std::function<void(int)> tap, QWidget* parent)
        : QWidget(parent), index_(index), tap_(std::move(tap)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(navDestinations()[static_cast<std::size_t>(index)].barLabel);
    }
    // A change of accent alone repaints without telling assistive technology; a change of
    // selection does both.
    void setState(bool selected, const QColor& accent) {
        const bool changed = selected != selected_;
        if (!changed && accent == accent_) return;
        selected_ = selected;
        accent_ = accent;
        // Told by the navigation shown; a hidden bar is read afresh when it shows.
        if (changed && isVisible()) {
            // The flags in this state name what changed, not its new value. A listener reads the
            // value back through addAccessibleState(), so selected_ must be stored before this
            // call.
            QAccessible::State s;
            s.selected = true;
            ui::notifyAccessibleState(this, s);
        }
        update();
    }
    bool selected() const { return selected_; }
    QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.selectable = true;
        s.selected = selected_;
    }
    void accessiblePress() override {
        if (tap_) tap_(index_);
    }
    double focusRingRadius() const override { return 6; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R r = R::of(this);
        const bool light = TavixPalette::isTavixLight(this);
        const bool compact = r.isCompactPhone();
        QColor fg = TavixPalette::tavixOnSurfaceVariant(this);
        if (selected_) {
            QRectF pill = QRectF(rect()).adjusted(4, 6, -4, -6);
            QPainterPath path;
            path.addRoundedRect(pill, 6, 6);
            p.fillPath(path, colors::withAlpha(accent_, 0.10));  // faint glow
            QPainterPath inner;
            inner.addRoundedRect(pill.adjusted(2, 2, -2, -2), 5, 5);
            // On a light theme the pill is filled with the accent and the content is drawn in ink;
            // on a dark theme the pill is a raised surface and the content carries the accent.
            p.fillPath(inner, light ? accent_ : TavixPalette::tavixSurfaceHigh(this));
            fg = light ? colors::ink() : accent_;
        }
        const double iconSize = compact ? 19 : 22;
        const QString label = navDestinations()[static_cast<std::size_t>(index_)].barLabel;
        QFont font = ui::FontSet::spaceGrotesk(r.sp(compact ? 10.5 : 12), selected_ ? 700 : 500, -1);
        const QFontMetricsF fm(font);
        // Icon, a gap of 4 and the label are centred as one block. With a 22 px icon, a 16 px line
        // and a height of 64, the block is 42 high and starts at 11.
        const double total = iconSize + 4 + fm.height();
        const double top = (height() - total) / 2;
        ui::paintIcon(p, QRectF(0, top, width(), iconSize), navIcon(index_), iconSize, fg);
        p.setFont(font);
        p.setPen(fg);
        const QString shown = fm.elidedText(label, Qt::ElideRight, width() - 4);
        p.drawText(QRectF(0, top + iconSize + 4, width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop,
                   shown);
    }
    // A press that is dragged off the item and released outside does not navigate.
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && tap_) tap_(index_);
    }
    void keyPressEvent(QKeyEvent* e) override {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Space || e->key() == Qt::Key_Enter) && tap_) {
            tap_(index_);
            return;
        }
        // Keys not handled here go to the base class, which ignores them so that a parent can
        // still react.
        QWidget::keyPressEvent(e);
    }

  private:
    int index_;
    std::function<void(int)> tap_;
    bool selected_ = false;
    QColor accent_;
};

// The floating bar under narrow pages.
class BottomBar : public QWidget {
  public:
    explicit BottomBar(QWidget* parent) : QWidget(parent) {}
    void setMinimal(bool minimal) {
        if (minimal == minimal_) return;
        minimal_ = minimal;
        update();
    }
    bool minimal() const { return minimal_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double radius = minimal_ ? 2 : 8;
        // The half-pixel inset puts the 1 px outline on pixel centres, so it stays crisp and is
        // not cut at the widget's edge.
        QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (!minimal_) {
            // Drop shadow under the bar.
            for (int i = 4; i >= 1; --i) {
                QPainterPath sh;
                sh.addRoundedRect(box.adjusted(-i, -i + 3, i, i + 3), radius + i, radius + i);
                p.fillPath(sh, QColor(0, 0, 0, 10));
            }
        }
        QPainterPath path;
        path.addRoundedRect(box, radius, radius);
        // Opaque: the page scrolled under the floating bar never shows through it.
        p.fillPath(path, TavixPalette::tavixSurface(this));
        // The minimal bar on a dark theme goes without an outline; the other three combinations
        // get one.
        if (!minimal_ || TavixPalette::isTavixLight(this)) {
            p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
            p.drawPath(path);
        }
    }

  private:
    bool minimal_ = false;
};

// The rail's card when no update waits: whether blocking can be enforced, as the permission gate
// judges it. While it cannot, a click opens the page that turns it on.
class ProtectionCard : public QAbstractButton {
  public:
    explicit ProtectionCard(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setMinimumHeight(58);
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(title());
        // The click handler stays connected in both states and tests ready_ at the time of the
        // click, so setState() never has to reconnect it. The router is looked up then too, and
        // without one the click does nothing.
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (ready_) return;
            if (auto* router = ui::Router::of(this))
                (void)router->push(QStringLiteral("/shield/permissions"));
        });
    }
    void setState(bool expanded, const QColor& accent, bool ready) {
        // The shell refreshes on every second of a running session: nothing to paint then.
        if (expanded == expanded_ && accent == accent_ && ready == ready_ && stated_) return;
        // Lets the first call through even if it matches the initial values, since the cursor and
        // the tooltip are set nowhere else.
        stated_ = true;
        expanded_ = expanded;
        accent_ = accent;
        ready_ = ready;
        setCursor(ready ? Qt::ArrowCursor : Qt::PointingHandCursor);
        setAccessibleName(title());
        // The collapsed card shows just its icon, so the tooltip carries the title there;
        // expanded, the title is painted.
        setToolTip(expanded ? QString() : title());
        update();
    }
    bool ready() const { return ready_; }
    QString title() const {
        return ready_ ? QStringLiteral("Protection ready") : QStringLiteral("Blocking is off");
    }
    QString subtitle() const {
        return ready_ ? QStringLiteral("Desktop controls") : QStringLiteral("Click to turn it on");
    }
    QSize sizeHint() const override { return {expanded_ ? 216 : 60, 58}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath card;
        card.addRoundedRect(box, 14, 14);
        p.fillPath(card, TavixPalette::tavixSurface(this));
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5), 1));
        p.drawPath(card);
        // Expanded, the tile sits at a fixed 12 from the left; collapsed, it is centred, so a card
        // 60 wide puts it at 13.
        const double x = expanded_ ? 12 : (width() - 34) / 2.0;
        QRectF tile(x, (height() - 34) / 2.0, 34, 34);
        QPainterPath t;
        t.addRoundedRect(tile, 8, 8);
        const QColor tone = ready_ ? accent_ : colors::dangerRed();
        p.fillPath(t, colors::withAlpha(tone, 0.14));
        ui::paintIcon(p, tile, icons::shieldHalf, 15, tone);
        if (!expanded_) return;
        const double tx = tile.right() + 10;
        // The text gets what remains after the tile and a gap of 10 on either side: at a width of
        // 216 the tile ends at 46, the text starts at 56 and has 150.
        const double tw = width() - tx - 10;
        QFont titleFont = ui::FontSet::manrope(13, 700);
        QFont subFont = ui::FontSet::manrope(11, 500);
        QFontMetricsF tm(titleFont), sm(subFont);
        const double total = tm.height() + 2 + sm.height();
        const double top = (height() - total) / 2;
        p.setFont(titleFont);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(tx, top, tw, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title(), Qt::ElideRight, tw));
        p.setFont(subFont);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(QRectF(tx, top + tm.height() + 2, tw, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(subtitle(), Qt::ElideRight, tw));
    }

  private:
    bool expanded_ = false;
    bool ready_ = true;
    bool stated_ = false;
    QColor accent_ = colors::accent();
};

// The rail's background: the low surface with a line on its right edge.
class RailFrame : public QWidget {
  public:
    explicit RailFrame(QWidget* parent) : QWidget(parent) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), TavixPalette::tavixSurfaceLow(this));
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.55), 1));
        // The half pixel centres the 1 px line on the last column, which keeps it sharp and inside
        // the widget.
        p.drawLine(QPointF(width() - 0.5, 0), QPointF(width() - 0.5, height()));
    }
};

}  // namespace

// The mode is matched exactly, case included; an unknown or empty mode falls through to the
// neutral sentence.
std::string focusRestrictionReason(const std::string& mode) {
    if (mode == "gentle")
        return "This app is restricted during your focus period. Take a breath and return when ready.";
    if (mode == "strict") return "Strict mode is active. This app is restricted until the focus period ends.";
    if (mode == "beast") return "Time is money and you have neither. Return to the focus session.";
    return "This app is restricted until your focus period ends.";
}

// Takes a snapshot of what the shell pushes, without pushing anything itself. The two key strings
// stand for the enforcement state and the metrics, and build() and push() compare them instead of
// the separate fields.
ShellKeys ShellKeys::compute(const UserModel& user, const FocusProvider& focus) {
    ShellKeys k;
    // A stored session is not enough: a completed one, for example, does not count as active. A
    // paused one does.
    k.sessionActive = focus.session().has_value() &&
                      (focus.state() == FocusState::running || focus.state() == FocusState::paused);
    // Blocking needs the focus phase as well, so a break leaves the session active but not
    // blocking, while a pause within a focus phase goes on blocking.
    k.focusBlocking = k.sessionActive && focus.phase() == FocusPhase::focus;
    // An active session brings its own discipline mode, which outranks the user's setting until it
    // ends. The reason text below follows whichever was chosen.
    k.mode = k.sessionActive ? focus.disciplineMode() : user.disciplineMode;
    k.reason = focusRestrictionReason(k.mode);
    // Stays unset outside a blocking phase, and the key below then holds an empty title.
    if (k.focusBlocking) k.taskTitle = focus.activeTaskTitle().value_or("Focus session");
    k.bypass = k.focusBlocking ? focus.bypassMinutes() : user.emergencyBypassMinutes;
    const std::vector<std::string> sessionApps = focus.sessionBlockedApps();
    const std::vector<std::string> sessionSites = focus.sessionBlockedSites();
    // Used for comparison and not taken apart again. Blocking in strict mode with apps a and b, no
    // session sites, the user's site x.com, the task Essay and 5 bypass minutes gives
    // "true_strict_a,b__x.com_Essay_5_0". A field missing from this string cannot cause a push by
    // its change alone.
    k.enforcementKey = std::string(k.focusBlocking ? "true" : "false") + "_" + k.mode + "_" +
                       join(sessionApps) + "_" + join(sessionSites) + "_" + join(user.blockedSites) + "_" +
                       k.taskTitle.value_or("") + "_" + std::to_string(k.bypass) + "_0";
    std::int64_t completed = 0;
    for (const auto& s : focus.todaySessions())
        if (s.wasCompleted) ++completed;
    // Each completed session of today is worth 25 points, capped at 100: three give 75, and five
    // would give 125 but yield 100.
    k.score = std::clamp<std::int64_t>(completed * 25, 0, 100);
    k.minutes = focus.todayFocusMinutes();
    // Adds the rounds of the session in progress to today's minutes: a round index of 2 with
    // blocks of 25 minutes adds 50. This part moves with the round index, not with each second.
    if (k.sessionActive && focus.session())
        k.minutes += focus.session()->pomodoroRoundIndex * focus.effectiveBlockMinutes();
    // A streak of 4, a score of 75 and 130 minutes give "4_75-130".
    k.metricsKey =
        std::to_string(user.currentStreak) + "_" + std::to_string(k.score) + "-" + std::to_string(k.minutes);
    // While a session is active its own lists replace the user's instead of being merged with
    // them. The user's apps pass through the platform filter first; the session's are taken as
    // they are.
    k.blockedApps = k.sessionActive ? sessionApps : RulePlatform::appsForHere(user.blockedApps);
    k.blockedSites = k.sessionActive ? sessionSites : user.blockedSites;
    return k;
}

// The position in this list is the index used by navIcon(), selectedNavIndex(), the rail, the bar
// and onNavTap(), so the order must match in all of them. The bar shows the first four entries,
// which is why the last two have an empty bar label. The list is static, so the reference returned
// stays valid.
const std::vector<NavDestination>& navDestinations() {
    static const std::vector<NavDestination> list = {
        {"/dashboard", "Overview", "Overview"}, {"/rules", "Rules", "Rules"},
        {"/focus", "Focus timer", "Timer"},     {"/profile", "Profile", "Profile"},
        {"/managed-mode", "Managed", ""},       {"/settings", "Shield", ""},
    };
    return list;
}

// Matches by prefix, so a sub-page such as "/rules/edit" keeps its section lit. A location without
// a match, "/dashboard" included, selects index 0.
int selectedNavIndex(const QString& location) {
    if (location.startsWith(QLatin1String("/rules"))) return 1;
    if (location.startsWith(QLatin1String("/focus"))) return 2;
    if (location.startsWith(QLatin1String("/profile"))) return 3;
    if (location.startsWith(QLatin1String("/managed-mode"))) return 4;
    if (location.startsWith(QLatin1String("/settings"))) return 5;
    return 0;
}

// ---- Rail item ----

DesktopRailItem::DesktopRailItem(int index, QWidget* parent) : QWidget(parent), index_(index) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(48);
    setAccessibleName(label());
}

QString DesktopRailItem::label() const {
    return navDestinations()[static_cast<std::size_t>(index_)].railLabel;
}

void DesktopRailItem::addAccessibleState(QAccessible::State& s) const {
    s.selectable = true;
    s.selected = selected_;
}

void DesktopRailItem::setState(bool expanded, bool selected, const QColor& accent) {
    // The stated_ flag lets the first call through even when nothing differs from the initial
    // values, so that the tooltip is set.
    if (expanded == expanded_ && selected == selected_ && accent == accent_ && stated_) return;
    stated_ = true;
    expanded_ = expanded;
    if (selected != selected_) {
        // Stored before the notification, because a listener may read the state back at once
        // through addAccessibleState().
        selected_ = selected;
        // Told by the navigation shown; a hidden rail is read afresh when it shows.
        if (isVisible()) {
            QAccessible::State changed;
            changed.selected = true;
            ui::notifyAccessibleState(this, changed);
        }
    }
    accent_ = accent;
    // A collapsed item paints no label, so the tooltip stands in for it.
    setToolTip(expanded ? QString() : label());
    update();
}

QSize DesktopRailItem::sizeHint() const {
    return {expanded_ ? 216 : 60, 48};
}

// Selection outranks hover, and no value means the item has no fill of its own. paintEvent() takes
// its background from here too, so what is painted and what is reported for the focus ring cannot
// drift apart.
std::optional<QColor> DesktopRailItem::focusRingFill() const {
    if (selected_) return colors::withAlpha(accent_, 0.12);
    if (hover_) return colors::withAlpha(TavixPalette::tavixSurfaceHigh(this), 0.45);
    return std::nullopt;
}

void DesktopRailItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bg;
    bg.addRoundedRect(QRectF(rect()), 14, 14);
    if (const std::optional<QColor> fill = focusRingFill()) p.fillPath(bg, *fill);
    const QColor fg = selected_ ? accent_ : TavixPalette::tavixOnSurfaceVariant(this);
    if (!expanded_) {
        ui::paintIcon(p, QRectF(rect()), navIcon(index_), 17, fg);
        return;
    }
    if (selected_) {
        QPainterPath bar;
        // The marker is 22 high and centred: in an item 48 high it starts at 13.
        bar.addRoundedRect(QRectF(0, (height() - 22) / 2.0, 3, 22), 1.5, 1.5);
        p.fillPath(bar, accent_);
    }
    ui::paintIcon(p, QRectF(16, 0, 20, height()), navIcon(index_), 17, fg);
    QFont font = ui::FontSet::manrope(14, selected_ ? 700 : 600);
    QFontMetricsF fm(font);
    const double x = 48;
    p.setFont(font);
    p.setPen(fg);
    // The label starts at 48, clear of the icon that ends at 36, and leaves 10 at the right: an
    // item 216 wide gives it 158, and a longer text is elided.
    p.drawText(QRectF(x, 0, width() - x - 10, height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(label(), Qt::ElideRight, width() - x - 10));
}

// Just reports the tap; the item does not select itself. The selection comes back through
// setState() once the location has changed.
void DesktopRailItem::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit tapped(index_);
}

void DesktopRailItem::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void DesktopRailItem::leaveEvent(QEvent*) {
    hover_ = false;
    update();
}

void DesktopRailItem::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
        emit tapped(index_);
        return;
    }
    QWidget::keyPressEvent(e);
}

// ---- Shell ----

MainShell::MainShell(ui::Router& router, ui::Navigator* inner, const QString& location, QWidget* parent)
    : KitWidget(parent), router_(&router), inner_(inner), location_(location) {
    setObjectName(QStringLiteral("MainShell"));
    // Makes the navigator a child widget, so it is placed in this widget's coordinates and
    // destroyed along with it.
    if (inner_) inner_->setParent(this);
    // The rail and the bar must be built before build() runs below, because refreshNav() and
    // arrange() use their widgets without null tests.
    buildRail();
    buildBottomBar();
    // The starting location is recorded here, since setLocation() records nothing when the
    // location stays the same.
    AppBackTrail::instance().record(location_, true);

    AppStateScope& scope = AppStateScope::instance();
    // Both notifiers go through scheduleBuild(), so a burst of changes from either leads to one
    // build.
    connect(&scope.user(), &ShellUserState::changed, this, [this] { scheduleBuild(); });
    connect(&scope.focus(), &FocusProvider::changed, this, [this] { scheduleBuild(); });
    connect(&router, &ui::Router::shellLocationChanged, this,
            [this](const QString& loc) { setLocation(loc); });
    // The pages just left (built, laid out, painted; their data loaded on pool threads) free much
    // memory that the allocator keeps: a second after the last move it is given back.
    auto* trim = new QTimer(this);
    // Starting a running timer restarts its countdown, so several moves in quick succession lead
    // to one trim, a second after the last of them.
    trim->setSingleShot(true);
    trim->setInterval(1000);
    // The trim runs in the background because walking the heap can take long enough to hold up the
    // interface.
    connect(trim, &QTimer::timeout, this,
            [] { fireAndForget(runInBackground([] { malloc_trim(0); }), "[Shell] give memory back"); });
    connect(&router, &ui::Router::locationChanged, trim, qOverload<>(&QTimer::start));
    connect(&router, &ui::Router::shellLocationChanged, trim, qOverload<>(&QTimer::start));

    // Runs directly and not through the queue, so the navigation has its state and geometry before
    // the first paint.
    build();
    QPointer<MainShell> self(this);
    // Loading waits for the first frame, so it does not delay the window's appearance. The guarded
    // pointer covers a shell destroyed before then.
    ui::FrameScheduler::instance().addPostFrameCallback(this, [self] {
        if (self) AppStateScope::startWork(self->loadAllData(), "[Shell] load");
    });
}

MainShell::~MainShell() = default;

bool MainShell::usesRail() const {
    return R::of(this).useNavRail();
}

bool MainShell::railExpanded() const {
    return R::of(this).navRailExpanded();
}

int MainShell::railWidth() const {
    return railExpanded() ? 248 : 84;
}

// Gives null for an index outside the bar, which includes the two destinations that just the rail
// shows.
QWidget* MainShell::bottomItem(int index) const {
    return index >= 0 && index < static_cast<int>(bottomItems_.size())
               ? bottomItems_[static_cast<std::size_t>(index)]
               : nullptr;
}

void MainShell::setLocation(const QString& location) {
    // A repeated report of the same location must not add a second entry to the back trail.
    if (location == location_) return;
    location_ = location;
    AppBackTrail::instance().record(location_);
    refreshNav();
}

void MainShell::buildRail() {
    rail_ = new RailFrame(this);
    auto* col = new QVBoxLayout(rail_);
    col->setContentsMargins(12, 22, 12, 16);
    col->setSpacing(14);
    // Both headers are created once, and refreshNav() shows the one that fits the rail's width.
    railHeaderExpanded_ = new TavixBrandLockup(20);
    railHeaderCollapsed_ = new TavixBrandMark(30);
    auto* head = new QHBoxLayout();
    head->setContentsMargins(6, 0, 0, 0);
    head->addWidget(railHeaderExpanded_);
    head->addWidget(railHeaderCollapsed_);
    head->addStretch(1);
    col->addLayout(head);
    workspace_ = new KitText(QStringLiteral("WORKSPACE"), [](const QWidget* w) {
        return Theme::of(w).textTheme.labelSmall.withSize(11).withSpacing(1.4).withWeight(700).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    workspace_->setContentsMargins(6, 6, 0, 0);
    col->addWidget(workspace_);
    railDivider_ = new QWidget();
    railDivider_->setFixedHeight(1);
    railDivider_->setAutoFillBackground(true);
    col->addWidget(railDivider_);

    auto* list = new QWidget();
    auto* items = new QVBoxLayout(list);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(6);
    // One item for each entry of navDestinations(). The items must be added in index order,
    // because refreshNav() compares the position in railItems_ with the selected index.
    for (int i = 0; i < 6; ++i) {
        auto* item = new DesktopRailItem(i);
        connect(item, &DesktopRailItem::tapped, this, &MainShell::onNavTap);
        items->addWidget(item);
        railItems_.push_back(item);
    }
    items->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(list);
    // The list fills the viewport when there is room and scrolls when the window is too low for
    // all six items.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    styleScrollArea(scroll, rail_);
    // The stretch gives the list the spare height, which holds the card at the rail's foot.
    col->addWidget(scroll, 1);

    auto* protection = new ProtectionCard();
    // Kept apart from railCard_ because refreshNav() casts it back to ProtectionCard; nothing of
    // another type may be stored here.
    protectionCard_ = protection;
    railCard_ = new DesktopUpdateRailCard(false, colors::accent(), protection);
    col->addWidget(railCard_);
}

void MainShell::buildBottomBar() {
    auto* bar = new BottomBar(this);
    bottomBar_ = bar;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(2);
    QPointer<MainShell> self(this);
    // The bar takes the first four destinations, those with a bar label. refreshNav() casts the
    // stored items back to BottomNavItem, so no other kind of widget may join the list.
    for (int i = 0; i < 4; ++i) {
        auto* item = new BottomNavItem(
            i,
            [self](int index) {
                if (self) self->onNavTap(index);
            },
            bar);
        row->addWidget(item, 1);
        bottomItems_.push_back(item);
    }
}

// Changes no selection itself: the router's go() leads back through shellLocationChanged to
// setLocation(), which refreshes the navigation. An index outside the list falls back to the
// profile page.
void MainShell::onNavTap(int index) {
    ui::haptics::selectionClick();
    const auto& list = navDestinations();
    const QString route = index >= 0 && index < static_cast<int>(list.size())
                              ? list[static_cast<std::size_t>(index)].route
                              : QStringLiteral("/profile");
    if (router_) router_->go(route);
}

// Brings the whole navigation in line with the current state. It may be called as often as needed,
// since the items and the protection card return early when nothing has changed.
void MainShell::refreshNav() {
    AppStateScope& scope = AppStateScope::instance();
    const QColor accent = accentOf(scope.user().user());
    const int sel = selectedIndex();
    const bool expanded = railExpanded();
    // The destination left first, then the one chosen: a reader following the changes hears them
    // in that order.
    for (const bool selecting : {false, true}) {
        // The first pass handles the items that are not selected, the second the one that is.
        // Moving from 0 to 2, item 0 is cleared in the first pass and item 2 is set in the second.
        for (std::size_t i = 0; i < railItems_.size(); ++i)
            if ((static_cast<int>(i) == sel) == selecting)
                railItems_[i]->setState(expanded, selecting, accent);
        for (std::size_t i = 0; i < bottomItems_.size(); ++i)
            if ((static_cast<int>(i) == sel) == selecting)
                static_cast<BottomNavItem*>(bottomItems_[i])->setState(selecting, accent);
    }
    // The rule state is made after the first frame; the card follows it from then on.
    bool ready = true;
    if (scope.hasRules()) {
        FocusRulesProvider& rules = scope.rules();
        // Connects once. Without the flag each refresh would add a connection, and one change of
        // the rules would then run this method many times over.
        if (!rulesWatched_) {
            rulesWatched_ = true;
            connect(&rules, &FocusRulesProvider::changed, this, [this] { refreshNav(); });
        }
        ready = rules.canEnforce();
    }
    static_cast<ProtectionCard*>(protectionCard_)->setState(expanded, accent, ready);
    railCard_->setExpanded(expanded);
    railCard_->setAccent(accent);
    railHeaderExpanded_->setVisible(expanded);
    railHeaderCollapsed_->setVisible(!expanded);
    workspace_->setVisible(expanded);
    railDivider_->setVisible(!expanded);
    // Compared first, because setting a palette sends change events and repaints even for a colour
    // that is already there.
    if (railDivider_->palette().color(QPalette::Window) != TavixPalette::tavixDivider(this)) {
        QPalette pal = railDivider_->palette();
        pal.setColor(QPalette::Window, TavixPalette::tavixDivider(this));
        railDivider_->setPalette(pal);
    }
    static_cast<BottomBar*>(bottomBar_)->setMinimal(scope.user().user().minimalistMode);
}

// Merges the changes that arrive before the event loop gets to the queued call: ten notifications
// in a row give one build.
void MainShell::scheduleBuild() {
    if (buildQueued_) return;
    buildQueued_ = true;
    QPointer<MainShell> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self) return;
            // Cleared before build(), so a change made while it runs queues another build and is
            // not lost.
            self->buildQueued_ = false;
            self->build();
        },
        Qt::QueuedConnection);
}

void MainShell::build() {
    AppStateScope& scope = AppStateScope::instance();
    ShellKeys keys = ShellKeys::compute(scope.user().user(), scope.focus());
    refreshNav();
    arrange();
    // A running session notifies every second; only a change of what is pushed asks for a frame.
    // Compared with the push last asked for, not the last sent: one still waiting for its frame
    // may carry a state already gone.
    if (keys.metricsKey == queuedMetricsKey_ && keys.enforcementKey == queuedEnforcementKey_) return;
    // Suppose the state goes from A to B and back to A before a frame. Compared with the last push
    // sent, the second A would look unchanged and the waiting B would stay in force; compared with
    // the last one queued, both are queued and A is sent last.
    queuedMetricsKey_ = keys.metricsKey;
    queuedEnforcementKey_ = keys.enforcementKey;
    QPointer<MainShell> self(this);
    // The keys are captured by value, so the push sends the state seen by this build even if the
    // providers have moved on since.
    ui::FrameScheduler::instance().addPostFrameCallback(this, [self, keys] {
        if (self) self->push(keys);
    });
    // Asks for a frame explicitly, because the callback waits for one and an unchanged window
    // might not produce it.
    ui::FrameScheduler::instance().scheduleFrame();
}

// Sends the two halves independently: a new score does not repeat the enforcement update, and a
// change of blocking does not resend the metrics.
void MainShell::push(const ShellKeys& keys) {
    const UserModel& user = AppStateScope::instance().user().user();
    if (keys.metricsKey != lastMetricsKey_) {
        // Stored before the work starts, so another push with the same key does not start it again
        // while the first is still under way.
        lastMetricsKey_ = keys.metricsKey;
        AppStateScope::startWork(
            TavixDeviceControlService::syncShieldMetrics(keys.score, keys.minutes, user.currentStreak),
            "[Shell] shield metrics");
    }
    if (keys.enforcementKey == lastEnforcementKey_) return;
    lastEnforcementKey_ = keys.enforcementKey;
    AppStateScope::startWork(EnforcementCoordinator::instance().updateFocus(
                                 keys.focusBlocking, keys.blockedApps, keys.blockedSites, keys.bypass,
                                 keys.mode, keys.reason, keys.sessionActive, keys.taskTitle),
                             "[Shell] focus enforcement");
}

QCoro::Task<> MainShell::loadAllData() {
    // The flag is set before the first suspension, so a second call made while the first still
    // waits returns at once.
    if (dataLoaded_) co_return;
    dataLoaded_ = true;
    QPointer<MainShell> self(this);
    DatabaseService* database = co_await DatabaseService::getInstance();
    StorageService* storage = co_await StorageService::getInstance();
    // The shell can be destroyed during any wait, so self is tested again before its members are
    // used.
    if (!self) co_return;
    AppStateScope& scope = AppStateScope::instance();
    ShellUserState& user = scope.user();
    FocusProvider& focus = scope.focus();
    // Captures nothing and takes its objects as parameters, so the coroutine does not depend on
    // the closure staying alive. Today's sessions are loaded before the active one is restored.
    auto loadSessions = [](FocusProvider& f, StorageService& s, DatabaseService& d) -> QCoro::Task<> {
        co_await f.loadTodaySessions(d);
        co_await f.restoreActiveSession(s, d);
    };
    std::vector<QCoro::Task<>> loads;
    loads.push_back(user.loadUser(*storage));
    loads.push_back(loadSessions(focus, *storage, *database));
    // The user and the sessions are loaded together, and both must be there before the session's
    // state is judged below.
    co_await whenAll(std::move(loads));
    if (!self) co_return;
    // Started without waiting, so a slow sync does not hold up the steps for a restored session.
    AppStateScope::startWork(user.retryProfileSyncIfPending(), "[Shell] profile sync");
    const bool live =
        focus.session() && (focus.state() == FocusState::running || focus.state() == FocusState::paused);
    if (live &&
        (focus.sessionMode() == SessionMode::minimalist || focus.sessionMode() == SessionMode::both)) {
        // A restored session in a minimalist mode needs the launcher again. It is enabled before
        // the question whether it is the default one, and the system's home settings open just
        // when it is not.
        co_await TavixDeviceControlService::setLauncherEnabled(true);
        const bool isDefault = co_await TavixDeviceControlService::isDefaultLauncher();
        if (!self) co_return;
        co_await user.updateMinimalistPhoneSettings(isDefault, *storage);
        if (!isDefault) co_await TavixDeviceControlService::openDefaultHomeSettings();
    }
    if (!self) co_return;
    // A session found completed after loading brings the user to the focus page, unless they are
    // there already. The location is read after the waits, so it takes into account any move made
    // meanwhile.
    if (focus.state() == FocusState::completed && !location_.startsWith(QLatin1String("/focus")) && router_)
        router_->go(QStringLiteral("/focus"));
}

void MainShell::restyle() {
    refreshNav();
    arrange();
    // The items paint in the theme's colours: a new theme repaints them though their state stays.
    rail_->update();
    bottomBar_->update();
}

// A new width can switch between rail and bar or expand the rail, so the items' state is refreshed
// before the geometry is set.
void MainShell::resizeEvent(QResizeEvent*) {
    refreshNav();
    arrange();
}

// Places the rail or the bar and gives the navigator the rest. It also runs on each step of the
// rail's animation, so it has to cope with being called midway through one.
void MainShell::arrange() {
    const R r = R::of(this);
    const bool rail = r.useNavRail();
    rail_->setVisible(rail);
    bottomBar_->setVisible(!rail);
    if (rail) {
        const double target = railWidth();
        const int ms = ui::MediaInfo::instance().animationMs(280);
        // A negative width marks a rail that was not showing. It takes its full width at once, as
        // it does when animations are off; otherwise a change of width is animated.
        if (railShownWidth_ < 0 || ms <= 0) {
            if (railAnimation_) railAnimation_->stop();
            railShownWidth_ = target;
        } else if (railShownWidth_ != target &&
                   (!railAnimation_ || railAnimation_->state() != QAbstractAnimation::Running ||
                    railAnimation_->endValue().toDouble() != target)) {
            // Reached when no running animation is already heading for this target. One that is
            // must be left alone, or each resize and each of its own steps would start it over.
            if (!railAnimation_) {
                railAnimation_ = new QVariantAnimation(this);
                railAnimation_->setEasingCurve(ui::curves::easeOutCubic());
                connect(railAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                    railShownWidth_ = v.toDouble();
                    arrange();
                });
            }
            railAnimation_->stop();
            railAnimation_->setDuration(ms);
            // Starts from the width now shown and not from the old target: a rail turned back at
            // 160 on its way from 84 to 248 runs from 160 to 84 without a jump.
            railAnimation_->setStartValue(railShownWidth_);
            railAnimation_->setEndValue(target);
            railAnimation_->start();
        }
        // Rounded once and used for both widgets, so no gap or overlap appears between them: in a
        // window 1200 wide, a rail of 248 leaves the pages 952.
        const int w = static_cast<int>(std::round(railShownWidth_));
        rail_->setGeometry(0, 0, w, height());
        if (inner_) inner_->setGeometry(w, 0, width() - w, height());
        return;
    }
    railShownWidth_ = -1;  // the next rail appears at its width at once
    const bool minimal = AppStateScope::instance().user().user().minimalistMode;
    const double h = minimal ? r.compactBottomNavHeight() : r.bottomNavHeight();
    const double inset = r.hPad();
    const double bottom = (minimal ? (r.isCompactPhone() ? 6 : 10) : 12) * r.widthScale();
    // In a window 400 by 800 with an inset of 16, a bar height of 64 and a bottom gap of 12, the
    // bar is 368 wide and its top is at 724. If the 8 below scales to 8, the pages end at 716.
    const QRect bar = QRectF(inset, height() - bottom - h, width() - 2 * inset, h).toRect();
    // The pages end above the bar's band: nothing of a page lies under the bar or beside it, and
    // a page's own bottom actions stay in view.
    dockTop_ = std::max(0, bar.top() - qRound(r.dp(8)));
    if (inner_) inner_->setGeometry(0, 0, width(), dockTop_);
    bottomBar_->setGeometry(bar);
    // Keeps the bar above its siblings, the navigator among them.
    bottomBar_->raise();
    // The band under the pages is painted by the shell itself and can move without a resize, for
    // instance when minimalist mode is switched.
    update();
}

// The band is painted just while the rail is hidden, since dockTop_ keeps its last value when the
// rail takes over and would then mark a place that no longer applies.
void MainShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    // The band of the bottom bar continues the narrow pages' background from where they end.
    if (!rail_->isVisible() && dockTop_ < height())
        p.fillRect(QRect(0, dockTop_, width(), height() - dockTop_),
                   TavixPalette::tavixPageGradient(this).bottom);
}

}  // namespace tavix
