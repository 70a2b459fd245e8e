/*
 * Builds the page where a user views and edits one category of apps and websites, together with
 * the bottom sheets it opens to add entries or confirm a choice. The screen reads its members from
 * the user model held by UserProvider, draws them in a wide or narrow layout, and rebuilds the
 * whole body when the provider reports a change. Edits run as coroutines that fetch the storage
 * service, copy the current list, change the copy and hand it back to the provider. The add sheet
 * holds no link to the model and reports picks through two callbacks supplied by the screen.
 * Coroutines can outlive the widgets that started them, so a shared flag or a QPointer is tested
 * after waiting, before the widget is used again. Adding stays disabled until the installed-app
 * inventory has loaded.
 */
#include "app/screens/rules/app_category_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/focus_rule.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/installed_apps.h"
#include "app/screens/common/sheet_kit.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/utils/domain.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/outlined_card.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// fromRgba reads the number as AARRGGBB and keeps the alpha byte, so 0xFFC0392B is opaque red 192,
// green 57, blue 43.
const QColor kAdultRed = QColor::fromRgba(0xFFC0392B);
constexpr ui::IconGlyph kVerified{0xef76};
constexpr ui::IconGlyph kNoAdult{0xf8fe};

// Works byte by byte on its own copy. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which plain char can yield for UTF-8 bytes above 127.
std::string lowerStr(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// Uses find because the map is const and has no inserting lookup here. A missing key and a key
// stored with an empty value both come back as an empty string.
std::string field(const InstalledApp& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
}
// An empty string counts as blank too, since find_first_not_of then returns npos.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The style is passed as a function of a widget, because scaled sizes and palette colours are
// looked up through one. Wrapping is switched on only when more than one line is allowed, so
// single-line labels stay unwrapped.
KitText* mkText(const QString& s, std::function<TextStyle(const QWidget*)> style, int lines = 1) {
    auto* t = new KitText(s, std::move(style));
    if (lines > 1) t->setWordWrap(true);
    t->setMaxLines(lines);
    return t;
}
// The size is given before scaling; R::sp turns it into the size for the widget's current layout.
TextStyle titleStyle(const QWidget* w, double size = 15) {
    return TextStyle().withSize(R::of(w).sp(size)).withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
}
TextStyle captionStyle(const QWidget* w, double size = 12) {
    return TextStyle().withSize(R::of(w).sp(size)).withWeight(500).withColor(
        TavixPalette::tavixOnSurfaceVariant(w));
}

// A round badge with an icon (or a glyph drawn by the caller's icon) in a tinted circle.
class Badge : public QWidget {
  public:
    // The size is truncated to whole pixels and fixed, so layouts can neither stretch nor squeeze
    // the circle.
    Badge(ui::IconGlyph icon, QColor colour, double size, double iconSize, double alpha = 0.16)
        : icon_(icon), colour_(colour), iconSize_(iconSize), alpha_(alpha) {
        setFixedSize(static_cast<int>(size), static_cast<int>(size));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Circle and icon share one colour; only the circle is faded by alpha_, which keeps the
        // icon at full strength on its own tint.
        p.setBrush(colors::withAlpha(colour_, alpha_));
        p.drawEllipse(QRectF(rect()));
        ui::paintIcon(p, QRectF(rect()), icon_, iconSize_, colour_);
    }

  private:
    ui::IconGlyph icon_;
    QColor colour_;
    double iconSize_, alpha_;
};

// One row of a list: a leading widget, a title over a caption, an optional trailing widget.
class ListTile : public QAbstractButton {
  public:
    // Leading and trailing widgets may be null and are then left out, and an empty caption adds no
    // second label. Widgets passed in become children of the tile through the layout, so the tile
    // deletes them. A trailing button takes its own mouse presses, which is how a row can carry a
    // remove button.
    ListTile(QWidget* leading, const QString& title, const QString& caption, QWidget* trailing) {
        setAccessibleName(title);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(14, 10, 10, 10);
        l->setSpacing(12);
        if (leading) l->addWidget(leading, 0, Qt::AlignVCenter);
        auto* col = new QVBoxLayout();
        col->setSpacing(2);
        auto* t = mkText(title, [](const QWidget* w) { return titleStyle(w); });
        t->setObjectName(QStringLiteral("tileTitle"));
        col->addWidget(t);
        if (!caption.isEmpty()) col->addWidget(mkText(caption, [](const QWidget* w) { return captionStyle(w); }));
        l->addLayout(col, 1);
        if (trailing) l->addWidget(trailing, 0, Qt::AlignVCenter);
        setMinimumHeight(58);
    }

  protected:
    // QAbstractButton declares paintEvent as pure virtual, so the empty override is what makes the
    // class instantiable. The child widgets do the visible drawing.
    void paintEvent(QPaintEvent*) override {}
};

// The close cross of a member.
class RemoveButton : public QAbstractButton {
  public:
    explicit RemoveButton(const QString& name) {
        setAccessibleName(QStringLiteral("Remove ") + name);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(36, 36);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover disc is inset by 2 pixels on each side, giving 32 pixels inside the 36 pixel
        // button.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.08));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        ui::paintIcon(p, QRectF(rect()), icons::close, 20, TavixPalette::tavixOnSurfaceVariant(this));
    }
};

class Divider : public QWidget {
  public:
    Divider() { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The line starts 14 pixels in and ends 14 pixels before the right edge, so a 400 pixel
        // row gets a 372 pixel line.
        p.fillRect(QRect(14, 0, width() - 28, 1), colors::withAlpha(TavixPalette::tavixOutline(this), 0.35));
    }
};

// The kind's icon in a 48 box at 16 % (corner radius 14).
class KindBox : public QWidget {
  public:
    KindBox(ui::IconGlyph icon, QColor colour) : icon_(icon), colour_(colour) { setFixedSize(48, 48); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(colour_, 0.16));
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        ui::paintIcon(p, QRectF(rect()), icon_, 22, colour_);
    }

  private:
    ui::IconGlyph icon_;
    QColor colour_;
};

