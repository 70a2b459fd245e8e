/*
 * Shows and edits the user's blocked apps, blocked websites and friction apps, one mode at a time.
 * Construction starts load(), which reads the installed apps and today's usage, and rebuild() then
 * draws the whole body afresh from the user state and that inventory. An edit never changes the
 * rows directly: it copies the stored list, alters the copy and saves it through UserProvider, and
 * a change signal from the user state queues the redraw. Edits of blocked apps are followed by an
 * enforcement request. Opened for a focus session, the page also counts the chosen apps and offers
 * a way back.
 */
#include "app/screens/settings/app_picker_screen.h"

#include <QPainter>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/focus_rule.h"
#include "app/providers/app_state.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/settings/shield_kit.h"
#include "app/services/enforcement/enforcement_coordinator.h"
#include "app/services/storage/storage_service.h"
#include "app/utils/domain.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/picker_kit.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// The accents of the two modes; the rows, the wide layout's panel and the add sheet take theirs
// from the current mode.
const QColor kBlock(0xFFE74C3Cu);
const QColor kFriction(0xFF2ECC71u);

// Reduces a name to a key for loose comparison: "Note Pad" and "notepad" both give "notepad". The
// casts to unsigned char are needed because std::isspace and std::tolower are undefined for
// negative char values, which bytes outside ASCII can be.
std::string lowerNoBlanks(std::string s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// An absent key reads as an empty string, so callers handle an absent value and an empty one with
// the same test.
std::string field(const InstalledApp& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
}

// The round mark that leads an "Add" row: drawn only, the row is the control.
class LeadingMark : public QWidget {
  public:
    LeadingMark(ui::IconGlyph icon, const QColor& accent, QWidget* parent) : QWidget(parent), icon_(icon), accent_(accent) {
        const int s = static_cast<int>(R::of(this).dp(38));
        setFixedSize(s, s);
        // Mouse events pass through the mark to the row, whose click is the action.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(accent_);
        p.drawEllipse(QRectF(rect()));
        ui::paintIcon(p, QRectF(rect()), icon_, R::of(this).dp(18), readableOn(accent_));
    }

  private:
    ui::IconGlyph icon_;
    QColor accent_;
};

// One list row: avatar, one-line title over the subtitle, and an optional close button. A row that
// does nothing itself (a listed app, whose action is its close button) is no Tab stop.
class PickerTile : public QAbstractButton {
  public:
    // The icon argument has three cases: no value leaves the avatar out, an empty string still
    // makes an avatar but without image data, and other text is the image data. With leadingPlus
    // set, the round mark is used and the icon is ignored.
    PickerTile(const QString& title, const QString& subtitle, std::optional<std::string> icon, bool leadingPlus,
               const QColor& accent, std::function<void()> onClose, QWidget* parent = nullptr)
        : QAbstractButton(parent) {
        setAccessibleName(title);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        const R r = R::of(this);
        row->setContentsMargins(int(r.dp(16)), int(r.dp(10)), int(r.dp(12)), int(r.dp(10)));
        row->setSpacing(int(r.dp(12)));
        if (leadingPlus) {
            // The glyph follows the wording of the title, case included: "Add website to block"
            // gets the globe, "Add app to block" the plus. Rewording the title can therefore
            // change the icon.
            row->addWidget(new LeadingMark(title.contains(QLatin1String("website")) ? icons::globe : icons::add, accent, this));
        } else if (icon) {
            row->addWidget(new AppAvatar(*icon, 38, this));
        }
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addStretch(1);  // the texts centred on the avatar, with or without a subtitle
        auto* t = new KitText(title, [](const QWidget* w) {
            return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(15), 700, 0, 1.2, TavixPalette::tavixOnSurface(w)};
        });
        t->setWordWrap(true), t->setMaxLines(1);
        texts->addWidget(t);
        if (!subtitle.isEmpty()) {
            auto* s = new KitText(subtitle, [](const QWidget* w) {
                return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(12.5), 500, 0, 1.2,
                                 TavixPalette::tavixOnSurfaceVariant(w)};
            });
            s->setWordWrap(true), s->setMaxLines(1);
            texts->addWidget(s);
        }
        texts->addStretch(1);
        row->addLayout(texts, 1);
        if (onClose) {
            auto* close = new ObsidianIconButton(icons::close, this);
            close->setToolTip(QStringLiteral("Remove"));
            close->setAccessibleName(QStringLiteral("Remove ") + title);
            // The close button has its own click signal, so removing an entry does not also fire
            // the row's click, which on a friction row opens the delay picker.
            connect(close, &QAbstractButton::clicked, this, onClose);
            row->addWidget(close);
        }
        if (leadingPlus) setCursor(Qt::PointingHandCursor);
    }
    // The vertical policy is Fixed, so this height is what the layout works from: rows ask for 62
    // dp with or without a subtitle.
    QSize sizeHint() const override { return {int(R::of(this).dp(300)), int(R::of(this).dp(62))}; }

  protected:
    // QAbstractButton leaves paintEvent pure virtual, so an override must exist; it is empty
    // because the child widgets draw the row.
    void paintEvent(QPaintEvent*) override {}
};

