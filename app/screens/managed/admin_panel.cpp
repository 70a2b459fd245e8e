// The console itself: heading, seat pill, this device's Leave, the Overview and Devices sections and
// deletion.
#include "app/screens/managed/admin_panel.h"
#include "app/screens/managed/admin_kit.h"

namespace tavix {

using namespace adminkit;

// Builds one organisation's admin card and keeps it in step with the organisation row, this
// device's enrolment and the window width. The constructor lays out the fixed parts, then
// arrangeConsole() puts a navigation frame around one content widget, sections_, which is reused
// while the frame is thrown away and rebuilt. showTab() creates the two section pages on demand
// and matches the navigation buttons to tab_. Leaving and deleting run as coroutines that hold a
// QPointer to the panel, test it before touching members after a wait, and end with the caller's
// reload_ if one was given.
std::optional<QString> AdminPanel::seatText(const Organization& org) {
    if (!org.deviceLimit) return std::nullopt;
    // An unknown count still gives a text: with a limit of 10 it reads "—/10 devices".
    const QString count = org.deviceCount ? QString::number(*org.deviceCount) : QStringLiteral("\u2014");
    return count + QStringLiteral("/") + QString::number(*org.deviceLimit) + QStringLiteral(" devices");
}

// A count above the limit also qualifies, so 11 of 10 is true. If either number is unknown the
// answer is false, which keeps the pill in the accent colour and the limit line hidden.
bool AdminPanel::atSeatLimit(const Organization& org) {
    return org.deviceCount && org.deviceLimit && *org.deviceCount >= *org.deviceLimit;
}

// The order matters: refreshHeading() needs title_, headRow_ and limitLine_, and arrangeConsole()
// needs console_ with its layout as well as the final wide_. The Overview is built in here too,
// because tab_ starts at 0. Without a state there is neither a row for this device nor a sessions
// block.
AdminPanel::AdminPanel(Organization org, std::function<QCoro::Task<>()> reload, ManagedModeProvider* state,
                       QWidget* parent)
    : KitWidget(parent), org_(std::move(org)), reload_(std::move(reload)), state_(state) {
    setObjectName(QStringLiteral("AdminPanel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget;
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 8));
    headRow_ = new QWidget;
    auto* h = new QHBoxLayout(headRow_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 12));
    title_ = shieldTitle(QString(), 22, 800);
    title_->setObjectName(QStringLiteral("AdminTitle"));
    h->addWidget(title_, 1);
    v->addWidget(headRow_);
    limitLine_ =
        colored(QStringLiteral("This organization is at its device limit. Remove a device to free a seat."),
                13.5, 600, kRed);
    limitLine_->setObjectName(QStringLiteral("SeatLimitLine"));
    v->addWidget(limitLine_);
    if (state_) {
        v->addSpacing(dp(this, 8));
        v->addWidget(thisDevice_ = buildThisDevice());
        // With the panel as context object, Qt drops this connection when the panel is destroyed,
        // so the lambda can't run on a dead panel.
        connect(state_, &ManagedModeProvider::changed, this, [this] { refreshThisDevice(); });
        refreshThisDevice();
    }
    v->addSpacing(dp(this, 10));
    console_ = new QWidget;
    console_->setAttribute(Qt::WA_TranslucentBackground);
    auto* cl = new QVBoxLayout(console_);
    cl->setContentsMargins(0, 0, 0, 0);
    v->addWidget(console_, 1);
    auto* card = new ObsidianSurface(inner);
    card->setObjectName(QStringLiteral("AdminCard"));
    outer->addWidget(card);
    refreshHeading();
    wide_ = windowIsWide();
    arrangeConsole();
}

// While this computer is enrolled (in this organisation or another), the console says so and offers
// Leave, as the member's own view does.
QWidget* AdminPanel::buildThisDevice() {
    auto* block = new Block(currentModeAccent(), 14);
    block->setObjectName(QStringLiteral("ThisDeviceRow"));
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 12));
    auto* icon = new ui::IconView(icons::shield, R::of(this).dp(22));
    icon->setColor(currentModeAccent());
    h->addWidget(icon, 0, Qt::AlignVCenter);
    thisDeviceText_ = styled(QString(), 14, 700, false);
    thisDeviceText_->setObjectName(QStringLiteral("ThisDeviceText"));
    h->addWidget(thisDeviceText_, 1, Qt::AlignVCenter);
    leave_ = redTextButton(QStringLiteral("Leave"));
    leave_->setObjectName(QStringLiteral("LeaveThisDevice"));
    leave_->setIcon(icons::logout);
    connect(leave_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(leaveThisDevice(), "[Managed] unenroll"); });
    h->addWidget(leave_, 0, Qt::AlignVCenter);
    block->box()->addWidget(row);
    return block;
}

