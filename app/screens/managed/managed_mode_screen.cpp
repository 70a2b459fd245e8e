/*
 * Shows one of four bodies for managed mode, picked by view() from the loading flag, the
 * organisation list and the provider's enrolment state. Clicks and coroutines change that state
 * and then ask for a rebuild, which replaces the whole body. The three text fields and the admin
 * panel are carried across rebuilds, so keepFields() has to run before the old body goes.
 * Coroutines hold a QPointer to the page and test it after each wait before they touch the page
 * again. Handlers on widgets inside the body defer a direct rebuild to the event loop, because the
 * rebuild replaces the widget that sent the signal.
 */
#include "app/screens/managed/managed_mode_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/common/current_mode.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/managed/admin_panel.h"
#include "app/screens/managed/events_section.h"
#include "app/screens/managed/managed_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/device_protection.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_nav.h"
#include "app/widgets/page_text.h"
#include "app/widgets/responsive_columns.h"
#include "app/widgets/text_field.h"
#include "common/text.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// Text colour of the Leave button. QColor built from one packed value takes the colour as solid
// and ignores the top byte.
const QColor kRed(0xFFE74C3Cu);

// The reload action handed to the admin panel.
QCoro::Task<> reloadOrgsOf(QPointer<ManagedModeScreen> screen) {
    // The QPointer is a by-value parameter, so it is kept in the coroutine's own frame. A reload
    // asked for after the page is destroyed finishes without doing anything.
    if (screen) co_await screen->loadOrgs();
}

// Reads the bytes as UTF-8, which is what fromStdString() expects.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

using managedkit::card;
using managedkit::column;

// Full width suits the single action of a card. enrolledCard() passes false for Refresh and Leave,
// which share a row with a stretch after them.
TavixButton* button(TavixButton::Kind kind, const QString& label, bool fullWidth = true) {
    auto* b = new TavixButton(kind, label);
    b->setFullWidth(fullWidth);
    return b;
}

// An accent-tinted square with an icon.
class IconTile : public QWidget {
  public:
    // The size is fixed once, here. Each rebuild of the chooser makes new tiles, and these measure
    // themselves again.
    IconTile(ui::IconGlyph glyph, QColor accent) : glyph_(glyph), accent_(accent) {
        setFixedSize(int(R::of(this).dp(40)), int(R::of(this).dp(40)));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = accent_;
        // Only this copy is made translucent; accent_ stays as given, so the icon is drawn at full
        // strength over its own faint tint.
        fill.setAlphaF(0.14);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
        ui::paintIcon(p, QRectF(rect()), glyph_, width() * 0.55, accent_);
    }

  private:
    ui::IconGlyph glyph_;
    QColor accent_;
};

// The organisation switcher: a combo box whose drop-down arrow is the app's own chevron.
class OrgPicker : public QComboBox {
  protected:
    // The base class paints first so that the chevron lands on top. With one pixel per dp, a
    // picker 200 wide and 44 high puts the 22-pixel icon at x = 200 - 22 - 10 = 168 and y = 11,
    // inside the 36-pixel drop-down strip that adminView() leaves blank in its style sheet.
    void paintEvent(QPaintEvent* e) override {
        QComboBox::paintEvent(e);
        QPainter p(this);
        const double size = R::of(this).dp(22);
        const QRectF box(width() - size - R::of(this).dp(10), (height() - size) / 2.0, size, size);
        ui::paintIcon(p, box, icons::expandMore, size, TavixPalette::tavixOnSurfaceVariant(this));
    }
};

// A chooser card: icon, title, wrapped text and a chevron; a tap anywhere chooses it.
class ChoiceCard : public QAbstractButton {
  public:
    // The title doubles as the accessible name because the button itself has no text: what is seen
    // belongs to child widgets.
    ChoiceCard(ui::IconGlyph glyph, QColor accent, const QString& title, const QString& body) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(int(R::of(this).dp(14)));
        auto* icon = new IconTile(glyph, accent);
        h->addWidget(icon, 0, Qt::AlignTop);
        auto* text = column({shieldTitle(title, 16, 700), shieldText(body, 13)}, int(R::of(this).dp(6)));
        h->addWidget(text, 1);
        auto* chevron = new ui::IconView(icons::chevronRight, 20);
        chevron->setColor(TavixPalette::tavixOnSurfaceVariant(this));
        h->addWidget(chevron, 0, Qt::AlignVCenter);
        // The children let mouse events through to the button beneath. Otherwise a press on the
        // icon or the text would reach that child first instead of the card.
        for (QWidget* w : {static_cast<QWidget*>(icon), text, static_cast<QWidget*>(chevron)})
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // All three size questions go to the layout, so the wrapped body text can make the card taller
    // as it gets narrower.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
    int heightForWidth(int w) const override { return layout()->heightForWidth(w); }

