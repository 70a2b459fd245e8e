/*
 * Shows one focus rule as a sheet of editable cards, and saves, pauses or deletes it. The draft
 * behind draft_ is the single source of what is shown: an edit changes the draft and then calls
 * refresh(), which builds new cards from it. Building the rows also gathers their spoken text in
 * rowsSaid_, which is folded card by card into said_ for the dialog's description. Edits that need
 * a further sheet are coroutines; they hold a QPointer and look at it after the wait, since this
 * sheet may be gone by then. Saving, pausing and deleting go through the provider from
 * RuleFlow::rules() and then close the sheet.
 */
#include "app/screens/rules/rule_detail_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/services/enforcement/device_protection.h"
#include "app/theme/colors.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {
const QColor kRed = QColor::fromRgba(0xFFE74C3C);

// Zero gives "None" and leaves both nouns unused; with "app" and "apps", 1 gives "1 app" and 3
// gives "3 apps".
QString countText(std::size_t n, const char* one, const char* many) {
    if (n == 0) return QStringLiteral("None");
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// A day of the week, on or off: a check box named by the day for a reader.
class DayButton : public QAbstractButton, public ui::AccessibleControl, public FocusRingShape {
  public:
    // The state is fixed at construction and the button is not checkable in Qt's sense: a click
    // leads to toggleDay(), which rebuilds the whole row with new buttons. The full day is the
    // accessible name because the letters repeat (two S, two T).
    DayButton(const QString& letter, const QString& day, bool on) : letter_(letter), on_(on) {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAccessibleName(day);
    }
    QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
    // Reported from on_, because Qt's own checked flag is not used by this button and would stay
    // false.
    void addAccessibleState(QAccessible::State& s) const override {
        s.checkable = true;
        s.checked = on_;
    }
    double focusRingRadius() const override { return -1; }
    // An off day has no fill of its own, only an outline, so there is no colour to report for it.
    std::optional<QColor> focusRingFill() const override {
        return on_ ? std::optional<QColor>(sheetAccent()) : std::nullopt;
    }
    QSize sizeHint() const override {
        // One side for both dimensions keeps the ellipse a circle, and the fixed size policy makes
        // this hint the actual size.
        const int s = static_cast<int>(R::of(this).dp(36));
        return QSize(s, s);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = sheetAccent();
        // The inset leaves room for the outline: a 1.4 wide pen is centred on the edge and reaches
        // 0.7 beyond it, which would be cut off at the widget's border without this.
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (on_) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
        } else {
            p.setPen(QPen(TavixPalette::tavixOutline(this), 1.4));
            p.setBrush(Qt::NoBrush);
        }
        p.drawEllipse(r);
        p.setFont(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(14), 800}.font());
        // An on day draws its letter over the accent fill, so the text colour is derived from the
        // accent; an off day shows the sheet behind it and uses the normal text colour.
        p.setPen(on_ ? readableOn(accent) : TavixPalette::tavixOnSurface(this));
        p.drawText(r, Qt::AlignCenter, letter_);
    }

  private:
    QString letter_;
    bool on_;
};

// The layout belongs to the new column, so the rows become its children and are destroyed with it.
// Dividers go between rows, not around them: three rows get two.
QWidget* rowsColumn(const QList<QWidget*>& rows, bool dividers) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    for (int i = 0; i < rows.size(); ++i) {
        if (dividers && i > 0) l->addWidget(sheetDivider());
        l->addWidget(rows[i]);
    }
    return w;
}
}  // namespace