// Runs on each change of the state and on both sides of a leave. The row is hidden while not
// enrolled, and its text is set again before it matters. Leave is disabled while the state is busy
// or this panel's own request is still running.
void AdminPanel::refreshThisDevice() {
    if (!thisDevice_ || !state_) return;
    const bool enrolled = state_->isEnrolled();
    thisDevice_->setVisible(enrolled);
    if (!enrolled) return;
    const QString org = state_->orgName() ? q(*state_->orgName()) : QStringLiteral("organization");
    thisDeviceText_->setText(QStringLiteral("This device is enrolled in ") + org);
    leave_->setEnabled(!state_->busy() && !leaving_);
}

// leaving_ blocks a second request until the first returns; setting it before refreshThisDevice()
// also greys out the button.
QCoro::Task<> AdminPanel::leaveThisDevice() {
    if (!state_ || leaving_) co_return;
    QPointer<AdminPanel> self(this);
    leaving_ = true;
    refreshThisDevice();
    ManagedModeProvider* state = state_;
    co_await state->unenroll();
    // The panel may have been destroyed during the wait, so no member may be read before this
    // test.
    if (!self) co_return;
    leaving_ = false;
    refreshThisDevice();
    showTavixSnack(this, QStringLiteral("Device unenrolled."));
    if (devices_) devices_->reload();
    if (reload_) {
        // The copy lives in the coroutine frame, so the callable and its captures outlive the
        // panel if the reload destroys it. Nothing after the wait touches a member.
        auto reload = reload_;
        co_await reload();
    }
}

bool AdminPanel::windowIsWide() const {
    // Exactly 720 still counts as narrow.
    return R::of(this).w() > 720;
}

// The pill is replaced rather than updated, since both its text and its colour depend on the
// counts, and it vanishes when the row has no device limit.
void AdminPanel::refreshHeading() {
    title_->setText(QStringLiteral("Admin \u2014 ") + q(org_.name));
    if (pill_) {
        // deleteLater() only takes effect once control is back in the event loop; hiding the old
        // pill keeps it from showing beside the new one until then.
        pill_->hide();
        pill_->deleteLater();
        pill_ = nullptr;
    }
    if (auto seats = seatText(org_)) {
        auto* pill = new managedkit::Pill(*seats, atSeatLimit(org_) ? kRed : currentModeAccent());
        pill->setObjectName(QStringLiteral("SeatPill"));
        pill_ = pill;
        static_cast<QHBoxLayout*>(headRow_->layout())->addWidget(pill_, 0, Qt::AlignVCenter);
    }
    limitLine_->setVisible(atSeatLimit(org_));
}

// The lists keep the organisation id they were constructed with, so the row passed in must have
// the same id.
void AdminPanel::setOrganization(const Organization& org) {
    org_ = org;
    refreshHeading();
    if (events_) events_->reload();
}

void AdminPanel::restyle() {
    // The frame is rebuilt only when the width crosses the limit, not on each restyle.
    if (windowIsWide() != wide_) {
        wide_ = windowIsWide();
        arrangeConsole();
    }
    // The hint row belongs to the Devices page, which survives arrangeConsole(), so its direction
    // has to be turned here. Before that page exists, hintRow_ is null and buildDevices() reads
    // wide_ itself.
    if (hintRow_) hintRow_->setDirection(wide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void AdminPanel::setFillHeight(bool on) {
    // Skips a needless rebuild of the frame. The flag only shapes the wide layout; the narrow one
    // ignores it but keeps the value for later.
    if (on == fill_) return;
    fill_ = on;
    arrangeConsole();
}

void AdminPanel::setTab(int tab) {
    // Any value other than 1 selects the Overview, so 5 and -1 both become 0.
    tab = tab == 1 ? 1 : 0;
    const bool changed = tab != tab_;
    tab_ = tab;
    // Runs even when the section is unchanged: it restores the checked state of the buttons after
    // a click and scrolls back to the top. Only a real change queries the events again.
    showTab();
    // Showing the Overview again builds the recent activity again.
    if (changed && tab_ == 0 && events_) events_->reload();
}

QWidget* AdminPanel::sessionsSection() {
    if (!state_) return nullptr;
    sessions_ = new EventsSection(org_.id, org_.name, org_.enrollCode, *state_);
    return sessions_;
}

QWidget* AdminPanel::buildOverview() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("OverviewSection"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 18));
    v->addWidget(sectionHeading(
        QStringLiteral("Overview"),
        QStringLiteral("See what is active, what was blocked, and which devices need attention.")));
    analytics_ = new OrgAnalyticsCard(org_.id);
    v->addWidget(analytics_);
    v->addWidget(new Rule(Qt::Horizontal));
    // The divider is added together with the sessions block, so that two dividers don't meet when
    // there is none.
    if (QWidget* sessions = sessionsSection()) {
        v->addWidget(sessions);
        v->addWidget(new Rule(Qt::Horizontal));
    }
    events_ = new EventList(org_.id);
    v->addWidget(events_);
    return page;
}