// The hold-to-allow confirmation: closes with true only after the hold.
class AllowAdultSheet : public KitWidget {
  public:
    AllowAdultSheet() {
        setObjectName(QStringLiteral("AllowAdultSheet"));
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(24, 12, 24, 20);
        l->setSpacing(12);
        auto* handle = new QWidget();
        handle->setFixedSize(40, 4);
        handle->setObjectName(QStringLiteral("dragHandle"));
        l->addWidget(handle, 0, Qt::AlignHCenter);
        l->addSpacing(6);
        l->addWidget(new Badge(icons::warning, kAdultRed, 64, 30), 0, Qt::AlignHCenter);
        auto* title = mkText(QStringLiteral("Allow adult websites?"), [](const QWidget* w) {
            return titleStyle(w, 20).withWeight(800);
        });
        title->setAlignment(Qt::AlignHCenter);
        l->addWidget(title);
        auto* body = mkText(QStringLiteral("Are you sure you want to allow access to adult websites?"),
                          [](const QWidget* w) { return captionStyle(w, 14).withHeight(1.4); }, 3);
        body->setAlignment(Qt::AlignHCenter);
        l->addWidget(body);
        l->addSpacing(6);
        // Closing with true happens only in this callback. Cancel closes with false, and
        // confirmAllowAdult() reads a missing result the same way as false.
        hold_ = new HoldToConfirmButton(QStringLiteral("Hold to allow"), kAdultRed,
                                        [this] { ui::OverlayHost::close(this, QVariant(true)); }, true, 1100, Qt::white);
        hold_->setAccessibleName(QStringLiteral("Hold to allow"));
        l->addWidget(hold_);
        auto* cancel = new TextAction(QStringLiteral("Cancel"), QColor::fromRgba(0xFF8A93A3), std::nullopt,
                                      [this] { ui::OverlayHost::close(this, QVariant(false)); });
        cancel->setAccessibleName(QStringLiteral("Cancel"));
        l->addWidget(cancel, 0, Qt::AlignHCenter);
    }
    HoldToConfirmButton* hold() const { return hold_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        paintPlainSheet(this);
    }

  private:
    HoldToConfirmButton* hold_;
};

// Takes over content in both outcomes: it goes to the host when one is found, and is deleted here
// otherwise, as nothing else would own it. Callers must not use the pointer after a call that
// found no host; they get a default-constructed future instead.
ui::Future<QVariant> showSheet(const QWidget* context, QWidget* content, bool scrollControlled) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host) {
        delete content;
        return {};
    }
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    // Black at alpha 153 of 255, which is 60 percent.
    o.barrierColor = QColor(0, 0, 0, 153);
    o.maxWidth = 620;
    (void)scrollControlled;
    return host->show(content, o);
}

}  // namespace

// ---- kinds

const AppCategoryMeta& appCategoryMeta(AppCategoryKind kind) {
    // The rows are indexed by the enum's numeric value, so their order must match the declaration
    // order of AppCategoryKind, and a new kind needs a row at its own position. The array is
    // static, so the returned reference stays valid for the rest of the run and callers may keep
    // it.
    static const AppCategoryMeta metas[] = {
        {QStringLiteral("Distracting"), QStringLiteral("Apps you overuse. They feed your focus score."), icons::bolt,
         QColor::fromRgba(0xFFFF6A3D), QStringLiteral("/apps/distracting")},
        {QStringLiteral("Friction delayed"), QStringLiteral("A short delay before these open."), icons::hourglass,
         QColor::fromRgba(0xFF2ECC71), QStringLiteral("/apps/friction")},
        {QStringLiteral("Always allowed"), QStringLiteral("Never blocked, whatever else is running."), kVerified,
         QColor::fromRgba(0xFFFF6A3D), QStringLiteral("/apps/always-allowed")},
        {QStringLiteral("Never allowed"), QStringLiteral("Blocked around the clock."), icons::block,
         QColor::fromRgba(0xFFC0392B), QStringLiteral("/apps/never-allowed")},
    };
    return metas[static_cast<int>(kind)];
}

// Compares the whole path with each kind's route from the table above, so routes need to be
// distinct. A path with a trailing slash or a query matches nothing and gives nullopt.
std::optional<AppCategoryKind> appCategoryForRoute(const QString& path) {
    for (AppCategoryKind k : {AppCategoryKind::distracting, AppCategoryKind::friction, AppCategoryKind::alwaysAllowed,
                              AppCategoryKind::neverAllowed})
        if (appCategoryMeta(k).route == path) return k;
    return std::nullopt;
}

QString appCategoryKindName(AppCategoryKind kind) {
    // Indexed like the metadata table, so a change to the enum order has to be made here as well.
    static const char* names[] = {"distracting", "friction", "alwaysAllowed", "neverAllowed"};
    return QStringLiteral("AppCategoryKind.") + QLatin1String(names[static_cast<int>(kind)]);
}

// ---- CategoryFact

