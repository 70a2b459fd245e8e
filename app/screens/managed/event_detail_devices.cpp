// The session detail's Devices tab: its QR and code for enrolling, the assigned devices, and enrolling this
// one.
#include "app/screens/managed/event_detail_kit.h"
#include "app/screens/managed/event_detail_screen.h"

namespace tavix {

using namespace managedkit;
using namespace eventdetailkit;

// Builds the tab as a snapshot of `event_`, `devices_` and `analytics_` at the time of the call,
// as two cards in a column. Nothing here updates the widgets afterwards, so fresh numbers need a
// new call. The buttons only start coroutines, with this screen as the context of their
// connections.
QWidget* EventDetailScreen::devicesTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    // Read once, so the code in the text and the one in the QR payload are the same.
    const std::string code = sessionCode();
    auto* enrollHere = btn(TavixButton::Kind::Filled, QStringLiteral("Enroll this device"),
                           "EnrollThisDevice", glyph::computer);
    connect(enrollHere, &QAbstractButton::clicked, this,
            [this] { fireAndForget(enrollThisDevice(), "[Managed] enroll"); });
    auto* print =
        btn(TavixButton::Kind::Outlined, QStringLiteral("Print enrollment QR"), "PrintQr", glyph::print);
    connect(print, &QAbstractButton::clicked, this,
            [this] { fireAndForget(printSessionFlier(), "[Managed] flier"); });
    auto* enrolText = shieldText(QStringLiteral("On each device, enter ") + q(code) +
                                     QStringLiteral(" in Managed mode, or enroll this computer directly."),
                                 13.5);
    enrolText->setObjectName(QStringLiteral("EnrollText"));
    auto* text = column({shieldTitle(QStringLiteral("Enroll devices"), 18), enrolText,
                         flow({enrollHere, print}, int(r.dp(10)), int(r.dp(10)))},
                        gap);
    auto* qr = new TavixQrView(sessionQrPayload(event_.id, code), int(r.dp(145)));
    qr->setObjectName(QStringLiteral("SessionQr"));
    qr->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A second share of 0 keeps the QR at its own width and gives the text the rest. At 700
    // pixels, with a gap of 20 and a QR 145 wide, the text gets 535; below 620 pixels the QR moves
    // under the text.
    auto* enrolContent = new SplitOrStack(text, qr, 0, 0, 620, int(r.dp(20)));
    enrolContent->setObjectName(QStringLiteral("EnrollPair"));
    enrolContent->setCentred(true);
    auto* enrolCard = card(enrolContent);
    enrolCard->setObjectName(QStringLiteral("EnrollCard"));