RuleDetailSheet::RuleDetailSheet(std::shared_ptr<RuleDraft> draft)
    : SheetShell(QString(), new QWidget(), new RoundAction(icons::arrowBack, nullptr),
                 new RoundAction(icons::edit, nullptr), new QWidget()),
      draft_(std::move(draft)) {
    // The two round buttons were created inline for the base constructor, so they are looked up
    // again here. This relies on the shell keeping them as direct children in the order they were
    // passed; a changed order would swap Back and Rename.
    auto actions = findChildren<RoundAction*>(Qt::FindDirectChildrenOnly);
    // The first is the back arrow, the second the pencil.
    if (actions.size() >= 2) {
        actions[0]->setAccessibleName(QStringLiteral("Back"));
        actions[1]->setAccessibleName(QStringLiteral("Rename"));
        connect(actions[0], &QAbstractButton::clicked, this, [this] { ui::OverlayHost::close(this); });
        connect(actions[1], &QAbstractButton::clicked, this,
                [this] { fireAndForget(editName(), "[Rules] name"); });
    }
    auto* l = new QVBoxLayout(bottom());
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    commit_ = new HoldToCommit(
        draft_->isExisting ? QStringLiteral("Hold to Update") : QStringLiteral("Hold to Commit"),
        [this] { fireAndForget(commit(), "[Rules] commit"); });
    commit_->setAccent(sheetAccent());
    l->addWidget(commit_);
    // Pausing and deleting act on a rule that is already stored, so a new draft gets no such
    // button and pause_ is not set for it.
    if (draft_->isExisting) {
        pause_ = new TextAction(QStringLiteral("Pause rule"), kRed, icons::pause,
                                [this] { fireAndForget(pauseOrDelete(), "[Rules] pause"); });
        l->addWidget(pause_);
    }
    refresh();
}

QString RuleDetailSheet::appsValue() const {
    return countText(draft_->apps.size(), "app", "apps");
}
QString RuleDetailSheet::sitesValue() const {
    return countText(draft_->sites.size(), "site", "sites");
}
QString RuleDetailSheet::daysText() const {
    return QString::fromStdString(daysLabel(draft_->days));
}

// Rebuilds everything shown from the draft. Row signals lead here while their own row is in the
// body being replaced, so a handler should call this last and not touch its row or arguments owned
// by the row afterwards.
void RuleDetailSheet::refresh() {
    const QString title = QString::fromStdString(draft_->name.empty() ? draft_->summary() : draft_->name);
    setTitle(title);
    // Read before the body is swapped and put back afterwards, so that an edit far down the sheet
    // does not lose the reader's place.
    const int scroll = scrollArea()->verticalScrollBar()->value();
    // Must come before setDialogTexts(): building the cards is what fills said_.
    setBody(buildCards());
    ui::setDialogTexts(this, title, said_.join(QLatin1Char(' ')));
    scrollArea()->verticalScrollBar()->setValue(scroll);
    relayout();
}

// Builds the caption, the summary of chosen days and the seven buttons. It also appends to
// rowsSaid_, so it has to be called at the point where the days belong in the card's spoken text.
QWidget* RuleDetailSheet::daysBlock() {
    auto* w = new QWidget();
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 8, 0, 8);
    v->setSpacing(10);
    auto* head = new QHBoxLayout();
    auto* caption =
        new KitText(QStringLiteral("On these days:"), [](const QWidget* x) { return sheetLabelStyle(x); });
    head->addWidget(caption, 1);
    auto* label = new KitText(daysText(), [](const QWidget* x) { return sheetSecondaryStyle(x, 14, 700); });
    label->setObjectName(QStringLiteral("daysLabel"));
    head->addWidget(label);
    // The days are a group called by their caption and the days chosen.
    ui::setAccessibleGroup(w, QStringLiteral("On these days: ") + daysText());
    ui::setLabelFor(caption, w);
    ui::setLabelFor(label, w);
    rowsSaid_ << QStringLiteral("On these days: ") + daysText();
    v->addLayout(head);
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    const char* letters[] = {"S", "M", "T", "W", "T", "F", "S"};
    const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // The index is the day number kept in the draft, 0 for Sunday to 6 for Saturday, so both name
    // tables must stay in this order.
    for (int d = 0; d < 7; ++d) {
        const bool on = std::find(draft_->days.begin(), draft_->days.end(), d) != draft_->days.end();
        auto* b = new DayButton(QLatin1String(letters[d]), QLatin1String(days[d]), on);
        b->setObjectName(QStringLiteral("day%1").arg(d));
        connect(b, &QAbstractButton::clicked, this, [this, d] { toggleDay(d); });
        row->addWidget(b);
        // Six stretches between seven buttons spread the row over the full width, with the first
        // and last day flush with its ends.
        if (d < 6) row->addStretch(1);
    }
    v->addLayout(row);
    return w;
}