  protected:
    // QAbstractButton declares paintEvent() pure virtual, so an override must exist. It is empty
    // because the icon, text and chevron paint themselves.
    void paintEvent(QPaintEvent*) override {}
};

// The parsers skip these prefixes by fixed length, 14 characters for this one and 13 for the next.
// A change to either text needs the matching mid() call changed too.
constexpr const char* kSessionPrefix = "TAVIX:SESSION:";
constexpr const char* kEnrollPrefix = "TAVIX:ENROLL:";

}  // namespace

QString managedUpper(const QString& text) {
    // Upper-casing can lengthen a text, as when a sharp s becomes "SS", so callers must not assume
    // that positions stay the same.
    return text.toUpper();  // Unicode mapping, independent of the locale
}

// The prefix is matched in any letter case, and blanks are trimmed both before and after it is
// cut. " tavix:enroll: ab12 " becomes "tavix:enroll: ab12", then " ab12", and ends as "AB12". A
// text without the prefix is just trimmed and upper-cased, and an empty one stays empty.
std::string parseScannedEnrollCode(const std::string& textIn) {
    QString t = q(textIn).trimmed();
    if (managedUpper(t).startsWith(QLatin1String(kEnrollPrefix))) t = t.mid(13);
    return managedUpper(t.trimmed()).toStdString();
}

// Tries the session form first and otherwise hands the trimmed text to parseScannedEnrollCode().
// The session id keeps its letter case while the code is upper-cased: "tavix:session:s1:ab12"
// gives the code "AB12" and the id "s1".
std::pair<std::string, std::optional<std::string>> parseManagedQr(const std::string& textIn) {
    const QString t = q(textIn).trimmed();
    if (managedUpper(t).startsWith(QLatin1String(kSessionPrefix))) {
        const QString rest = t.mid(14);
        // The first colon splits the two parts, so a code may hold colons of its own: "s1:ab:c"
        // gives the id "s1" and the code "AB:C".
        const int i = rest.indexOf(QLatin1Char(':'));
        // At least one character is needed on each side of the colon. "s1:" has i = 2 and size 3,
        // fails the second test and falls through to the enrolment rule, with no session id.
        if (i > 0 && i < rest.size() - 1) {
            const QString id = rest.left(i).trimmed();
            const QString code = managedUpper(rest.mid(i + 1).trimmed());
            return {code.toStdString(), id.toStdString()};
        }
    }
    return {parseScannedEnrollCode(t.toStdString()), std::nullopt};
}

ManagedModeScreen::ManagedModeScreen(ManagedModeProvider& state, QWidget* parent)
    : ObsidianScaffold(QStringLiteral("MANAGED"), QStringLiteral("Managed mode"), nullptr, parent),
      state_(state) {
    // The constructor makes the long-lived fields but no body. The first body is built in
    // showEvent(), which also starts the loads.
    setObjectName(QStringLiteral("ManagedModeScreen"));
    setSubtitle(QStringLiteral("Apply a blocking policy set by an administrator."));
    setLeading(shieldBack(this, TavixPalette::tavixOnSurface(this), QStringLiteral("/dashboard")));
    setScrollOnDesktop(true);

    code_ = new TavixTextField(this);
    code_->setObjectName(QStringLiteral("ManagedCode"));
    code_->setHint(QStringLiteral("Session code"));
    code_->edit()->setInputMethodHints(Qt::ImhPreferUppercase);
    // The input hint above is only a request to on-screen keyboards, so typed text is also
    // converted here. textEdited is sent for user edits and not for setText(), so the handler does
    // not trigger itself.
    connect(code_->edit(), &QLineEdit::textEdited, this, [this](const QString& t) {
        const QString upper = managedUpper(t);
        if (upper != t) {
            // setText() moves the cursor to the end. Putting the old position back lets the user
            // type in the middle of a code, and the min() keeps it within the new text.
            const int pos = code_->edit()->cursorPosition();
            code_->edit()->setText(upper);
            code_->edit()->setCursorPosition(std::min<int>(pos, static_cast<int>(upper.size())));
        }
    });
    deviceName_ = new TavixTextField(this);
    deviceName_->setObjectName(QStringLiteral("ManagedDeviceName"));
    deviceName_->setHint(QStringLiteral("Device name (e.g. Library-PC-01)"));
    orgName_ = new TavixTextField(this);
    orgName_->setObjectName(QStringLiteral("ManagedOrgName"));
    orgName_->setHint(QStringLiteral("Organization name"));
    // The fields are already children of the page, so this call just hides them until a card takes
    // them in.
    keepFields();

    // Provider changes go through the queue, so several signals in one turn of the event loop cost
    // a single rebuild.
    connect(&state_, &ManagedModeProvider::changed, this, [this] { scheduleRebuild(); });
}