QWidget* AdminPanel::buildDevices() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("DevicesSection"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 18));
    v->addWidget(
        sectionHeading(QStringLiteral("Devices"),
                       QStringLiteral("Enroll devices and fix permission or connectivity problems.")));

    auto* hint = new Block(currentModeAccent(), 14);
    hint->setObjectName(QStringLiteral("EnrollmentHint"));
    auto* hintRow = new QWidget;
    auto* hh = new QHBoxLayout(hintRow);
    hh->setContentsMargins(0, 0, 0, 0);
    hh->setSpacing(dp(this, 12));
    auto* qr = new ui::IconView(icons::qrCode, R::of(this).dp(24));
    qr->setColor(currentModeAccent());
    hh->addWidget(qr, 0, Qt::AlignTop);
    hh->addWidget(
        column({styled(QStringLiteral("Enrollment happens inside a session"), 14.5, 800, false),
                styled(QStringLiteral("Create or open a session to share its single QR and code. Each device "
                                      "that joins is assigned to that session automatically."),
                       13, 500, true)},
               4),
        1);
    hint->box()->addWidget(hintRow);
    openSession_ =
        new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Open a session to print its QR"));
    openSession_->setObjectName(QStringLiteral("OpenSessionForQr"));
    openSession_->setIcon(glyph::print);
    openSession_->setFullWidth(true);
    // The sessions are in the Overview, so this button only switches section and prints nothing
    // itself.
    connect(openSession_, &QAbstractButton::clicked, this, [this] { setTab(0); });
    auto* hintBox = new QWidget;
    hintRow_ = new QBoxLayout(wide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, hintBox);
    hintRow_->setContentsMargins(0, 0, 0, 0);
    hintRow_->setSpacing(dp(this, 12));
    // Side by side, the hint and the button share the width 3 to 2.
    hintRow_->addWidget(hint, 3);
    hintRow_->addWidget(openSession_, 2, Qt::AlignVCenter);
    v->addWidget(hintBox);

    v->addWidget(new Rule(Qt::Horizontal));
    devices_ = new DeviceList(org_.id);
    v->addWidget(devices_);
    v->addWidget(new Rule(Qt::Horizontal));
    protection_ = new AdvancedProtectionCard(AdvancedProtectionCard::Variant::console);
    v->addWidget(protection_);
    v->addWidget(new Rule(Qt::Horizontal));
    delete_ = redTextButton(QStringLiteral("Delete organization"));
    delete_->setObjectName(QStringLiteral("DeleteOrganization"));
    delete_->setIcon(glyph::deleteIcon);
    connect(delete_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(confirmDelete(), "[Managed] deleteOrganization"); });
    auto* line = new QWidget;
    auto* dl = new QHBoxLayout(line);
    dl->setContentsMargins(0, 0, 0, 0);
    dl->addWidget(delete_);
    dl->addStretch(1);
    v->addWidget(line);
    // Sets the disabled colours and picks up a deletion already under way: confirmDelete() is
    // public and can run before this page is built.
    refreshDeleteButton();
    return page;
}

void AdminPanel::refreshDeleteButton() {
    if (!delete_) return;
    delete_->setLabel(deleting_ ? QStringLiteral("Deleting...") : QStringLiteral("Delete organization"));
    delete_->setBusy(deleting_);
    delete_->setEnabled(!deleting_);
    delete_->setDisabledColors(std::nullopt, colors::withAlpha(kRed, 0.6));
}

