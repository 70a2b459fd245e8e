// The Overview's recent activity: the organisation's latest enforcement events.
#include "app/screens/managed/admin_kit.h"
#include "app/screens/managed/admin_panel.h"

namespace tavix {

using namespace adminkit;

// Converts to local time before splitting into fields, then pads each number to two digits: 7
// March at 9:05 becomes "03/07 09:05". The year is left out, so events a year apart can read the
// same.
QString EventList::fmtTime(const DateTime& instant) {
    const auto f = instant.toLocal().fields();
    return QStringLiteral("%1/%2 %3:%4")
        .arg(f.month, 2, 10, QLatin1Char('0'))
        .arg(f.day, 2, 10, QLatin1Char('0'))
        .arg(f.hour, 2, 10, QLatin1Char('0'))
        .arg(f.minute, 2, 10, QLatin1Char('0'));
}

// An app name that is absent or empty falls back to the raw event type, so a "tamper" event
// without an app is titled "tamper".
QString EventList::titleOf(const EnforcementEvent& event) {
    if (event.appName && !event.appName->empty()) return q(*event.appName);
    return q(event.eventType);
}

// Joins type, an optional marker and time with dots, for example "terminated · Deleted member ·
// 03/07 09:05".
QString EventList::subtitleOf(const EnforcementEvent& event) {
    const QString dot = QStringLiteral(" \u00b7 ");
    QString out = q(event.eventType) + dot;
    if (event.memberDeleted) out += QStringLiteral("Deleted member") + dot;
    return out + fmtTime(event.occurredAt);
}

EventList::EventList(std::string orgId, QWidget* parent) : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("EventList"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(dp(this, 10));
    heading_ = shieldTitle(QStringLiteral("Recent activity (0)"), 17, 800);
    layout_->addWidget(heading_);
    reload();
}

void EventList::reload() {
    // Gives this query its own number. load() copies it before waiting, so when two reloads
    // overlap only the answer to the newer one is applied.
    ++generation_;
    loading_ = true;
    // After the first answer the rows stay on screen while the list is queried again, so that a
    // rebuild of the page does not flash the placeholder.
    if (!answered_) rebuild();
    fireAndForget(load(), "[Managed] listEvents");
}

QCoro::Task<> EventList::load() {
    QPointer<EventList> self(this);
    const int generation = generation_;
    // Copied into the coroutine, so the id handed to the service stays alive even if the widget is
    // destroyed during the wait.
    std::string id = orgId_;
    auto list = co_await ManagedModeService::listEvents(id);
    // The pointer is tested first because reading generation_ needs a living widget. An outdated
    // answer leaves all state alone, since the newer query will settle it.
    if (!self || generation != generation_) co_return;
    events_ = std::move(list);
    loading_ = false;
    answered_ = true;
    rebuild();
    // Sent after rebuild(), so listeners run when the new list is already in place.
    emit loaded();
}

void EventList::rebuild() {
    // A new query keeps the last count in the heading until it answers.
    heading_->setText(QStringLiteral("Recent activity (%1)").arg(events_.size()));
    QWidget* body = nullptr;
    // Loading is tested before emptiness: until the first answer events_ is empty too, and would
    // wrongly claim that nothing was blocked.
    if (loading_) {
        body = new TavixSkeleton(2, 44);
    } else if (events_.empty()) {
        body = compactEmptyState(
            icons::shield, QStringLiteral("Nothing blocked yet"),
            QStringLiteral("When an enrolled device tries to open a blocked app, it shows up here."),
            QStringLiteral("EventsEmpty"));
    } else {
        QList<QWidget*> rows;
        const QColor accent = currentModeAccent();
        for (const auto& e : events_) {
            // Types not named below keep the shield in the accent colour. "tamper" and "enrolled"
            // change just the icon, "terminated" the colour as well.
            ui::IconGlyph icon = icons::shield;
            QColor color = accent;
            if (e.eventType == "terminated") {
                icon = icons::block;
                color = kDarkRed;
            } else if (e.eventType == "tamper") {
                icon = icons::warning;
            } else if (e.eventType == "enrolled") {
                icon = glyph::personCheck;
            }
            auto* iv = new ui::IconView(icon, R::of(this).dp(22));
            iv->setColor(color);
            iv->setObjectName(QStringLiteral("EventIcon"));
            auto* title = oneLine(styled(titleOf(e), 14, 700, false));
            title->setObjectName(QStringLiteral("EventTitle"));
            auto* sub = styled(subtitleOf(e), 12.5, 500, true);
            sub->setObjectName(QStringLiteral("EventSubtitle"));
            auto* row = denseRow(iv, {title, sub}, nullptr);
            row->setObjectName(QStringLiteral("EventRow"));
            rows << row;
        }
        body = column(rows, 0);
    }
    swapBody(layout_, content_, body);
}

// Reads the texts back from the built widgets by object name, so the names must match those set in
// rebuild(). The placeholder and the empty state have no such rows and give an empty list.
QList<QPair<QString, QString>> EventList::rows() const {
    QList<QPair<QString, QString>> out;
    if (!content_) return out;
    for (auto* row : content_->findChildren<QWidget*>(QStringLiteral("EventRow"))) {
        auto* t = row->findChild<KitText*>(QStringLiteral("EventTitle"));
        auto* s = row->findChild<KitText*>(QStringLiteral("EventSubtitle"));
        if (t && s) out.append({t->text(), s->text()});
    }
    return out;
}

}  // namespace tavix