ManagedModeScreen::~ManagedModeScreen() = default;

void ManagedModeScreen::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    // A page can be shown many times, but the loads and the first build belong to the first show
    // alone. rebuild() comes before them so that the loader is visible while the organisations are
    // fetched.
    if (started_) return;
    started_ = true;
    rebuild();
    fireAndForget(loadOrgs(), "[Managed] loadOrgs");
    fireAndForget(prefillDeviceName(), "[Managed] prefillDeviceName");
}

void ManagedModeScreen::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // The entry and enrolled views add the app locker card at 720 dp and below, so crossing that
    // width needs a new body. If dp(720) is 720 pixels, going from 800 to 700 turns narrow from
    // false to true and queues a rebuild, while 800 to 750 does not. width_ is -1 until the first
    // resize, which therefore has nothing to compare with.
    const bool narrow = width() <= R::of(this).dp(720);
    if (started_ && width_ >= 0 && narrow != (width_ <= R::of(this).dp(720))) scheduleRebuild();
    // fill_ is the answer the present body was built with. This test catches a change in the other
    // inputs of adminFillsHeight(); if both tests fire, scheduleRebuild() merges them.
    if (started_ && adminFillsHeight() != fill_) scheduleRebuild();
    width_ = width();
}

bool ManagedModeScreen::adminFillsHeight() const {
    const R m = R::of(this);
    return view() == View::admin && m.w() > 720 && m.isDesktop();
}

ManagedModeScreen::View ManagedModeScreen::view() const {
    // The order decides which view wins. Nothing else shows until the first load ends, and a user
    // with organisations gets the admin view even when this device is enrolled.
    if (loading_) return View::loading;
    if (!orgs_.empty()) return View::admin;
    if (!state_.isEnrolled()) return View::entry;
    return View::enrolled;
}

QCoro::Task<> ManagedModeScreen::refreshFromCard() {
    // One refresh at a time: a second call returns at once, without a notice.
    if (refreshing_) co_return;
    QPointer<ManagedModeScreen> self(this);
    refreshing_ = true;
    // Rebuilds so that the button reads "Refreshing…" and is disabled during the wait. The rebuild
    // after the wait brings it back.
    scheduleRebuild();
    const ManagedModeProvider::RefreshOutcome outcome = co_await state_.refreshPolicyNow();
    // The page may have been destroyed while the request ran. Members, refreshing_ included, must
    // not be touched before this test.
    if (!self) co_return;
    refreshing_ = false;
    scheduleRebuild();
    using Outcome = ManagedModeProvider::RefreshOutcome;
    // Each outcome gets its own notice except notEnrolled, which ends silently.
    switch (outcome) {
        case Outcome::updated:
            toast(QStringLiteral("Policy updated."));
            break;
        case Outcome::unreachable:
            toast(QStringLiteral(
                "Couldn't reach the server. The last policy stays in force; try again later."));
            break;
        case Outcome::signedOut:
            toast(QStringLiteral(
                "Sign in with the account that enrolled this device to refresh. The last policy "
                "stays in force."));
            break;
        case Outcome::removed:
            toast(QStringLiteral("Your organization removed this device. It is no longer managed."));
            break;
        case Outcome::notEnrolled:
            break;
    }
}

void ManagedModeScreen::toast(const QString& text) {
    // Coroutines can finish after the page is hidden. Their notices are dropped rather than shown
    // over whatever the user is looking at by then.
    if (!isVisible()) return;
    // The page's own notice host: the page stands above it, so it is not found from the page.
    showTavixSnack(noticeHost(), text);
}