CategoryFact::CategoryFact(const QString& value, const QString& caption, QWidget* parent) : KitWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    auto* v = mkText(value, [](const QWidget* w) {
        return Theme::of(w).textTheme.headlineSmall.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
    // value() finds the label by this object name, so the two strings have to stay the same.
    v->setObjectName(QStringLiteral("factValue"));
    l->addWidget(v);
    l->addWidget(mkText(caption, [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(11).withColor(TavixPalette::tavixOnSurfaceVariant(w));
    }));
}

// Reads the text back from the label instead of keeping a second copy. If no such label exists,
// the result is an empty string.
QString CategoryFact::value() const {
    auto* v = findChild<KitText*>(QStringLiteral("factValue"));
    return v ? v->text() : QString();
}

// ---- AddWebsiteSheet

AddWebsiteSheet::AddWebsiteSheet(const QColor& accent, QWidget* parent) : KitWidget(parent), accent_(accent) {
    setObjectName(QStringLiteral("AddWebsiteSheet"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 12, 20, 20);
    l->setSpacing(14);
    auto* handle = new QWidget();
    handle->setObjectName(QStringLiteral("dragHandle"));
    handle->setFixedSize(40, 4);
    l->addWidget(handle, 0, Qt::AlignHCenter);
    l->addWidget(mkText(QStringLiteral("Add website"), [](const QWidget* w) { return titleStyle(w, 20).withWeight(800); }));
    field_ = new TavixTextField();
    field_->setHint(QStringLiteral("e.g. ") + QLatin1String(kExampleDomain));
    field_->setFocusColor(accent_);
    field_->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText);
    l->addWidget(field_);
    add_ = new PrimaryPillButton(QStringLiteral("Add"), accent_, nullptr);
    add_->setAccessibleName(QStringLiteral("Add"));
    l->addWidget(add_);
    // Typing only re-evaluates the button, while submitting the field goes straight to submit().
    // The closing refresh() call gives the button the state that fits the initial text, before any
    // change signal has been sent.
    connect(field_, &TavixTextField::textChanged, this, [this] { refresh(); });
    connect(field_, &TavixTextField::submitted, this, [this] { submit(); });
    refresh();
}

// Text counts as valid when normalizeDomain() returns something non-empty. For other text the
// button receives an empty std::function, so it has no action to run.
void AddWebsiteSheet::refresh() {
    const bool valid = !normalizeDomain(field_->text().toStdString()).empty();
    add_->setFill(accent_);
    add_->setAction(valid ? std::function<void()>([this] { submit(); }) : std::function<void()>());
}

// Checks the text again because the field's submitted signal arrives here without passing through
// the button. The sheet closes with the normalized form, not the typed one, so the waiting
// addWebsite() works with the same spelling that addSites() would store.
void AddWebsiteSheet::submit() {
    const std::string site = normalizeDomain(field_->text().toStdString());
    if (site.empty()) return;
    ui::OverlayHost::close(this, QVariant(QString::fromStdString(site)));
}

// Focus goes to the inner edit on each show, so the user can type without first clicking the
// field.
void AddWebsiteSheet::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    field_->edit()->setFocus();
}

void AddWebsiteSheet::paintEvent(QPaintEvent*) {

    paintPlainSheet(this);
}

// ---- AddCategorySheet

namespace {
// Adapts the picker to the callback the screen supplies: each picked app map is reduced to a pair
// with the name first and the package name second, the order addApps() unpacks. An empty callback
// is allowed and makes adding do nothing.
ProgramPickerOptions categoryPickerOptions(const QColor& accent, std::set<std::string> excluded, bool byName,
                                           AddCategorySheet::AddApps onAddApps) {
    ProgramPickerOptions o;
    o.accent = accent;
    o.excluded = std::move(excluded);
    o.byName = byName;
    // This lambda is a coroutine whose captures live in the closure, not in the coroutine frame.
    // Do not read onAddApps after the co_await, because the closure may be gone by the time the
    // coroutine resumes. The picked list is a by-value parameter and so does live in the frame.
    o.onAdd = [onAddApps](std::vector<InstalledApp> picked) -> QCoro::Task<> {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& a : picked) pairs.emplace_back(field(a, "name"), field(a, "packageName"));
        if (onAddApps) co_await onAddApps(std::move(pairs));
    };
    return o;
}
}  // namespace

// Creates the picker first and then delegates. The shell base class needs the picker's add button
// as a constructor argument, so the picker must exist before the base is built, which an ordinary
// member initializer could not achieve.
AddCategorySheet::AddCategorySheet(const QColor& accent, InstalledAppsToday inventory, std::set<std::string> excluded,
                                   bool byName, AddApps onAddApps, AddSite onAddSite)
    : AddCategorySheet(accent,
                       new ProgramPicker(categoryPickerOptions(accent, std::move(excluded), byName, std::move(onAddApps)),
                                         std::move(inventory)),
                       std::move(onAddSite)) {}

// The picker must not be null, as it is dereferenced while the base class is being initialized. It
// becomes part of the widget tree only when it is added to the layout below.
AddCategorySheet::AddCategorySheet(const QColor& accent, ProgramPicker* picker, AddSite onAddSite)
    : AppSheetShell(QStringLiteral("Add apps & websites"), new QWidget(), accent, new RoundSheetAction(nullptr),
                    picker->addButton()),
      accent_(accent),
      picker_(picker),
      onAddSite_(std::move(onAddSite)) {
    setObjectName(QStringLiteral("AddCategorySheet"));
    // The close button was created inside the base initializer with no pointer kept, so it is
    // found again by type. It closes the sheet without passing a result.
    if (auto* close = findChild<RoundSheetAction*>()) {
        close->setAccessibleName(QStringLiteral("Close"));
        connect(close, &QAbstractButton::clicked, this, [this] { ui::OverlayHost::close(this); });
    }
    auto* l = new QVBoxLayout(body());
    l->setContentsMargins(0, 8, 0, 0);
    l->setSpacing(static_cast<int>(R::of(this).dp(14)));
    // Starts without tabs; the rebuild() at the end of the constructor fills them in.
    tabs_ = new AppSegmented({});
    auto* tabRow = new QHBoxLayout();
    tabRow->setContentsMargins(14, 0, 14, 0);
    tabRow->addWidget(tabs_);
    l->addLayout(tabRow);
    // The picker and the website pane both sit in the layout with the same stretch. Hidden widgets
    // take no room in a Qt layout, so the one rebuild() leaves visible gets the whole area.
    l->addWidget(picker_, 1);
    sites_ = new QWidget();
    auto* v = new QVBoxLayout(sites_);
    v->setContentsMargins(14, 0, 14, 8);
    v->setSpacing(0);
    l->addWidget(sites_, 1);
    rebuild();
}