// One switch for the draft's difficulty under a label chosen by the caller: schedule and time
// limit rules call it "Hard mode", open limit rules "Disable Resets". Any difficulty other than
// hardcore shows as off.
QWidget* RuleDetailSheet::hardModeRow(const QString& label, const QString& caption) {
    auto* w = new QWidget();
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 6, 0, 6);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    auto* name = new KitText(label, [](const QWidget* x) { return sheetLabelStyle(x); });
    auto* line = new KitText(caption, [](const QWidget* x) { return sheetSecondaryStyle(x, 12); });
    col->addWidget(name);
    col->addWidget(line);
    h->addLayout(col, 1);
    const bool on = draft_->difficulty == RuleDifficulty::hardcore;
    auto* sw = new AccentSwitch(on);
    sw->setObjectName(QStringLiteral("hardMode"));
    sw->setAccessibleName(label);
    sw->setAccessibleDescription(caption);
    ui::setLabelFor(name, sw);
    ui::setLabelFor(line, sw);
    rowsSaid_ << label + (on ? QStringLiteral(": on") : QStringLiteral(": off"));
    // Connected after the switch has been given its state, so building the row cannot itself call
    // setHardMode() and start another refresh.
    connect(sw, &QAbstractButton::toggled, this, [this](bool on) { setHardMode(on); });
    h->addWidget(sw);
    return w;
}

// Makes a new body for the draft's type. Rows are built before the card that holds them, and the
// braced row lists are evaluated left to right, so rowsSaid_ receives the rows in the order they
// appear.
QWidget* RuleDetailSheet::buildCards() {
    auto* body = new QWidget();
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(18, 4, 18, 8);
    l->setSpacing(12);
    RuleDraft& d = *draft_;
    // Both lists are filled anew on each build; without this the texts of earlier builds would
    // pile up in the description.
    said_.clear();
    rowsSaid_.clear();
    // Each row's label and value, as the card it is in says them.
    const auto say = [this](const QString& label, const QString& value, const QString& sub = {}) {
        // For example "For this long" with value "30m" and sub "Daily" is said as "For this long:
        // 30m daily".
        rowsSaid_ << label + QStringLiteral(": ") + value +
                         (sub.isEmpty() ? QString() : QLatin1Char(' ') + sub.toLower());
    };
    const auto sheetCard = [this](ui::IconGlyph icon, const QString& title, QWidget* content) {
        // Takes the rows gathered so far and empties the list for the next card. An open limit
        // card reads like "Open limit. App opens: 5 per day, For this long: 30m daily, On these
        // days: ...". The content argument is already built when this runs, so its rows are in the
        // list.
        said_ << title + QStringLiteral(". ") + rowsSaid_.join(QStringLiteral(", ")) + QLatin1Char('.');
        rowsSaid_.clear();
        return new SheetCard(icon, title, content);
    };
    auto valueRow = [this, say](const QString& label, const QString& value,
                                std::function<QCoro::Task<>()> fn) {
        auto* r = new ValueRow(label, value, [fn] { fireAndForget(fn(), "[Rules] edit"); });
        r->setObjectName(label);
        say(label, value);
        return r;
    };
    // The label is also the key by which editWheel() tells the values apart: "Until" edits the
    // cooldown, anything else the limit. Rewording it here means changing the comparison there.
    auto chipRow = [this, say](const QString& label, const QString& sub, const QString& chip) {
        auto* r = new ChipRow(label, sub, chip,
                              [this, label] { fireAndForget(editWheel(label), "[Rules] wheel"); });
        r->setObjectName(label);
        say(label, chip, sub);
        return r;
    };
    // As with the chips, the label selects the value: step() compares it with "App opens" and
    // otherwise changes the minutes.
    auto stepper = [this, say](const QString& label, const QString& sub, const QString& value) {
        auto* r = new StepperRow(
            label, sub, value, [this, label] { step(label, -1); }, [this, label] { step(label, 1); });
        r->setObjectName(label);
        say(label, value, sub);
        return r;
    };
    const QString minutesChip = QStringLiteral("%1m").arg(d.limitMinutes);
    switch (d.type) {
        case FocusRuleType::schedule: {
            auto* from =
                new TimeRow(QStringLiteral("From"), QString::fromStdString(fmtMinutes(d.startMinutes)), true,
                            [this] { fireAndForget(editTime(true), "[Rules] time"); });
            from->setObjectName(QStringLiteral("From"));
            auto* to = new TimeRow(QStringLiteral("To"), QString::fromStdString(fmtMinutes(d.endMinutes)),
                                   false, [this] { fireAndForget(editTime(false), "[Rules] time"); });
            to->setObjectName(QStringLiteral("To"));
            // Time rows are made directly and not through valueRow, so their text has to be added
            // by hand. This comes before daysBlock() runs, which puts the times ahead of the days.
            say(QStringLiteral("From"), QString::fromStdString(fmtMinutes(d.startMinutes)));
            say(QStringLiteral("To"), QString::fromStdString(fmtMinutes(d.endMinutes)));
            // No divider between From and To, so they read as one block; the outer column draws
            // the line between the times and the days.
            auto* times = rowsColumn({from, to}, false);
            l->addWidget(sheetCard(icons::calendar, QStringLiteral("During this time"),
                                   rowsColumn({times, daysBlock()}, true)));
            l->addWidget(sheetCard(
                icons::shield,
                d.isAllowOnly ? QStringLiteral("Only these are allowed") : QStringLiteral("Apps are blocked"),
                rowsColumn(
                    {valueRow(QStringLiteral("Selected Apps"), appsValue(), [this] { return editApps(); }),
                     valueRow(QStringLiteral("Websites"), sitesValue(), [this] { return editSites(); }),
                     hardModeRow(QStringLiteral("Hard mode"), QStringLiteral("No unblocks allowed"))},
                    true)));
            break;
        }
        case FocusRuleType::timeLimit:
            l->addWidget(sheetCard(
                icons::hourglass, QStringLiteral("When I use"),
                rowsColumn(
                    {valueRow(QStringLiteral("These apps"), appsValue(), [this] { return editApps(); }),
                     chipRow(QStringLiteral("For this long"), QStringLiteral("Daily"), minutesChip),
                     daysBlock()},
                    true)));
            // This type has no website row, and a cooldown of 0 minutes is the value shown as
            // "Tomorrow".
            l->addWidget(sheetCard(
                icons::shield, QStringLiteral("Then block apps"),
                rowsColumn({chipRow(QStringLiteral("Until"), QString(),
                                    d.cooldownMinutes == 0 ? QStringLiteral("Tomorrow")
                                                           : QStringLiteral("%1m").arg(d.cooldownMinutes)),
                            hardModeRow(QStringLiteral("Hard mode"), QStringLiteral("No unblocks allowed"))},
                           true)));
            break;
        case FocusRuleType::openLimit:
            l->addWidget(sheetCard(
                icons::lock, QStringLiteral("Open limit"),
                rowsColumn({stepper(QStringLiteral("App opens"), QStringLiteral("Per day"),
                                    QString::number(d.openLimit)),
                            stepper(QStringLiteral("For this long"), QStringLiteral("Daily"), minutesChip),
                            daysBlock()},
                           true)));
            l->addWidget(sheetCard(
                icons::shield, QStringLiteral("For these apps"),
                rowsColumn(
                    {valueRow(QStringLiteral("Selected Apps"), appsValue(), [this] { return editApps(); }),
                     valueRow(QStringLiteral("Websites"), sitesValue(), [this] { return editSites(); }),
                     hardModeRow(QStringLiteral("Disable Resets"), QStringLiteral("No resets allowed"))},
                    true)));
            break;
    }
    return body;
}