// Stacks the tiles in one surface. Adding them to the layout of the inner widget gives them their
// parent, so callers may create them without one.
QWidget* cardOf(const QList<QWidget*>& tiles) {
    auto* inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    for (int i = 0; i < tiles.size(); ++i) {
        // A divider goes before each tile except the first: three tiles get two lines, and a
        // single tile gets none.
        if (i > 0) {
            auto* line = new QFrame;
            line->setFixedHeight(1);
            // A frame without a shape draws nothing itself; filling its background with the Window
            // colour set below makes the line.
            line->setAutoFillBackground(true);
            QPalette pal = line->palette();
            pal.setColor(QPalette::Window, TavixPalette::tavixDivider(tiles[i]));
            line->setPalette(pal);
            auto* h = new QHBoxLayout;
            h->setContentsMargins(16, 0, 16, 0);
            h->addWidget(line);
            v->addLayout(h);
        }
        v->addWidget(tiles[i]);
    }
    auto* s = new ObsidianSurface(inner);
    s->setPaddingDp(QMarginsF(0, 4, 0, 4));
    return s;
}

// Waits for the storage and then checks that the page still exists. The page may be destroyed
// during the wait, so a null result tells the caller to stop before it touches the page or saves
// anything. The QPointer is taken by value so that it lives in the coroutine's own frame.
QCoro::Task<StorageService*> storageFor(QPointer<QWidget> page) {
    StorageService* s = co_await StorageService::getInstance();
    co_return page ? s : nullptr;
}

}  // namespace

AppPickerScreen::AppPickerScreen(Purpose purpose, QWidget* parent)
    : ObsidianScaffold(
          purpose == Purpose::focusSession ? QStringLiteral("FOCUS SESSION") : QStringLiteral("LAUNCHER"),
          QStringLiteral("Manage Apps"), nullptr, parent),
      purpose_(purpose) {
    setObjectName(QStringLiteral("AppPickerScreen"));
    setSubtitle(QStringLiteral("Block apps or add a friction delay."));
    setLeading(shieldBack(this, currentModeAccent(), QStringLiteral("/settings")));
    if (purpose_ == Purpose::focusSession) {
        // Callbacks on this page hold a QPointer rather than a bare pointer, so one that runs
        // after the page is gone finds null and does nothing.
        QPointer<AppPickerScreen> self(this);
        auto* back =
            new PrimaryPillButton(QStringLiteral("BACK TO THE SESSION"), currentModeAccent(), [self] {
                if (!self) return;
                if (ui::Router* router = ui::Router::of(self)) router->pop();
            });
        back->setObjectName(QStringLiteral("BackToSession"));
        back_ = back;
        setBottomBar(back);
        // This must come after back_ is set, since it shows or hides that button. It also replaces
        // the general subtitle set above.
        followSession();
    }
    setBottomPadding(40);
    setStatusLine(new UnsavedLine(ChangePlace::settings));
    // The redraw waits for the next turn of the event loop, so the body is not replaced while the
    // code that raised the signal is still running. With the page as the timer's context, a
    // pending redraw is dropped if the page is destroyed first.
    connect(&AppStateScope::instance().user(), &ShellUserState::changed, this,
            [this] { QTimer::singleShot(0, this, [this] { rebuild(); }); });
    AppStateScope::startWork(load(), "[AppPicker] load");
}

