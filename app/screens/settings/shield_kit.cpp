/*
 * Paints the selectable cards, chips and segments of the settings pages and carries a pick through
 * to storage. Each control gets its selected state when it is constructed and a click does not
 * change it here, so a new mark needs a newly built control. A pick goes to one of the store
 * functions, which starts a coroutine that waits for the storage service and then updates the user
 * provider. A discipline mode must first differ from the current one and pass the switch guard.
 * The blocked-app pucks instead take a fresh snapshot of the user's list and the rules, and can be
 * refreshed in place.
 */
#include "app/screens/settings/shield_kit.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <set>

#include "app/models/focus_rule.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/settings/blocked_apps_overview.h"
#include "app/providers/app_state.h"
#include "app/services/block_messages/mode_switch_guard.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/app_constants.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// The size goes through the widget's own scale, so measuring and painting agree only when both
// pass the same widget, size, weight and family.
QFont fontOf(const QWidget* w, double size, int weight,
             TextStyle::Family fam = TextStyle::Family::Manrope) {
    return TextStyle{fam, R::of(w).sp(size), weight}.font();
}

QColor withAlpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}

// Lines of text wrapped to a width, for the painted cards.
int textHeight(const QFont& f, const QString& text, int width) {
    QFontMetrics fm(f);
    // The 10000 is only headroom for wrapping; the result is the height the text really takes. A
    // card narrower than its padding would give a zero or negative width, which the floor of 1
    // prevents.
    return fm.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, text).height();
}

}  // namespace

// ---- ShieldModeCard ----

ShieldModeCard::ShieldModeCard(std::string mode, bool selected, double selectedBorder, QWidget* parent)
    : QAbstractButton(parent), mode_(std::move(mode)), selected_(selected), border_(selectedBorder) {
    description_ = QString::fromStdString(AppConstants::disciplineModeDescription(mode_));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromStdString(mode_).toUpper());
    setAccessibleDescription(description_);
    // The description wraps, so the height depends on the width. The flag makes layouts call
    // heightForWidth, and it has to be set before the policy is handed over because setSizePolicy
    // takes a copy.
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

// Adds top and bottom padding, the header row, a gap and the wrapped description. For a mode
// without the pill, at a scale where dp(n) is n, a width of 320 leaves 288 for the text, and the
// height is 32 + 34 + 8 = 74 plus the text, as long as the title is no taller than the badge.
int ShieldModeCard::heightForWidth(int w) const {
    const R r = R::of(this);
    const int textW = int(w - r.dp(16) * 2);
    QFontMetrics tf(fontOf(this, 16, 800));
    return int(r.dp(16) * 2 + std::max<double>(r.dp(34), tf.height() + (mode_ == "balanced" ? r.dp(22) : 0)) +
               r.dp(8) + textHeight(fontOf(this, 13, 500), description_, textW));
}

QSize ShieldModeCard::sizeHint() const { return {int(R::of(this).dp(320)), heightForWidth(int(R::of(this).dp(320)))}; }

void ShieldModeCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const QColor accent = shieldModeAccent(mode_);
    const double bw = selected_ ? border_ : 1.0;
    // A pen is centred on its path, so the box shrinks by half the border on each side; without
    // that the outer half would be cut off at the widget's edge. A border of 2 moves each side in
    // by 1.
    const QRectF box = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
    p.setBrush(selected_ ? TavixPalette::tavixTint(this, accent, 0.10, 0.14) : TavixPalette::tavixSurfaceLow(this));
    p.setPen(QPen(selected_ ? accent : withAlpha(TavixPalette::tavixOutline(this), 0.35), bw));
    p.drawRoundedRect(box, r.dp(14), r.dp(14));
    const double pad = r.dp(16), badge = r.dp(34);
    const QRectF b(pad, pad, badge, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accent, 0.16));
    p.drawEllipse(b);
    ui::paintIcon(p, b, shieldModeIcon(mode_), r.dp(17), accent);
    const QFont tf = fontOf(this, 16, 800, TextStyle::Family::SpaceGrotesk);
    QFontMetrics tfm(tf);
    const double tx = b.right() + r.dp(12);
    p.setFont(tf);
    p.setPen(selected_ ? accent : TavixPalette::tavixOnSurface(this));
    // The 24dp on the right is kept free for the check icon even when the card is not selected, so
    // the title has the same room in both states.
    p.drawText(QRectF(tx, pad, width() - tx - pad - r.dp(24), badge), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(mode_).toUpper());
    // Tracks the bottom of the header; the pill moves it down so that the description starts below
    // it.
    double y = pad + badge;
    if (mode_ == "balanced") {
        const QFont bf = fontOf(this, 9.5, 800);
        QFontMetrics bfm(bf);
        const QString label = QStringLiteral("RECOMMENDED");
        const QRectF pill(tx, pad + badge - r.dp(2), bfm.horizontalAdvance(label) + r.dp(12), bfm.height() + r.dp(4));
        p.setBrush(withAlpha(accent, 0.16));
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        p.setFont(bf);
        p.setPen(accent);
        p.drawText(pill, Qt::AlignCenter, label);
        y = pill.bottom();
    }
    if (selected_) ui::paintIcon(p, QRectF(width() - pad - r.dp(22), pad, r.dp(22), badge), icons::checkCircle, r.dp(20), accent);
    p.setFont(fontOf(this, 13, 500));
    p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
    p.drawText(QRectF(pad, y + r.dp(8), width() - 2 * pad, height() - y), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
               description_);
}

