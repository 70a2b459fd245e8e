// The session detail's Policy tab: schedule, blocked apps and sites, and saving them.
#include "app/screens/managed/event_detail_kit.h"
#include "app/screens/managed/event_detail_screen.h"

namespace tavix {

using namespace managedkit;
using namespace eventdetailkit;

// Builds the policy editor from the screen's fields and holds the methods that change and save
// them. Each control writes to enabled_, days_, start_, end_, blocked_ or sites_, and nearly all
// of them then queue a rebuild that draws the tab again from those fields. Edits stay on the
// screen until savePolicy() sends them to the service. The pickers and the save are coroutines, so
// they check that the screen still exists after each wait before they touch it.
QWidget* EventDetailScreen::policyTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    auto* toggle = new AccentSwitch(enabled_);
    toggle->setObjectName(QStringLiteral("EnabledSwitch"));
    toggle->setAccent(accent);
    toggle->setAccessibleName(QStringLiteral("Session policy"));
    // No rebuild is queued here because the switch already shows its new position. The Overview
    // pill picks the value up when that tab is next built.
    connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { enabled_ = on; });
    QList<QWidget*> items{
        headRow(shieldTitle(QStringLiteral("Session policy"), 18), {toggle}, gap),
        shieldText(QStringLiteral("Blocked while this session is active. When it ends, the org "
                                  "default applies."),
                   13.5)};
    QList<QWidget*> dayButtons;
    // The position in this array is the day number kept in days_, with Sunday as 0, so days_
    // holding 1 and 3 lights Mo and We. Reordering the labels would change which day a button
    // sets.
    const char* labels[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    for (int d = 0; d < 7; ++d) {
        const bool on = std::find(days_.begin(), days_.end(), d) != days_.end();
        auto* b = new DayButton(QLatin1String(labels[d]), on, accent);
        b->setObjectName(QStringLiteral("Day%1").arg(d));
        connect(b, &QAbstractButton::clicked, this, [this, d] { toggleDay(d); });
        dayButtons << b;
    }
    items << flow(dayButtons, int(r.dp(6)), int(r.dp(6)));
    auto* from = btn(TavixButton::Kind::Outlined, QStringLiteral("From ") + q(fmtManagedTime(start_)),
                     "FromTime", icons::schedule);
    auto* to = btn(TavixButton::Kind::Outlined, QStringLiteral("To ") + q(fmtManagedTime(end_)), "ToTime",
                   icons::schedule);
    from->setPadding(14, -1);
    to->setPadding(14, -1);
    connect(from, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickTime(true), "[Managed] time"); });
    connect(to, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickTime(false), "[Managed] time"); });
    QList<QWidget*> times{from, to};
    // Offered as soon as either end is held, and it clears both, since one end alone does not make
    // a window.
    if (start_ || end_) {
        auto* allDay = btn(TavixButton::Kind::Text, QStringLiteral("All day"), "AllDay");
        connect(allDay, &QAbstractButton::clicked, this, [this] { setTimes(std::nullopt, std::nullopt); });
        times << allDay;
    }
    items << flow(times, int(r.dp(8)), int(r.dp(8)));

    items << shieldTitle(QStringLiteral("Blocked apps"), 15.5, 700);
    if (blocked_.empty()) {
        EmptyStateOptions o;
        o.icon = icons::block;
        o.title = QStringLiteral("No apps blocked yet");
        o.message = QStringLiteral("Add an app below. Enrolled devices block it during this session.");
        o.compact = true;
        auto* empty = new TavixEmptyState(o);
        empty->setObjectName(QStringLiteral("NoAppsBlocked"));
        items << empty;
    } else {
        // Erasing only queues the rebuild, so the chip that was clicked is not replaced while its
        // own callback is still running.
        auto* list = chips(sorted(blocked_), this, [this](const std::string& app) {
            blocked_.erase(app);
            scheduleRebuild();
        });
        list->setObjectName(QStringLiteral("BlockedChips"));
        items << list;
    }
    // The field's add buttons are secondary: Save policy is the tab's primary action.
    auto* addApp = btn(TavixButton::Kind::Outlined, QString(), "AddApp", icons::add);
    squareBeside(addApp, appField_);
    addApp->setToolTip(QStringLiteral("Add app"));
    addApp->setAccessibleName(QStringLiteral("Add app"));
    connect(addApp, &QAbstractButton::clicked, this, [this] { addManualExe(); });
    // The row takes the long-lived field out of the page and into this tab. rebuild() has to move
    // it back with keepFields() before it drops the tab, or the field would be destroyed with it.
    items << headRow(appField_, {addApp}, int(r.dp(8)));
    auto* pick =
        btn(TavixButton::Kind::Outlined,
            blocked_.empty() ? QStringLiteral("Choose from installed apps") : QStringLiteral("Edit list"),
            "PickApps", icons::apps);
    connect(pick, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickBlockedApps(), "[Managed] pickApps"); });
    items << flow({pick}, 0, 0);

    items << shieldTitle(QStringLiteral("Blocked websites"), 15.5, 700);
    // With no sites the list is simply left out; only the apps section has an empty state.
    if (!sites_.empty()) {
        auto* list = chips(sorted(sites_), this, [this](const std::string& site) {
            sites_.erase(site);
            scheduleRebuild();
        });
        list->setObjectName(QStringLiteral("SiteChips"));
        items << list;
    }
    auto* addSite = btn(TavixButton::Kind::Outlined, QString(), "AddSite", glyph::addLink);
    squareBeside(addSite, siteField_);
    addSite->setToolTip(QStringLiteral("Add website"));
    addSite->setAccessibleName(QStringLiteral("Add website"));
    connect(addSite, &QAbstractButton::clicked, this, [this] { addWebsite(); });
    items << headRow(siteField_, {addSite}, int(r.dp(8)));

    // Label and enabled state are read from saving_ once, at build time, which is why savePolicy()
    // queues a rebuild each time it changes that flag.
    auto* save = btn(TavixButton::Kind::Filled,
                     saving_ ? QStringLiteral("Saving\u2026") : QStringLiteral("Save policy"), "SavePolicy");
    save->setEnabled(!saving_);
    connect(save, &QAbstractButton::clicked, this,
            [this] { fireAndForget(savePolicy(), "[Managed] savePolicy"); });
    auto* flier = btn(TavixButton::Kind::Outlined, QStringLiteral("Flier"), "PrintFlier", glyph::print);
    connect(flier, &QAbstractButton::clicked, this,
            [this] { fireAndForget(printSessionFlier(), "[Managed] flier"); });
    auto* actions = equalPair(save, flier, gap);
    actions->setObjectName(QStringLiteral("PolicyActions"));
    items << actions;
    auto* c = card(column(items, gap));
    c->setObjectName(QStringLiteral("PolicyCard"));
    // On a wide window the editor keeps a readable width instead of stretching its fields.
    auto* limited = new MaxWidthBox(c, [](const QWidget*) { return 860.0; });
    limited->setCentered(false);
    return limited;
}