// From here to commit() the methods forward to the picker. The sheet keeps no copy of the query,
// selection or rows, so there is nothing to synchronize.
PrimaryPillButton* AddCategorySheet::commitButton() const { return picker_->addButton(); }
TavixTextField* AddCategorySheet::search() const { return picker_->search(); }
QAbstractButton* AddCategorySheet::rowFor(const std::string& id) const { return picker_->rowFor(id); }
std::vector<std::string> AddCategorySheet::shownApps() const { return picker_->listed(); }
void AddCategorySheet::toggle(const std::string& id) { picker_->toggle(id); }
void AddCategorySheet::setQuery(const QString& q) { picker_->search()->setText(q); }
QCoro::Task<> AddCategorySheet::commit() { return picker_->add(); }

void AddCategorySheet::setWebsitesTab(bool on) {
    websites_ = on;
    rebuild();
}

// Opens the website sheet, waits for a domain, reports it through onAddSite_ and then lists it.
// Leaving the sheet without a result, or with an empty one, ends the coroutine with nothing
// changed.
QCoro::Task<> AddCategorySheet::addWebsite() {
    // This sheet may be closed and destroyed during either wait. The QPointer turns null in that
    // case, so members are reached through self after the first co_await.
    QPointer<AddCategorySheet> self(this);
    auto shown = showSheet(this, new AddWebsiteSheet(accent_), true);
    const std::optional<QVariant> result = co_await shown;
    if (!result) co_return;
    const std::string site = result->toString().toStdString();
    if (site.empty()) co_return;
    if (self && self->onAddSite_) {
        auto added = self->onAddSite_(site);
        co_await added;
    }
    if (!self) co_return;
    // Entering the same site twice calls onAddSite_ twice but leaves one row. The site is listed
    // even when no callback was supplied.
    if (std::find(self->added_.begin(), self->added_.end(), site) == self->added_.end()) self->added_.push_back(site);
    self->rebuild();
}

// Switching tabs only hides the picker, so the widget and its contents survive, while the website
// rows are thrown away and recreated from added_.
void AddCategorySheet::rebuild() {
    tabs_->setTabs({{QStringLiteral("Apps"), !websites_, [this] { setWebsitesTab(false); }},
                    {QStringLiteral("Websites"), websites_, [this] { setWebsitesTab(true); }}});
    picker_->setVisible(!websites_);
    sites_->setVisible(websites_);
    // The cast relies on the constructor having given sites_ a QVBoxLayout.
    auto* v = static_cast<QVBoxLayout*>(sites_->layout());
    clearLayout(v);
    // The old tile went with the cleared layout, so the pointer is reset at once and stays null
    // while the Apps tab is shown.
    manual_ = nullptr;
    if (websites_) {
        auto* tile = new ListTile(new Badge(icons::add, accent_, 38, 20), QStringLiteral("Add manually"), QString(), nullptr);
        tile->setCursor(Qt::PointingHandCursor);
        connect(tile, &QAbstractButton::clicked, this, [this] { fireAndForget(addWebsite(), "[Rules] add website"); });
        manual_ = tile;
        v->addWidget(tile);
        v->addSpacing(static_cast<int>(R::of(this).dp(12)));
        for (const auto& site : added_)
            v->addWidget(new ListTile(new Badge(icons::globe, accent_, 38, 20), QString::fromStdString(site),
                                      QStringLiteral("Added"), nullptr));
    }
    // The stretch takes the spare height, which keeps the rows at the top.
    v->addStretch(1);
}

// ---- AppCategoryScreen

AppCategoryScreen::AppCategoryScreen(AppCategoryKind kind, UserProvider* user, QWidget* parent)
    : KitWidget(parent), kind_(kind), user_(user) {
    setObjectName(QStringLiteral("AppCategoryScreen"));
    const AppCategoryMeta& meta = appCategoryMeta(kind_);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    page_ = new ObsidianScaffold(QStringLiteral("APP CATEGORY"), meta.title);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setIconColor(meta.colour);
    back->setAccessibleName(QStringLiteral("Back"));
    // Goes back when there is history. Without it, as when this page is the first one in the
    // stack, the button leads to the rules page.
    connect(back, &QAbstractButton::clicked, this, [this] {
        ui::Router* router = ui::Router::of(this);
        if (router && router->canPop())
            router->pop();
        else if (router)
            router->go(QStringLiteral("/rules"));
    });
    page_->setLeading(back);
    l->addWidget(page_);
    // Edits made on this page or elsewhere reach the view through this signal, which is why the
    // add and remove methods do not call rebuild() themselves.
    connect(&this->user(), &UserProvider::changed, this, &AppCategoryScreen::rebuild);
    // The first build runs before the inventory is loaded, so members appear at once with fallback
    // names, no icons and zero usage. load() rebuilds when the data arrives.
    rebuild();
    fireAndForget(load(), "[Rules] category apps");
}

// Coroutines such as load() and addApps() copy alive_ before waiting and test the flag after
// resuming, so they return without touching a destroyed screen. The flag itself therefore has to
// outlive the screen.
AppCategoryScreen::~AppCategoryScreen() { *alive_ = false; }

// A null user_ selects the shared instance, so a caller can pass its own provider to replace it.
UserProvider& AppCategoryScreen::user() const { return user_ ? *user_ : UserProvider::instance(); }

