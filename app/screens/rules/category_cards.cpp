/*
 * Shows the four app categories as clickable cards, a sideways scrolling row of tiles on narrow
 * layouts and a grid of wide cards on desktop. categoryCardModels() turns the user's lists into
 * plain models, and rebuild() makes new cards from them when the user state or the layout changes.
 * Program icons are loaded into one map shared by all views: the first view shown starts the load
 * and others queue until it ends. A click opens the category's route, after an authentication gate
 * for the protected one.
 */
#include "app/screens/rules/category_cards.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/models/focus_rule.h"
#include "app/providers/user_provider.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/widgets/icons.h"
#include "engine/async.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// An empty optional means the icons were not loaded yet; an empty map means they were and there
// are none. showEvent() relies on the difference. These statics have no lock, so they belong to
// the GUI thread, and the background job works on a copy of its input.
std::optional<std::map<std::string, QByteArray>>& iconMap() {
    static std::optional<std::map<std::string, QByteArray>> map;
    return map;
}
// Counts loads when they start, so a failed one is included.
int& loadCount() {
    static int n = 0;
    return n;
}
// One icon load at a time serves every card view; those shown while it runs rebuild when it ends.
bool& loadRunning() {
    static bool running = false;
    return running;
}
// The pointers are guarded because a view can be destroyed while it waits; it then reads as null
// and is skipped.
std::vector<QPointer<AppCategoryCards>>& waitingViews() {
    static std::vector<QPointer<AppCategoryCards>> views;
    return views;
}

