// The Overview's analytics card: the figure tiles, the chart block and the top apps.
#include "app/screens/managed/admin_kit.h"
#include "app/screens/managed/admin_panel.h"

namespace tavix {

using namespace adminkit;

// The figure counts down from the full list: devices whose event count in byDevice is above zero
// are subtracted. With 5 devices of which 2 have events it reads "3/5". A device missing from
// byDevice counts as compliant, and ids in byDevice that are not in the device list are ignored.
// With no devices the result is a dash instead of "0/0".
QString OrgAnalyticsCard::compliantText(const OrgAnalytics& analytics,
                                        const std::vector<OrgDevice>& devices) {
    const auto n = static_cast<std::int64_t>(devices.size());
    if (n == 0) return QStringLiteral("\u2014");
    std::int64_t withEvents = 0;
    for (const auto& d : devices) {
        auto it = analytics.byDevice.find(d.id);
        if (it != analytics.byDevice.end() && it->second > 0) ++withEvents;
    }
    return QString::number(std::clamp<std::int64_t>(n - withEvents, 0, n)) + QStringLiteral("/") +
           QString::number(n);
}

// Builds the fixed frame once: title, window label, refresh button and an empty body layout.
// rebuild() comes last because it writes to window_ and refresh_ and fills body_, so all three
// must exist by then.
OrgAnalyticsCard::OrgAnalyticsCard(std::string orgId, QWidget* parent)
    : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("OrgAnalyticsCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* block = new Block(std::nullopt, 16);
    outer->addWidget(block);
    auto* head = new QWidget;
    auto* h = new QHBoxLayout(head);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 8));
    h->addWidget(shieldTitle(QStringLiteral("Analytics"), 16, 800), 1, Qt::AlignVCenter);
    window_ = styled(QStringLiteral("Last 7 days"), 12.5, 600, true);
    window_->setWordWrap(false);
    h->addWidget(window_, 0, Qt::AlignVCenter);
    refresh_ = new ObsidianIconButton(icons::refresh);
    refresh_->setObjectName(QStringLiteral("AnalyticsRefresh"));
    refresh_->setToolTip(QStringLiteral("Refresh"));
    refresh_->setFitBox(R::of(this).dp(34));
    h->addWidget(refresh_, 0, Qt::AlignVCenter);
    // loading_ is set before rebuild(), so the skeleton appears and the button goes grey before
    // the request starts. The early return keeps a second load from starting while one is running.
    connect(refresh_, &QAbstractButton::clicked, this, [this] {
        if (loading_) return;
        loading_ = true;
        rebuild();
        fireAndForget(load(), "[Managed] analytics");
    });
    block->box()->addWidget(head);
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    block->box()->addLayout(body_);
    rebuild();
}

// The first load waits until the card is shown. Show events come again when the page is hidden and
// reopened, so started_ limits this to one load; later ones come from the refresh button.
void OrgAnalyticsCard::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    if (started_) return;
    started_ = true;
    fireAndForget(load(), "[Managed] analytics");
}

// The card can be destroyed while either request is pending, so self is tested after both awaits,
// before a member is touched. The id is copied into the coroutine's own frame for the same reason.
QCoro::Task<> OrgAnalyticsCard::load() {
    QPointer<OrgAnalyticsCard> self(this);
    std::string id = orgId_;
    auto analytics = co_await ManagedModeService::fetchAnalytics(id);
    if (!self) co_return;
    auto devices = co_await ManagedModeService::listDevices(id);
    if (!self) co_return;
    // Both results are stored together after the second await, so the tiles don't combine new
    // analytics with an old device list. loading_ has to be cleared before rebuild(), or the
    // skeleton would be built again.
    analytics_ = std::move(analytics);
    devices_ = std::move(devices);
    loading_ = false;
    rebuild();
    emit loaded();
}

// Picks one of three bodies from the current state: skeleton while loading, figures when there are
// violations, otherwise the empty message. The figure builders dereference analytics_ unchecked,
// so they may be called only from the branch that has tested it.
void OrgAnalyticsCard::rebuild() {
    // Until a result arrives the label falls back to 7 days, matching the text set in the
    // constructor.
    window_->setText(QStringLiteral("Last %1 days").arg(analytics_ ? analytics_->days : 7));
    refresh_->setEnabled(!loading_);
    // Only chartBlock() sets chart_ again, so it stays null while the skeleton or the empty
    // message is showing.
    chart_ = nullptr;
    QWidget* body = nullptr;
    if (loading_) {
        body = new TavixSkeleton(3, 40);
    } else if (analytics_ && analytics_->total > 0) {
        QList<QWidget*> items{statTiles(), chartBlock()};
        if (!analytics_->topApps().empty()) items << topApps();
        body = column(items, dp(this, 16));
    } else {
        body = shieldText(
            QStringLiteral(
                "No enforcement activity yet. Violations will appear here as devices run the policy."),
            13.5);
        body->setObjectName(QStringLiteral("AnalyticsEmpty"));
    }
    swapBody(body_, content_, body);
}