// sections_ is created once and then handed out again, so the pages keep their loaded data and
// state across changes of layout.
QWidget* AdminPanel::consoleContent() {
    if (!sections_) {
        sections_ = new QWidget;
        sections_->setObjectName(QStringLiteral("ConsoleContent"));
        auto* v = new QVBoxLayout(sections_);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
    }
    showTab();
    return sections_;
}

// Builds a section the first time it is shown; only the shown one takes space.
void AdminPanel::showTab() {
    if (!sections_) return;
    auto* v = static_cast<QVBoxLayout*>(sections_->layout());
    // Inserting at 0 and appending below keep the Overview ahead of Devices in the layout,
    // whichever is built first.
    if (tab_ == 0 && !overview_) v->insertWidget(0, overview_ = buildOverview());
    if (tab_ == 1 && !devicesPage_) v->addWidget(devicesPage_ = buildDevices());
    if (overview_) overview_->setVisible(tab_ == 0);
    if (devicesPage_) devicesPage_->setVisible(tab_ == 1);
    // The position in sectionButtons_ is the tab number. The list is empty during the first call
    // from the constructor.
    for (int i = 0; i < sectionButtons_.size(); ++i) {
        sectionButtons_[i]->setChecked(i == tab_);
        sectionButtons_[i]->update();
    }
    // In the wide, filling layout both sections share one scroll area, so the offset of the
    // previous section must not carry over.
    if (scroll_) scroll_->verticalScrollBar()->setValue(0);
}

// Swaps the frame around the kept content: detach the content, discard the old frame, build a new
// one for wide_ and fill_, then show the content and mark the current button.
void AdminPanel::arrangeConsole() {
    QWidget* content = consoleContent();
    auto* holder = static_cast<QVBoxLayout*>(console_->layout());
    // Null on the first call, when the layout is still empty.
    QLayoutItem* old = holder->takeAt(0);
    // Must come before the old frame is discarded: the content is a descendant of that frame and
    // would be deleted with it.
    content->setParent(console_);
    if (old) {
        if (QWidget* w = old->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands over the layout item, and deleting it does not delete the widget it held,
        // hence the separate deleteLater().
        delete old;
    }
    // These pointed into the discarded frame; showTab() must not reach widgets that are waiting to
    // be deleted.
    scroll_ = nullptr;
    sectionButtons_.clear();
    auto* frame = new QWidget;
    frame->setAttribute(Qt::WA_TranslucentBackground);
    const QStringList labels{QStringLiteral("Overview"), QStringLiteral("Devices")};
    if (wide_) {
        auto* h = new QHBoxLayout(frame);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 18));
        auto* nav = new QWidget;
        nav->setObjectName(QStringLiteral("SideNav"));
        nav->setFixedWidth(dp(this, 210));
        auto* nv = new QVBoxLayout(nav);
        nv->setContentsMargins(0, 0, 0, 0);
        nv->setSpacing(dp(this, 4));
        const ui::IconGlyph navIcons[] = {glyph::dashboard, glyph::devices};
        // The index serves as label, icon and tab number alike, so the order here has to match
        // showTab() and setTab().
        for (int i = 0; i < 2; ++i) {
            auto* entry = new NavEntry(navIcons[i], labels[i]);
            entry->setObjectName(i == 0 ? QStringLiteral("NavOverview") : QStringLiteral("NavDevices"));
            connect(entry, &QAbstractButton::clicked, this, [this, i] { setTab(i); });
            nv->addWidget(entry);
            sectionButtons_ << entry;
        }
        nv->addStretch(1);
        h->addWidget(nav);
        h->addWidget(new Rule(Qt::Vertical));
        // Only the content goes into the scroll area, so the navigation stays in place while the
        // section scrolls.
        if (fill_) {
            scroll_ = new QScrollArea;
            scroll_->setObjectName(QStringLiteral("ConsoleScroll"));
            scroll_->setWidgetResizable(true);
            scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            styleScrollArea(scroll_, this);
            scroll_->setWidget(content);
            // Room for the scroll bar beside the content.
            content->setContentsMargins(0, 0, dp(this, 14), 0);
            // QScrollArea::setWidget() turns this property on, so it has to be cleared after that
            // call for the card behind to show through.
            content->setAutoFillBackground(false);
            scroll_->viewport()->setAutoFillBackground(false);
            h->addWidget(scroll_, 1);
        } else {
            // The content is reused and may still carry the right margin of the scrolling layout.
            content->setContentsMargins(0, 0, 0, 0);
            h->addWidget(content, 1);
        }
    } else {
        auto* v = new QVBoxLayout(frame);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(dp(this, 18));
        // The segments sit in a scroll area without visible bars, so their width does not force a
        // minimum width on a narrow window.
        auto* bar = new QScrollArea;
        bar->setObjectName(QStringLiteral("SegmentScroll"));
        bar->setWidgetResizable(true);
        bar->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        styleScrollArea(bar, this);
        auto* segments = new QWidget;
        segments->setAttribute(Qt::WA_TranslucentBackground);
        auto* sh = new QHBoxLayout(segments);
        sh->setContentsMargins(0, 0, 0, 0);
        sh->setSpacing(0);
        for (int i = 0; i < 2; ++i) {
            auto* seg = new Segment(labels[i], i == 0, i == 1);
            seg->setObjectName(i == 0 ? QStringLiteral("SegmentOverview") : QStringLiteral("SegmentDevices"));
            connect(seg, &QAbstractButton::clicked, this, [this, i] { setTab(i); });
            sh->addWidget(seg);
            sectionButtons_ << seg;
        }
        sh->addStretch(1);
        bar->setWidget(segments);
        segments->setAutoFillBackground(false);
        bar->viewport()->setAutoFillBackground(false);
        // Taken after the segments are added, since their size hint decides the height; a scroll
        // area would otherwise claim more than one row.
        bar->setFixedHeight(segments->sizeHint().height());
        v->addWidget(bar);
        content->setContentsMargins(0, 0, 0, 0);
        v->addWidget(content, 1);
    }
    holder->addWidget(frame);
    // setParent() hides a widget, so the content has to be shown again explicitly.
    content->show();
    // consoleContent() ran this before the new buttons existed; this second call checks the right
    // one.
    showTab();
}

