/*
 * Turns the blocked list, the rules, the installed programs' names and a running break into a row
 * or grid of pucks. Options, name maps and break state are kept separately; a change to one of
 * them ends in rebuild(), which asks listed() for the current entries and makes the widgets again
 * only if the result differs from what is on screen. Names and break state arrive through
 * coroutines, so the section first appears with fallback labels and fills in later. Each coroutine
 * holds a copy of the alive_ flag and checks it after waiting, before touching the section.
 */
#include "app/screens/settings/blocked_apps_overview.h"
#include "app/screens/common/installed_apps.h"

#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/focus_rule.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/widgets/icons.h"
#include "app/widgets/picker_kit.h"
#include "engine/async.h"
#include "engine/ui/plain_text.h"

namespace tavix {

namespace {

const QColor kAlertRed = QColor::fromRgba(0xFFE74C3C);

// Gives the key under which names are compared: " Chess \n" becomes "chess". Text of nothing but
// blanks gives an empty string, which the callers take as no name or no id. The unsigned char
// parameter matters because tolower is undefined for negative char values.
std::string trimLower(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    std::string out = s.substr(b, e - b + 1);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Layout, painting and avatar placement all take the circle's diameter from here, so they stay in
// step when it changes.
double circleSize(const R& r) { return r.isCompactPhone() ? 52 : 58; }
double puckWidth(const R& r) { return r.isCompactPhone() ? 74 : 82; }

QFont styleFont(const QWidget* w, double size, int weight, bool italic = false) {
    QFont f = TextStyle().withSize(R::of(w).sp(size)).withWeight(weight).font();
    f.setItalic(italic);
    return f;
}

// The name and the tag under a puck's circle, one line each and centred. A puck is as wide as
// its tag and as its name (up to twice its circle's width, beyond which the name is cut).
class PuckTexts {
  public:
    // Installs the layout on the puck itself, which works from a member initialiser because the
    // puck's QWidget base is already constructed. The two texts become the puck's children, so Qt
    // deletes them and this class only points at them.
    PuckTexts(QWidget* puck, const QString& label, const QString& tag, QColor tagColor) {
        auto* v = new QVBoxLayout(puck);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        // Reserves the painted circle: it starts 6 px from the top, so this leaves another 6 px
        // between circle and name.
        v->addSpacing(static_cast<int>(circleSize(R::of(puck))) + 12);
        label_ = text(label, [](const QWidget* w) {
            return TextStyle().withSize(R::of(w).sp(12)).withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
        });
        tag_ = text(tag, [tagColor](const QWidget* w) {
            return TextStyle().withSize(R::of(w).sp(11)).withWeight(700).withColor(tagColor);
        });
        v->addWidget(label_);
        v->addWidget(tag_);
        v->addStretch(1);
    }
    QSize sizeHint(const QWidget* puck) const {
        const R r = R::of(puck);
        const int base = static_cast<int>(puckWidth(r));
        // The tag can always widen the puck, the name only up to twice the base width. With a base
        // of 82, a tag of 90 and a name of 200 this is max(82, 94, min(204, 164)) = 164, and the
        // name is cut.
        const int w = std::max({base, tag_->sizeHint().width() + 4, std::min(label_->sizeHint().width() + 4, 2 * base)});
        // At least 40 px are kept for the two texts, so a puck with a 58 px circle is never lower
        // than 58 + 12 + 40 = 110.
        return {w, static_cast<int>(circleSize(r)) + 12 +
                       std::max(40, label_->sizeHint().height() + tag_->sizeHint().height())};
    }

  private:
    static KitText* text(const QString& s, KitText::StyleFn style) {
        auto* t = new KitText(s, std::move(style));
        t->setWordWrap(false);
        t->setMaxLines(1);
        t->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        return t;
    }
    KitText* label_;
    KitText* tag_;
};

// The app's circle, label and source tag; does nothing when tapped.
class BlockedAppPuck : public QWidget {
  public:
    BlockedAppPuck(const QString& label, const QString& tag, const std::string& icon, const QColor& accent,
                   bool onBreak)
        : tag_(tag), accent_(accent), onBreak_(onBreak), texts_(this, label, tag, accent) {
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        avatar_ = new AppLetterAvatar(label, icon, this);
    }
    QString tag() const { return tag_; }
    QSize sizeHint() const override { return texts_.sizeHint(this); }
    // Same as the size hint, so a layout short of room does not squeeze the puck below its texts.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    // The avatar is not in the layout and has to be placed by hand. Its inset of 3 px keeps it
    // inside the ring, whose 2.5 px stroke takes up the outer edge of the circle.
    void resizeEvent(QResizeEvent*) override {
        const int c = static_cast<int>(circleSize(R::of(this)));
        avatar_->setGeometry((width() - c) / 2 + 3, 6 + 3, c - 6, c - 6);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double c = circleSize(R::of(this));
        // Inset by half the pen width, because a stroke is centred on its path; the ring's outer
        // edge then falls exactly on the circle's diameter.
        const QRectF ring((width() - c) / 2 + 1.25, 6 + 1.25, c - 2.5, c - 2.5);
        // Goes from a narrow, stronger stroke to wide, fainter ones: widths 5.5, 8.5 and 11.5 with
        // alpha 0.24, 0.16 and 0.08. The widest reaches 5.75 px beyond the ring's path, which
        // starts at 7.25 px, so the 6 px offset at the top keeps the glow from being clipped.
        for (int i = 3; i >= 1; --i) {  // the soft glow
            p.setPen(QPen(colors::withAlpha(accent_, 0.08 * i), 2.5 + (4 - i) * 3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(ring);
        }
        p.setPen(QPen(accent_, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        const double b = R::of(this).isCompactPhone() ? 24 : 26;
        const QRectF badge(ring.right() - b * 0.75, ring.bottom() - b * 0.75, b, b);
        // An outline in the page's background colour sets the badge apart from the ring, which has
        // the same accent colour.
        p.setPen(QPen(TavixPalette::tavixPageBackground(this), 2));
        p.setBrush(accent_);
        p.drawEllipse(badge);
        ui::paintIcon(p, badge, onBreak_ ? icons::lockOpen : icons::lock, b * 0.58, readableText(accent_));
    }

  private:
    static QColor readableText(const QColor& c) { return onAccentColor(c); }
    QString tag_;
    QColor accent_;
    bool onBreak_;
    PuckTexts texts_;
    AppLetterAvatar* avatar_;
};

// The base class supplies clicking and keyboard handling but leaves paintEvent pure virtual, so
// the whole look is drawn here. It uses the same circle size, 6 px offset and texts as the app
// pucks, which keeps them aligned in one row.
class ManagePuck : public QAbstractButton {
  public:
    ManagePuck(const QColor& accent, std::function<void()> onManage)
        : accent_(accent), texts_(this, QStringLiteral("Manage apps"), QStringLiteral("Edit list"), accent) {
        setAccessibleName(QStringLiteral("Manage apps"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(this, &QAbstractButton::clicked, this, [fn = std::move(onManage)] {
            // Calling an empty std::function would throw, and onManage may be left unset in the
            // options.
            if (fn) fn();
        });
    }
    QSize sizeHint() const override { return texts_.sizeHint(this); }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double c = circleSize(R::of(this));
        const QRectF circle((width() - c) / 2 + 1, 6 + 1, c - 2, c - 2);
        p.setPen(QPen(colors::withAlpha(accent_, 0.55), 2));
        p.setBrush(colors::withAlpha(accent_, 0.10));
        p.drawEllipse(circle);
        ui::paintIcon(p, circle, icons::lock, c * 0.42, accent_);
    }

  private:
    QColor accent_;
    PuckTexts texts_;
};

// One line in italics.
// The italic note under an empty list, wrapped onto a second line where the card is narrow.
ui::PlainText* italicNote(const QString& text) {
    auto* t = new ui::PlainText(text);
    t->setObjectName(QStringLiteral("noneYet"));
    t->setStyleResolver([](const QWidget* w) {
        return ui::PlainText::Style{styleFont(w, 13, 500, true), TavixPalette::tavixOnSurfaceVariant(w), 0};
    });
    t->setWordWrap(true);
    t->setMaxLines(2);
    return t;
}

// A limit of one line also turns wrapping off; larger limits wrap.
KitText* line(const QString& s, std::function<TextStyle(const QWidget*)> style, int lines = 2) {
    auto* t = new KitText(s, std::move(style));
    t->setWordWrap(lines > 1);
    t->setMaxLines(lines);
    return t;
}

}  // namespace

// ---- BlockedAppsOverviewSection

BlockedAppsOverviewSection::Options blockedAppsOverviewOptions(const std::vector<std::string>& blockedApps,
                                                               const std::vector<FocusRule>& rules) {
    BlockedAppsOverviewSection::Options o;
    o.defaultApps = RulePlatform::appsForHere(blockedApps);
    for (const FocusRule& r : rules) {
        // Only an enabled rule that applies here and is not allow-only adds apps. The set keeps an
        // app named by several rules once. Accent, callback and display switches stay at their
        // defaults for the caller to fill in.
        if (!r.enabled || r.isAllowOnly || !r.appliesHere()) continue;
        for (const auto& a : RulePlatform::appsForHere(r.apps)) o.ruleApps.insert(a);
    }
    return o;
}

BlockedAppsOverviewSection::BlockedAppsOverviewSection(Options options, QWidget* parent)
    : KitWidget(parent), o_(std::move(options)) {
    setObjectName(QStringLiteral("BlockedAppsOverviewSection"));
    // Must exist before the first rebuild(), which adds its content through layout().
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    breakTicker_ = new QTimer(this);
    breakTicker_->setInterval(1000);
    connect(breakTicker_, &QTimer::timeout, this, [this] {
        // A break set to 3 seconds shows 2, then 1, and the third tick ends it. Rebuilding on each
        // tick is cheap because rebuild() returns early while the tags read the same.
        if (breakSeconds_ > 1) {
            --breakSeconds_;
            rebuild();
            return;
        }
        // Clears the break and stops the ticker first, then asks again; if a grant is still
        // running, loadBreak() starts the countdown anew through setBreak().
        setBreak(0, std::nullopt);
        fireAndForget(loadBreak(), "[Settings] break state");
    });
    rebuild();
    auto alive = alive_;
    // The section is drawn before these reads start. They run independently, so a slow or failed
    // name lookup does not hold up the break state.
    QTimer::singleShot(350, this, [this, alive] {
        if (!*alive) return;
        fireAndForget(loadMeta(), "[Settings] blocked app names");
        fireAndForget(loadBreak(), "[Settings] break state");
    });
}

QCoro::Task<> BlockedAppsOverviewSection::loadBreak() {
    // This copy lives in the coroutine's frame and stays readable after the section is destroyed,
    // when the member itself is gone.
    auto alive = alive_;
    std::int64_t seconds = 0;
    std::optional<std::string> app;
    try {
        seconds = co_await TavixDeviceControlService::activeBreakRemainingSeconds();
        if (seconds >= 1) app = co_await TavixDeviceControlService::activeBreakPackageName();
    } catch (...) {
        // A failure in either call counts as no break, even if the seconds had already been read.
        seconds = 0;
    }
    if (!*alive) co_return;
    setBreak(seconds, std::move(app));
}

void BlockedAppsOverviewSection::setBreak(std::int64_t seconds, std::optional<std::string> app) {
    // Negative values become 0, and at 0 the program is dropped too, so an ended break leaves no
    // id behind. An empty program with time left puts every listed app on break.
    breakSeconds_ = std::max<std::int64_t>(0, seconds);
    breakApp_ = breakSeconds_ >= 1 ? std::move(app) : std::nullopt;
    if (breakSeconds_ < 1)
        breakTicker_->stop();
    else if (!breakTicker_->isActive())
        breakTicker_->start();
    rebuild();
}

BlockedAppsOverviewSection::~BlockedAppsOverviewSection() { *alive_ = false; }

QCoro::Task<> BlockedAppsOverviewSection::loadMeta() {
    auto alive = alive_;
    std::vector<InstalledApp> apps;
    try {
        auto asked = TavixDeviceControlService::getInstalledApps(false);
        apps = co_await asked;
    } catch (...) {
        // A failed read also counts as finished; the labels then keep the text they already have.
        if (*alive) namesRead_ = true;
        co_return;
    }
    if (!*alive) co_return;
    applyMeta(apps);
    namesRead_ = true;
}

// Both maps are built aside and replace the old ones whole, so programs missing from the new
// entries are forgotten. A missing field reads as empty, and of entries sharing an id or a name
// key the last one wins.
void BlockedAppsOverviewSection::applyMeta(const std::vector<std::map<std::string, std::string>>& entries) {
    std::map<std::string, Meta> byId;
    std::map<std::string, std::string> byName;
    auto field = [](const std::map<std::string, std::string>& e, const char* key) {
        auto it = e.find(key);
        return it == e.end() ? std::string() : it->second;
    };
    for (const auto& e : entries) {
        const std::string name = field(e, "name");
        byId[field(e, "packageName")] = Meta{name, field(e, "iconBase64")};
        byName[trimLower(name)] = name;
    }
    // Unnamed programs all land under the empty key, which must not match a blank id in label().
    byName.erase(std::string());
    byId_ = std::move(byId);
    byName_ = std::move(byName);
    // Shown holds no icons, so without this reset an unchanged listing would make rebuild() return
    // early and leave the new icons undrawn.
    built_ = false;  // icons may have come with the names
    rebuild();
}

// Tries the entry as an id, then as a program name, so an entry "chess" shows as "Chess" if a
// program of that name is installed. A known id with a blank name goes straight to the fallback
// label.
QString BlockedAppsOverviewSection::label(const std::string& id) const {
    const std::string* name = nullptr;
    if (auto it = byId_.find(id); it != byId_.end())
        name = &it->second.name;
    else if (auto n = byName_.find(trimLower(id)); n != byName_.end())
        name = &n->second;
    if (name && !trimLower(*name).empty()) return QString::fromStdString(*name);
    return QString::fromStdString(fallbackAppLabel(id));
}

// Merges both lists without blanks or exact duplicates, then derives each tag from where the id
// occurs. A running break takes precedence over the origin: an app in both lists reads "Default +
// rule" only while it is not on break.
std::vector<BlockedAppsOverviewSection::Listed> BlockedAppsOverviewSection::listed() const {
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
        if (trimLower(id).empty()) return;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (const auto& a : o_.defaultApps) add(a);
    for (const auto& a : o_.ruleApps) add(a);
    std::vector<Listed> out;
    for (const auto& id : ids) {
        const bool inDefault = std::find(o_.defaultApps.begin(), o_.defaultApps.end(), id) != o_.defaultApps.end();
        const bool inRule = o_.ruleApps.count(id) > 0;
        const bool onBreak = breakSeconds_ >= 1 && (!breakApp_ || *breakApp_ == id);
        const QString tag = onBreak               ? QString::fromStdString(unblockLeftLabel(breakSeconds_))
                            : inDefault && inRule ? QStringLiteral("Default + rule")
                            : inDefault           ? QStringLiteral("Default")
                                                  : QStringLiteral("Rule");
        out.push_back({id, label(id), tag, onBreak});
    }
    // Compares UTF-16 code units rather than by locale, so "Zoo" comes before "apple". Being
    // stable, the sort keeps default apps ahead of rule apps with the same label.
    std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        return a.label.toStdU16String() < b.label.toStdU16String();
    });
    return out;
}

void BlockedAppsOverviewSection::setOptions(Options options) {
    o_ = std::move(options);
    rebuild();
}

void BlockedAppsOverviewSection::rebuild() {
    auto apps = listed();
    Shown shown{apps, o_.blockingOff, o_.accent.rgba()};
    // The break's countdown changes a tag once a minute and the rules notify every 30 s while one
    // enforces; the pucks are made again only when what they show changes.
    if (built_ && shown == shown_) return;
    built_ = true;
    ++builds_;
    shown_ = std::move(shown);
    // deleteLater() waits for the event loop, so the old content is hidden at once to keep it from
    // showing beside the new. The delay also matters when the rebuild comes from a click on the
    // manage button, which is part of that content and still handling its signal.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget();
    auto* v = new QVBoxLayout(content_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    const QColor accent = o_.accent;
    count_ = QString::number(apps.size());
    warning_ = false;
    headerLine_.clear();
    if (o_.showHeader) {
        auto* head = new QHBoxLayout();
        head->setSpacing(8);
        auto* lock = new ui::IconView(icons::lock, 18);
        lock->setColor(accent);
        head->addWidget(lock);
        head->addWidget(line(QStringLiteral("Blocked apps"), [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        }, 1), 1);
        head->addWidget(line(count_, [accent](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(accent);
        }, 1));
        v->addLayout(head);
    }
    if (o_.showHeader || o_.showLine) {
        // The warning replaces the explanatory line, and headerLine_ then stays empty. With
        // nothing listed there is nothing to warn about, so the normal line is shown even while
        // blocking is off.
        if (o_.blockingOff && !apps.empty()) {
            warning_ = true;
            auto* row = new QHBoxLayout();
            row->setSpacing(8);
            auto* icon = new ui::IconView(icons::warning, 16);
            icon->setColor(kAlertRed);
            row->addWidget(icon, 0, Qt::AlignTop);
            row->addWidget(line(QStringLiteral("App blocking is off — these aren't being blocked."), [](const QWidget* w) {
                return Theme::of(w).textTheme.bodySmall.withWeight(700).withColor(kAlertRed);
            }), 1);
            v->addLayout(row);
        } else {
            // Counts only apps that rules add to the default list: defaults a and b with rule apps
            // b and c give " 1 from rules."
            int fromRules = 0;
            for (const auto& a : o_.ruleApps)
                if (!trimLower(a).empty() &&
                    std::find(o_.defaultApps.begin(), o_.defaultApps.end(), a) == o_.defaultApps.end())
                    ++fromRules;
            headerLine_ = QStringLiteral("What focus sessions and active rules shut off.");
            if (fromRules > 0) headerLine_ += QStringLiteral(" %1 from rules.").arg(fromRules);
            v->addWidget(line(headerLine_, [](const QWidget* w) {
                return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
            }));
        }
    }
    QList<QWidget*> pucks;
    auto* manage = new ManagePuck(accent, o_.onManage);
    // Points into the content just made, so a pointer taken from manageButton() must not be kept
    // across a rebuild.
    manage_ = manage;
    pucks << manage;
    for (const auto& a : apps) {
        const auto it = byId_.find(a.id);
        pucks << new BlockedAppPuck(a.label, a.tag, it == byId_.end() ? std::string() : it->second.icon, accent,
                                    a.onBreak);
    }
    const R r = R::of(this);
    if (o_.wrap) {
        auto* host = new QWidget();
        auto* wrap = new WrapLayout(host);
        wrap->setSpacings(14, 16);
        for (QWidget* p : pucks) wrap->addWidget(p);
        v->addWidget(host);
    } else {
        auto* row = new QWidget();
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(14);
        for (QWidget* p : pucks) h->addWidget(p, 0, Qt::AlignTop);
        // Takes up the spare width when the row is wider than its pucks, which keeps them together
        // at the left.
        h->addStretch(1);
        auto* scroll = new QScrollArea();
        scroll->setWidget(row);
        styleScrollArea(scroll, this);
        // Lets the row fill the viewport when there are few pucks; with many it keeps its minimum
        // width and scrolls sideways.
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // As tall as the pucks with their texts, and room below them for the scroll bar.
        scroll->setFixedHeight(std::max(static_cast<int>(r.dp(r.isCompactPhone() ? 100 : 110)),
                                        row->sizeHint().height()) + 14);
        v->addWidget(scroll);
    }
    noneYet_ = apps.empty();
    if (noneYet_) v->addWidget(italicNote(QStringLiteral("None yet — click Manage apps to choose.")));
    v->addStretch(1);  // a taller page leaves its room below the list, not between list and note
    // Until here the content has no parent; adding it to the layout hands it and everything inside
    // it to the section.
    layout()->addWidget(content_);
}

}  // namespace tavix