// A newly chosen day goes to the end, so the list keeps the order of tapping: {1, 3} with Sunday
// tapped becomes {1, 3, 0}.
void RuleDetailSheet::toggleDay(int day) {
    auto& days = draft_->days;
    auto it = std::find(days.begin(), days.end(), day);
    if (it != days.end())
        days.erase(it);
    else
        days.push_back(day);
    refresh();
}

// Switching off goes to the base difficulty of the current mode; the difficulty the draft had
// before it was switched on is not remembered.
void RuleDetailSheet::setHardMode(bool on) {
    draft_->difficulty = on ? RuleDifficulty::hardcore : baseDifficulty(sheetMode());
    refresh();
}

// Opens move by 1 within 1 to 200, minutes by 5 within 5 to 1440, a full day. At 5 minutes a step
// down stays at 5, and 1438 stepped up stops at 1440.
void RuleDetailSheet::step(const QString& label, int direction) {
    if (label == QLatin1String("App opens"))
        draft_->openLimit = std::clamp<std::int64_t>(draft_->openLimit + direction, 1, 200);
    else
        draft_->limitMinutes = std::clamp<std::int64_t>(draft_->limitMinutes + 5 * direction, 5, 1440);
    refresh();
}

QCoro::Task<> RuleDetailSheet::editName() {
    QPointer<RuleDetailSheet> self(this);
    // The sheet starts with the title as shown, which is the summary while the rule has no name.
    // Storing an empty text brings the summary back as the title.
    const QString text = QString::fromStdString(draft_->name.empty() ? draft_->summary() : draft_->name);
    auto awaited3 = showSheet(this, [text] { return new NameSheet(text); });
    auto r = co_await awaited3;
    // No result leaves the draft as it was. From here on members are reached through self, since
    // this may have been destroyed during the wait.
    if (!self || !r) co_return;
    self->draft_->name = r->toString().toStdString();
    self->refresh();
}