// Asks for the organisation's name before deleting. The typed text is compared without outer
// spaces and letter case, so " acme corp " matches "Acme Corp".
QCoro::Task<> AdminPanel::confirmDelete() {
    QPointer<AdminPanel> self(this);
    // Copied once, so the hint and the comparison use the same name even if setOrganization()
    // changes the row meanwhile.
    const QString name = q(org_.name);
    // The field is created later, inside the dialog's builder, yet the name check needs it too.
    // Both lambdas share this holder, and its QPointer turns null when the field is destroyed,
    // which makes the check fail.
    auto field = std::make_shared<QPointer<TavixTextField>>();
    ui::Future<QVariant> shown = actionDialog(
        this, QStringLiteral("Delete this organization?"),
        QStringLiteral("Every enrolled device stops being managed, and the policy, devices and audit history "
                       "are removed. "
                       "This cannot be undone."),
        [field, self, name]() -> QWidget* {
            auto* f = new TavixTextField;
            f->setObjectName(QStringLiteral("DeleteConfirmField"));
            f->setHint(QStringLiteral("Type ") + name + QStringLiteral(" to confirm"));
            *field = f;
            if (self) self->deleteField_ = f;
            // Focus waits for the next pass of the event loop, after the builder has returned the
            // field. With f as context, the call is dropped if the field is gone by then.
            QTimer::singleShot(0, f, [f] { f->edit()->setFocus(Qt::OtherFocusReason); });
            return f;
        },
        QStringLiteral("Keep it"), QStringLiteral("Delete"),
        [field, name] { return *field && (*field)->text().trimmed().toLower() == name.trimmed().toLower(); });
    const std::optional<QVariant> result = co_await shown;
    if (!self) co_return;
    deleteField_ = nullptr;
    // No result and a false result both mean that nothing is deleted.
    if (!result || !result->toBool()) co_return;
    deleting_ = true;
    refreshDeleteButton();
    // A copy in the coroutine frame stays valid during the request even if the panel is destroyed.
    std::string id = org_.id;
    const std::optional<std::string> error = co_await ManagedModeService::deleteOrganization(id);
    if (!self) co_return;
    deleting_ = false;
    refreshDeleteButton();
    showTavixSnack(this, error ? q(*error) : QStringLiteral("Organization deleted."));
    // After an error the panel stays as it is with the button enabled again, so the deletion can
    // be retried.
    if (error || !reload_) co_return;
    // Copied for the same reason as in leaveThisDevice(): the reload may destroy this panel and
    // with it reload_.
    auto reload = reload_;
    co_await reload();
}

}  // namespace tavix