void ManagedModeScreen::scheduleRebuild() {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    // The zero timer lets the current signal handler return before the body is replaced, and with
    // the page as its context it dies with the page.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so a request made while rebuild() runs queues another one
        // instead of being lost.
        rebuildQueued_ = false;
        rebuild();
    });
}

// The three fields outlive every rebuild: they are taken out of the old body first.
void ManagedModeScreen::keepFields() {
    // Moving a field back under the page takes it out of the outgoing body while its text stays in
    // it. rebuild() later uses the parent to tell which fields the new body took.
    for (TavixTextField* f : {code_, deviceName_, orgName_}) {
        f->hide();
        f->setParent(this);
    }
    // The admin panel keeps its sections and state while its organisation stays selected.
    if (panel_) {
        panel_->hide();
        panel_->setParent(this);
    }
}

void ManagedModeScreen::setIntent(std::optional<std::string> intent) {
    // Remembers the step being left, because intent_ is overwritten on the next line and the focus
    // has to return to the matching card.
    const std::optional<std::string> left = intent_;
    intent_ = std::move(intent);
    // A session id belongs to the join step it was set for. Clearing it on the way back keeps a
    // later enroll() from sending it with another code.
    if (!intent_) pendingSessionId_.reset();
    // Runs at once rather than queued, so the cards of the new body exist when findChild() looks
    // for them below. Callers inside the body must defer setIntent() for the same reason.
    rebuild();
    // The view chosen takes the focus once it is laid out: the join view at its code, the choice
    // at the card left.
    QPointer<QWidget> target;
    // "join" is compared by value and any other set intent counts as the organisation step, just
    // as entryView() reads it. With no intent before or after, the target stays null.
    if (intent_ == std::optional<std::string>("join"))
        target = code_->edit();
    else if (intent_)
        target = orgName_->edit();
    else if (left)
        target = findChild<QWidget*>(QLatin1String(*left == "join" ? "ChooseJoin" : "ChooseAdmin"));
    // The QPointer is copied into the timer, since another rebuild may delete a card before it
    // fires.
    QTimer::singleShot(0, this, [target] {
        if (ui::takesTabFocus(target)) target->setFocus(Qt::OtherFocusReason);
    });
}

void ManagedModeScreen::rebuild() {
    // The order matters: rescue the kept widgets, fix fill_, which adminView() reads, build the
    // body, install it, and then settle the panel and the fields.
    keepFields();
    fill_ = adminFillsHeight();
    setScrollOnDesktop(!fill_);
    QWidget* body = nullptr;
    switch (view()) {
        case View::loading: {
            auto* box = new QWidget;
            auto* l = new QVBoxLayout(box);
            l->addStretch(1);
            l->addWidget(new TavixLoader(48), 0, Qt::AlignHCenter);
            l->addStretch(1);
            // The loader is only 48 in size; the minimum height gives the stretches room to centre
            // it.
            box->setMinimumHeight(int(R::of(this).dp(240)));
            body = box;
            break;
        }
        case View::admin:
            body = adminView();
            break;
        case View::entry:
            body = entryView();
            break;
        case View::enrolled:
            body = enrolledView();
            break;
    }
    setBody(body);
    // keepFields() parked the panel under the page and adminView() moves it into the new body. A
    // panel still parented to the page was not taken, for instance because the organisation list
    // became empty, so it is deleted and the QPointer turns null.
    if (panel_ && panel_->parent() == this) delete panel_;
    // keepFields() hid the fields, so those placed in a card must be shown again. In the enrolled
    // view these are the code and the device name, while the organisation name stays hidden under
    // the page.
    for (TavixTextField* f : {code_, deviceName_, orgName_})
        if (f->parent() != this) f->show();
}

QWidget* ManagedModeScreen::backBar(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Text, QStringLiteral("\u2190  ") + label);
    b->setObjectName(QStringLiteral("ManagedBackBar"));
    // The button sits in the body that setIntent() replaces, so the change waits until its click
    // has been handled.
    connect(b, &QAbstractButton::clicked, this,
            [this] { QTimer::singleShot(0, this, [this] { setIntent(std::nullopt); }); });
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(b);
    h->addStretch(1);
    // Esc leaves this step for the choice it came from, as the bar does, and nothing more.
    ui::BackInterceptor::install(row, [this] {
        // With no step open there is nothing to leave, and the interceptor reports false.
        // Otherwise it queues the same change as the button and reports true.
        if (!intent_) return false;
        QTimer::singleShot(0, this, [this] { setIntent(std::nullopt); });
        return true;
    });
    return row;
}