QCoro::Task<> AppPickerScreen::load() {
    // Until the check of self below, only local variables are used, because the page may be
    // destroyed during either wait.
    QPointer<AppPickerScreen> self(this);
    // A failing or missing desktop program leaves an empty inventory and no usage.
    std::vector<InstalledApp> apps;
    std::map<std::string, AppUsage> usage;
    // Each read has its own try block, so a failure to list the apps does not prevent the usage
    // from being read.
    try {
        apps = co_await TavixDeviceControlService::getInstalledApps(true);
    } catch (const std::exception& e) {
        qWarning("[AppPicker] installed apps: %s", e.what());
    }
    try {
        usage = co_await TavixDeviceControlService::getUsageToday();
    } catch (const std::exception& e) {
        qWarning("[AppPicker] usage: %s", e.what());
    }
    if (!self) co_return;
    // Sorts by name without regard to case; the stable sort keeps apps with equal names in the
    // order they arrived. QString does the lowering because it also handles letters outside ASCII.
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return QString::fromStdString(field(a, "name")).toLower() < QString::fromStdString(field(b, "name")).toLower();
    });
    installed_ = std::move(apps);
    usage_ = std::move(usage);
    // The flag must be cleared before rebuild(), which would otherwise draw the loading view
    // again.
    loading_ = false;
    rebuild();
}

void AppPickerScreen::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    // The first build normally waits until the page is shown. If load() or a user change has
    // already built the body, built_ is set and showing the page does not build it again.
    if (!built_) rebuild();
}

void AppPickerScreen::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    // Only crossing the desktop threshold needs another layout; other size changes are left to the
    // existing one. The rebuild is deferred so that the body is not swapped in the middle of a
    // resize event.
    if (built_ && R::of(this).isDesktop() != wide_) QTimer::singleShot(0, this, [this] { rebuild(); });
}

// The mode is a matter of view only and is not saved. It decides which list, counts, accent and
// add sheet the next rebuild uses.
void AppPickerScreen::setFrictionMode(bool on) {
    friction_ = on;
    rebuild();
}

// Finds the inventory entry for a stored id, or null. The whole list is searched for an exact
// package name first, so that match wins over a similar display name. The second pass compares
// names without case or blanks, which is what finds entries that addBlocked() stored by name. The
// pointer refers into installed_, so it must not be kept past a new assignment of that list.
const InstalledApp* AppPickerScreen::metaFor(const std::string& id) const {
    for (const auto& a : installed_)
        if (field(a, "packageName") == id) return &a;
    const std::string key = lowerNoBlanks(id);
    for (const auto& a : installed_)
        if (lowerNoBlanks(field(a, "name")) == key) return &a;
    return nullptr;
}

QString AppPickerScreen::usageFor(const std::string& id) const {
    const InstalledApp* meta = metaFor(id);
    // Usage is keyed by package name, so an id stored as a display name is translated first. An
    // app with no usage entry counts as 0 seconds.
    const std::string key = meta ? field(*meta, "packageName") : id;
    auto it = usage_.find(key);
    return usageToday(it == usage_.end() ? 0 : it->second.seconds);
}

