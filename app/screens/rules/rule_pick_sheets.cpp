/*
 * Builds the sheets that edit one part of a rule: its name, its list of websites, or its apps with
 * a block or allow-only choice. A sheet holds its own copy of the value, changes that copy on user
 * input, and hands it back through OverlayHost::close; the back button closes without a value. In
 * the website and app sheets a change goes to the ordered set first, then a rebuild recreates the
 * chips or rows from it, so widgets never hold the state. The app sheet draws its rows at once and
 * draws them again when the asynchronous load of installed apps and usage ends.
 */
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/screens/rules/rules_screen_logic.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/screens/common/installed_apps.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/rules/rule_flow.h"
#include "app/theme/colors.h"
#include "app/utils/domain.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/outlined_card.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {

// Wraps inner in a new parentless widget with the sheet's side margins; the caller must hand the
// result on, as setBody does here. A null inner gives an empty padded box. The layout has to stay
// a QVBoxLayout, because SiteEditorSheet casts it to that type to append its chips below the entry
// row.
QWidget* padded(QWidget* inner, int top = 4) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(18, top, 18, 8);
    l->setSpacing(12);
    if (inner) l->addWidget(inner);
    return w;
}

// One app in a list: optional avatar, title, caption and a trailing control.
class AppRow : public QAbstractButton {
  public:
    // The kind decides more than the mark painted at the right: it also sets the clickable area,
    // the row height and the title colour. The on flag affects check rows alone.
    enum class Trailing { cross, check, plus };
    AppRow(const QString& title, const QString& caption, const std::string& icon, bool showIcon, int iconSize,
           Trailing trailing, bool on = false)
        : title_(title), caption_(caption), trailing_(trailing), on_(on) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (showIcon) {
            avatar_ = new AppAvatar(icon, iconSize, this);
        }
    }
    QAbstractButton* cross() const { return cross_; }
    // A row with a cross reacts to the cross only.
    bool hitButton(const QPoint& pos) const override {
        // The cross takes clicks from a strip slightly wider than its painted one: 40 dp against
        // 34 dp. At one pixel per dp, a row 300 wide reacts from x = 260 while the cross's box
        // starts at 266. The rest of the row ignores the mouse, so a stray click on a name does
        // not remove the app.
        if (trailing_ == Trailing::cross)
            return pos.x() >= width() - R::of(this).dp(40) && rect().contains(pos);
        return rect().contains(pos);
    }
    QSize sizeHint() const override {
        // A row with a cross is tall even when its caption is empty. AppPickerSheet relies on
        // this: captions are blank while it loads, and filling them in later leaves the height at
        // 62 dp.
        const bool tall = trailing_ == Trailing::cross || !caption_.isEmpty();
        return QSize(240, static_cast<int>(R::of(this).dp(tall ? 62 : 52)));
    }
    void resizeEvent(QResizeEvent*) override {
        if (avatar_) {
            const QSize s = avatar_->sizeHint();
            avatar_->setGeometry(0, (height() - s.height()) / 2, s.width(), s.height());
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        // Text starts after the avatar plus a 12 dp gap, or at the left edge when the row has no
        // avatar.
        const double left = avatar_ ? avatar_->sizeHint().width() + m.dp(12) : 0;
        const double right = m.dp(34);
        const QFont tf = TextStyle{TextStyle::Family::Manrope, m.sp(15), 700}.font();
        const QFont cf = TextStyle{TextStyle::Family::Manrope, m.sp(12), 500}.font();
        const QFontMetrics tm(tf), cm(cf);
        // Room for the text between avatar and trailing mark, less an 8 dp gap. At one pixel per
        // dp, a row 300 wide with a 38 wide avatar leaves 300 - 50 - 34 - 8 = 208; longer titles
        // and captions are elided to fit.
        const double w = width() - left - right - m.dp(8);
        // Title and caption are centred as one block with 2 pixels between them. Without a caption
        // the title alone is centred, so the extra 2 must not be counted.
        const double total = tm.height() + (caption_.isEmpty() ? 0 : cm.height() + 2);
        double y = (height() - total) / 2;
        p.setFont(tf);
        p.setPen(trailing_ == Trailing::plus ? readableTextColor(this, sheetAccent(), m.sp(15), 700)
                                             : TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(left, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(title_, Qt::ElideRight, static_cast<int>(w)));
        if (!caption_.isEmpty()) {
            p.setFont(cf);
            p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
            p.drawText(QRectF(left, y + tm.height() + 2, w, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       cm.elidedText(caption_, Qt::ElideRight, static_cast<int>(w)));
        }
        // The trailing mark is centred in a strip of the row's full height, which keeps it in the
        // middle for both row heights.
        const QRectF t(width() - right, 0, right, height());
        const QColor accent = sheetAccent();
        switch (trailing_) {
            case Trailing::cross:
                ui::paintIcon(p, t, icons::close, m.dp(20), TavixPalette::tavixOnSurfaceVariant(this));
                break;
            case Trailing::check:
                if (on_)
                    ui::paintIcon(p, t, icons::checkCircle, m.dp(24), accent);
                else {
                    p.setPen(QPen(TavixPalette::tavixOnSurfaceVariant(this), 1.8));
                    p.setBrush(Qt::NoBrush);
                    p.drawEllipse(t.center(), m.dp(10), m.dp(10));
                }
                break;
            case Trailing::plus: {
                const QColor mark = colors::readableShade(accent, backgroundBehind(this), 3.0);
                p.setPen(QPen(mark, 1.8));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(t.center(), m.dp(12), m.dp(12));
                ui::paintIcon(p, t, icons::add, m.dp(18), mark);
                break;
            }
        }
    }

  private:
    QString title_, caption_;
    Trailing trailing_;
    bool on_;
    AppAvatar* avatar_ = nullptr;
    QAbstractButton* cross_ = nullptr;
};

QString nameOf(const InstalledApp& a) {
    auto it = a.find("name");
    return it == a.end() ? QString() : QString::fromStdString(it->second);
}
std::string idOf(const InstalledApp& a) {
    auto it = a.find("packageName");
    return it == a.end() ? std::string() : it->second;
}
// Accepts null so that the result of AppPickerSheet::meta() can be passed straight in: an app that
// is not among the installed ones, or not loaded yet, gets an empty icon string.
std::string iconOf(const InstalledApp* a) {
    if (!a) return {};
    auto it = a->find("iconBase64");
    return it == a->end() ? std::string() : it->second;
}

// The websites' chips under the entry row, or the hint while there are none. It keeps room for
// the hint and for two rows of chips whichever shows, so that the sheet (held at the window's
// bottom) keeps its height, and its actions their place, as the first sites are added or removed.
class SiteChipsArea : public QWidget {
  public:
    // The hint and the chips are two children laid over each other at the top left.
    // SiteEditorSheet::rebuildChips() shows one and hides the other.
    explicit SiteChipsArea(const QString& hint) {
        hintBox_ = new QWidget(this);
        auto* l = new QVBoxLayout(hintBox_);
        l->setContentsMargins(8, 12, 8, 12);
        auto* t = new KitText(hint, [](const QWidget* w) { return sheetSecondaryStyle(w, 14); });
        t->setWordWrap(true);
        t->setAlignment(Qt::AlignHCenter);
        l->addWidget(t);
        chips_ = new QWidget(this);
    }
    QWidget* hintBox() const { return hintBox_; }
    QWidget* chips() const { return chips_; }
    // Its children are placed by hand: a layout's height would stand in for this one.
    bool hasHeightForWidth() const override { return true; }
    // The largest of the three heights wins: the reserve keeps the area steady for short lists,
    // and the chips' own height takes over once they wrap beyond two rows.
    int heightForWidth(int w) const override {
        return std::max({heightAt(hintBox_, w), heightAt(chips_, w), reserved(w)});
    }
    QSize sizeHint() const override { return QSize(400, heightForWidth(400)); }
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(width() > 0 ? width() : 400)); }

  protected:
    // A child whose layout changes sends a LayoutRequest to its parent. This widget has no layout
    // to answer it, so it places the children itself and then tells the layout above that its
    // height may have changed. Without this, new chips would keep the old geometry.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) {
            place();
            updateGeometry();
        }
        return QWidget::event(e);
    }
    void resizeEvent(QResizeEvent*) override { place(); }

  private:
    void place() {
        // isHidden() is true for a widget that was hidden explicitly, whereas isVisible() is also
        // false before the sheet is first shown. Testing the former lets the shown child be placed
        // before that.
        for (QWidget* c : {hintBox_, chips_})
            if (!c->isHidden()) c->setGeometry(0, 0, width(), heightAt(c, width()));
    }
    // The chip part is two rows of 36 dp, the 8 between them and the 4 above and below: at one
    // pixel per dp, 2 * 36 + 8 + 8 = 88. These numbers must match Chip::sizeHint() and the margins
    // and spacing set in rebuildChips(). The hint is measured through its layout, so it counts
    // while hidden too.
    int reserved(int w) const {
        const int row = static_cast<int>(R::of(this).dp(36));
        return std::max(hintBox_->layout()->totalHeightForWidth(w), 2 * row + 8 + 2 * 4);
    }
    QWidget* hintBox_;
    QWidget* chips_;
};

}  // namespace