// ---- ThemeModeChip ----

ThemeModeChip::ThemeModeChip(bool selected, ui::IconGlyph icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), selected_(selected), icon_(icon) {
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // With a fixed vertical policy the chip's height comes from sizeHint, and the painting below
    // relies on it: the icon takes 10 to 36dp and the label 40 to 62dp of the 72dp.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ThemeModeChip::sizeHint() const { return {int(R::of(this).dp(90)), int(R::of(this).dp(72))}; }

void ThemeModeChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const QColor brand(0xFFFF6A3Du);
    const double bw = selected_ ? 1.5 : 1.0;
    p.setBrush(selected_ ? withAlpha(brand, 0.18) : TavixPalette::tavixSurfaceLow(this));
    p.setPen(QPen(selected_ ? brand : TavixPalette::tavixOutline(this), bw));
    p.drawRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), r.dp(12), r.dp(12));
    const QColor fg = selected_ ? brand : TavixPalette::tavixOnSurfaceVariant(this);
    ui::paintIcon(p, QRectF(0, r.dp(10), width(), r.dp(26)), icon_, r.dp(20), fg);
    p.setFont(fontOf(this, 13, 700));
    p.setPen(selected_ ? brand : TavixPalette::tavixOnSurface(this));
    p.drawText(QRectF(0, r.dp(40), width(), r.dp(22)), Qt::AlignCenter, text());
}

// ---- GoalSegments ----

namespace {
// One choice in the goal row. The button is never made checkable in Qt's sense, so the mark lives
// in on_ and is reported to assistive tools by addAccessibleState, with the role of a radio
// button.
class Segment : public QAbstractButton, public ui::AccessibleControl {
  public:
    Segment(const QString& label, bool on, QWidget* parent) : QAbstractButton(parent), on_(on) {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {int(R::of(this).dp(60)), int(R::of(this).dp(42))}; }
    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.checkable = true;
        s.checked = on_;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R r = R::of(this);
        // Read on each paint rather than stored, so a repaint picks up the accent of the mode in
        // force at that moment.
        const QColor accent = currentModeAccent();
        if (on_) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(accent, 0.2));
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), r.dp(9), r.dp(9));
        }
        p.setFont(fontOf(this, 14, on_ ? 800 : 600));
        p.setPen(on_ ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

  private:
    bool on_;
};

// Draws the shared outline behind the segments. The half-pixel inset puts the 1px pen fully inside
// the widget.
class SegmentFrame : public KitWidget {
  public:
    using KitWidget::KitWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r().dp(11), r().dp(11));
    }
};
}  // namespace

