// The Devices section's list of enrolled devices: online state, permission strip and removal.
#include "app/screens/managed/admin_kit.h"
#include "app/screens/managed/admin_panel.h"

namespace tavix {

using namespace adminkit;

// A device that has never checked in is offline. Otherwise it is online while its last check-in is
// less than 180 seconds old: 179 seconds counts, exactly 180 doesn't. A check-in time ahead of
// `now` gives a negative difference and so counts as online.
bool DeviceList::isOnline(const std::optional<DateTime>& lastSeen, const DateTime& now) {
    if (!lastSeen) return false;
    return now - *lastSeen < std::chrono::seconds(180);
}

// Uses the same 180-second limit as isOnline, so a row's text and its glyph agree; change both
// together. Each division rounds down: 3599 seconds reads "Seen 59m ago", 3600 reads "Seen 1h
// ago", 86399 reads "Seen 23h ago" and 86400 reads "Seen 1d ago".
QString DeviceList::lastSeenLabel(const std::optional<DateTime>& lastSeen, const DateTime& now) {
    if (!lastSeen) return QStringLiteral("Never checked in");
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *lastSeen).count();
    if (seconds < 180) return QStringLiteral("Online now");
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60) return QStringLiteral("Seen %1m ago").arg(minutes);
    const std::int64_t hours = seconds / 3600;
    if (hours > 23) return QStringLiteral("Seen %1d ago").arg(seconds / 86400);
    return QStringLiteral("Seen %1h ago").arg(hours);
}

// Only a count of exactly 1 takes the singular. rebuild calls this with k above zero.
QString DeviceList::permissionText(int k) {
    return QString::number(k) + QStringLiteral(" device") + (k == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" can't block yet \u2014 permission not granted on the device.");
}

// The heading row goes into the layout first, because rebuild later inserts the permission strip
// at index 1, right below it. The reload must stay last, since it runs rebuild at once and that
// writes to `heading_` and `headRow_`.
DeviceList::DeviceList(std::string orgId, QWidget* parent) : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("DeviceList"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(dp(this, 10));
    headRow_ = new QWidget;
    auto* h = new QHBoxLayout(headRow_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 8));
    heading_ = shieldTitle(QStringLiteral("Enrolled devices (0)"), 17, 800);
    h->addWidget(heading_, 1);
    layout_->addWidget(headRow_);
    reload();
}

void DeviceList::reload() {
    // Has to change before load() starts, because load() copies the number to tell whether its
    // answer is still wanted.
    ++generation_;
    loading_ = true;
    // Puts the skeleton on screen before the request goes out. `devices_` isn't cleared, so the
    // online pill and the permission strip also keep showing the last result meanwhile.
    rebuild();
    fireAndForget(load(), "[Managed] listDevices");
}

QCoro::Task<> DeviceList::load() {
    // The widget can be destroyed while the request is pending. The guard, the generation and the
    // id are locals of the coroutine, so they stay valid after that.
    QPointer<DeviceList> self(this);
    const int generation = generation_;
    std::string id = orgId_;
    auto list = co_await ManagedModeService::listDevices(id);
    // `self` is tested first, as reading `generation_` needs a live object. If two reloads move
    // the counter from 4 to 6, the load holding 5 drops its answer whether it arrives before or
    // after the other one.
    if (!self || generation != generation_) co_return;
    devices_ = std::move(list);
    loading_ = false;
    // `loading_` is already false here, so this pass replaces the skeleton with rows or the empty
    // state. `loaded` is emitted after it, so listeners find the finished list.
    rebuild();
    emit loaded();
}

// The time is read once, so the whole list is judged at the same moment.
QString DeviceList::onlineText() const {
    const DateTime now = DateTime::now();
    const auto online = std::count_if(devices_.begin(), devices_.end(),
                                      [&](const OrgDevice& d) { return isOnline(d.lastSeenAt, now); });
    return QString::number(online) + QStringLiteral(" online");
}

// Recreates the pill, the strip and the body from `devices_` and `loading_` on each call; nothing
// is patched in place. It runs once when a load starts and again when its result is accepted.
void DeviceList::rebuild() {
    // The heading keeps the counts of the last result while a load runs.
    heading_->setText(QStringLiteral("Enrolled devices (%1)").arg(devices_.size()));
    if (online_) {
        // deleteLater frees the pill only when control returns to the event loop, so it is hidden
        // now to keep the old and new pills from showing together. Clearing the pointer stops the
        // next rebuild from touching it again.
        online_->hide();
        online_->deleteLater();
        online_ = nullptr;
    }
    if (!devices_.empty()) {
        const DateTime now = DateTime::now();
        // One online device is enough for the accent colour. With none online the pill stays,
        // reading "0 online" in the muted colour.
        const bool any = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const OrgDevice& d) { return isOnline(d.lastSeenAt, now); });
        auto* pill = new managedkit::Pill(
            onlineText(), any ? currentModeAccent() : TavixPalette::tavixOnSurfaceVariant(this), glyph::dot);
        pill->setObjectName(QStringLiteral("OnlinePill"));
        online_ = pill;
        // The cast holds because the constructor gives `headRow_` a QHBoxLayout. The heading has
        // stretch 1 and the pill 0, so the pill sits at the right edge.
        static_cast<QHBoxLayout*>(headRow_->layout())->addWidget(pill, 0, Qt::AlignVCenter);
    }
    if (strip_) {
        layout_->removeWidget(strip_);
        strip_->hide();
        strip_->deleteLater();
        strip_ = nullptr;
    }
    // Only an explicit false counts. A device with no value for `enforcementReady` is left out, so
    // with true, false and unset among three devices k is 1.
    const int k = static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [](const OrgDevice& d) {
        return d.enforcementReady.has_value() && !*d.enforcementReady;
    }));
    if (k > 0) {
        auto* strip = new Block(currentModeAccent(), 12);
        strip->setObjectName(QStringLiteral("PermissionStrip"));
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 10));
        auto* icon = new ui::IconView(glyph::shieldWarning, R::of(this).dp(20));
        icon->setColor(currentModeAccent());
        h->addWidget(icon, 0, Qt::AlignTop);
        auto* text = styled(permissionText(k), 13.5, 600, false);
        text->setObjectName(QStringLiteral("PermissionText"));
        h->addWidget(text, 1);
        strip->box()->addWidget(row);
        strip_ = strip;
        // Index 1 is directly under the heading row and above the body.
        layout_->insertWidget(1, strip_);
    }
    QWidget* body = nullptr;
    // Tested before the empty case: during the first load `devices_` is still empty, and the other
    // order would announce that no devices are enrolled before the answer is known.
    if (loading_) {
        body = new TavixSkeleton(2, 48);
    } else if (devices_.empty()) {
        body = compactEmptyState(
            glyph::devices, QStringLiteral("No devices enrolled yet"),
            QStringLiteral(
                "Open a session and share its QR or code. Devices appear here as soon as they join."),
            QStringLiteral("DevicesEmpty"));
    } else {
        QList<QWidget*> rows;
        for (const auto& d : devices_) rows << deviceRow(d);
        body = column(rows, 0);
    }
    swapBody(layout_, content_, body);
}