// Builds the rows of the current mode, followed by its "Add" rows. It is called only once loading
// has ended, so an app without metadata here is one the inventory does not contain, not one still
// awaited.
QWidget* AppPickerScreen::listCard() {
    const UserModel& u = AppStateScope::instance().user().user();
    QPointer<AppPickerScreen> self(this);
    QList<QWidget*> tiles;
    const QColor accent = friction_ ? kFriction : kBlock;
    if (!friction_) {
        // Only the apps that belong to this computer get a row; the others stay in the stored list
        // untouched.
        for (const auto& id : RulePlatform::appsForHere(u.blockedApps)) {
            const InstalledApp* meta = metaFor(id);
            const std::string name = meta ? field(*meta, "name") : std::string();
            // An app absent from the inventory, or listed there without a name, still gets a row
            // under a fallback label, so it can be removed.
            tiles << new PickerTile(
                QString::fromStdString(name.empty() ? fallbackAppLabel(id) : name), usageFor(id),
                meta ? field(*meta, "iconBase64") : std::string(), false, accent, [self, id] {
                    if (self) AppStateScope::startWork(self->removeBlocked(id), "[AppPicker] remove");
                });
            tiles.back()->setFocusPolicy(Qt::NoFocus);
        }
        for (const auto& site : u.blockedSites) {
            // The empty icon string still creates an avatar, which keeps website texts aligned
            // with the app rows.
            tiles << new PickerTile(QString::fromStdString(site), QStringLiteral("Website"), std::string(), false, accent,
                                    [self, site] {
                                        if (self) AppStateScope::startWork(self->removeSite(site), "[AppPicker] site");
                                    });
            tiles.back()->setFocusPolicy(Qt::NoFocus);
        }
        auto* addApp = new PickerTile(QStringLiteral("Add app to block"), QString(), std::nullopt, true, accent, nullptr);
        connect(addApp, &QAbstractButton::clicked, this, [self] { if (self) self->openAddSheet(); });
        auto* addSite = new PickerTile(QStringLiteral("Add website to block"), QString(), std::nullopt, true, accent, nullptr);
        connect(addSite, &QAbstractButton::clicked, this, [self] { if (self) self->promptAddSite(); });
        tiles << addApp << addSite;
    } else {
        for (const auto& entry : u.frictionAppsHere()) {
            const InstalledApp* meta = metaFor(entry.packageName);
            auto* tile = new PickerTile(QString::fromStdString(entry.name),
                                        QStringLiteral("Delay %1s  ·  ").arg(entry.delaySeconds) + usageFor(entry.packageName),
                                        meta ? field(*meta, "iconBase64") : std::string(), false, accent,
                                        [self, id = entry.packageName] {
                                            if (self) AppStateScope::startWork(self->removeFriction(id), "[AppPicker] remove");
                                        });
            // Unlike a blocked app's row, a friction row acts on its own click by opening the
            // delay picker, so it gets the hand cursor and keeps its keyboard focus.
            tile->setCursor(Qt::PointingHandCursor);
            connect(tile, &QAbstractButton::clicked, this, [self, entry] { if (self) self->showDelayPicker(entry); });
            tiles << tile;
        }
        auto* add = new PickerTile(QStringLiteral("Add friction app"), QString(), std::nullopt, true, accent, nullptr);
        connect(add, &QAbstractButton::clicked, this, [self] { if (self) self->openAddSheet(); });
        tiles << add;
    }
    return cardOf(tiles);
}

void AppPickerScreen::followSession() {
    // back_ is created only for a focus session, so this return also keeps the last line from
    // using a null pointer.
    if (purpose_ != Purpose::focusSession) return;
    // The session blocks this computer's apps: say how many it has, and the way back once it has one.
    const std::size_t apps =
        RulePlatform::appsForHere(AppStateScope::instance().user().user().blockedApps).size();
    setSubtitle(
        apps == 0   ? QStringLiteral("This session blocks apps and none are chosen yet: pick them, then "
                                       "come back to start.")
        : apps == 1 ? QStringLiteral("1 app chosen for this session. Go back to start it.")
                    : QStringLiteral("%1 apps chosen for this session. Go back to start it.").arg(apps));
    // Websites do not count here: with two blocked sites and no app the button stays hidden.
    back_->setVisible(apps > 0);
}