QCoro::Task<> AppCategoryScreen::load() {
    auto alive = alive_;
    InstalledAppsToday found = co_await installedAppsToday();
    if (!*alive) co_return;
    // Sorts by name without regard to letter case; apps with equal names keep the order they were
    // delivered in.
    std::stable_sort(found.apps.begin(), found.apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return lowerStr(field(a, "name")) < lowerStr(field(b, "name"));
    });
    installed_ = std::move(found.apps);
    usage_ = std::move(found.usage);
    // Must be set before rebuild(), because summaryCard() gives its button an action only when
    // loaded_ is already true.
    loaded_ = true;
    rebuild();
}

// An installed entry with a blank name does not end the search, so a later entry with the same
// package name can still supply one. If none does, or nothing is loaded yet, the device service
// derives a name from the id.
QString AppCategoryScreen::nameFor(const std::string& id) const {
    for (const auto& a : installed_)
        if (field(a, "packageName") == id) {
            const std::string n = field(a, "name");
            if (!blank(n)) return QString::fromStdString(n);
        }
    return QString::fromStdString(TavixDeviceControlService::displayName(id));
}

QString AppCategoryScreen::usageLabel(const std::string& id) const {
    auto it = usage_.find(id);
    // An app without a usage record is labelled as having zero seconds.
    return usageToday(it == usage_.end() ? 0 : it->second.seconds);
}

// Produces the rows to display: apps first, sorted by name, then websites, sorted by text. It is
// computed afresh from the model on each call, so the result is a snapshot and editing it changes
// nothing stored.
std::vector<AppCategoryScreen::Member> AppCategoryScreen::members() const {
    const UserModel& u = user().user();
    std::vector<std::pair<QString, std::string>> pairs;
    // Points into the model and is dereferenced below without a null check, so a kind added to the
    // switch has to set it.
    const std::vector<std::string>* sites = nullptr;
    switch (kind_) {
        case AppCategoryKind::distracting:
            for (const auto& a : u.distractingApps) pairs.emplace_back(QString::fromStdString(a.name), a.packageName);
            sites = &u.distractingSites;
            break;
        case AppCategoryKind::friction:
            for (const auto& a : u.frictionApps) pairs.emplace_back(QString::fromStdString(a.name), a.packageName);
            sites = &u.frictionSites;
            break;
        // The allowed and blocked lists store bare package ids, so names are looked up here. The
        // two lists above store a name with each app.
        case AppCategoryKind::alwaysAllowed:
            for (const auto& a : u.alwaysAllowedApps) pairs.emplace_back(nameFor(a), a);
            sites = &u.alwaysAllowedSites;
            break;
        case AppCategoryKind::neverAllowed:
            for (const auto& a : u.neverAllowedApps) pairs.emplace_back(nameFor(a), a);
            sites = &u.neverAllowedSites;
            break;
    }
    // Apps that fail appBelongsHere are hidden from the page only. The add and remove methods edit
    // the full model lists, so these entries remain stored.
    std::erase_if(pairs, [](const auto& p) { return !RulePlatform::appBelongsHere(p.second); });
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
    std::vector<Member> out;
    for (const auto& [name, id] : pairs) {
        Member m;
        m.id = id;
        m.name = name;
        // The icon stays empty if the app is not installed or the inventory has not loaded yet.
        for (const auto& a : installed_)
            if (field(a, "packageName") == id) {
                m.icon = field(a, "iconBase64");
                break;
            }
        out.push_back(std::move(m));
    }
    // Sorted as a copy because the model is const here. The order is by byte value, so upper-case
    // ASCII letters would come before lower-case ones.
    std::vector<std::string> sorted = *sites;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& s : sorted) {
        Member m;
        m.site = s;
        m.isSite = true;
        out.push_back(std::move(m));
    }
    return out;
}

// Looks up by the title shown in the row, and the first match wins if two members share a title.
// The pointers belong to the current body, so do not keep one across a rebuild().
QAbstractButton* AppCategoryScreen::removeButtonFor(const QString& memberName) const {
    for (const auto& [name, b] : removes_)
        if (name == memberName) return b;
    return nullptr;
}

// Rebuilds only when one of the two layout decisions flips. Other size changes keep the existing
// widgets and with them the scroll position.
void AppCategoryScreen::restyle() {
    const R rr = r();
    if (rr.isDesktop() != wasDesktop_ || rr.useNavRail() != wasRail_) rebuild();
}