QCoro::Task<> RuleDetailSheet::editSites() {
    QPointer<RuleDetailSheet> self(this);
    const auto sites = draft_->sites.items();
    auto awaited4 = showSheet(this, [sites] { return new SiteEditorSheet(sites); });
    auto r = co_await awaited4;
    if (!self || !r) co_return;
    // The returned list replaces the whole set, so sites missing from it are removed and an empty
    // list clears them.
    OrderedSet out;
    for (const QString& s : r->toStringList()) out.add(s.toStdString());
    self->draft_->sites = out;
    self->refresh();
}

QCoro::Task<> RuleDetailSheet::editApps() {
    QPointer<RuleDetailSheet> self(this);
    const auto apps = draft_->apps.items();
    const bool allow = draft_->isAllowOnly;
    const bool tabs = draft_->type == FocusRuleType::schedule;
    auto awaited5 = showSheet(this, [apps, allow, tabs] { return new AppPickerSheet(apps, allow, tabs); });
    auto r = co_await awaited5;
    auto sel = AppSelection::fromVariant(r);
    if (!self || !sel) co_return;
    self->draft_->apps = OrderedSet(sel->apps);
    // The picker is told to offer the allow-only choice for schedules alone, so for other types
    // its answer is ignored and the draft's flag stays unchanged.
    if (tabs) self->draft_->isAllowOnly = sel->allowOnly;
    self->refresh();
}

QCoro::Task<> RuleDetailSheet::editTime(bool start) {
    QPointer<RuleDetailSheet> self(this);
    const std::int64_t current = start ? draft_->startMinutes : draft_->endMinutes;
    const QString title = start ? QStringLiteral("From") : QStringLiteral("To");
    auto awaited6 = showSheet(this, [title, current] { return new TimePickerSheet(title, current); });
    auto r = co_await awaited6;
    if (!self || !r) co_return;
    (start ? self->draft_->startMinutes : self->draft_->endMinutes) = r->toLongLong();
    self->refresh();
}

QCoro::Task<> RuleDetailSheet::editWheel(const QString& title) {
    QPointer<RuleDetailSheet> self(this);
    // Kept as a value for use after the wait: title refers to a string held by the chip row's
    // callback, which may be gone once the sheet returns.
    const bool until = title == QLatin1String("Until");
    std::vector<std::int64_t> values =
        until ? std::vector<std::int64_t>{0, 5, 15, 30, 60, 120, 240}
              : std::vector<std::int64_t>{5, 10, 15, 30, 45, 60, 90, 120, 180, 240};
    const std::int64_t current = until ? draft_->cooldownMinutes : draft_->limitMinutes;
    // Stays an empty function for the daily limit; the cooldown needs one to show its 0 entry as
    // "Tomorrow".
    std::function<QString(std::int64_t)> label;
    if (until)
        label = [](std::int64_t v) {
            return v == 0 ? QStringLiteral("Tomorrow") : QStringLiteral("%1m").arg(v);
        };
    auto awaited7 = showSheet(
        this, [title, values, current, label] { return new WheelSheet(title, values, current, label); });
    auto r = co_await awaited7;
    if (!self || !r) co_return;
    (until ? self->draft_->cooldownMinutes : self->draft_->limitMinutes) = r->toLongLong();
    self->refresh();
}

// Gives the first reason the draft cannot be saved, or nothing. Websites alone are enough for a
// schedule but not for the limit types, which need an app.
std::optional<QString> RuleDetailSheet::blocker() const {
    const RuleDraft& d = *draft_;
    if (d.type == FocusRuleType::schedule && d.apps.empty() && d.sites.empty())
        return QStringLiteral("Pick at least one app or website first.");
    if (d.type != FocusRuleType::schedule && d.apps.empty())
        return QStringLiteral("Pick at least one app first.");
    // Only equal times are refused. A start of 1320 with an end of 420, from 22:00 to 07:00,
    // passes.
    if (d.type == FocusRuleType::schedule && d.startMinutes == d.endMinutes)
        return QStringLiteral("Start and end cannot match.");
    if (d.type == FocusRuleType::timeLimit && d.limitMinutes < 1) return QStringLiteral("Set a daily limit.");
    if (d.type == FocusRuleType::openLimit && d.openLimit < 1) return QStringLiteral("Set an open limit.");
    return std::nullopt;
}

