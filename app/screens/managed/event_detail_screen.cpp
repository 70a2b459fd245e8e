// The session detail screen: its frame and tab switch, loading, printing the flier and deletion.
#include "app/screens/managed/event_detail_screen.h"
#include "app/screens/managed/event_detail_kit.h"

namespace tavix {

using namespace managedkit;
using namespace eventdetailkit;

// Runs the session page from construction to deletion, along with small helpers for names, times
// and device status. The constructor copies the event into editable fields and shows a loader; the
// first show starts reload(), which stores devices and analytics and makes the first rebuild().
// From then on a change of state or tab goes through scheduleRebuild(), which replaces the current
// tab's body inside a frame that is kept. Printing and deletion are coroutines that hold a guarded
// pointer to the screen across their waits.
std::string normExe(const std::string& textIn) {
    const std::string t = text::toLowerAscii(text::trimBlanks(textIn));
    if (t.empty()) return t;
    const auto cut = t.find_last_of("\\/");
    return text::trimBlanks(cut == std::string::npos ? t : t.substr(cut + 1));
}

std::string fmtManagedTime(const std::optional<std::string>& time) {
    if (!time || time->empty()) return "--:--";
    return policyTimeLabel(*time);
}

std::pair<int, int> managedPickerStart(const std::optional<std::string>& time) {
    if (!time || time->empty()) return {9, 0};
    const std::string& t = *time;
    const auto colon = t.find(':');
    // Without a colon this takes the whole text, so "7" is read as hour 7 with no minute.
    const std::string first = t.substr(0, colon);
    std::string second;
    if (colon != std::string::npos) {
        const auto next = t.find(':', colon + 1);
        // Stops at a second colon, so the seconds of "21:30:00" are dropped and "30" remains.
        second = t.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    }
    int hour = static_cast<int>(json::parseDecimalInt(first).value_or(9));
    int minute = static_cast<int>(json::parseDecimalInt(second).value_or(0));
    // Each part falls back on its own: "25:30" opens at 9:30 and "08:75" at 8:00.
    if (hour < 0 || hour > 23) hour = 9;
    if (minute < 0 || minute > 59) minute = 0;
    return {hour, minute};
}

std::string managedDeviceStatus(const OrgDevice& d, const DateTime& now) {
    // The value has three states: this matches only a reported false, and the next line catches
    // one that was never reported. Both come before the online test, so a device that is online
    // but not ready does not read as ready.
    if (d.enforcementReady == false) return "Permission required";
    if (!d.enforcementReady) return "Readiness not reported";
    return d.isOnline(now) ? "Online and ready" : "Ready \u00b7 Offline";
}

// Takes its own copy of the event but keeps only a reference to the provider, which must therefore
// outlive the screen. The loader body stays until buildFrame() replaces it.
EventDetailScreen::EventDetailScreen(const OrgEvent& event, const std::string& orgName,
                                     const std::string& orgCode, ManagedModeProvider& state, QWidget* parent)
    : ObsidianScaffold(q(orgName).toUpper(), q(event.name), loaderBody(), parent),
      event_(event),
      orgName_(orgName),
      orgCode_(orgCode),
      state_(state) {
    setObjectName(QStringLiteral("EventDetailScreen"));
    setScrollOnDesktop(true);
    enabled_ = event_.enabled;
    days_ = event_.days;
    start_ = event_.startTime;
    end_ = event_.endTime;
    // Stored names are brought to the same form as typed ones, so the sets can find duplicates;
    // entries that come out empty are dropped.
    for (const auto& a : event_.blockedApps)
        if (auto n = normExe(a); !n.empty()) blocked_.insert(n);
    for (const auto& s : event_.blockedSites)
        if (auto d = normalizeDomain(s); !d.empty()) sites_.insert(d);

    QPointer<EventDetailScreen> self(this);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setObjectName(QStringLiteral("Back"));
    back->setToolTip(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [self] {
        if (auto* r = self ? ui::Router::of(self) : nullptr) r->pop();
    });
    setLeading(back);
    auto* del = new ObsidianIconButton(icons::deleteOutline);
    del->setObjectName(QStringLiteral("DeleteSession"));
    del->setIconColor(kRed);
    del->setToolTip(QStringLiteral("Delete session"));
    connect(del, &QAbstractButton::clicked, this,
            [this] { fireAndForget(deleteSession(), "[Managed] deleteSession"); });
    setActions({del});

    appField_ = new TavixTextField(this);
    appField_->setObjectName(QStringLiteral("AppField"));
    appField_->setHint(QStringLiteral("Type an app, e.g. discord.exe"));
    // Submitting the field runs the same method as the add button beside it.
    connect(appField_, &TavixTextField::submitted, this, [this] { addManualExe(); });
    siteField_ = new TavixTextField(this);
    siteField_->setObjectName(QStringLiteral("SiteField"));
    siteField_->setHint(QStringLiteral("Add website, e.g. ") + QLatin1String(kExampleSite));
    connect(siteField_, &TavixTextField::submitted, this, [this] { addWebsite(); });
    keepFields();
    updateSubtitle();
}

EventDetailScreen::~EventDetailScreen() = default;

void EventDetailScreen::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    // A page can be shown more than once, for example after being hidden; only the first time
    // loads the data.
    if (started_) return;
    started_ = true;
    fireAndForget(reload(), "[Managed] session reload");
}