// Without an intent it offers the two choices; with one it puts the back bar over that step's
// card. The cards are made anew each time, but the text in the fields survives.
QWidget* ManagedModeScreen::entryView() {
    const bool desktop = R::of(this).isDesktop();
    const int gap = int(R::of(this).dp(16));
    QList<QWidget*> items;
    if (!intent_) {
        auto* heading = shieldTitle(QStringLiteral("How are you using managed mode?"), 20);
        heading->setAlignment(desktop ? Qt::AlignHCenter : Qt::AlignLeft);
        items << heading;
        const QColor accent = currentModeAccent();
        // Makes one click handler per choice. Keeping the bare pointer is sound because both
        // arguments are string literals, which live as long as the program.
        auto choose = [this](const char* which) {
            return [this, which] {
                QTimer::singleShot(0, this, [this, which] { setIntent(std::string(which)); });
            };
        };
        auto* join = new ChoiceCard(
            icons::checkCircle, accent, QStringLiteral("Join a managed session"),
            QStringLiteral("This device follows a blocking policy set by an administrator \u2014 a "
                           "school, workplace, or exam. You\u2019ll need a code or QR."));
        connect(join, &QAbstractButton::clicked, this, choose("join"));
        join->setObjectName(QStringLiteral("ChooseJoin"));
        auto* admin =
            new ChoiceCard(icons::groups, accent, QStringLiteral("Set up as an administrator"),
                           QStringLiteral("Create an organization, then create sessions that control what a "
                                          "group of devices can use."));
        connect(admin, &QAbstractButton::clicked, this, choose("admin"));
        admin->setObjectName(QStringLiteral("ChooseAdmin"));
        auto* row = new QWidget;
        if (desktop) {
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(gap);
            h->addWidget(card(join), 1);
            h->addWidget(card(admin), 1);
        } else {
            auto* v = new QVBoxLayout(row);
            v->setContentsMargins(0, 0, 0, 0);
            v->setSpacing(gap);
            v->addWidget(card(join));
            v->addWidget(card(admin));
        }
        items << row;
    } else if (*intent_ == "join") {
        items << backBar(QStringLiteral("Join a managed session")) << joinCard();
    } else {
        items << backBar(QStringLiteral("Set up an organization")) << createCard();
    }
    if (width() <= R::of(this).dp(720)) items << appLockerCard();
    auto* content = column(items, gap);
    // The cast relies on column() using a QVBoxLayout. The stretch takes up spare height, so the
    // items stay at the top.
    static_cast<QVBoxLayout*>(content->layout())->addStretch(1);
    // A single form is held to 520 dp, while the chooser gets 720 to fit two cards side by side.
    const double maxWidth = intent_ ? 520 : 720;
    return new MaxWidthBox(content, [maxWidth](const QWidget* w) { return R::of(w).dp(maxWidth); });
}

// Joining stays possible after enrolment, so the join card is shown beside the status card. The
// width test must match the breakpoint in resizeEvent(), or a resize would leave the wrong set of
// cards.
QWidget* ManagedModeScreen::enrolledView() {
    QList<QWidget*> items{enrolledCard(), joinCard()};
    if (width() <= R::of(this).dp(720)) items << appLockerCard();
    return new ResponsiveColumns(items, R::of(this).dp(20));
}