// ---- NameSheet

NameSheet::NameSheet(const QString& text)
    : SheetShell(QStringLiteral("Name your rule"), new QWidget(), new RoundAction(icons::arrowBack, nullptr),
                 new RoundAction(icons::check, nullptr, true)) {
    field_ = new TavixTextField();
    field_->setText(text);
    field_->setFocusColor(sheetAccent());
    setBody(padded(field_, 8));
    // The header buttons were given no action in the base constructor call, so they are wired
    // here. Being filled tells the confirming button from the back button.
    auto actions = findChildren<RoundAction*>(Qt::FindDirectChildrenOnly);
    for (RoundAction* a : actions) {
        if (a->filled())
            connect(a, &QAbstractButton::clicked, this, [this] { submit(); });
        else
            connect(a, &QAbstractButton::clicked, this, [this] { ui::OverlayHost::close(this); });
    }
    connect(field_, &TavixTextField::submitted, this, [this] { submit(); });
}

// The focus is requested after the base class has handled the show event, so the user can type at
// once.
void NameSheet::showEvent(QShowEvent* e) {
    SheetShell::showEvent(e);
    field_->edit()->setFocus(Qt::OtherFocusReason);
}

// An empty name is still sent as a value, an empty QString. The caller can thus tell a cleared
// name from backing out, which closes with no value at all.
void NameSheet::submit() {
    ui::OverlayHost::close(this, QVariant(field_->text().trimmed()));
}