std::string lowerStr(std::string s) {
    // Taking unsigned char keeps bytes above 127 within the range std::tolower accepts. Both the
    // keys of the icon map and the lookups go through here, so identifiers that differ only in
    // case find the same icon.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

QFont styleFont(const QWidget* w, double size, int weight) {
    return TextStyle().withSize(R::of(w).sp(size)).withWeight(weight).font();
}

// A square tile with the name and subtitle under it (below 900 px).
class CategoryCard : public QAbstractButton {
  public:
    CategoryCard(CategoryCardModel m, int side) : m_(std::move(m)), c_(side) {
        // cards() and card() recognise a card by this name; a button without one is left out of
        // their results.
        setAccessibleName(m_.name);
        setCursor(Qt::PointingHandCursor);
        // The 58 px under the square hold the text: a gap of 8, the name, a gap of 2 and the
        // subtitle.
        setFixedSize(c_, c_ + 58);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double c = c_;
        // The half-pixel inset puts the 1 px outline on whole pixels and keeps it inside the
        // widget.
        const QRectF tile(0.5, 0.5, c - 1, c - 1);
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(tile, c * 0.15, c * 0.15);
        const QRectF inner = QRectF(0, 0, c, c).adjusted(c * 0.09, c * 0.09, -c * 0.09, -c * 0.09);
        const QColor faded = colors::withAlpha(m_.colour, 0.7);
        // With the navigation rail the tile shows a number in place of icons. The protected
        // category shows a word here and a symbol in the next branch, so its tile gives away
        // neither the count nor the apps.
        if (R::of(this).useNavRail()) {
            p.setPen(m_.colour);
            p.setFont(styleFont(this, m_.isProtected ? 18 : 34, 800));
            p.drawText(inner, Qt::AlignCenter,
                       m_.isProtected ? QStringLiteral("Hidden") : QString::number(m_.total()));
        } else if (m_.isProtected) {
            ui::paintIcon(p, inner, icons::visibilityOff, c * 0.30, faded);
        } else if (!m_.apps.empty()) {
            const double gap = c * 0.07;
            // Two cells and one gap fill the inner width. For c = 200 the inner square is 164
            // wide, the gap 14 and each cell 75.
            const double cell = (inner.width() - gap) / 2;
            const double radius = c * 0.10;
            // At most three icons are drawn, which leaves the fourth cell free for the "+N" count.
            const int shown = static_cast<int>(std::min<std::size_t>(3, m_.apps.size()));
            const auto& icons = AppCategoryCards::decodedIcons();
            for (int i = 0; i < shown; ++i) {
                // The remainder gives the column and the quotient the row: 0 is top left, 1 top
                // right and 2 bottom left.
                const QRectF r(inner.left() + (i % 2) * (cell + gap), inner.top() + (i / 2) * (cell + gap), cell, cell);
                // The image stays null while the icons are not loaded, when the app has none, or
                // when its bytes are no readable image. All of these end in the plain square
                // below.
                QImage img;
                if (icons) {
                    auto it = icons->find(lowerStr(m_.apps[static_cast<std::size_t>(i)]));
                    if (it != icons->end()) img.loadFromData(it->second);
                }
                QPainterPath clip;
                clip.addRoundedRect(r, radius, radius);
                if (!img.isNull()) {
                    // save() and restore() confine the clip to this icon; left in place it would
                    // cut off the cells and text drawn after it.
                    p.save();
                    p.setClipPath(clip);
                    p.setRenderHint(QPainter::SmoothPixmapTransform);
                    p.drawImage(r, img);
                    p.restore();
                } else {
                    p.setPen(Qt::NoPen);
                    p.setBrush(TavixPalette::tavixSurfaceHigh(this));
                    p.drawPath(clip);
                }
            }
            // The count goes into the first free cell. With two icons drawn and a total of 5, i is
            // 2, the bottom left cell, and the text is "+3".
            if (m_.total() > shown) {
                const int i = shown;
                const QRectF r(inner.left() + (i % 2) * (cell + gap), inner.top() + (i / 2) * (cell + gap), cell, cell);
                p.setPen(Qt::NoPen);
                p.setBrush(colors::withAlpha(m_.colour, 0.16));
                p.drawRoundedRect(r, radius, radius);
                p.setPen(m_.colour);
                p.setFont(styleFont(this, 15, 800));
                p.drawText(r, Qt::AlignCenter, QStringLiteral("+%1").arg(m_.total() - shown));
            }
        } else {
            // The test above looks at apps alone, so a category that has only web sites also gets
            // the plus sign.
            ui::paintIcon(p, inner, icons::add, c * 0.24, faded);
        }
        const QFont nf = styleFont(this, 17, 800), sf = styleFont(this, 13, 700);
        const QFontMetrics nm(nf), sm(sf);
        const double top = c + 8;
        p.setFont(nf);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(2, top, c - 4, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(m_.name, Qt::ElideRight, static_cast<int>(c - 4)));
        p.setFont(sf);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(QRectF(2, top + nm.height() + 2, c - 4, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(m_.subtitle(), Qt::ElideRight, static_cast<int>(c - 4)));
    }

  private:
    CategoryCardModel m_;
    int c_;
};

// A wide row card (900 px and more).
class DesktopCategoryCard : public QAbstractButton {
  public:
    explicit DesktopCategoryCard(CategoryCardModel m) : m_(std::move(m)) {
        setAccessibleName(m_.name);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(68);
        // An ignored width policy lets the grid column alone decide the width, while the height
        // stays at 68.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(box, 8, 8);
        // At the fixed height of 68 the top is (68 - 42) / 2 = 13, the same as the left margin.
        const QRectF badge(13, (height() - 42) / 2.0, 42, 42);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(m_.colour, 0.12));
        p.drawRoundedRect(badge, 8, 8);
        if (m_.isProtected) {
            ui::paintIcon(p, badge, icons::visibilityOff, 22, m_.colour);
        } else {
            p.setPen(m_.colour);
            p.setFont(styleFont(this, 18, 800));
            p.drawText(badge, Qt::AlignCenter, QString::number(m_.total()));
        }
        // The text ends 40 px before the right edge, just short of the chevron's box, which starts
        // at 38.
        const double left = badge.right() + 12, right = width() - 40;
        const QFont nf = styleFont(this, 15, 700), sf = styleFont(this, 11, 500);
        const QFontMetrics nm(nf), sm(sf);
        // Centres both lines as one block: with line heights of 20 and 14 the top is (68 - 20 - 14
        // - 2) / 2 = 16.
        const double top = (height() - nm.height() - sm.height() - 2) / 2.0;
        p.setFont(nf);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(left, top, right - left, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(m_.name, Qt::ElideRight, static_cast<int>(right - left)));
        p.setFont(sf);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        // Like the badge, the line gives no number for a protected category.
        const QString line = m_.isProtected ? QStringLiteral("Protected list")
                                            : QStringLiteral("%1 selected").arg(m_.total());
        p.drawText(QRectF(left, top + nm.height() + 2, right - left, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(line, Qt::ElideRight, static_cast<int>(right - left)));
        ui::paintIcon(p, QRectF(width() - 38, 0, 28, height()), icons::chevronRight, 22,
                      TavixPalette::tavixOnSurfaceVariant(this));
    }

  private:
    CategoryCardModel m_;
};

KitText* heading(const QString& s, double size) {
    auto* t = new KitText(s, [size](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(size)).withWeight(800).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    t->setMaxLines(1);
    return t;
}

}  // namespace

QString CategoryCardModel::subtitle() const {
    // Protection is tested before the hint and the count, so a protected card never tells its
    // size. Otherwise a hint replaces the count; a total of 1 reads "1 app" and 4 reads "4 apps".
    if (isProtected) return QStringLiteral("Hidden");
    if (!hint.isEmpty()) return hint;
    if (total() > 0) return QStringLiteral("%1 app%2").arg(total()).arg(total() == 1 ? QString() : QStringLiteral("s"));
    return QStringLiteral("None yet");
}

std::vector<CategoryCardModel> categoryCardModels(const UserModel& u) {
    // The distracting and friction lists hold objects, so their package names are picked out
    // first; the other two lists are passed on as they are.
    auto ids = [](const std::vector<DistractingApp>& apps) {
        std::vector<std::string> out;
        for (const auto& a : apps) out.push_back(a.packageName);
        return out;
    };
    // The index is also the order on screen. Only the last entry is marked protected, and that
    // mark is what makes open() ask the gate.
    std::vector<CategoryCardModel> out(4);
    out[0] = {QStringLiteral("Distracting"), QStringLiteral("/apps/distracting"), QColor::fromRgba(0xFFFF6A3D),
              RulePlatform::appsForHere(ids(u.distractingApps)), static_cast<int>(u.distractingSites.size()), false, {}, false};
    out[1] = {QStringLiteral("Friction delayed"), QStringLiteral("/apps/friction"), QColor::fromRgba(0xFF2ECC71),
              RulePlatform::appsForHere(ids(u.frictionApps)), static_cast<int>(u.frictionSites.size()), false, {}, false};
    out[2] = {QStringLiteral("Always allowed"), QStringLiteral("/apps/always-allowed"), QColor::fromRgba(0xFFFF6A3D),
              RulePlatform::appsForHere(u.alwaysAllowedApps), static_cast<int>(u.alwaysAllowedSites.size()), false, {}, false};
    out[3] = {QStringLiteral("Never allowed"), QStringLiteral("/apps/never-allowed"), QColor::fromRgba(0xFFC0392B),
              RulePlatform::appsForHere(u.neverAllowedApps), static_cast<int>(u.neverAllowedSites.size()), true, {}, false};
    // The test uses the list that appsForHere() returned, not the stored one. The hint then takes
    // the place of the count in subtitle().
    if (out[0].apps.empty()) {
        out[0].placeholder = true;
        out[0].hint = QStringLiteral("Click to pick");
    }
    return out;
}

// Text that does not decode, or decodes to nothing, is dropped, so an entry in the result always
// has bytes. The function works on its argument and touches no shared state, which lets load() run
// it in the background.
std::map<std::string, QByteArray> decodeIconBatch(const std::map<std::string, std::string>& texts) {
    std::map<std::string, QByteArray> out;
    for (const auto& [id, text] : texts) {
        // Without the abort option Qt skips invalid characters and returns whatever bytes the rest
        // yields, which would pass as an icon.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && !decoded.decoded.isEmpty()) out.emplace(id, std::move(decoded.decoded));
    }
    return out;
}

LocalAuthentication& LocalAuthentication::instance() {
    // With these defaults isSupported answers false, so categoryAuthGate() answers true without
    // showing a prompt.
    static LocalAuthentication auth{[]() -> QCoro::Task<bool> { co_return false; },
                                    [](QString) -> QCoro::Task<bool> { co_return false; }};
    return auth;
}

// The answer is false only when a prompt was shown and did not succeed. A missing function or a
// system without support gives true.
QCoro::Task<bool> categoryAuthGate() {
    LocalAuthentication& auth = LocalAuthentication::instance();
    try {
        if (!auth.isSupported) co_return true;
        auto supported = auth.isSupported();
        const bool can = co_await supported;
        if (!can) co_return true;
        if (!auth.authenticate) co_return true;
        auto prompt = auth.authenticate(QStringLiteral("Unlock your Never-allowed list"));
        const bool ok = co_await prompt;
        co_return ok;
    } catch (...) {
        co_return true;  // an error of the platform's service opens the gate
    }
}

// ---- AppCategoryCards

AppCategoryCards::AppCategoryCards(bool showTitle, UserProvider* user, QWidget* parent)
    : KitWidget(parent), showTitle_(showTitle), user_(user) {
    setObjectName(QStringLiteral("AppCategoryCards"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    // The this-> is needed because the parameter named user hides the method, which falls back to
    // the process-wide state when no user was given.
    connect(&this->user(), &UserProvider::changed, this, &AppCategoryCards::rebuild);
    rebuild();
}

AppCategoryCards::~AppCategoryCards() { *alive_ = false; }

UserProvider& AppCategoryCards::user() const { return user_ ? *user_ : UserProvider::instance(); }

const std::optional<std::map<std::string, QByteArray>>& AppCategoryCards::decodedIcons() { return iconMap(); }
// The statics are reset together: a running flag left on would keep the next view from starting
// its load.
void AppCategoryCards::resetDecodedIconsForTests() {
    iconMap().reset();
    loadCount() = 0;
    loadRunning() = false;
    waitingViews().clear();
}
int AppCategoryCards::loadsStarted() { return loadCount(); }

void AppCategoryCards::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    // The load hangs on the first show and not on construction, so a view that is never shown asks
    // for no inventory. Later shows of the same view do nothing.
    if (seen_) return;
    seen_ = true;
    if (iconMap()) return;
    // The view queues before the load starts, so the one that starts it is also among those
    // rebuilt at the end.
    waitingViews().emplace_back(this);
    if (!loadRunning()) fireAndForget(load(), "[Rules] category icons");
}

// Works for every waiting view, so it carries on when the view that started it is destroyed.
QCoro::Task<> AppCategoryCards::load() {
    loadRunning() = true;
    ++loadCount();
    auto alive = alive_;
    // The views waiting when the load ends rebuild with its icons; after a failure the next view
    // tries again.
    const auto finish = [](bool loaded) {
        loadRunning() = false;
        // The list is taken out before any rebuild, so a view that queues meanwhile cannot disturb
        // the loop. A moved-from vector has no guaranteed content, hence the clear.
        auto views = std::move(waitingViews());
        waitingViews().clear();
        if (!loaded) return;
        for (const auto& v : views)
            if (v) v->rebuild();
    };
    std::vector<InstalledApp> apps;
    try {
        auto asked = TavixDeviceControlService::getInstalledApps(true);
        apps = co_await asked;
    } catch (...) {
        finish(false);
        co_return;
    }
    std::set<std::string> wanted;
    // The starting view may be gone after the wait, and its user_ with it; the process-wide state
    // then supplies the lists for the remaining views.
    const UserModel& u = *alive ? user().user() : UserProvider::instance().user();
    for (const auto& a : u.distractingApps) wanted.insert(lowerStr(a.packageName));
    for (const auto& a : u.frictionApps) wanted.insert(lowerStr(a.packageName));
    for (const auto& a : u.alwaysAllowedApps) wanted.insert(lowerStr(a));
    for (const auto& a : u.neverAllowedApps) wanted.insert(lowerStr(a));
    std::map<std::string, std::string> request;
    for (const auto& a : apps) {
        auto id = a.find("packageName");
        const std::string key = id == a.end() ? std::string() : lowerStr(id->second);
        // An entry without a package name yields an empty key and is skipped. Icons outside the
        // user's four lists are not decoded at all.
        if (key.empty() || !wanted.count(key)) continue;
        auto icon = a.find("iconBase64");
        // emplace keeps the first icon when two entries have the same key after lowercasing.
        if (icon != a.end() && !icon->second.empty()) request.emplace(key, icon->second);
    }
    std::map<std::string, QByteArray> decoded;
    // With nothing to decode no background job starts, yet the empty map is still stored below, so
    // later views do not load again.
    if (!request.empty()) {
        auto work = runInBackground([request] { return decodeIconBatch(request); });
        decoded = co_await work;
    }
    // The map must be in place before finish() rebuilds the views that draw from it.
    iconMap() = std::move(decoded);
    finish(true);
}

QList<QAbstractButton*> AppCategoryCards::cards() const {
    QList<QAbstractButton*> out;
    if (!content_) return out;
    // The search covers only the current content, so cards of an earlier build that still await
    // deletion are not found.
    for (auto* b : content_->findChildren<QAbstractButton*>())
        if (!b->accessibleName().isEmpty()) out << b;
    return out;
}

QAbstractButton* AppCategoryCards::card(const QString& name) const {
    for (auto* b : cards())
        if (b->accessibleName() == name) return b;
    return nullptr;
}

void AppCategoryCards::restyle() {
    const R rr = r();
    // wide_, rail_ and width_ describe the last build. A narrow layout sizes its tiles from the
    // width, so there a change of width alone calls for a rebuild; on desktop resizeEvent()
    // watches the number of columns instead.
    if (rr.isDesktop() != wide_ || rr.useNavRail() != rail_ || (!wide_ && int(rr.w()) != width_)) rebuild();
}

void AppCategoryCards::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    if (!wide_) return;
    const int columns = width() >= 520 ? 2 : 1;
    if (columns == width_) return;
    QPointer<AppCategoryCards> self(this);
    // The rebuild waits for the next turn of the event loop, so the children are not replaced
    // while the resize is still being handled.
    QTimer::singleShot(0, this, [self] {
        if (self) self->rebuild();
    });
}

void AppCategoryCards::rebuild() {
    const R rr = r();
    wide_ = rr.isDesktop();
    rail_ = rr.useNavRail();
    if (content_) {
        // The old content is hidden at once, which takes it out of the layout, but deleted later:
        // a rebuild can be triggered from a signal of one of its own cards, which must still exist
        // when the call returns.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget();
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    const auto models = categoryCardModels(user().user());
    if (wide_) {
        // 520 px give two columns and 519 give one. A view without a width yet counts as two, and
        // resizeEvent() corrects that later.
        const int columns = width() >= 520 || width() <= 0 ? 2 : 1;
        // width_ has two meanings: the number of columns on desktop and the width in pixels on
        // narrow layouts. The code that reads it checks wide_ first.
        width_ = columns;
        if (showTitle_) v->addWidget(heading(QStringLiteral("App categories"), 20));
        auto* grid = new QGridLayout();
        grid->setSpacing(12);
        for (std::size_t i = 0; i < models.size(); ++i) {
            auto* c = new DesktopCategoryCard(models[i]);
            // The model is captured by copy, since the local list is gone by the time of a click.
            connect(c, &QAbstractButton::clicked, this, [this, m = models[i]] { fireAndForget(open(m), "[Rules] open category"); });
            // With two columns index 3 lands in row 1, column 1; with one column it lands in row
            // 3.
            grid->addWidget(c, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        }
        v->addLayout(grid);
    } else {
        width_ = static_cast<int>(rr.w());
        v->addWidget(heading(QStringLiteral("Apps"), rr.isCompactPhone() ? 20 : 22));
        // The side is 42 percent of the width, held between 140 and 210: a width of 390 gives 163,
        // 320 would give 134 and is raised to 140, and 600 would give 252 and is cut to 210.
        const int side = static_cast<int>(std::clamp(rr.w() * 0.42, 140.0, 210.0));
        auto* row = new QWidget();
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(12);
        for (const auto& m : models) {
            auto* c = new CategoryCard(m, side);
            connect(c, &QAbstractButton::clicked, this, [this, m] { fireAndForget(open(m), "[Rules] open category"); });
            h->addWidget(c, 0, Qt::AlignTop);
        }
        h->addStretch(1);
        auto* scroll = new QScrollArea();
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(row);
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        styleScrollArea(scroll, this);
        // The cards are side + 58 high, so 22 px are left over. The horizontal scroll bar takes
        // its height from this when it shows, and with the vertical bar off a tighter height would
        // cut the text.
        scroll->setFixedHeight(side + 66 + 14);
        v->addWidget(scroll);
    }
    layout()->addWidget(content_);
}

// The model is taken by value because a rebuild can delete the card, and the handler holding its
// copy, while the gate is still waiting.
QCoro::Task<> AppCategoryCards::open(CategoryCardModel model) {
    auto alive = alive_;
    if (model.isProtected) {
        auto gate = categoryAuthGate();
        const bool ok = co_await gate;
        // The prompt can outlast the view, and the router lookup below needs a living widget.
        if (!ok || !*alive) co_return;
    }
    // Without a router around the view the click has no effect.
    if (ui::Router* router = ui::Router::of(this)) router->push(model.route);
}

}  // namespace tavix