QWidget* ManagedModeScreen::enrolledCard() {
    // The organisation name is optional, and a generic word stands in until there is one.
    const QString name = state_.orgName() ? q(*state_.orgName()) : QStringLiteral("organization");
    QList<QWidget*> items;
    items << shieldTitle(QStringLiteral("Enrolled in ") + name, 18);
    // An enrolled device may not have its policy yet. The rows below read through policy(), so
    // they are built only when it exists.
    if (!state_.policy()) {
        items << shieldText(QStringLiteral("Fetching policy\u2026"));
    } else {
        auto row = [](const QString& label, const QString& value) {
            auto* w = new QWidget;
            auto* h = new QHBoxLayout(w);
            h->setContentsMargins(0, 0, 0, 0);
            h->addWidget(shieldText(label), 1);
            h->addWidget(shieldTitle(value, 14, 700));
            return w;
        };
        items << row(QStringLiteral("Session active"),
                     state_.policy()->isEnforcingNow() ? QStringLiteral("Yes") : QStringLiteral("No"));
        items << row(QStringLiteral("Blocked apps"), QString::number(state_.policy()->blockedApps.size()));
        items << row(QStringLiteral("Blocked sites"), QString::number(state_.policy()->blockedSites.size()));
    }
    // The banner is shown as long as the provider says it cannot enforce, whether or not a policy
    // has arrived.
    if (!state_.canEnforce()) {
        auto* enable = button(TavixButton::Kind::Filled, QStringLiteral("Enable blocking"));
        enable->setObjectName(QStringLiteral("EnableBlocking"));
        connect(enable, &QAbstractButton::clicked, this,
                [this] { fireAndForget(grantEnforcementPermissions(), "[Managed] permissions"); });
        auto* banner = card(
            column({shieldTitle(QStringLiteral("Blocking isn't active yet"), 15),
                    shieldText(QStringLiteral("This device is enrolled, but protection setup is incomplete. "
                                              "Enable it once so managed sessions keep blocking even when "
                                              "Tavix is closed or restarted."),
                               13),
                    enable},
                   int(R::of(this).dp(8))));
        banner->setObjectName(QStringLiteral("PermissionBanner"));
        items << banner;
    }
    auto* refresh =
        button(TavixButton::Kind::Outlined,
               refreshing_ ? QStringLiteral("Refreshing\u2026") : QStringLiteral("Refresh"), false);
    refresh->setObjectName(QStringLiteral("ManagedRefresh"));
    auto* leave = button(TavixButton::Kind::Text, QStringLiteral("Leave"), false);
    leave->setObjectName(QStringLiteral("ManagedLeave"));
    leave->setTextColor(kRed);
    // Refresh is also held back by the page's own refreshing_ flag, while Leave depends on the
    // provider alone.
    refresh->setEnabled(!state_.busy() && !refreshing_);
    leave->setEnabled(!state_.busy());
    QPointer<ManagedModeScreen> self(this);
    connect(refresh, &QAbstractButton::clicked, this,
            [this] { fireAndForget(refreshFromCard(), "[Managed] refresh"); });
    connect(leave, &QAbstractButton::clicked, this, [this, self] {
        // The lambda is a coroutine without captures on purpose. Captures live in the closure,
        // which is gone once this statement ends, whereas parameters are copied into the coroutine
        // frame. The page is tested after the wait, but the provider is not, so it must outlive
        // the call.
        fireAndForget(
            [](ManagedModeProvider* state, QPointer<ManagedModeScreen> screen) -> QCoro::Task<> {
                co_await state->unenroll();
                if (screen) screen->toast(QStringLiteral("Device unenrolled."));
            }(&state_, self),
            "[Managed] unenroll");
    });
    auto* buttons = new QWidget;
    auto* h = new QHBoxLayout(buttons);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(int(R::of(this).dp(10)));
    h->addWidget(refresh);
    h->addWidget(leave);
    h->addStretch(1);
    items << buttons;
    auto* c = card(column(items, int(R::of(this).dp(12))));
    c->setObjectName(QStringLiteral("EnrolledCard"));
    return c;
}

// Used by both the entry and the enrolled view, with wording to suit. It takes code_ and
// deviceName_ into its layout, and a widget has one parent, so a body can hold this card just
// once.
QWidget* ManagedModeScreen::joinCard() {
    const bool enrolled = state_.isEnrolled();
    auto* go =
        button(TavixButton::Kind::Filled,
               state_.busy() ? QStringLiteral("Enrolling\u2026")
                             : (enrolled ? QStringLiteral("Join session") : QStringLiteral("Enroll device")));
    go->setObjectName(QStringLiteral("ManagedEnroll"));
    // Disabled while the provider is busy, so a second click cannot start another enrolment. The
    // state is read when the card is built and follows later changes through the rebuild on
    // changed().
    go->setEnabled(!state_.busy());
    connect(go, &QAbstractButton::clicked, this, [this] { fireAndForget(enroll(), "[Managed] enroll"); });
    auto* c = card(
        column({shieldTitle(
                    enrolled ? QStringLiteral("Join another session") : QStringLiteral("Join a session"), 18),
                shieldText(QStringLiteral("Enter the session's code. This device is assigned to "
                                          "that session automatically."),
                           13),
                code_, deviceName_, go},
               int(R::of(this).dp(12))));
    c->setObjectName(QStringLiteral("JoinCard"));
    return c;
}