std::string EventDetailScreen::sessionCode() const {
    return event_.enrollCode.empty() ? orgCode_ : event_.enrollCode;
}

int EventDetailScreen::onlineCount() const {
    // One timestamp is taken for the whole count, so all devices are judged at the same moment.
    const DateTime now = DateTime::nowUtc();
    return static_cast<int>(
        std::count_if(devices_.begin(), devices_.end(), [&](const OrgDevice& d) { return d.isOnline(now); }));
}

void EventDetailScreen::updateSubtitle() {
    setSubtitle(QString::number(onlineCount()) + QStringLiteral(" of ") + QString::number(devices_.size()) +
                QStringLiteral(" devices present"));
}

// A message that arrives while the page is not visible is dropped, and its retry with it.
void EventDetailScreen::toast(const QString& text, std::function<void()> retry) {
    if (!isVisible()) return;
    showTavixSnack(this, text, std::move(retry));
}

// Several changes in one turn of the event loop lead to a single rebuild. During loading nothing
// is queued, because reload() ends with a rebuild that picks up the changes.
void EventDetailScreen::scheduleRebuild() {
    if (rebuildQueued_ || loading_) return;
    rebuildQueued_ = true;
    // Waiting for the event loop lets the handler that asked for the rebuild finish before its
    // widget is replaced. The flag is cleared first, so a request made during the rebuild queues
    // another one.
    QTimer::singleShot(0, this, [this] {
        rebuildQueued_ = false;
        rebuild();
    });
}

// The two text fields live as long as the page (their text and focus survive a rebuild); between
// rebuilds they wait hidden on the page itself.
void EventDetailScreen::keepFields() {
    for (TavixTextField* f : {appField_, siteField_}) {
        if (f->parent() != this) f->setParent(this);
        f->hide();
    }
}

void EventDetailScreen::setTab(int tab) {
    // Out-of-range numbers go to the nearest tab: -1 becomes 0 and 7 becomes 2.
    tab = std::clamp(tab, 0, 2);
    if (tab == tab_) return;
    tab_ = tab;
    tabChanged_ = true;
    // Before the frame exists tabs_ is null and the cast gives null; buildFrame() then starts the
    // row at tab_. As tab_ is already set, a callback from the row with the same index returns
    // early in setTab().
    if (auto* row = dynamic_cast<SegmentRow*>(tabs_)) row->select(tab_);
    scheduleRebuild();
}