// ---- SiteEditorSheet

SiteEditorSheet::SiteEditorSheet(const std::vector<std::string>& sites)
    : SheetShell(QStringLiteral("Blocked websites"), new QWidget(),
                 new RoundAction(icons::arrowBack, nullptr), new RoundAction(icons::check, nullptr, true)),
      sites_(sites) {
    field_ = new TavixTextField();
    field_->setHint(QStringLiteral("e.g. ") + QLatin1String(kExampleDomain));
    field_->setFocusColor(sheetAccent());
    field_->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    auto* entry = new QWidget();
    auto* h = new QHBoxLayout(entry);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(field_, 1);
    auto* plus = new RoundAction(
        icons::add, [this] { addTyped(); }, true);
    plus->setAccessibleName(QStringLiteral("Add"));
    h->addWidget(plus);
    chips_ = new SiteChipsArea(QStringLiteral("No websites yet. Add a domain like ") +
                               QLatin1String(kExampleDomain) +
                               QStringLiteral(" to block it in the browser while this rule runs."));
    auto* body = padded(entry, 8);
    // Depends on padded() having installed a QVBoxLayout; another layout type there would make
    // this cast undefined behaviour.
    static_cast<QVBoxLayout*>(body->layout())->addWidget(chips_);
    setBody(body);
    // The search has to stop at direct children. The plus button is a filled RoundAction as well,
    // nested in the body, and a recursive search would connect it to confirm(), closing the sheet
    // when a site is added.
    for (RoundAction* a : findChildren<RoundAction*>(Qt::FindDirectChildrenOnly)) {
        if (a->filled())
            connect(a, &QAbstractButton::clicked, this, [this] { confirm(); });
        else
            connect(a, &QAbstractButton::clicked, this, [this] { ui::OverlayHost::close(this); });
    }
    connect(field_, &TavixTextField::submitted, this, [this] { addTyped(); });
    rebuildChips();
}

// The text is normalised before it enters the set, so the chips and the returned list show the
// normalised form. On success the field is cleared for the next site, and the result is true
// whether or not the domain was already in the set.
bool SiteEditorSheet::addTyped() {
    const std::string domain = normalizeDomain(field_->text().toStdString());
    if (domain.empty()) return false;
    sites_.add(domain);
    field_->setText(QString());
    rebuildChips();
    return true;
}