QWidget* OrgAnalyticsCard::statTiles() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("StatTiles"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 10));
    auto tile = [&](const QString& value, const QString& label, QColor color) {
        auto* t = new ObsidianMetricTile(value, label, color);
        t->setObjectName(QStringLiteral("StatTile"));
        t->setAccessibleName(label);
        t->setPaddingDp(QMarginsF(12, 10, 12, 10));
        // Ignoring the tiles' own width hints and giving them equal stretch makes the three
        // equally wide, whatever the length of their figures.
        t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(t, 1);
    };
    const QColor ink = TavixPalette::tavixOnSurface(this);
    tile(QString::number(analytics_->total), QStringLiteral("Violations"), kRed);
    tile(compliantText(*analytics_, devices_), QStringLiteral("Compliant"), ink);
    tile(QString::number(analytics_->peakDay()), QStringLiteral("Peak/day"), ink);
    return row;
}

QWidget* OrgAnalyticsCard::chartBlock() {
    chart_ = new OrgBarChart;
    chart_->setObjectName(QStringLiteral("OrgChart"));
    std::vector<QString> letters;
    const int n = static_cast<int>(analytics_->perDay.size());
    // The time is read once for the whole row, so passing midnight during the loop can't shift
    // some letters by a day.
    const DateTime now = DateTime::now();
    for (int i = 0; i < n; ++i) letters.push_back(orgDayLabel(i, n, now));
    chart_->setData(analytics_->perDay, std::move(letters));
    return chart_;
}

QWidget* OrgAnalyticsCard::topApps() {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("TopApps"));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(dp(this, 12));
    grid->setVerticalSpacing(dp(this, 10));
    auto* caption = new KitText(QStringLiteral("MOST BLOCKED"), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(11),
                         800,
                         1.2,
                         1.2,
                         TavixPalette::tavixOnSurfaceVariant(w)};
    });
    // The caption spans all three columns of row 0, which is why the app rows below start at 1.
    grid->addWidget(caption, 0, 0, 1, 3);
    const auto top = analytics_->topApps();
    // The first entry sets the full length of the bars: counts of 40 and 10 give 1.0 and 0.25. A
    // zero first count gives empty bars instead of a division by zero.
    const std::int64_t first = top.empty() ? 0 : top.front().second;
    for (size_t k = 0; k < top.size() && k < 3; ++k) {
        const int r = int(k) + 1;
        auto* name = oneLine(styled(q(top[k].first), 13.5, 600, false));
        name->setObjectName(QStringLiteral("TopAppName"));
        grid->addWidget(name, r, 0);
        auto* bar = new ObsidianProgressBar(first > 0 ? double(top[k].second) / double(first) : 0.0, kRed, 6);
        grid->addWidget(bar, r, 1, Qt::AlignVCenter);
        auto* count = styled(QString::number(top[k].second), 13.5, 700, false);
        count->setWordWrap(false);
        count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(count, r, 2);
    }
    // Names and bars share the spare width 5 to 6, while the count column keeps just the width its
    // digits need.
    grid->setColumnStretch(0, 5);
    grid->setColumnStretch(1, 6);
    grid->setColumnStretch(2, 0);
    return box;
}

// Reads the figure back from the tiles on screen by their label. The result is an empty string
// when no tile carries it, as in the loading and empty states.
QString OrgAnalyticsCard::tileValue(const QString& label) const {
    for (auto* t : findChildren<ObsidianMetricTile*>())
        if (t->labelText()->text() == label) return t->valueText()->text();
    return {};
}

// Looks names up by the object names given in topApps(), so those must stay in step. The list is
// empty when that block was not built.
QStringList OrgAnalyticsCard::topAppNames() const {
    QStringList out;
    if (auto* box = findChild<QWidget*>(QStringLiteral("TopApps")))
        for (auto* t : box->findChildren<KitText*>(QStringLiteral("TopAppName"))) out << t->text();
    return out;
}

}  // namespace tavix
