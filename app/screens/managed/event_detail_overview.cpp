// The session detail's Overview tab: status, dates and daily window, with a shortcut to edit the policy.
#include "app/screens/managed/event_detail_kit.h"
#include "app/screens/managed/event_detail_screen.h"

namespace tavix {

using namespace managedkit;
using namespace eventdetailkit;

// Builds a summary of the session from the screen's current state and hands it back as one widget
// for rebuild() to place in the page. One card holds the status, dates, daily window and block
// lists, the other how many devices are present. Apart from the dates, which come from event_, the
// policy values are the editable copies that the Policy tab changes, so edits show here before
// they are saved. No label updates in place: a change appears when the tab is built again.
QWidget* EventDetailScreen::overviewTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    auto* pill =
        new Pill(enabled_ ? QStringLiteral("Enabled") : QStringLiteral("Paused"), enabled_ ? kGreen : kGrey);
    pill->setObjectName(QStringLiteral("StatusPill"));
    auto* edit = btn(TavixButton::Kind::Text, QStringLiteral("Edit policy"), "EditPolicy", icons::edit);
    connect(edit, &QAbstractButton::clicked, this, [this] { setTab(1); });
    QString dates = QStringLiteral("No date limit");
    if (event_.startsAt && !event_.endsAt) dates = mediumDate(*event_.startsAt);
    if (event_.startsAt && event_.endsAt)
        dates = mediumDate(*event_.startsAt) + QStringLiteral(" \u2013 ") + mediumDate(*event_.endsAt);
    // The window needs both ends: a start of 09:00 with no end still reads "All day".
    // printSessionFlier() applies the same test before it adds a window.
    const QString schedule =
        (!start_ || !end_) ? QStringLiteral("All day")
                           : q(fmtManagedTime(start_)) + QStringLiteral(" \u2013 ") + q(fmtManagedTime(end_));
    // The lambda captures this call's locals by reference, so it must not outlive the function.
    // The fixed label width makes the values of all rows start at the same x position.
    auto line = [&](ui::IconGlyph icon, const QString& label, const QString& value, const char* name) {
        auto* i = new ui::IconView(icon, r.dp(18));
        i->setColor(colors::readableShade(accent, TavixPalette::tavixSurface(this), 3.0));
        auto* l = shieldText(label, 13.5);
        l->setFixedWidth(int(r.dp(90)));
        auto* v = shieldTitle(value, 14.5, 700);
        v->setObjectName(QLatin1String(name));
        auto* box = transparentBox();
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(int(r.dp(10)));
        h->addWidget(i, 0, Qt::AlignTop);
        h->addWidget(l, 0, Qt::AlignTop);
        h->addWidget(v, 1);
        return box;
    };
    QList<QWidget*> items{headRow(pill, {edit}, gap)};
    items.first()->layout()->setAlignment(pill, Qt::AlignLeft | Qt::AlignVCenter);
    // Item 0 is the pill. Taking its stretch away and inserting a stretching spacer at index 1
    // keeps the pill at its own width and pushes the edit button to the far end. The cast relies
    // on headRow() laying its row out with a QHBoxLayout.
    static_cast<QHBoxLayout*>(items.first()->layout())->setStretch(0, 0);
    static_cast<QHBoxLayout*>(items.first()->layout())->insertStretch(1, 1);
    items << line(icons::calendar, QStringLiteral("Dates"), dates, "DatesValue")
          << line(icons::schedule, QStringLiteral("Schedule"), schedule, "ScheduleValue")
          << line(icons::apps, QStringLiteral("Apps"),
                  QString::number(blocked_.size()) + QStringLiteral(" blocked"), "AppsValue")
          << line(icons::globe, QStringLiteral("Websites"),
                  QString::number(sites_.size()) + QStringLiteral(" blocked"), "SitesValue");
    // Apps come first and sites fill what is left of the eight places: 6 apps and 5 sites show 6
    // apps and 2 sites. The counts in the rows above still cover the full sets.
    std::vector<std::string> shown = sorted(blocked_);
    for (const auto& s : sorted(sites_)) shown.push_back(s);
    if (shown.size() > 8) shown.resize(8);
    if (!shown.empty()) {
        auto* list = chips(shown, this, nullptr);
        list->setObjectName(QStringLiteral("SummaryChips"));
        items << list;
    }
    auto* summary = card(column(items, gap));
    summary->setObjectName(QStringLiteral("SummaryCard"));

    const int online = onlineCount();
    const int total = static_cast<int>(devices_.size());
    // The accent is copied into the style function, so it does not depend on this call's locals.
    auto* figure = new KitText(QString::number(online), [accent](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(38), 800, 0, 1.1, accent};
    });
    figure->setObjectName(QStringLiteral("OnlineFigure"));
    auto* of =
        shieldText(QStringLiteral("/ ") + QString::number(total) + QStringLiteral(" devices present"), 15);
    of->setObjectName(QStringLiteral("PresentText"));
    auto* figures = transparentBox();
    auto* fh = new QHBoxLayout(figures);
    fh->setContentsMargins(0, 0, 0, 0);
    fh->setSpacing(int(r.dp(8)));
    fh->addWidget(figure, 0, Qt::AlignBottom);
    fh->addWidget(of, 1, Qt::AlignBottom);
    // With no devices the share is 0.0 rather than a division by zero; 3 of 4 present gives 0.75.
    auto* bar = new ObsidianProgressBar(total ? double(online) / total : 0.0, accent, 8);
    bar->setObjectName(QStringLiteral("PresentBar"));
    auto* progress = card(column({figures, bar}, int(r.dp(14))));
    progress->setObjectName(QStringLiteral("ProgressCard"));
    auto* pair = new SplitOrStack(summary, progress, 3, 2, 850, int(r.dp(16)));
    pair->setObjectName(QStringLiteral("OverviewPair"));
    return pair;
}

}  // namespace tavix