// Checks the draft, asks for missing permissions, stores the rule and closes. saving_ turns away a
// second hold while one is waiting, and it is set after the blocker check so that a refused draft
// can be held again at once.
QCoro::Task<> RuleDetailSheet::commit() {
    if (saving_) co_return;
    if (auto message = blocker()) {
        showTavixSnack(this, *message, SnackOptions{});
        co_return;
    }
    QPointer<RuleDetailSheet> self(this);
    saving_ = true;
    commit_->setLabel(QStringLiteral("Saving..."));
    commit_->setCommitEnabled(false);
    // Taken before the first wait, so the rule that is stored is the draft as it stood when the
    // hold completed, and storing it does not need the sheet to be alive.
    const FocusRule rule = draft_->toRule();
    const bool isNew = !draft_->isExisting;
    std::vector<EnforcementPermission> missing;
    try {
        auto m = EnforcementReadiness::missingForRules();
        missing = co_await m;
    } catch (...) {
        // A failed check counts as missing protection, so the permission sheet is shown instead of
        // being skipped.
        missing = {EnforcementPermission::desktopProtection};
    }
    if (!self || !sheetShown(self)) co_return;
    if (!missing.empty()) {
        // A new rule is not created without blocking; an edited one is saved anyway.
        auto awaited8 = PermissionGateSheet::show(
            self, missing,
            isNew ? QStringLiteral("Don't create the rule") : PermissionGateSheet::defaultDecline());
        const bool granted = co_await awaited8;
        if (!self || !sheetShown(self)) co_return;
        // Only these two permissions can stop a save. If just others are missing, a new rule is
        // stored even when the request is declined.
        const bool blocking = std::any_of(missing.begin(), missing.end(), [](EnforcementPermission p) {
            return p == EnforcementPermission::accessibility || p == EnforcementPermission::desktopProtection;
        });
        if (blocking && !granted && isNew) {
            // Undoes the saving state so the user can try again. The fixed label is right here
            // because only new rules reach this branch.
            self->saving_ = false;
            self->commit_->setLabel(QStringLiteral("Hold to Commit"));
            self->commit_->setCommitEnabled(true);
            showTavixSnack(self,
                           QStringLiteral("Rule not created \u2014 app blocking permission is required."),
                           SnackOptions{});
            co_return;
        }
    }
    FocusRulesProvider& rules = RuleFlow::rules();
    if (isNew) {
        auto awaited9 = rules.addRule(rule);
        co_await awaited9;
    } else {
        auto awaited10 = rules.updateRule(rule);
        co_await awaited10;
    }
    // The sheet may have been closed while the rule was being stored, so it is checked again
    // before closing.
    if (self && sheetShown(self)) ui::OverlayHost::close(self);
}

QCoro::Task<> RuleDetailSheet::pauseOrDelete() {
    QPointer<RuleDetailSheet> self(this);
    auto awaited11 = showSheet(this, [] { return new PauseSheet(); });
    auto r = co_await awaited11;
    auto result = PauseResult::fromVariant(r);
    if (!result || !self || !sheetShown(self)) co_return;
    FocusRulesProvider& rules = RuleFlow::rules();
    if (result->deleted) {
        auto awaited12 = rules.deleteRule(self->draft_->id);
        co_await awaited12;
    } else {
        // Built from the current draft, so edits made on this sheet are stored together with the
        // pause.
        FocusRule rule = self->draft_->toRule();
        FocusRule::Changes c;
        // With an end time the rule stays enabled and carries the time its pause ends. Without one
        // it is disabled, and any earlier pause end is cleared explicitly so that it does not
        // linger in the stored rule.
        if (result->until) {
            c.enabled = true;
            c.pausedUntil = *result->until;
        } else {
            c.enabled = false;
            c.clearPausedUntil = true;
        }
        auto awaited13 = rules.updateRule(rule.copyWith(c));
        co_await awaited13;
    }
    if (self && sheetShown(self)) ui::OverlayHost::close(self);
}

}  // namespace tavix