// Replaces the whole body, so state that must survive a redraw belongs in members, not in the
// widgets. wide_ is recorded before the early return for loading, so that resizeEvent() compares
// against the layout last drawn in either case.
void AppPickerScreen::rebuild() {
    built_ = true;
    followSession();
    wide_ = R::of(this).isDesktop();
    // The lists are not drawn until the inventory is there; load() calls this method again when it
    // ends.
    if (loading_) {
        setBody(new TavixLoadingView(QStringLiteral("LOADING APPS"), QStringLiteral("Reading the apps installed on this device...")));
        return;
    }
    const UserModel& u = AppStateScope::instance().user().user();
    // This total includes websites, unlike the session's count: three apps and two sites show as
    // "5 apps and websites".
    const std::size_t blockedCount = RulePlatform::appsForHere(u.blockedApps).size() + u.blockedSites.size();
    const std::size_t frictionCount = u.frictionAppsHere().size();
    QPointer<AppPickerScreen> self(this);
    auto* page = new QWidget;
    page->setAttribute(Qt::WA_TranslucentBackground);
    const QColor accent = friction_ ? kFriction : kBlock;
    // The narrow layout puts a two-way switch above the list. The wide one replaces it with a side
    // panel of fixed width and gives the list the remaining space.
    if (!wide_) {
        auto* v = new QVBoxLayout(page);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(int(R::of(this).dp(16)));
        v->addWidget(new AppSegmented({{QStringLiteral("Block"), !friction_, [self] { if (self) self->setFrictionMode(false); }},
                                       {QStringLiteral("Friction"), friction_, [self] { if (self) self->setFrictionMode(true); }}}));
        v->addWidget(listCard());
        v->addStretch(1);
    } else {
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(int(R::of(this).dp(24)));
        auto* panelBody = new QWidget;
        panelBody->setAttribute(Qt::WA_TranslucentBackground);
        auto* pv = new QVBoxLayout(panelBody);
        pv->setSpacing(int(R::of(this).dp(12)));
        pv->setContentsMargins(0, 0, 0, 0);
        auto* label = new KitText(QStringLiteral("CONTROL TYPE"), [accent](const QWidget* w) {
            return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(11.5), 800, 1.4, 0, accent};
        });
        pv->addWidget(label);
        auto* modes = new ShieldTileGroup(
            QString(), {{icons::shield, kBlock, QStringLiteral("Block"),
                         blockedCount == 1 ? QStringLiteral("1 app or website")
                                           : QString::number(blockedCount) + " apps and websites",
                         friction_ ? std::nullopt : std::optional<QString>(QStringLiteral("✓")),
                         [self] {
                             if (self) self->setFrictionMode(false);
                         }},
                        {icons::hourglass, kFriction, QStringLiteral("Friction"),
                         frictionCount == 1 ? QStringLiteral("1 delayed app")
                                            : QString::number(frictionCount) + " delayed apps",
                         friction_ ? std::optional<QString>(QStringLiteral("✓")) : std::nullopt, [self] {
                             if (self) self->setFrictionMode(true);
                         }}});
        // One choice of two: read as radio buttons of the control type, one Tab stop.
        ui::setAccessibleGroup(modes, QStringLiteral("Control type"));
        QList<QWidget*> kinds;
        for (ShieldTile* t : modes->tiles()) {
            // This has to come first, because setChecked() has no effect on a button that is not
            // checkable.
            t->setCheckable(true);
            t->setAutoExclusive(true);
            // With friction_ false, the Block tile compares false with false and is checked, while
            // the Friction tile compares true with false and is not. The text must match the title
            // given to the tile above.
            t->setChecked((t->spec().title == QLatin1String("Friction")) == friction_);
            kinds << t;
        }
        ui::ArrowKeyGroup::installChoice(kinds);
        pv->addWidget(modes);
        pv->addWidget(shieldText(friction_ ? QStringLiteral("Friction inserts a deliberate pause before an app opens.")
                                           : QStringLiteral("Blocked apps and websites stay unavailable during protected focus."),
                                 13));
        auto* addButton = new PrimaryPillButton(friction_ ? QStringLiteral("Add friction apps") : QStringLiteral("Add blocked apps"),
                                                accent, [self] { if (self) self->openAddSheet(); }, icons::add);
        pv->addWidget(addButton);
        // Websites can be blocked but not delayed, so this button belongs to the block mode alone.
        if (!friction_) {
            auto* site = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Add website"));
            site->setFullWidth(true);
            connect(site, &QAbstractButton::clicked, this, [self] { if (self) self->promptAddSite(); });
            pv->addWidget(site);
        }
        auto* panel = new ObsidianSurface(panelBody);
        panel->setPaddingDp(QMarginsF(18, 18, 18, 18));
        QLinearGradient g(0, 0, 0, 1);
        // In object mode the coordinates run from 0 to 1 across the painted shape, so the line
        // from (0, 0) to (0, 1) spans the panel from top to bottom at any height.
        g.setCoordinateMode(QGradient::ObjectMode);
        QColor top = accent;
        top.setAlphaF(0.15);
        g.setColorAt(0, top);
        g.setColorAt(1, TavixPalette::tavixSurface(this));
        panel->setGradient(g);
        panel->setFixedWidth(int(R::of(this).dp(300)));
        auto* left = new QVBoxLayout;
        left->addWidget(panel);
        // The stretch takes up the spare height, so the panel keeps its own height beside a long
        // list.
        left->addStretch(1);
        row->addLayout(left);
        auto* right = new QVBoxLayout;
        right->setSpacing(int(R::of(this).dp(12)));
        right->addWidget(new ObsidianSectionHeading(friction_ ? QStringLiteral("DELAYED APPS") : QStringLiteral("BLOCK LIST"),
                                                    QString::number(friction_ ? frictionCount : blockedCount) + " selected"));
        right->addWidget(listCard());
        right->addStretch(1);
        row->addLayout(right, 1);
    }
    setBody(page);
}