// Sends the set's own order and not the sorted order of the chips. An emptied list is sent as an
// empty QStringList, which differs from closing with no value.
void SiteEditorSheet::confirm() {
    QStringList out;
    for (const auto& s : sites_.items()) out << QString::fromStdString(s);
    ui::OverlayHost::close(this, QVariant(out));
}

QStringList SiteEditorSheet::shownChips() const {
    QStringList out;
    for (const auto& s : sites_.items()) out << QString::fromStdString(s);
    // Sorts a copy by UTF-8 bytes for display, leaving sites_ as it was. After adding b.com and
    // then a.com, the chips read a.com, b.com while confirm() still returns b.com first.
    std::sort(out.begin(), out.end(),
              [](const QString& a, const QString& b) { return a.toStdString() < b.toStdString(); });
    return out;
}

void SiteEditorSheet::rebuildChips() {
    auto* area = static_cast<SiteChipsArea*>(chips_);
    QWidget* row = area->chips();
    // A widget can hold one layout at a time, so the old one must go before the new WrapLayout is
    // installed. Deleting a layout leaves its widgets alive, hence the separate loop over the old
    // chips.
    delete row->layout();
    for (QWidget* c : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // A rebuild can start from a chip's own clicked signal, so that chip cannot be deleted on
        // the spot; deleteLater() waits until control is back in the event loop. Hiding it first
        // keeps the old chips from showing beside the new ones until then.
        c->hide();
        c->deleteLater();
    }
    area->hintBox()->setVisible(sites_.empty());
    row->setVisible(!sites_.empty());
    if (!sites_.empty()) {
        auto* wrap = new WrapLayout(row);
        wrap->setContentsMargins(0, 4, 0, 4);
        wrap->setSpacings(8, 8);
        for (const QString& site : shownChips()) {
            class Chip : public QAbstractButton {
              public:
                explicit Chip(const QString& t) : text_(t) {
                    setCursor(Qt::PointingHandCursor);
                    setAccessibleName(QStringLiteral("Remove ") + t);
                }
                QString text_;
                // The extra 44 is the 14 left of the text plus the 30 kept at the right for the
                // cross, as used in paintEvent(). A text 60 wide gives a chip 104 wide. Both
                // methods must use the same font or the text would not fit.
                QSize sizeHint() const override {
                    const QFont f = TextStyle{TextStyle::Family::Manrope, R::of(this).sp(14), 700}.font();
                    return QSize(QFontMetrics(f).horizontalAdvance(text_) + 44,
                                 static_cast<int>(R::of(this).dp(36)));
                }
                void paintEvent(QPaintEvent*) override {
                    QPainter p(this);
                    p.setRenderHint(QPainter::Antialiasing);
                    // Half a pixel of inset puts the centre of the 1 pixel outline inside the
                    // widget, so its outer edge is not cut off.
                    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
                    p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
                    p.setBrush(Qt::NoBrush);
                    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
                    p.setFont(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(14), 700}.font());
                    p.setPen(TavixPalette::tavixOnSurface(this));
                    p.drawText(r.adjusted(14, 0, -30, 0), Qt::AlignVCenter | Qt::AlignLeft, text_);
                    ui::paintIcon(p, QRectF(r.right() - 28, r.top(), 20, r.height()), icons::close, 16,
                                  TavixPalette::tavixOnSurfaceVariant(this));
                }
            };
            auto* chip = new Chip(site);
            chip->setObjectName(site);
            const std::string id = site.toStdString();
            // The click anywhere on the chip removes the site. The id is captured by value, so it
            // does not depend on the list of texts built for this loop, which is gone by the time
            // of the click.
            connect(chip, &QAbstractButton::clicked, this, [this, id] {
                sites_.remove(id);
                rebuildChips();
            });
            wrap->addWidget(chip);
        }
    }
    row->updateGeometry();
    chips_->updateGeometry();
    // Asks the chips area to place its children even if no child has requested it, for instance
    // when the hint has just replaced the last chip. The event is posted, so it is handled after
    // this method returns; the event queue takes ownership of it.
    QCoreApplication::postEvent(chips_, new QEvent(QEvent::LayoutRequest));
    relayout();
}