// Takes the long-lived orgName_ field into the card, so a name half typed is still there after a
// rebuild.
QWidget* ManagedModeScreen::createCard() {
    auto* go = button(TavixButton::Kind::Filled, QStringLiteral("Create organization"));
    go->setObjectName(QStringLiteral("CreateOrg"));
    connect(go, &QAbstractButton::clicked, this,
            [this] { fireAndForget(createOrg(), "[Managed] createOrg"); });
    auto* c = card(
        column({shieldTitle(QStringLiteral("Create an organization"), 18),
                shieldText(QStringLiteral("Create the organization, then create a session. Every session "
                                          "provides one QR and code for its participating devices."),
                           13),
                orgName_, go},
               int(R::of(this).dp(12))));
    c->setObjectName(QStringLiteral("CreateCard"));
    return c;
}

QWidget* ManagedModeScreen::appLockerCard() {
    auto* c = card(new AdvancedProtectionCard(AdvancedProtectionCard::Variant::screen));
    c->setObjectName(QStringLiteral("AppLockerCard"));
    return c;
}

// Builds the switcher and places the panel of the selected organisation. The ids travel as item
// data, so two organisations with the same name remain distinct.
QWidget* ManagedModeScreen::adminView() {
    auto* picker = new OrgPicker;
    picker->setObjectName(QStringLiteral("OrgSwitcher"));
    for (const auto& o : orgs_) picker->addItem(q(o.name), q(o.id));
    // Points into orgs_, so it is good only while that vector is unchanged, as it is throughout
    // this function.
    const Organization* selected = nullptr;
    for (size_t k = 0; k < orgs_.size(); ++k)
        if (selectedOrgId_ && orgs_[k].id == *selectedOrgId_) {
            picker->setCurrentIndex(static_cast<int>(k));
            selected = &orgs_[k];
        }
    // activated is sent when the user picks an entry and not by setCurrentIndex() above, so
    // building the picker does not set off another rebuild.
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
        selectedOrgId_ = picker->itemData(index).toString().toStdString();
        QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    const QColor text = TavixPalette::tavixOnSurface(this);
    const QColor muted = TavixPalette::tavixOnSurfaceVariant(this);
    QColor fieldFill = text;
    fieldFill.setAlphaF(0.06);
    // The app's body font and colours; the arrow sits on the field itself, without a boxed button.
    picker->setFont(Theme::of(this)
                        .textTheme.bodyMedium.withSize(R::of(this).sp(15))
                        .font(ui::MediaInfo::instance().textScale()));
    QColor border = muted;
    border.setAlphaF(0.45);
    // The field fill and the border are translucent and need the form with alpha. The popup list
    // takes the window colour instead, so that its entries have a plain background.
    picker->setStyleSheet(
        QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                       " padding: 8px 12px; } QComboBox::drop-down { border: none; background: transparent;"
                       " width: 36px; } QComboBox QAbstractItemView { background: %4; color: %2; }")
            .arg(fieldFill.name(QColor::HexArgb), text.name(), border.name(QColor::HexArgb),
                 palette().color(QPalette::Window).name()));
    picker->setMinimumHeight(int(R::of(this).dp(44)));
    auto* switcherRow = new QWidget;
    auto* sh = new QHBoxLayout(switcherRow);
    sh->setContentsMargins(0, 0, 0, 0);
    sh->setSpacing(int(R::of(this).dp(12)));
    auto* devicesIcon = new ui::IconView(ui::IconGlyph{0xe1b1}, R::of(this).dp(22));
    devicesIcon->setColor(currentModeAccent());
    sh->addWidget(devicesIcon, 0, Qt::AlignVCenter);
    sh->addWidget(column({shieldText(QStringLiteral("Organization"), 12), picker}, 6), 1);
    auto* content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(card(switcherRow));
    if (selected) {
        // The same organisation keeps its panel, with its sections and state, and just receives
        // the fresh data. Another id means a new panel; deleting a null one is harmless.
        if (panel_ && panel_->organization().id == selected->id) {
            panel_->setOrganization(*selected);
        } else {
            delete panel_;
            QPointer<ManagedModeScreen> self(this);
            panel_ = new AdminPanel(
                *selected, [self] { return reloadOrgsOf(self); }, &state_);
        }
        panel_->setFillHeight(fill_);
        v->addSpacing(int(R::of(this).dp(16)));
        // In fill mode the panel gets all the spare height. Otherwise it keeps its own height and
        // the stretch at the end takes the rest.
        v->addWidget(panel_, fill_ ? 1 : 0);
        // Needed for a reused panel, which keepFields() has hidden.
        panel_->show();
    } else {
        delete panel_;
    }
    if (!fill_) v->addStretch(1);
    return content;
}