// Appends the chosen apps to the blocked list, saves it and then sends the enforcement request.
// The entries are taken by value because the coroutine outlives the call that started it. Nothing
// after the storage check uses the page's members, so the save can finish after the page has
// closed.
QCoro::Task<> AppPickerScreen::addBlocked(std::vector<InstalledApp> entries) {
    if (entries.empty()) co_return;
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    // The list is read after the wait for storage, so an edit saved in the meantime is kept.
    std::vector<std::string> copy = AppStateScope::instance().user().user().blockedApps;
    for (const auto& e : entries) {
        std::string id = field(e, "packageName");
        // An app without a package name is stored under its display name, which metaFor() can
        // match later. One with neither is skipped.
        if (id.empty()) id = field(e, "name");
        if (id.empty()) continue;
        // The search runs over the growing copy, so an app that occurs twice among the entries is
        // also added once.
        if (std::find(copy.begin(), copy.end(), id) == copy.end()) copy.push_back(id);
    }
    UserSettingsUpdate update;
    // Copied rather than moved, because the list is needed again for the enforcement request
    // below.
    update.blockedApps = copy;
    co_await UserProvider::instance().updateSettings(*storage, std::move(update));
    // The full list is saved, but only this computer's apps are sent. If the save throws, this
    // line is not reached and no request goes out.
    sendPickerEnforcement(RulePlatform::appsForHere(copy));
}

// Removes an app by the exact id it is stored under, which the row passes in. An id no longer in
// the list changes nothing, though the list is still saved and sent.
QCoro::Task<> AppPickerScreen::removeBlocked(std::string id) {
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    std::vector<std::string> copy = AppStateScope::instance().user().user().blockedApps;
    // The test against end() is required, since erasing end() is undefined.
    if (auto it = std::find(copy.begin(), copy.end(), id); it != copy.end()) copy.erase(it);
    UserSettingsUpdate update;
    update.blockedApps = copy;
    co_await UserProvider::instance().updateSettings(*storage, std::move(update));
    sendPickerEnforcement(RulePlatform::appsForHere(copy));
}

// Expects a list already reduced to this computer's apps. The bypass minutes and the discipline
// mode come from the current user state. The function returns without waiting for the request to
// finish.
void sendPickerEnforcement(std::vector<std::string> apps) {
    const UserModel& u = AppStateScope::instance().user().user();
    EnforcementRequest req;
    req.enabled = false;
    req.blockedApps = std::move(apps);
    req.bypassMinutes = u.emergencyBypassMinutes;
    req.disciplineMode = u.disciplineMode;
    // The picker's own request turns enforcement off on the desktop program; the coordinator's
    // merged request follows at once so a running session's or rule's blocking stays.
    AppStateScope::startWork(
        [](EnforcementRequest r) -> QCoro::Task<> {
            // The request is a parameter, not a capture: parameters live in the coroutine's frame,
            // while captures would die with the temporary lambda at the first suspension. Awaiting
            // this call before resend() keeps the two requests in order.
            co_await TavixDeviceControlService::syncEnforcement(std::move(r));
            co_await EnforcementCoordinator::instance().resend();
        }(std::move(req)),
        "[AppPicker] enforcement");
}