// ---- AppSelection

QVariant AppSelection::toVariant() const {
    QVariantMap m;
    QStringList list;
    for (const auto& a : apps) list << QString::fromStdString(a);
    m.insert(QStringLiteral("apps"), list);
    m.insert(QStringLiteral("allowOnly"), allowOnly);
    return m;
}

// Gives nothing for a missing value, a value that is not a map, or a map without the apps key, so
// backing out is not mistaken for an empty selection. An empty apps list is valid, and a missing
// allowOnly reads as false. The keys must match those in toVariant().
std::optional<AppSelection> AppSelection::fromVariant(const std::optional<QVariant>& v) {
    if (!v || !v->canConvert<QVariantMap>()) return std::nullopt;
    const QVariantMap m = v->toMap();
    if (!m.contains(QStringLiteral("apps"))) return std::nullopt;
    AppSelection s;
    for (const QString& a : m.value(QStringLiteral("apps")).toStringList()) s.apps.push_back(a.toStdString());
    s.allowOnly = m.value(QStringLiteral("allowOnly")).toBool();
    return s;
}

// ---- AppPickerSheet

AppPickerSheet::AppPickerSheet(const std::vector<std::string>& apps, bool allowOnly, bool showTabs)
    : SheetShell(QStringLiteral("Selected apps & websites"), new QWidget(),
                 new RoundAction(icons::arrowBack, nullptr), nullptr,
                 makeInkPillButton(QStringLiteral("Done"), nullptr)),
      apps_(apps),
      allowOnly_(allowOnly),
      showTabs_(showTabs) {
    // The button is created in the base constructor call without an action and gets it here. The
    // cast requires makeInkPillButton() to return a PrimaryPillButton.
    static_cast<PrimaryPillButton*>(bottom())->setAction([this] { done(); });
    connect(findChild<RoundAction*>(), &QAbstractButton::clicked, this,
            [this] { ui::OverlayHost::close(this); });
    auto* body = new QWidget();
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(18, 4, 18, 8);
    l->setSpacing(10);
    // The tabs and their caption are created together or not at all. rebuild() tests the tabs
    // alone before it uses both.
    if (showTabs_) {
        tabs_ = new AppSegmented({});
        l->addWidget(tabs_);
        caption_ = new KitText(QString(), [](const QWidget* w) { return sheetSecondaryStyle(w, 13); });
        caption_->setWordWrap(true);
        l->addWidget(caption_);
    }
    auto* holder = new QWidget();
    list_ = new QVBoxLayout(holder);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(0);
    l->addWidget(holder);
    setBody(body);
    // The first rebuild runs before the load starts, so the chosen apps are listed straight away
    // with fallback titles.
    rebuild();
    fireAndForget(load(), "[Rules] app picker load");
}

// The pointer refers to an element of installed_ and is no longer valid once load() replaces that
// vector, so use it at once and do not keep it. It is null for an unknown app and for each app
// before the load has finished.
const InstalledApp* AppPickerSheet::meta(const std::string& id) const {
    for (const auto& a : installed_)
        if (idOf(a) == id) return &a;
    return nullptr;
}

// No usage entry, zero and negative seconds all read as not used. Before the load ends usage_ is
// empty and this would say so for each app, which is why rebuild() leaves the caption blank until
// then.
QString AppPickerSheet::usageLabel(const std::string& id) const {
    auto it = usage_.find(id);
    if (it == usage_.end() || it->second.seconds <= 0) return QStringLiteral("Not used today");
    return usageToday(it->second.seconds);
}

// The installed app's name comes first; a missing app or an empty name falls back to a label made
// from the id, so a rule can still list an app that is no longer installed.
QString AppPickerSheet::titleFor(const std::string& id) const {
    if (const InstalledApp* a = meta(id)) {
        const QString n = nameOf(*a);
        if (!n.isEmpty()) return n;
    }
    return QString::fromStdString(rulescreen::fallbackAppLabel(id));
}

QCoro::Task<> AppPickerSheet::load() {
    // The sheet can be closed and destroyed during the wait below. The guarded pointer then
    // becomes null, so after the co_await members are reached through self and not through this.
    QPointer<AppPickerSheet> self(this);
    InstalledAppsToday found = co_await installedAppsToday();
    if (!self || !sheetShown(self)) co_return;
    self->installed_ = std::move(found.apps);
    self->usage_ = std::move(found.usage);
    self->loading_ = false;
    self->rebuild();
}