// Called once, by the first rebuild(). The tab row and the holder then stay, and only the widget
// inside the holder changes.
void EventDetailScreen::buildFrame() {
    frame_ = new QWidget;
    frame_->setObjectName(QStringLiteral("SessionFrame"));
    frame_->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(frame_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(int(R::of(this).dp(16)));
    QPointer<EventDetailScreen> self(this);
    tabs_ = new SegmentRow({{glyph::dashboard, QStringLiteral("Overview")},
                            {icons::shield, QStringLiteral("Policy")},
                            {glyph::devices, QStringLiteral("Participants & devices")}},
                           tab_, [self](int i) {
                               if (self) self->setTab(i);
                           });
    v->addWidget(tabs_);
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    holder_ = new QVBoxLayout(holder);
    holder_->setContentsMargins(0, 0, 0, 0);
    v->addWidget(holder);
    // Takes up spare height, so a short tab stays at the top.
    v->addStretch(1);
    setBody(frame_);
}

void EventDetailScreen::rebuild() {
    if (loading_) return;
    if (!frame_) buildFrame();
    updateSubtitle();
    // What the user was doing survives: the scroll position (unless the tab changed) and the focus
    // in a text field.
    QScrollBar* bar = scrollArea() ? scrollArea()->verticalScrollBar() : nullptr;
    const int scrolled = bar && !tabChanged_ ? bar->value() : 0;
    tabChanged_ = false;
    QWidget* focus = QApplication::focusWidget();
    TavixTextField* focused = nullptr;
    // Focus may sit on a child inside the field, so ancestors are tested as well as the field
    // itself.
    for (TavixTextField* f : {appField_, siteField_})
        if (focus && (focus == f || f->isAncestorOf(focus))) focused = f;
    // Must run before the old body is dropped: the fields may be its children and would be deleted
    // with it.
    keepFields();
    if (content_) {
        holder_->removeWidget(content_);
        // Deletion waits for the event loop, so the old body is hidden now to keep it from showing
        // beside the new one.
        content_->hide();
        content_->deleteLater();
    }
    content_ = tab_ == 0 ? overviewTab() : tab_ == 1 ? policyTab() : devicesTab();
    holder_->addWidget(content_);
    // A field whose parent is no longer the page was placed in the new body. keepFields() hid it,
    // so it has to be shown again.
    for (TavixTextField* f : {appField_, siteField_})
        if (f->parent() != this) f->show();
    QPointer<EventDetailScreen> self(this);
    QPointer<TavixTextField> refocus = focused && focused->parent() != this ? focused : nullptr;
    // Scroll position and focus are restored one turn later, when the new body has had a chance to
    // be laid out and the scroll bar has its new range. Focus returns only to a field that the new
    // tab contains.
    QTimer::singleShot(0, this, [self, scrolled, refocus] {
        if (!self) return;
        if (QScrollArea* area = self->scrollArea()) area->verticalScrollBar()->setValue(scrolled);
        if (refocus && refocus->isVisible()) refocus->setFocus(Qt::OtherFocusReason);
    });
}

QCoro::Task<> EventDetailScreen::reload() {
    QPointer<EventDetailScreen> self(this);
    std::string id = event_.id, org = event_.orgId;
    // Both requests are awaited together, so the page appears once, with devices and analytics
    // both in place.
    auto both = whenAll(ManagedEventsService::listSessionDevices(id, org),
                        ManagedModeService::fetchSessionAnalytics(id));
    auto [devices, analytics] = co_await both;
    if (!self) co_return;
    devices_ = std::move(devices);
    analytics_ = std::move(analytics);
    // Must be cleared before rebuild(), which returns at once while loading is set.
    loading_ = false;
    rebuild();
}

QCoro::Task<> EventDetailScreen::printSessionFlier() {
    QPointer<EventDetailScreen> self(this);
    std::vector<PolicyWindow> windows;
    // The flier is made from the values now in the editor. Without both times the list of windows
    // stays empty.
    if (start_ && end_) windows.push_back(PolicyWindow{days_, *start_, *end_, event_.name});
    std::string failure;
    try {
        std::vector<std::string> apps = sorted(blocked_);
        std::string code = sessionCode(), org = orgName_, id = event_.id, name = event_.name;
        auto printing = EventFlier::printFlier(apps, code, org, windows, id, name);
        co_await printing;
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown";
    }
    if (failure.empty()) co_return;
    log::debug("Flier error: " + failure);
    if (self)
        self->toast(
            QStringLiteral(
                "Couldn't open the flier. Make sure a printer or PDF viewer is available, then try again."),
            [self] {
                if (self) fireAndForget(self->printSessionFlier(), "[Managed] flier");
            });
}

QCoro::Task<> EventDetailScreen::deleteSession() {
    QPointer<EventDetailScreen> self(this);
    const QString name = q(event_.name);
    // The dialog builder holds its own copy of the name and uses nothing of the screen.
    auto build = [name]() -> QWidget* {
        auto* box = new QWidget;
        box->setAttribute(Qt::WA_TranslucentBackground);
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        v->addWidget(shieldTitle(QStringLiteral("Delete session?"), 19));
        v->addWidget(
            shieldText(QStringLiteral("\u201c") + name +
                           QStringLiteral("\u201d and its device assignments will be permanently deleted. "
                                          "Participating devices will stop receiving this session."),
                       14));
        auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("Cancel"));
        cancel->setObjectName(QStringLiteral("CancelDelete"));
        auto* del = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Delete session"));
        del->setObjectName(QStringLiteral("ConfirmDelete"));
        del->setFillColor(kRed);
        del->setTextColor(QColor(Qt::white));
        // The two buttons close the dialog with false or true, and that value is what the wait
        // below receives.
        QObject::connect(cancel, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, false); });
        QObject::connect(del, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, true); });
        auto* buttons = new QWidget;
        auto* h = new QHBoxLayout(buttons);
        h->setContentsMargins(0, 8, 0, 0);
        h->setSpacing(8);
        h->addStretch(1);
        h->addWidget(cancel);
        h->addWidget(del);
        v->addWidget(buttons);
        auto* surface = new ObsidianSurface(box);
        surface->setPaddingDp(QMarginsF(22, 22, 22, 18));
        surface->setObjectName(QStringLiteral("DeleteDialog"));
        return surface;
    };
    ui::Future<QVariant> shown = showTavixDialog(this, build);
    const std::optional<QVariant> answer = co_await shown;
    // Cancelling and closing the dialog without an answer both end here, before any request is
    // sent.
    if (!self || !answer || !answer->toBool()) co_return;
    std::string id = event_.id;
    auto deletion = ManagedEventsService::deleteEvent(id);
    const bool deleted = co_await deletion;
    if (!self) co_return;
    if (deleted) {
        // Popping with true gives the deletion as the page's result, while the Back button pops
        // with none.
        if (auto* r = ui::Router::of(this)) r->pop(QVariant(true));
        co_return;
    }
    // The retry runs the whole method again, so the confirmation is asked for once more.
    toast(QStringLiteral("Couldn't delete the session. Check your connection and try again."), [self] {
        if (self) fireAndForget(self->deleteSession(), "[Managed] deleteSession");
    });
}

}  // namespace tavix