// Adds apps with a delay of 10 seconds. Unlike addBlocked(), it needs a package name and skips
// entries without one, and it sends no enforcement request.
QCoro::Task<> AppPickerScreen::addFriction(std::vector<InstalledApp> entries) {
    if (entries.empty()) co_return;
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    std::vector<DistractingApp> copy = AppStateScope::instance().user().user().frictionApps;
    for (const auto& e : entries) {
        const std::string id = field(e, "packageName");
        if (id.empty()) continue;
        // Any earlier entry for the app is dropped first, so a package occurs once. An app that
        // had 30 seconds and is added again moves to the end with 10.
        std::erase_if(copy, [&](const DistractingApp& d) { return d.packageName == id; });
        std::string name = field(e, "name");
        // A name made only of blanks counts as empty and is replaced by the service's display
        // name.
        if (QString::fromStdString(name).trimmed().isEmpty()) name = TavixDeviceControlService::displayName(id);
        copy.push_back(DistractingApp{name, id, 10});
    }
    co_await UserProvider::instance().updateFrictionApps(std::move(copy), *storage);
}

QCoro::Task<> AppPickerScreen::removeFriction(std::string id) {
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    std::vector<DistractingApp> copy = AppStateScope::instance().user().user().frictionApps;
    std::erase_if(copy, [&](const DistractingApp& d) { return d.packageName == id; });
    co_await UserProvider::instance().updateFrictionApps(std::move(copy), *storage);
}

// Saves a new delay by leaving out the app's old entry and appending a new one, so the app moves
// to the end of the list. The name is the one the entry had when the delay sheet was opened.
QCoro::Task<> AppPickerScreen::saveDelay(DistractingApp entry, std::int64_t seconds) {
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    std::vector<DistractingApp> copy;
    for (const auto& d : AppStateScope::instance().user().user().frictionApps)
        if (d.packageName != entry.packageName) copy.push_back(d);
    copy.push_back(DistractingApp{entry.name, entry.packageName, seconds});
    co_await UserProvider::instance().updateFrictionApps(std::move(copy), *storage);
}

// Returns false when the text normalizes to nothing or the storage step yields null. It returns
// true after a save, even when the site was already listed. Duplicates are judged on the
// normalized form, which is also the form stored.
QCoro::Task<bool> AppPickerScreen::addSite(QString typed) {
    const std::string site = normalizeDomain(typed.toStdString());
    if (site.empty()) co_return false;
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return false;
    std::vector<std::string> copy = AppStateScope::instance().user().user().blockedSites;
    if (std::find(copy.begin(), copy.end(), site) == copy.end()) copy.push_back(site);
    UserSettingsUpdate update;
    update.blockedSites = copy;
    co_await UserProvider::instance().updateSettings(*storage, std::move(update));
    co_return true;
}

// The site must be given exactly as stored; the row passes the string it was built from.
QCoro::Task<> AppPickerScreen::removeSite(std::string site) {
    QPointer<AppPickerScreen> self(this);
    StorageService* storage = co_await storageFor(QPointer<QWidget>(this));
    if (!storage) co_return;
    std::vector<std::string> copy = AppStateScope::instance().user().user().blockedSites;
    if (auto it = std::find(copy.begin(), copy.end(), site); it != copy.end()) copy.erase(it);
    UserSettingsUpdate update;
    update.blockedSites = copy;
    co_await UserProvider::instance().updateSettings(*storage, std::move(update));
}

// Opens the program picker for the current mode, with the apps already in that mode's list marked
// as excluded.
void AppPickerScreen::openAddSheet() {
    const UserModel& u = AppStateScope::instance().user().user();
    ProgramPickerOptions o;
    if (friction_) {
        for (const auto& d : u.frictionAppsHere()) o.excluded.insert(d.packageName);
    } else {
        for (const auto& a : RulePlatform::appsForHere(u.blockedApps)) o.excluded.insert(a);
    }
    QPointer<AppPickerScreen> self(this);
    // The mode is fixed when the sheet opens, so the chosen apps go to the list named in its title
    // even if the page's mode changes meanwhile.
    const bool friction = friction_;
    o.title = friction ? QStringLiteral("Add friction apps") : QStringLiteral("Add apps to block");
    o.accent = friction ? kFriction : kBlock;
    o.onAdd = [self, friction](std::vector<InstalledApp> chosen) -> QCoro::Task<> {
        if (!self) co_return;
        if (friction)
            co_await self->addFriction(std::move(chosen));
        else
            co_await self->addBlocked(std::move(chosen));
    };
    // While the inventory loads the picker reads it itself.
    std::optional<InstalledAppsToday> inventory;
    // Once loading has ended, the inventory is handed over even when it is empty after a failed
    // read; only an unfinished load passes none.
    if (!loading_) inventory = InstalledAppsToday{installed_, usage_};
    ProgramPickerSheet::open(this, std::move(o), std::move(inventory));
}