    // One moment for all the rows, used for both the icon and the status text.
    const DateTime now = DateTime::nowUtc();
    const auto count = [&](auto pred) {
        return static_cast<std::int64_t>(std::count_if(devices_.begin(), devices_.end(), pred));
    };
    // Comparing the optional with false is true only when it holds false; an empty one equals
    // neither true nor false. With five devices, three true, one false and one unset, "Ready"
    // shows 3 and "Need permission" 1, so the two needn't add up to "Enrolled".
    const std::int64_t needPermission = count([](const OrgDevice& d) { return d.enforcementReady == false; });
    const QColor onSurface = TavixPalette::tavixOnSurface(this);
    // `warn` swaps the accent for amber but leaves the text colour alone. It is passed only for
    // the permission count, and only when that is above zero.
    auto metric = [&](const QString& label, std::int64_t n, ui::IconGlyph icon, bool warn = false) {
        auto* p = new Pill(QString::number(n) + QStringLiteral(" ") + label, warn ? kAmber : accent, icon,
                           onSurface);
        p->setObjectName(QStringLiteral("Metric"));
        return static_cast<QWidget*>(p);
    };
    auto* refresh = new ObsidianIconButton(icons::refresh);
    refresh->setObjectName(QStringLiteral("RefreshAnalytics"));
    refresh->setToolTip(QStringLiteral("Refresh analytics"));
    refresh->setFitBox(r.dp(38));
    connect(refresh, &QAbstractButton::clicked, this,
            [this] { fireAndForget(reload(), "[Managed] session reload"); });
    QList<QWidget*> items{
        headRow(shieldTitle(QStringLiteral("Session analytics"), 18), {refresh}, gap),
        shieldText(QStringLiteral("Device readiness and blocks recorded for this session."), 13.5)};
    // "Blocked attempts" shows 0 both when the analytics hold no blocks and when there are no
    // analytics at all.
    auto* metrics = flow(
        {metric(QStringLiteral("Enrolled"), static_cast<std::int64_t>(devices_.size()), glyph::devices),
         metric(QStringLiteral("Online"), onlineCount(), glyph::wifi),
         metric(QStringLiteral("Ready"), count([](const OrgDevice& d) { return d.enforcementReady == true; }),
                glyph::verifiedUser),
         metric(QStringLiteral("Need permission"), needPermission, icons::warning, needPermission > 0),
         metric(QStringLiteral("Blocked attempts"), analytics_ ? analytics_->total : 0, icons::block)},
        8, 8);
    metrics->setObjectName(QStringLiteral("Metrics"));
    items << metrics;
    if (!devices_.empty()) {
        items << shieldTitle(QStringLiteral("Devices"), 15.5, 700);
        for (const auto& d : devices_) {
            // Stays 0 when there are no analytics or when the device has no entry in them. Using
            // find avoids adding an entry just by looking.
            std::int64_t blockedCount = 0;
            if (analytics_)
                if (auto it = analytics_->byDevice.find(d.id); it != analytics_->byDevice.end())
                    blockedCount = it->second;
            // Starts as offline and is overridden below. Missing permission is tested before
            // online, so a device that is online but has `enforcementReady` false shows the amber
            // warning, not the green check.
            ui::IconGlyph icon = glyph::wifiOff;
            QColor tint = kGrey;
            if (d.enforcementReady == false) {
                icon = icons::warning;
                tint = kAmber;
            } else if (d.isOnline(now)) {
                icon = icons::checkCircle;
                tint = kGreen;
            }
            auto* iconView = new ui::IconView(icon, r.dp(22));
            iconView->setObjectName(QStringLiteral("DeviceIcon"));
            iconView->setColor(tint);
            // Derived from the chosen icon so the two can't disagree. An icon changed in the
            // branches above must be changed here too, or the status falls through to "offline".
            iconView->setProperty("status", icon == icons::warning       ? "warning"
                                            : icon == icons::checkCircle ? "online"
                                                                         : "offline");
            auto* name = shieldTitle(q(d.deviceName), 14.5, 700);
            name->setMaxLines(1);
            auto* sub =
                shieldText(q(d.platform) + QStringLiteral(" \u00b7 ") + q(managedDeviceStatus(d, now)), 12.5);
            sub->setObjectName(QStringLiteral("DeviceStatus"));
            auto* left = column({name, sub}, 2);
            auto* right = shieldText(QString::number(blockedCount) + QStringLiteral(" blocked"), 13);
            // The count stays on one line. The name column has the stretch, so it is the part that
            // gives way in a narrow row.
            right->setWordWrap(false);
            auto* row = transparentBox();
            row->setObjectName(QStringLiteral("DeviceRow"));
            row->setAccessibleName(q(d.deviceName));
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, int(r.dp(4)), 0, int(r.dp(4)));
            h->setSpacing(int(r.dp(12)));
            h->addWidget(iconView, 0, Qt::AlignVCenter);
            h->addWidget(left, 1);
            h->addWidget(right, 0, Qt::AlignVCenter);
            items << row;
        }
    }
    if (analytics_) {
        const auto top = analytics_->topApps();
        // Without this test an empty result would leave a "Most blocked" title with nothing under
        // it.
        if (!top.empty()) {
            items << shieldTitle(QStringLiteral("Most blocked"), 15.5, 700);
            std::vector<std::string> names;
            for (const auto& [app, n] : top) {
                // Keeps the first five entries in the order topApps returns them: eight entries
                // give five chips, three give three.
                if (names.size() == 5) break;
                names.push_back(app + " \u00b7 " + std::to_string(n));
            }
            // With no remove callback the chips have no close mark and clicking them does nothing.
            auto* list = chips(names, this, nullptr);
            list->setObjectName(QStringLiteral("MostBlocked"));
            items << list;
        }
    }
    auto* analyticsCard = card(column(items, gap));
    analyticsCard->setObjectName(QStringLiteral("AnalyticsCard"));
    return column({enrolCard, analyticsCard}, int(r.dp(16)));
}

// Enrols the computer the app runs on into this session. It waits three times, for the device
// name, the enrolment and the reload, and checks that the screen still exists before using it
// after each of the first two.
QCoro::Task<> EventDetailScreen::enrollThisDevice() {
    QPointer<EventDetailScreen> self(this);
    // Only another organization is refused. A device already enrolled in this one goes on, so it
    // can join a further session.
    if (state_.isEnrolled() && state_.orgId() != event_.orgId) {
        toast(QStringLiteral("This device belongs to another organization."));
        co_return;
    }
    auto detected = TavixDeviceControlService::getDeviceName();
    const std::optional<std::string> name = co_await detected;
    if (!self) co_return;
    // A missing name and one made only of blanks both end up empty and take the fallback, so
    // enroll never receives an empty device name.
    const std::string trimmed = name ? text::trimBlanks(*name) : std::string();
    std::string device = trimmed.empty() ? std::string("Linux PC") : trimmed;
    // Read only after the check above, because sessionCode and `event_` belong to the screen.
    std::string code = sessionCode();
    std::optional<std::string> session = event_.id;
    auto enrolment = state_.enroll(code, device, session);
    const std::optional<std::string> error = co_await enrolment;
    if (!self) co_return;
    // An empty optional means success; otherwise it carries the message to show.
    toast(error ? q(*error) : QStringLiteral("This device joined ") + q(event_.name) + QStringLiteral("."));
    // Runs after a failure too, so the tab is brought up to date in either case.
    co_await reload();
}

}  // namespace tavix