// Switching the mode keeps the chosen apps; what changes is their meaning, along with the tabs and
// the caption.
void AppPickerSheet::setAllowOnly(bool on) {
    allowOnly_ = on;
    rebuild();
}

void AppPickerSheet::removeApp(const std::string& id) {
    apps_.remove(id);
    rebuild();
}

void AppPickerSheet::done() {
    ui::OverlayHost::close(this, AppSelection{apps_.items(), allowOnly_}.toVariant());
}

QCoro::Task<> AppPickerSheet::addApps() {
    QPointer<AppPickerSheet> self(this);
    ProgramPickerOptions o;
    o.title = QStringLiteral("Add apps");
    o.accent = sheetAccent();
    o.excluded = std::set<std::string>(apps_.items().begin(), apps_.items().end());
    // Allowed apps are picked from the installed ones; a program to block may be named.
    o.byName = !allowOnly_;
    // The guard covers the sheet being gone when the picker reports its choice. A coroutine lambda
    // reads its captures from the closure and does not copy them into its frame, so adding a
    // co_await before a use of self would require the closure to outlive the wait.
    o.onAdd = [self](std::vector<InstalledApp> picked) -> QCoro::Task<> {
        if (!self) co_return;
        for (const auto& a : picked) self->apps_.add(idOf(a));
        self->rebuild();
        co_return;
    };
    std::optional<InstalledAppsToday> inventory;
    // Hands the picker the inventory already loaded. During the load it gets none, since an empty
    // inventory would look like a device without apps.
    if (!loading_) inventory = InstalledAppsToday{installed_, usage_};
    auto shown = ProgramPickerSheet::open(this, std::move(o), std::move(inventory));
    co_await shown;
}

void AppPickerSheet::rebuild() {
    if (tabs_) {
        tabs_->setTabs({{QStringLiteral("Block"), !allowOnly_, [this] { setAllowOnly(false); }},
                        {QStringLiteral("Allow only"), allowOnly_, [this] { setAllowOnly(true); }}});
        caption_->setText(allowOnly_
                              ? QStringLiteral("Only these apps stay open \u2014 everything else is blocked.")
                              : QStringLiteral("These apps are blocked while the rule is active."));
    }
    clearLayout(list_);
    // The rows are there from the start, at their final height: the names, icons and use fill in
    // when the installed apps arrive, and nothing moves under the pointer.
    auto* card = new OutlinedCard(20);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(14, 4, 14, 4);
    v->setSpacing(0);
    for (const auto& id : apps_.items()) {
        QString title, caption;
        const std::string prefix = "ios-family-selection:";
        // A match at position 0 means that the id starts with the prefix. Such an id stands for a
        // group and not one program, so it skips the name and usage lookup. The text after the
        // last colon becomes the title: ios-family-selection:3 gives "3 apps & categories
        // selected". The prefix ends in a colon, so one is always found.
        if (id.rfind(prefix, 0) == 0) {
            title = QString::fromStdString(id.substr(id.rfind(':') + 1)) +
                    QStringLiteral(" apps & categories selected");
            caption = QStringLiteral("Managed privately by Apple Screen Time");
        } else {
            title = titleFor(id);
            caption = loading_ ? QString() : usageLabel(id);
        }
        auto* row = new AppRow(title, caption, iconOf(meta(id)), true, 38, AppRow::Trailing::cross);
        row->setObjectName(QString::fromStdString(id));
        // The id is copied into the handler because the loop variable refers to an element of
        // apps_, which removeApp() changes.
        connect(row, &QAbstractButton::clicked, this, [this, id] { removeApp(id); });
        v->addWidget(row);
        // A divider follows the last app too, separating it from the add row.
        v->addWidget(sheetDivider());
    }
    auto* add = new AppRow(QStringLiteral("Add app"), QString(), {}, false, 38, AppRow::Trailing::plus);
    connect(add, &QAbstractButton::clicked, this, [this] { fireAndForget(addApps(), "[Rules] add apps"); });
    // Each rebuild creates a new add row, so a pointer taken from addRow() should not be kept
    // across one.
    addRow_ = add;
    v->addWidget(add);
    list_->addWidget(card);
    relayout();
}

}  // namespace tavix