void AppPickerScreen::promptAddSite() {
    QPointer<AppPickerScreen> self(this);
    ConfirmSheetOptions o;
    o.title = QStringLiteral("Add website");
    o.message = QString();
    o.hint = QStringLiteral("example.com");
    o.confirmLabel = QStringLiteral("Add");
    // The sheet accepts any text, because addSite() makes the real check on the normalized form.
    o.isValid = [](const QString&) { return true; };
    showTavixConfirmSheet(this, o).then(this, [self](const std::optional<QString>& text) {
        // A result without text goes on as an empty string, so addSite() handles it in the same
        // way as a blank entry.
        if (!self) return;
        AppStateScope::startWork(self->addSite(text.value_or(QString())), "[AppPicker] site");
    });
}

void AppPickerScreen::showDelayPicker(const DistractingApp& entry) {
    QPointer<AppPickerScreen> self(this);
    // The choice is shared between the segments, which write it, and the save button, which reads
    // it. Nothing is stored until "Save delay" is pressed, so closing the sheet drops the choice.
    auto chosen = std::make_shared<std::int64_t>(entry.delaySeconds);
    auto* body = new QWidget;
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(body);
    v->setSpacing(int(R::of(this).dp(14)));
    v->addWidget(shieldText(QStringLiteral("Friction delay before the app opens.")));
    std::vector<std::pair<QString, int>> segs;
    for (int s : {5, 10, 15, 20, 30, 45, 60}) segs.emplace_back(QString::number(s) + "s", s);
    auto* holder = new QWidget;
    auto* hv = new QVBoxLayout(holder);
    hv->setContentsMargins(0, 0, 0, 0);
    auto refill = std::make_shared<std::function<void()>>();
    // The function refers to itself through a weak pointer; a strong one would form a cycle that
    // is never freed.
    std::weak_ptr<std::function<void()>> weak = refill;
    QObject::connect(holder, &QObject::destroyed, [refill] {});  // keeps the refill while the sheet lives
    *refill = [holder, hv, segs, chosen, weak] {
        // A delay that is not on offer, such as 12, leaves no segment selected, yet saving without
        // a new choice keeps 12. A delay of 10 selects "10s".
        std::optional<int> sel;
        for (const auto& [l, s] : segs)
            if (s == *chosen) sel = s;
        auto* fresh = new GoalSegments(QStringLiteral("Friction delay"), segs, sel, [chosen, weak, holder](int s) {
            *chosen = s;
            // The refill replaces the very control that is reporting the click, so it waits until
            // that call has returned. With the holder as context, it is dropped if the sheet is
            // destroyed first.
            QTimer::singleShot(0, holder, [weak] {
                if (auto r = weak.lock()) (*r)();
            });
        });
        // takeAt() hands the layout item to the caller, and deleting the item does not delete its
        // widget, so both are disposed of separately. The new control is built before this loop so
        // that focus can move to it from the old one.
        while (auto* item = hv->takeAt(0)) {
            if (QWidget* old = item->widget()) {
                ui::keepFocusIn(old, fresh);  // the keyboard stays on the delay it chose
                old->deleteLater();
            }
            delete item;
        }
        hv->addWidget(fresh);
    };
    (*refill)();
    v->addWidget(holder);
    auto* save = new PrimaryPillButton(QStringLiteral("Save delay"), kFriction, nullptr);
    v->addWidget(save);
    // The action is set after construction because it captures the button itself, which it uses to
    // find the overlay to close.
    save->setAction([self, save, entry, chosen] {
        closeTavixOverlay(save);
        if (self) AppStateScope::startWork(self->saveDelay(entry, *chosen), "[AppPicker] delay");
    });
    auto* close = new RoundSheetAction([body] { closeTavixOverlay(body); });
    AppSheetShell::show(this, new AppSheetShell(QStringLiteral("Delay — ") + QString::fromStdString(entry.name), body,
                                                kFriction, close));
}

}  // namespace tavix