QCoro::Task<> ManagedModeScreen::loadOrgs() {
    QPointer<ManagedModeScreen> self(this);
    auto result = co_await ManagedModeService::listOrganizations();
    if (!self) co_return;
    orgs_ = std::move(result);
    // Keeps the selection if it is still in the list, and otherwise takes the first entry. With
    // "b" selected, a new list of "a" and "c" selects "a"; an empty list clears the selection.
    if (orgs_.empty()) {
        selectedOrgId_.reset();
    } else if (!selectedOrgId_ || std::none_of(orgs_.begin(), orgs_.end(), [&](const Organization& o) {
                   return o.id == *selectedOrgId_;
               })) {
        selectedOrgId_ = orgs_.front().id;
    }
    // Cleared for an empty result too, so view() can move on to the entry or enrolled view.
    loading_ = false;
    rebuild();
}

QCoro::Task<> ManagedModeScreen::createOrg() {
    QPointer<ManagedModeScreen> self(this);
    // The name is read before the first wait, so later typing does not change what is created.
    const QString name = orgName_->text().trimmed();
    if (name.isEmpty()) {
        toast(QStringLiteral("Enter an organization name."));
        co_return;
    }
    auto created = co_await ManagedModeService::createOrganization(name.toStdString());
    if (!self) co_return;
    if (!created) {
        toast(QStringLiteral(
            "Couldn't create the organization. Make sure you're online and signed in, then try again."));
        co_return;
    }
    orgName_->setText(QString());
    co_await loadOrgs();
    if (!self) co_return;
    // The reloaded list may not hold the new organisation yet. It is then put in front and
    // selected by hand; if it is there, loadOrgs() has already built the view.
    if (std::none_of(orgs_.begin(), orgs_.end(),
                     [&](const Organization& o) { return o.id == created->id; })) {
        orgs_.insert(orgs_.begin(), *created);
        selectedOrgId_ = created->id;
        loading_ = false;
        rebuild();
    }
    toast(QStringLiteral("Organization created."));
}

QCoro::Task<> ManagedModeScreen::prefillDeviceName() {
    QPointer<ManagedModeScreen> self(this);
    if (!deviceName_->text().trimmed().isEmpty()) co_return;
    auto name = co_await TavixDeviceControlService::getDeviceName();
    // The field is tested again after the wait, because the user may have typed a name meanwhile
    // and that must win over the system's.
    if (!self || !name || !deviceName_->text().trimmed().isEmpty()) co_return;
    deviceName_->setText(q(*name));
}

QCoro::Task<> ManagedModeScreen::enroll() {
    QPointer<ManagedModeScreen> self(this);
    const QString code = code_->text().trimmed();
    const QString device = deviceName_->text().trimmed();
    if (code.isEmpty() || device.isEmpty()) {
        toast(QStringLiteral("Enter both the enroll code and a device name."));
        co_return;
    }
    // Local copies live in the coroutine frame, so they stay valid and unchanged during the wait
    // even if the fields or the pending id change.
    std::string codeText = code.toStdString(), deviceText = device.toStdString();
    std::optional<std::string> session = pendingSessionId_;
    auto error = co_await state_.enroll(codeText, deviceText, session);
    if (!self) co_return;
    // The result is an optional message: a value is the error to show, and none means success.
    toast(error ? q(*error) : QStringLiteral("Device enrolled."));
    // The permission step follows only a successful enrolment, and only if the provider cannot
    // enforce yet.
    if (!error && !state_.canEnforce()) co_await grantEnforcementPermissions();
}

QCoro::Task<> ManagedModeScreen::grantEnforcementPermissions() {
    QPointer<ManagedModeScreen> self(this);
    auto missing = co_await EnforcementReadiness::missingForRules();
    if (!self) co_return;
    // The sheet appears only if something is missing. The policy is refreshed afterwards in either
    // case, whatever the user did in the sheet.
    if (!missing.empty()) {
        co_await PermissionGateSheet::show(this, missing);
        if (!self) co_return;
    }
    co_await state_.refreshPolicy();
}

}  // namespace tavix