void AppCategoryScreen::rebuild() {
    const R rr = r();
    // Records the layout being built so that restyle() has something to compare with.
    wasDesktop_ = rr.isDesktop();
    wasRail_ = rr.useNavRail();
    const auto list = members();
    // These pointers refer to widgets of the body about to be replaced. They are cleared first
    // because not each one is set again: summaryAdd_ is set only in the wide layout and adult_
    // only for the never-allowed kind.
    removes_.clear();
    addTile_ = nullptr;
    summaryAdd_ = nullptr;
    adult_ = nullptr;
    if (QWidget* old = page_->body()) old->hide();
    if (wasDesktop_) {
        // In the wide layout the members list scrolls in its own area, so the summary card beside
        // it stays in view.
        page_->setScrollOnDesktop(false);
        auto* row = new QWidget();
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(24);
        auto* summary = summaryCard(list);
        summary->setFixedWidth(330);
        h->addWidget(summary, 0, Qt::AlignTop);
        auto* col = new QVBoxLayout();
        col->setSpacing(0);
        // Counts apps and websites together, unlike the summary card, which shows them apart.
        std::size_t n = list.size();
        col->addWidget(new ObsidianSectionHeading(QStringLiteral("CATEGORY CONTENTS"),
                                                  QStringLiteral("%1 selected").arg(n)));
        col->addSpacing(14);
        auto* scroll = new QScrollArea();
        scroll->setObjectName(QStringLiteral("membersScroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* holder = new QWidget();
        auto* hv = new QVBoxLayout(holder);
        hv->setContentsMargins(0, 0, 0, 0);
        hv->addWidget(membersCard(list));
        // Without the stretch, a short list's card would be pulled to the full height of the
        // scroll area.
        hv->addStretch(1);
        scroll->setWidget(holder);
        styleScrollArea(scroll, this);  // the page shows through, never an unpainted viewport
        col->addWidget(scroll, 1);
        h->addLayout(col, 1);
        page_->setBody(row);
    } else {
        page_->setScrollOnDesktop(true);
        // The narrow layout has no summary card, so the add row at the end of the members card is
        // its way to the add sheet.
        const AppCategoryMeta& meta = appCategoryMeta(kind_);
        auto* content = new QWidget();
        auto* v = new QVBoxLayout(content);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        auto* lead = new QWidget();
        auto* lh = new QHBoxLayout(lead);
        lh->setContentsMargins(0, 0, 0, 0);
        lh->setSpacing(12);
        auto* icon = new ui::IconView(meta.icon, 22);
        icon->setColor(meta.colour);
        lh->addWidget(icon, 0, Qt::AlignTop);
        lh->addWidget(mkText(meta.description, [](const QWidget* w) { return captionStyle(w, 14).withHeight(1.35); }, 3), 1);
        auto* leadCard = new ObsidianSurface(lead);
        // A Maximum policy lets the card shrink but not grow past its size hint.
        leadCard->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        v->addWidget(leadCard);
        v->addSpacing(static_cast<int>(rr.dp(18)));
        v->addWidget(membersCard(list));
        v->addStretch(1);  // the description card keeps its own height
        page_->setBody(content);
    }
}

QWidget* AppCategoryScreen::summaryCard(const std::vector<Member>& list) {
    const AppCategoryMeta& meta = appCategoryMeta(kind_);
    auto* w = new QWidget();
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(new KindBox(meta.icon, meta.colour));
    v->addWidget(mkText(meta.title, [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    }));
    v->addWidget(mkText(meta.description, [](const QWidget* w) { return captionStyle(w, 14).withHeight(1.35); }, 3));
    // Websites are the remainder, so five members of which three are apps give 3 and 2.
    const auto apps = std::count_if(list.begin(), list.end(), [](const Member& m) { return !m.isSite; });
    auto* facts = new QHBoxLayout();
    facts->setSpacing(16);
    facts->addWidget(new CategoryFact(QString::number(apps), QStringLiteral("Apps")), 1);
    facts->addWidget(new CategoryFact(QString::number(list.size() - apps), QStringLiteral("Websites")), 1);
    v->addLayout(facts);
    v->addSpacing(4);
    auto* add = new PrimaryPillButton(QStringLiteral("Add apps or websites"), meta.colour, nullptr, icons::add);
    add->setAccessibleName(QStringLiteral("Add apps or websites"));
    // Before the inventory is loaded the button is shown without an action. It is not updated
    // later; the rebuild() at the end of load() replaces it with a working one.
    if (loaded_) add->setAction([this] { fireAndForget(openAddSheet(), "[Rules] add sheet"); });
    add->setFill(meta.colour);
    summaryAdd_ = add;
    v->addWidget(add);
    auto* surface = new ObsidianSurface(w);
    surface->setPaddingPx(QMarginsF(24, 24, 24, 24));
    // ObjectMode makes the coordinates relative to the painted shape, so the gradient runs from
    // the top left to the bottom right corner at any size.
    QLinearGradient g(0, 0, 1, 1);
    g.setCoordinateMode(QGradient::ObjectMode);
    g.setColorAt(0, colors::withAlpha(meta.colour, 0.16));
    g.setColorAt(1, TavixPalette::tavixSurface(this));
    surface->setGradient(g);
    return surface;
}

// Lays out the rows in a fixed order: the adult switch for the never-allowed kind, then the
// members, then the add row. It also fills removes_, addTile_ and adult_, so it should run once
// per rebuild(), after they were reset.
QWidget* AppCategoryScreen::membersCard(const std::vector<Member>& list) {
    const AppCategoryMeta& meta = appCategoryMeta(kind_);
    const bool rail = r().useNavRail();
    auto* frame = new OutlinedCard(20);
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(0, 4, 0, 4);
    v->setSpacing(0);
    bool first = true;
    // Called before each row and draws a line except the first time. Two members plus the add row
    // make three calls and two lines.
    auto divide = [&] {
        if (!first) v->addWidget(new Divider());
        first = false;
    };
    if (kind_ == AppCategoryKind::neverAllowed) {
        divide();
        adult_ = new AccentSwitch(user().adultSitesBlockedHere());
        adult_->setAccent(meta.colour);
        adult_->setAccessibleName(QStringLiteral("Adult websites"));
        connect(adult_, &QAbstractButton::clicked, this, [this] {
            // The switch has already toggled when clicked arrives, so isChecked() is the state the
            // user asks for. It is then put back, and the new state shows only after setAdult()
            // has stored it and rebuilt the page. setChecked() does not emit clicked, so this
            // handler is not entered again.
            const bool wanted = adult_->isChecked();
            adult_->setChecked(user().adultSitesBlockedHere());  // the user state decides
            fireAndForget(setAdult(wanted), "[Rules] adult sites");
        });
        auto* tile = new ListTile(new Badge(kNoAdult, meta.colour, 38, 20), QStringLiteral("Adult websites"),
                                  QStringLiteral("Block porn & explicit sites"), adult_);
        v->addWidget(tile);
    }
    for (const Member& m : list) {
        divide();
        const QString title = m.isSite ? QString::fromStdString(m.site) : m.name;
        auto* remove = new RemoveButton(title);
        // The handlers capture the site or id by value, because the member list is a local of
        // rebuild() and no longer exists when a button is clicked.
        if (m.isSite)
            connect(remove, &QAbstractButton::clicked, this,
                    [this, site = m.site] { fireAndForget(removeSite(site), "[Rules] remove site"); });
        else
            connect(remove, &QAbstractButton::clicked, this,
                    [this, id = m.id] { fireAndForget(removeApp(id), "[Rules] remove app"); });
        removes_.emplace_back(title, remove);
        // With the navigation rail, apps get no avatar, and ListTile accepts the null. Websites
        // keep their globe in both layouts.
        QWidget* lead = m.isSite ? static_cast<QWidget*>(new Badge(icons::globe, meta.colour, 38, 20))
                                 : rail ? nullptr : new AppAvatar(m.icon, 38);
        auto* tile = new ListTile(lead, title, m.isSite ? QStringLiteral("Website") : usageLabel(m.id), remove);
        // The object name is the stored key, not the title, so a row can be found even when two
        // apps share a name.
        tile->setObjectName(QString::fromStdString(m.isSite ? m.site : m.id));
        v->addWidget(tile);
    }
    divide();
    auto* add = new ListTile(new Badge(icons::add, meta.colour, 38, 20), QStringLiteral("Add app or website"),
                             QString(), nullptr);
    add->setCursor(Qt::PointingHandCursor);
    connect(add, &QAbstractButton::clicked, this, [this] {
        // Tests loaded_ at the moment of the click, so this row starts working without being
        // rebuilt.
        if (loaded_) fireAndForget(openAddSheet(), "[Rules] add sheet");
    });
    addTile_ = add;
    v->addWidget(add);
    return frame;
}

// Adds the picked apps, given as name and package id, to the list of this screen's kind. An id
// already present moves to the end: adding a to the list a, b gives b, a. Nothing is written when
// the screen is gone or no storage is available.
QCoro::Task<> AppCategoryScreen::addApps(std::vector<std::pair<std::string, std::string>> pairs) {
    if (pairs.empty()) co_return;
    auto alive = alive_;
    StorageService* storage = co_await StorageService::getInstance();
    if (!*alive || !storage) co_return;
    UserProvider& u = user();
    const UserModel& model = u.user();
    // The lists are copied from the model after the wait, so a change made in the meantime is not
    // overwritten by an older copy.
    switch (kind_) {
        case AppCategoryKind::distracting:
        case AppCategoryKind::friction: {
            std::vector<DistractingApp> apps =
                kind_ == AppCategoryKind::distracting ? model.distractingApps : model.frictionApps;
            for (const auto& [name, id] : pairs) {
                // Erasing before appending keeps one entry per package id. The fresh entry takes
                // the new name and starts again with 10 as its third value, whatever the old entry
                // held.
                std::erase_if(apps, [&](const DistractingApp& a) { return a.packageName == id; });
                apps.push_back(DistractingApp{name, id, 10});
            }
            if (kind_ == AppCategoryKind::distracting)
                co_await u.updateDistractingApps(std::move(apps), *storage);
            else
                co_await u.updateFrictionApps(std::move(apps), *storage);
            break;
        }
        case AppCategoryKind::alwaysAllowed:
        case AppCategoryKind::neverAllowed: {
            std::vector<std::string> apps =
                kind_ == AppCategoryKind::alwaysAllowed ? model.alwaysAllowedApps : model.neverAllowedApps;
            // Only the id is stored for these kinds; the name from the pair is dropped and looked
            // up again by nameFor().
            for (const auto& [name, id] : pairs) {
                if (auto it = std::find(apps.begin(), apps.end(), id); it != apps.end()) apps.erase(it);
                apps.push_back(id);
            }
            if (kind_ == AppCategoryKind::alwaysAllowed)
                co_await u.updateAlwaysAllowedApps(std::move(apps), *storage);
            else
                co_await u.updateNeverAllowedApps(std::move(apps), *storage);
            break;
        }
    }
}

namespace {
// Returns a copy, so callers can edit it freely and the model changes only when writeSites() hands
// the list back.
std::vector<std::string> sitesOf(const UserModel& m, AppCategoryKind k) {
    switch (k) {
        case AppCategoryKind::distracting:
            return m.distractingSites;
        case AppCategoryKind::friction:
            return m.frictionSites;
        case AppCategoryKind::alwaysAllowed:
            return m.alwaysAllowedSites;
        case AppCategoryKind::neverAllowed:
            return m.neverAllowedSites;
    }
    // Reached only if k holds a value outside the four enumerators.
    return {};
}
// Replaces the whole list of the kind, so pass the complete list and not just the changes. The
// provider and the storage are held by reference while the coroutine is suspended and must outlive
// it.
QCoro::Task<> writeSites(UserProvider& u, AppCategoryKind k, std::vector<std::string> sites, StorageService& s) {
    switch (k) {
        case AppCategoryKind::distracting:
            co_await u.updateDistractingSites(std::move(sites), s);
            break;
        case AppCategoryKind::friction:
            co_await u.updateFrictionSites(std::move(sites), s);
            break;
        case AppCategoryKind::alwaysAllowed:
            co_await u.updateAlwaysAllowedSites(std::move(sites), s);
            break;
        case AppCategoryKind::neverAllowed:
            co_await u.updateNeverAllowedSites(std::move(sites), s);
            break;
    }
}
}  // namespace

QCoro::Task<> AppCategoryScreen::addSites(std::vector<std::string> texts) {
    std::vector<std::string> clean;
    // Texts that do not normalize to a domain are dropped without notice, and if none remain the
    // storage is not even requested.
    for (const auto& t : texts)
        if (std::string d = normalizeDomain(t); !d.empty()) clean.push_back(std::move(d));
    if (clean.empty()) co_return;
    auto alive = alive_;
    StorageService* storage = co_await StorageService::getInstance();
    if (!*alive || !storage) co_return;
    std::vector<std::string> sites = sitesOf(user().user(), kind_);
    for (const auto& s : clean) {
        // A site already in the list moves to the end instead of appearing twice, which also
        // collapses duplicates within texts.
        if (auto it = std::find(sites.begin(), sites.end(), s); it != sites.end()) sites.erase(it);
        sites.push_back(s);
    }
    co_await writeSites(user(), kind_, std::move(sites), *storage);
}

// The id is taken by value so that it lives in the coroutine frame; a reference could dangle after
// the first suspension. An id that is not in the list leaves it unchanged, but the list is still
// written back.
QCoro::Task<> AppCategoryScreen::removeApp(std::string id) {
    auto alive = alive_;
    StorageService* storage = co_await StorageService::getInstance();
    if (!*alive || !storage) co_return;
    UserProvider& u = user();
    const UserModel& model = u.user();
    switch (kind_) {
        case AppCategoryKind::distracting:
        case AppCategoryKind::friction: {
            std::vector<DistractingApp> apps =
                kind_ == AppCategoryKind::distracting ? model.distractingApps : model.frictionApps;
            std::erase_if(apps, [&](const DistractingApp& a) { return a.packageName == id; });
            if (kind_ == AppCategoryKind::distracting)
                co_await u.updateDistractingApps(std::move(apps), *storage);
            else
                co_await u.updateFrictionApps(std::move(apps), *storage);
            break;
        }
        case AppCategoryKind::alwaysAllowed:
        case AppCategoryKind::neverAllowed: {
            std::vector<std::string> apps =
                kind_ == AppCategoryKind::alwaysAllowed ? model.alwaysAllowedApps : model.neverAllowedApps;
            // Removes the first match only, which is enough as long as addApps() keeps ids unique.
            if (auto it = std::find(apps.begin(), apps.end(), id); it != apps.end()) apps.erase(it);
            if (kind_ == AppCategoryKind::alwaysAllowed)
                co_await u.updateAlwaysAllowedApps(std::move(apps), *storage);
            else
                co_await u.updateNeverAllowedApps(std::move(apps), *storage);
            break;
        }
    }
}

// Compares the text exactly and does not normalize it, since the value comes from a member row
// that was read from the stored list.
QCoro::Task<> AppCategoryScreen::removeSite(std::string site) {
    auto alive = alive_;
    StorageService* storage = co_await StorageService::getInstance();
    if (!*alive || !storage) co_return;
    std::vector<std::string> sites = sitesOf(user().user(), kind_);
    if (auto it = std::find(sites.begin(), sites.end(), site); it != sites.end()) sites.erase(it);
    co_await writeSites(user(), kind_, std::move(sites), *storage);
}

// Returns true only when the sheet closed with true. A missing host, a dismissal without a value
// and Cancel all give false, so the block stays on when in doubt.
QCoro::Task<bool> AppCategoryScreen::confirmAllowAdult() {
    ui::OverlayHost* host = ui::OverlayHost::of(this);
    if (!host) co_return false;
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    o.barrierColor = QColor(0, 0, 0, 153);
    o.maxWidth = 620;
    auto shown = host->show(new AllowAdultSheet(), o);
    const std::optional<QVariant> result = co_await shown;
    co_return result && result->toBool();
}

// Switching the block on is stored right away, while switching it off first needs the held
// confirmation.
QCoro::Task<> AppCategoryScreen::setAdult(bool on) {
    auto alive = alive_;
    if (!on) {
        auto confirm = confirmAllowAdult();
        const bool allowed = co_await confirm;
        // The screen may have been closed while the sheet was open, so the flag is tested before
        // anything else is used.
        if (!*alive || !allowed) co_return;
    }
    StorageService* storage = co_await StorageService::getInstance();
    if (!*alive || !storage) co_return;
    co_await user().updateBlockAdultSites(on, *storage);
    // The click handler put the switch back to its old state, so a new one is built from the
    // stored value.
    if (*alive) rebuild();
}

QCoro::Task<> AppCategoryScreen::openAddSheet() {
    if (!loaded_) co_return;
    const UserModel& model = user().user();
    // The members and the apps of the opposite list (always vs never allowed) are not offered.
    std::set<std::string> excluded;
    for (const Member& m : members())
        if (!m.isSite) excluded.insert(m.id);
    // Only the always-allowed kind excludes the never-allowed apps. The other three take the
    // second branch, so always-allowed apps are not offered for the distracting and friction lists
    // either.
    for (const auto& id : kind_ == AppCategoryKind::alwaysAllowed ? model.neverAllowedApps : model.alwaysAllowedApps)
        excluded.insert(id);
    // The sheet keeps both callbacks and may call them after this screen is destroyed, in which
    // case they return without adding. As coroutine lambdas they must read self only before their
    // first co_await.
    QPointer<AppCategoryScreen> self(this);
    auto onApps = [self](std::vector<std::pair<std::string, std::string>> pairs) -> QCoro::Task<> {
        if (!self) co_return;
        auto added = self->addApps(std::move(pairs));
        co_await added;
    };
    auto onSite = [self](std::string site) -> QCoro::Task<> {
        if (!self) co_return;
        std::vector<std::string> one;
        one.push_back(std::move(site));
        auto added = self->addSites(std::move(one));
        co_await added;
    };
    // Programs are named only for the lists that hold them back.
    const bool byName = kind_ == AppCategoryKind::friction || kind_ == AppCategoryKind::neverAllowed;
    // The sheet gets copies of the inventory and usage, so later changes to the screen do not
    // affect it.
    auto* sheet = new AddCategorySheet(appCategoryMeta(kind_).colour, InstalledAppsToday{installed_, usage_},
                                       std::move(excluded), byName, onApps, onSite);
    auto shown = AppSheetShell::show(this, sheet);
    // Keeps the task running until the sheet closes. No member is used after this point, so no
    // check of the screen is needed.
    co_await shown;
}

}  // namespace tavix