void EventDetailScreen::toggleDay(std::int64_t day) {
    managedkit::toggleWeekday(days_, day);
    scheduleRebuild();
}

// Unlike the switch's own handler this queues a rebuild, because a call from code has not moved
// the switch on screen.
void EventDetailScreen::setPolicyEnabled(bool on) {
    enabled_ = on;
    scheduleRebuild();
}

// Replaces both ends together, so passing two empty values means all day. pickTime() changes one
// end and leaves the other as it was.
void EventDetailScreen::setTimes(std::optional<std::string> start, std::optional<std::string> end) {
    start_ = std::move(start);
    end_ = std::move(end);
    scheduleRebuild();
}

// Turns the typed text into a file name, adds the suffix if needed, checks it and then stores it:
// "C:\Games\Chess" becomes "chess" and then "chess.exe".
void EventDetailScreen::addManualExe() {
    std::string name = normExe(appField_->text().toStdString());
    // Blank text, or a path that ends in a slash, leaves no name and is ignored without a message.
    if (name.empty()) return;
    // The lower-case test is enough because normExe() has already lower-cased the name.
    if (!text::endsWith(name, ".exe")) name += ".exe";
    // Names that could not be a program (control characters, separators) never enter a policy.
    if (!IsValidExeIdentity(name)) {
        toast(QStringLiteral("That isn't a program name. Type its file name, e.g. discord.exe."));
        return;
    }
    blocked_.insert(name);
    // Cleared only once the name is accepted, so a rejected entry stays in the field to be
    // corrected. A name already in the set changes nothing but still clears the field.
    appField_->setText(QString());
    scheduleRebuild();
}