// Builds one row from a single reading of the clock, shared by the label and the glyph, so they
// can't land on different sides of the online limit.
QWidget* DeviceList::deviceRow(const OrgDevice& device) {
    const DateTime now = DateTime::now();
    QList<QWidget*> lines;
    lines << oneLine(styled(q(device.deviceName), 14.5, 700, false));
    lines << styled(q(device.platform) + QStringLiteral(" \u00b7 ") + lastSeenLabel(device.lastSeenAt, now),
                    12.5, 500, true);
    // The same test as the strip's count in rebuild, so the number of tagged rows matches the
    // number the strip gives.
    if (device.enforcementReady.has_value() && !*device.enforcementReady) {
        auto* tag = new managedkit::Pill(QStringLiteral("No permission"), currentModeAccent());
        tag->setObjectName(QStringLiteral("NoPermissionTag"));
        auto* holder = new QWidget;
        auto* h = new QHBoxLayout(holder);
        h->setContentsMargins(0, dp(this, 3), 0, 0);
        h->addWidget(tag);
        // The stretch takes up the spare width, which keeps the tag at its own size on the left.
        h->addStretch(1);
        lines << holder;
    }
    auto* remove = new ObsidianIconButton(icons::close);
    remove->setObjectName(QStringLiteral("RemoveDevice"));
    // Every row's button has the same object name; this property is what lets removeButton tell
    // them apart.
    remove->setProperty("deviceId", q(device.id));
    remove->setToolTip(QStringLiteral("Remove device"));
    remove->setAccessibleName(QStringLiteral("Remove device"));
    remove->setFitBox(R::of(this).dp(34));
    // The click comes later, when a reload may have replaced `devices_`. A captured reference to
    // the element would dangle by then.
    const OrgDevice copy = device;
    connect(remove, &QAbstractButton::clicked, this,
            [this, copy] { fireAndForget(confirmRemove(copy), "[Managed] removeDevice"); });
    auto* row = denseRow(new DeviceGlyph(isOnline(device.lastSeenAt, now)), lines, remove);
    row->setObjectName(QStringLiteral("DeviceRow"));
    return row;
}

// Returns null when no button matches. The visibility test also skips a matching button that is
// hidden, which includes the case where the list itself, or a parent of it, isn't shown.
QAbstractButton* DeviceList::removeButton(const std::string& deviceId) const {
    for (auto* b : findChildren<QAbstractButton*>(QStringLiteral("RemoveDevice")))
        if (b->property("deviceId").toString() == q(deviceId) && b->isVisible()) return b;
    return nullptr;
}

// Asks first, then calls the service, then reloads or reports the failure. The device is taken by
// value so that the coroutine still has its id and name after both waits.
QCoro::Task<> DeviceList::confirmRemove(OrgDevice device) {
    QPointer<DeviceList> self(this);
    const QString name = QStringLiteral("\"") + q(device.deviceName) + QStringLiteral("\"");
    ui::Future<QVariant> shown = actionDialog(
        this, QStringLiteral("Remove device?"),
        QStringLiteral("Remove ") + name +
            QStringLiteral(" from this organization? It stops receiving the policy and frees a seat. The "
                           "device can re-enroll later with a code."),
        nullptr, QStringLiteral("Cancel"), QStringLiteral("Remove"), [] { return true; });
    const std::optional<QVariant> result = co_await shown;
    // A dialog that ends without a result, or with one that isn't true, stops here before anything
    // is sent to the service.
    if (!self || !result || !result->toBool()) co_return;
    std::string id = device.id;
    const bool removed = co_await ManagedModeService::removeDevice(id);
    // The widget may have gone away during the request. The removal itself has been sent by then;
    // only the update of the screen is skipped.
    if (!self) co_return;
    if (removed) {
        // Fetches the list again instead of erasing the row locally. This also advances the
        // generation, so a load that started before the removal can't bring the device back on
        // screen.
        reload();
    } else {
        // `devices_` is unchanged here, so the row stays and the user can try again.
        showTavixSnack(this, QStringLiteral("Couldn't remove ") + name +
                                 QStringLiteral(". Check your connection and try again."));
    }
}

}  // namespace tavix