// With no selected value, or one that matches no segment, nothing is marked. A click only reports
// the segment's value through onPick, which must not be empty, since calling an empty
// std::function throws.
GoalSegments::GoalSegments(const QString& groupName, std::vector<std::pair<QString, int>> segments,
                           std::optional<int> selected, std::function<void(int)> onPick, QWidget* parent)
    : KitWidget(parent), selected_(selected) {
    ui::setAccessibleGroup(this, groupName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new SegmentFrame(this);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (const auto& [label, value] : segments) {
        auto* b = new Segment(label, selected && *selected == value, frame);
        // A plain copy, because a structured binding cannot be captured by a lambda before C++20.
        const int v = value;
        connect(b, &QAbstractButton::clicked, this, [onPick, v] { onPick(v); });
        buttons_.append(b);
        row->addWidget(b, 1);
    }
    outer->addWidget(frame);
    // Comes after the loop because the arrow-key group is given the finished list of buttons.
    ui::ArrowKeyGroup::installChoice({buttons_.begin(), buttons_.end()});
}

// ---- helpers ----

std::optional<std::string> modeSwitchRefusal() {
    auto& scope = AppStateScope::instance();
    // Gathers the facts the guard decides on: whether a session exists, the focus state, and
    // whether at least one rule is active now. An empty result lets the switch go ahead.
    ModeSwitchGuard::Inputs in;
    {
        in.hasSession = scope.focus().session().has_value();
        in.focusState = scope.focus().state();
    }
    in.ruleEnforcing = !scope.rules().activeRules().empty();
    return ModeSwitchGuard::blockedReason(in);
}

namespace {
// The mode is taken by value because the coroutine can suspend and outlive the caller's string.
// The context is a QPointer because the page may be destroyed during the wait.
QCoro::Task<> storeMode(QPointer<QWidget> context, std::string mode) {
    StorageService* storage = co_await StorageService::getInstance();
    // Drops the pick if the page was destroyed or is no longer visible once storage is ready;
    // nothing is stored and no notice is shown.
    if (!context || !context->isVisible()) co_return;
    co_await UserProvider::instance().updateDisciplineMode(mode, *storage);
}
// Same wait and same check as storeMode, for the goal, theme and reminder updates. The update is
// owned by the coroutine, so it is still valid after the wait.
QCoro::Task<> storeSettings(QPointer<QWidget> context, UserSettingsUpdate update) {
    StorageService* storage = co_await StorageService::getInstance();
    if (!context || !context->isVisible()) co_return;
    co_await UserProvider::instance().updateSettings(*storage, std::move(update));
}
}  // namespace

void applyModeChange(QWidget* context, const std::string& mode) {
    // Comes before the guard, so tapping the mode already in force does nothing, even during a
    // session, instead of showing a refusal.
    if (mode == AppStateScope::instance().user().user().disciplineMode) return;
    if (auto reason = modeSwitchRefusal()) {
        showTavixSnack(context, QString::fromStdString(*reason));
        return;
    }
    AppStateScope::startWork(storeMode(context, mode), "[Settings] discipline mode");
}

void storeDailyGoal(QWidget* context, int minutes) {
    UserSettingsUpdate u;
    u.dailyFocusGoalMinutes = minutes;
    AppStateScope::startWork(storeSettings(context, std::move(u)), "[Settings] focus goal");
}

void storeThemeMode(QWidget* context, const std::string& mode) {
    UserSettingsUpdate u;
    u.themeMode = mode;
    AppStateScope::startWork(storeSettings(context, std::move(u)), "[Settings] theme");
}

void storeRemindersOn(QWidget* context, bool on) {
    UserSettingsUpdate u;
    u.nudgesEnabled = on;
    AppStateScope::startWork(storeSettings(context, std::move(u)), "[Settings] reminders");
}

// The row is returned without a parent, so the caller has to place it in a layout or own it. The
// context must not be null: it gives the scale and is the receiver of the clicks, which disconnect
// when it is destroyed.
QWidget* themeChipsRow(const std::string& themeMode, QWidget* context) {
    auto* row = new QWidget;
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(int(R::of(context).dp(8)));
    const std::tuple<const char*, const char*, ui::IconGlyph> specs[] = {
        {"device", "System", icons::settings}, {"dark", "Dark", icons::visibilityOff}, {"light", "Light", icons::star}};
    // A value other than dark or light, an empty one included, marks the System chip, so one chip
    // is always marked.
    const std::string marked = (themeMode == "dark" || themeMode == "light") ? themeMode : "device";
    QList<QWidget*> chips;
    for (const auto& [mode, label, icon] : specs) {
        auto* chip = new ThemeModeChip(marked == mode, icon, QString::fromLatin1(label), row);
        const std::string m = mode;
        QObject::connect(chip, &QAbstractButton::clicked, context, [context, m] { storeThemeMode(context, m); });
        h->addWidget(chip, 1);
        chips << chip;
    }
    ui::setAccessibleGroup(row, QStringLiteral("Appearance"));
    ui::ArrowKeyGroup::installChoice(chips);
    return row;
}

// The click handler keeps the context as a raw pointer, so the context must outlive the returned
// control, which has no parent yet.
GoalSegments* goalSegments(std::int64_t goal, QWidget* context) {
    std::optional<int> sel;
    // Marks only an exact match: a goal of 60 selects "60m", while 45 leaves the row with no mark.
    for (int v : {30, 60, 90, 120})
        if (goal == v) sel = v;
    return new GoalSegments(QStringLiteral("Daily focus goal"), {{"30m", 30}, {"60m", 60}, {"90m", 90}, {"120m", 120}}, sel,
                            [context](int v) { storeDailyGoal(context, v); });
}

namespace {
// Builds the options from the user's list and the rules as they are at the call; later changes
// show only after another call.
BlockedAppsOverviewSection::Options pucksOptions(QWidget* context, const QColor& accent, bool wrap) {
    FocusRulesProvider& rules = AppStateScope::instance().rules();
    BlockedAppsOverviewSection::Options o =
        blockedAppsOverviewOptions(AppStateScope::instance().user().user().blockedApps, rules.rules());
    o.accent = accent;
    // The handler may be called after the page has gone, so it holds a QPointer and then does
    // nothing.
    o.onManage = [context = QPointer<QWidget>(context)] {
        if (context) pushRoute(context, QStringLiteral("/app-picker"));
    };
    o.blockingOff = !rules.canEnforce();
    o.wrap = wrap;
    // The line and wrapping exclude each other: a wrapped section has no line, an unwrapped one
    // does.
    o.showLine = !wrap;
    return o;
}
}  // namespace

BlockedAppsOverviewSection* blockedAppsPucks(QWidget* context, const QColor& accent, bool wrap) {
    return new BlockedAppsOverviewSection(pucksOptions(context, accent, wrap));
}

// Reads the lists and rules again but takes wrap from the section's present options, so a refresh
// keeps the layout it was built with. The section must not be null.
void refreshBlockedAppsPucks(BlockedAppsOverviewSection* pucks, QWidget* context, const QColor& accent) {
    pucks->setOptions(pucksOptions(context, accent, pucks->options().wrap));
}

}  // namespace tavix