void EventDetailScreen::addWebsite() {
    const std::string site = normalizeDomain(siteField_->text().toStdString());
    // Unlike the app field, blank text gets the message too, since an empty result is the one sign
    // of failure.
    if (site.empty()) {
        toast(QStringLiteral("Enter a valid website, such as ") + QLatin1String(kExampleSite) +
              QStringLiteral("."));
        return;
    }
    sites_.insert(site);
    siteField_->setText(QString());
    scheduleRebuild();
}

// The picker opens with the current list, and its answer replaces the whole set, so an app missing
// from the answer is no longer blocked. Closing it without an answer changes nothing.
QCoro::Task<> EventDetailScreen::pickBlockedApps() {
    QPointer<EventDetailScreen> self(this);
    auto shown = BlockedExePicker::show(this, sorted(blocked_));
    const std::optional<std::vector<std::string>> picked = co_await shown;
    // The screen may have been destroyed during the wait, so this test must come before any member
    // is used.
    if (!self || !picked) co_return;
    std::set<std::string> next;
    // Names go through normExe() again, so spellings that differ only in case or folder become one
    // entry.
    for (const auto& name : *picked)
        if (auto n = normExe(name); !n.empty()) next.insert(n);
    blocked_ = std::move(next);
    scheduleRebuild();
}

QCoro::Task<> EventDetailScreen::pickTime(bool isStart) {
    QPointer<EventDetailScreen> self(this);
    const auto [hour, minute] = managedPickerStart(isStart ? start_ : end_);
    const QString title = isStart ? QStringLiteral("From") : QStringLiteral("To");
    // The sheet works in minutes since midnight: 09:05 is 9 * 60 + 5 = 545.
    const std::int64_t current = hour * 60 + minute;
    auto shown = showSheet(this, [title, current] {
        auto* sheet = new TimePickerSheet(title, current);
        sheet->setObjectName(QStringLiteral("TimePicker"));
        return sheet;
    });
    const std::optional<QVariant> chosen = co_await shown;
    if (!self || !chosen) co_return;
    const qlonglong m = chosen->toLongLong();
    // Back to zero-padded "HH:MM": 545 gives "09:05". The modulo keeps the hour within 0 to 23, so
    // 1440 gives "00:00".
    const QString value = QStringLiteral("%1:%2")
                              .arg(m / 60 % 24, 2, 10, QLatin1Char('0'))
                              .arg(m % 60, 2, 10, QLatin1Char('0'));
    (isStart ? start_ : end_) = value.toStdString();
    scheduleRebuild();
}

QCoro::Task<> EventDetailScreen::savePolicy() {
    QPointer<EventDetailScreen> self(this);
    // The button is disabled only when the queued rebuild runs, so this flag is what stops a
    // second save from starting before then.
    if (saving_) co_return;
    saving_ = true;
    scheduleRebuild();
    // The values are copied before the wait. Edits made while the request runs stay on the screen
    // but are not part of this save.
    std::string id = event_.id;
    std::vector<std::int64_t> days = days_;
    std::optional<std::string> start = start_, end = end_;
    std::vector<std::string> apps = sorted(blocked_), sites = sorted(sites_);
    bool saved = false;
    // An exception leaves saved false, so it ends in the same message and retry as a plain
    // refusal.
    try {
        auto update = ManagedEventsService::updateSessionPolicy(id, enabled_, days, start, end, apps, sites);
        saved = co_await update;
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] savePolicy error: ") + e.what());
    }
    if (!self) co_return;
    bool applied = false;
    // This computer's own policy is refreshed only if it is enrolled in the organisation that owns
    // the session. A failed refresh does not undo the save; it only leaves applied false, which
    // selects the "will sync shortly" message.
    if (saved && state_.isEnrolled() && state_.orgId() == event_.orgId) {
        try {
            auto refresh = state_.refreshPolicy();
            co_await refresh;
            applied = true;
        } catch (const std::exception& e) {
            log::debug(std::string("[Managed] savePolicy refresh error: ") + e.what());
        }
        if (!self) co_return;
    }
    // Reset only after the refresh as well, so the button reads "Saving…" through both requests.
    saving_ = false;
    scheduleRebuild();
    // The retry starts a fresh savePolicy(), which sends whatever the editor holds at that moment,
    // not the values that failed.
    if (!saved)
        toast(QStringLiteral("Policy didn't save. Check your connection and try again."), [self] {
            if (self) fireAndForget(self->savePolicy(), "[Managed] savePolicy");
        });
    else
        toast(applied ? QStringLiteral("Session policy saved and applied to this device.")
                      : QStringLiteral("Session policy saved. Enrolled devices will sync shortly."));
}

}  // namespace tavix
