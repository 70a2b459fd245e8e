#include "app/screens/rules/rules_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/providers/focus_rules_provider.h"
#include "app/providers/timer_source.h"
#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/rules/category_cards.h"
#include "app/screens/rules/rule_flow.h"
#include "app/screens/common/sheet_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/responsive_columns.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kAlertRed = QColor::fromRgba(0xFFE74C3C);

using Opener = std::function<void(QWidget*, std::string, QString, std::int64_t)>;
Opener& opener() {
    static Opener fn;
    return fn;
}

std::string trimLower(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    std::string out = s.substr(b, e - b + 1);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

double blockedRailHeight(const R& r) { return r.dp(r.w() < 380 ? 118 : r.isTablet() ? 146 : 132); }
double bubbleWidth(const R& r) { return r.dp(r.w() < 380 ? 88 : r.isTablet() ? 118 : 104); }
double bubbleIconSize(const R& r) { return r.dp(r.w() < 380 ? 66 : r.isTablet() ? 86 : 78); }
double rulesRailHeight(const R& r) { return r.dp(r.w() < 380 ? 214 : r.isTablet() ? 248 : 230); }
double ruleCardWidth(const R& r) { return r.dp(r.w() < 380 ? 184 : r.isTablet() ? 236 : 210); }

void go(const QWidget* context, const QString& path) {
    if (ui::Router* router = ui::Router::of(context)) router->go(path);
}

// A horizontally scrolling row.
QWidget* hRail(const QList<QWidget*>& items, int height, int gap) {
    auto* row = new QWidget();
    auto* l = new QHBoxLayout(row);
    // The horizontal bar (10 px) sits below the viewport; the row may not be taller than what is left
    // of the fixed height, or the rail also scrolls (and shows a bar) vertically.
    l->setContentsMargins(0, 0, 0, 6);
    l->setSpacing(gap);
    for (QWidget* w : items) l->addWidget(w, 0, Qt::AlignTop);
    l->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(row);
    styleScrollArea(scroll, nullptr);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(height + 16);
    return scroll;
}

KitText* makeText(const QString& s, std::function<TextStyle(const QWidget*)> style) {
    auto* t = new KitText(s, std::move(style));
    return t;
}

// A heading's icon in the heading's text colour, following the theme.
class HeadingIcon : public ui::IconView {
  public:
    using ui::IconView::IconView;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Show || e->type() == QEvent::PaletteChange || e->type() == QEvent::ParentChange)
            setColor(TavixPalette::tavixOnSurface(this));
        return ui::IconView::event(e);
    }
};

// Icon, title, status and the round add button; a tap action makes the row a button.
class SectionTitle : public QAbstractButton {
  public:
    SectionTitle(ui::IconGlyph icon, const QString& title, const QString& status, const QColor& statusColour,
                 std::function<void()> onAdd) {
        setAccessibleName(title);
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addWidget(new HeadingIcon(icon, 15));
        auto* t = makeText(title, [](const QWidget* w) {
            const R r = R::of(w);
            return Theme::of(w).textTheme.titleLarge.withSize(r.sp(r.isCompactPhone() ? 20 : 22)).withWeight(800)
                .withColor(TavixPalette::tavixOnSurface(w));
        });
        t->setMaxLines(1);
        l->addWidget(t, 1);
        if (!status.isEmpty()) {
            auto* s = makeText(status, [statusColour](const QWidget* w) {
                return Theme::of(w).textTheme.labelLarge.withWeight(800).withColor(statusColour);
            });
            s->setObjectName(QStringLiteral("sectionStatus"));
            l->addWidget(s);
        }
        if (onAdd) {
            auto* add = new RoundSheetAction(std::move(onAdd), icons::add, true);
            add->setAccent(colors::accent());
            add->setAccessibleName(QStringLiteral("Add rule"));
            l->addWidget(add);
        }
        setCursor(Qt::PointingHandCursor);
    }
    QString status() const {
        auto* s = findChild<KitText*>(QStringLiteral("sectionStatus"));
        return s ? s->text() : QString();
    }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

class RailCard : public KitWidget {
  public:
    RailCard(ui::IconGlyph icon, const QColor& colour, const QString& title, const QString& message) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(16, 14, 16, 14);
        l->setSpacing(14);
        auto* glyph = new ui::IconView(icon, 26);
        glyph->setColor(colour);
        l->addWidget(glyph, 0, Qt::AlignTop);
        auto* col = new QVBoxLayout();
        col->setSpacing(4);
        col->addWidget(makeText(title, [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        }));
        auto* m = makeText(message, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withHeight(1.35).withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        m->setWordWrap(true);
        col->addWidget(m);
        l->addLayout(col, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.34), 1));
        p.setBrush(TavixPalette::tavixSurface(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    }
};

class AddRuleCard : public QAbstractButton {
  public:
    AddRuleCard(const QColor& accent, std::function<void()> onAdd) : accent_(accent) {
        setAccessibleName(QStringLiteral("Add rule"));
        setCursor(Qt::PointingHandCursor);
        connect(this, &QAbstractButton::clicked, this, [fn = std::move(onAdd)] { fn(); });
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(18, 18, 18, 18);
        l->setSpacing(6);
        l->addStretch(1);
        l->addWidget(makeText(QStringLiteral("Add rule"), [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        }));
        auto* m = makeText(QStringLiteral("Create another automatic block window."), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withHeight(1.3).withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        m->setWordWrap(true);
        l->addWidget(m);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(accent_, 0.32), 1.2));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 22, 22);
        const QRectF circle(18, 18, 46, 46);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(accent_, 0.16));
        p.drawEllipse(circle);
        ui::paintIcon(p, circle, icons::add, 24, accent_);
    }

  private:
    QColor accent_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

BlockedAppBubble::BlockedAppBubble(QString label, std::string iconBase64, QString status, QColor ring, bool badge,
                                   bool onBreak, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), status_(std::move(status)), ring_(ring), badge_(badge),
      onBreak_(onBreak) {
    setAccessibleName(label_);
    setCursor(Qt::PointingHandCursor);
    const R r = R::of(this);
    const int circle = static_cast<int>(bubbleIconSize(r));
    avatar_ = new AppAvatar(iconBase64, static_cast<int>(circle * 0.62), this);
    name_ = makeText(label_, [](const QWidget* w) {
        return Theme::of(w).textTheme.labelLarge.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    name_->setParent(this);
    name_->setMaxLines(1);
    name_->setAlignment(Qt::AlignHCenter);
    statusText_ = makeText(status_, [ring](const QWidget* w) {
        return Theme::of(w).textTheme.labelSmall.withWeight(700).withColor(ring);
    });
    statusText_->setParent(this);
    statusText_->setMaxLines(1);
    statusText_->setAlignment(Qt::AlignHCenter);
    const int width = static_cast<int>(bubbleWidth(r));
    setFixedSize(width, static_cast<int>(blockedRailHeight(r)));
    const int left = (width - circle) / 2;
    const int inner = static_cast<int>(circle * 0.62);
    avatar_->setGeometry(left + (circle - inner) / 2, 4 + (circle - inner) / 2, inner, inner);
    const int textTop = 4 + circle + 6;
    const int lineH = name_->sizeHint().height();
    name_->setGeometry(0, textTop, width, lineH);
    statusText_->setGeometry(0, textTop + lineH, width, statusText_->sizeHint().height());
}

QSize BlockedAppBubble::sizeHint() const { return size(); }

void BlockedAppBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double circle = bubbleIconSize(R::of(this));
    const QRectF ringRect((width() - circle) / 2 + 1.25, 4 + 1.25, circle - 2.5, circle - 2.5);
    if (badge_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(ring_, 0.12));
        p.drawEllipse(ringRect.adjusted(-3, -3, 3, 3));
    }
    p.setBrush(TavixPalette::tavixSurface(this));
    p.setPen(QPen(ring_, 2.5));
    p.drawEllipse(ringRect);
    if (badge_) {
        const double size = std::clamp(circle * 0.42, R::of(this).dp(30), R::of(this).dp(38)) * 0.8;
        const QRectF badge(ringRect.right() - size * 0.8, ringRect.bottom() - size * 0.8, size, size);
        p.setPen(QPen(TavixPalette::tavixPageBackground(this), 2));
        p.setBrush(ring_);
        p.drawEllipse(badge);
        ui::paintIcon(p, badge, onBreak_ ? icons::lockOpen : icons::lock, size * 0.55, readableOn(ring_));
    }
}

// ---------------------------------------------------------------------------------------------

HorizontalRuleCard::HorizontalRuleCard(const FocusRule& rule, const rulescreen::RuleCardStatus& status,
                                       const QColor& modeAccent, QWidget* parent)
    : QAbstractButton(parent), rule_(rule), status_(status), accent_(modeAccent) {
    setAccessibleName(QString::fromStdString(rule.name));
    setCursor(Qt::PointingHandCursor);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(16, 16, 16, 14);
    l->setSpacing(6);
    l->addSpacing(40);  // the glyph row is painted
    l->addStretch(1);
    auto* pill = makeText(QString::fromStdString(status.label), [this](const QWidget* w) {
        return Theme::of(w).textTheme.labelMedium.withWeight(800).withColor(statusColor());
    });
    pill_ = pill;
    pill->setObjectName(QStringLiteral("statusPill"));
    pill->setMaxLines(1);
    pill->setContentsMargins(10, 4, 10, 4);
    auto* pillRow = new QHBoxLayout();
    pillRow->addWidget(pill);
    pillRow->addStretch(1);
    l->addLayout(pillRow);
    auto* name = makeText(QString::fromStdString(rule.name), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    });
    name->setWordWrap(true);
    name->setMaxLines(2);
    l->addWidget(name);
    auto* apps = makeText(QString::fromStdString(status.appsLine), [this](const QWidget* w) {
        const bool off = status_.state == rulescreen::CardState::notBlocking;
        return Theme::of(w).textTheme.bodySmall.withWeight(off ? 700 : 500)
            .withColor(off ? kAlertRed : TavixPalette::tavixOnSurfaceVariant(w));
    });
    apps_ = apps;
    apps->setMaxLines(1);
    l->addWidget(apps);
    auto* foot = new QHBoxLayout();
    switch_ = new AccentSwitch(rule.enabled);
    switch_->setAccessibleName(QStringLiteral("Rule on"));
    foot->addWidget(switch_);
    foot->addStretch(1);
    auto* chevron = new ui::IconView(icons::chevronRight, 20);
    foot->addWidget(chevron);
    l->addLayout(foot);
    connect(switch_, &QAbstractButton::clicked, this, [this] {
        const bool wanted = switch_->isChecked();
        switch_->setChecked(rule_.enabled);  // the rule state decides
        emit toggled(wanted);
    });
}

void HorizontalRuleCard::setStatus(const rulescreen::RuleCardStatus& status) {
    if (status.state == status_.state && status.label == status_.label && status.appsLine == status_.appsLine) return;
    const bool restyle = status.state != status_.state;
    status_ = status;
    pill_->setText(QString::fromStdString(status.label));
    apps_->setText(QString::fromStdString(status.appsLine));
    if (restyle) {
        pill_->setStyleFn([this](const QWidget* w) {
            return Theme::of(w).textTheme.labelMedium.withWeight(800).withColor(statusColor());
        });
        apps_->setStyleFn([this](const QWidget* w) {
            const bool off = status_.state == rulescreen::CardState::notBlocking;
            return Theme::of(w).textTheme.bodySmall.withWeight(off ? 700 : 500)
                .withColor(off ? kAlertRed : TavixPalette::tavixOnSurfaceVariant(w));
        });
    }
    update();
}

QColor HorizontalRuleCard::statusColor() const {
    switch (status_.state) {
        case rulescreen::CardState::paused:
            return colors::accent();
        case rulescreen::CardState::notBlocking:
            return kAlertRed;
        case rulescreen::CardState::active:
            return accent_;
        case rulescreen::CardState::idle:
            break;
    }
    return TavixPalette::tavixOnSurfaceVariant(this);
}

void HorizontalRuleCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = statusColor();
    QColor fill, border;
    switch (status_.state) {
        case rulescreen::CardState::paused:
            fill = colors::withAlpha(c, 0.07), border = colors::withAlpha(c, 0.42);
            break;
        case rulescreen::CardState::notBlocking:
            fill = colors::withAlpha(c, 0.10), border = colors::withAlpha(c, 0.50);
            break;
        case rulescreen::CardState::active:
            fill = colors::withAlpha(c, 0.10), border = colors::withAlpha(c, 0.46);
            break;
        case rulescreen::CardState::idle:
            fill = TavixPalette::tavixSurface(this);
            border = colors::withAlpha(TavixPalette::tavixOutline(this), 0.34);
    }
    p.setBrush(TavixPalette::tavixSurface(this));
    p.setPen(Qt::NoPen);
    const QRectF box = QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6);
    p.drawRoundedRect(box, 22, 22);
    p.setBrush(fill);
    p.setPen(QPen(border, 1.2));
    p.drawRoundedRect(box, 22, 22);

    const bool active = status_.state == rulescreen::CardState::active ||
                        status_.state == rulescreen::CardState::notBlocking;
    auto glyph = [&](const QRectF& r, ui::IconGlyph icon) {
        p.setBrush(colors::withAlpha(c, active ? 0.18 : 0.10));
        p.setPen(QPen(colors::withAlpha(c, active ? 0.42 : 0.16), 1));
        p.drawRoundedRect(r, 10, 10);
        ui::paintIcon(p, r, icon, 19, c);
    };
    ui::IconGlyph kind = icons::schedule;
    if (status_.state == rulescreen::CardState::paused)
        kind = icons::pause;
    else if (rule_.type == FocusRuleType::timeLimit)
        kind = icons::hourglass;
    else if (rule_.type == FocusRuleType::openLimit)
        kind = ui::IconGlyph{0xe936};
    glyph(QRectF(16, 16, 34, 34), kind);
    ui::paintIcon(p, QRectF(54, 16, 24, 34), ui::IconGlyph{0xeac9}, 18, colors::withAlpha(c, 0.55));
    glyph(QRectF(82, 16, 34, 34), rule_.isAllowOnly ? ui::IconGlyph{0xe8e8} : ui::IconGlyph{0xe897});

    // The status pill behind its label.
    if (auto* pill = findChild<KitText*>(QStringLiteral("statusPill"))) {
        const QRectF r = QRectF(pill->geometry()).adjusted(-1, 0, 1, 0);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(c, active ? 0.18 : 0.12));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
}

// ---------------------------------------------------------------------------------------------

FocusRulesScreen::FocusRulesScreen(FocusRulesProvider* rules, QWidget* parent)
    : KitWidget(parent), rules_(rules) {
    setAccessibleName(QStringLiteral("FocusRulesScreen"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    page_ = new ObsidianScaffold(QStringLiteral("AUTO BLOCKING"), QStringLiteral("Rules"));
    page_->setSubtitle(QStringLiteral("Schedules that block apps on their own."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        ui::Router* router = ui::Router::of(this);
        if (!router) return;
        if (router->canPop())
            router->pop();
        else
            router->go(QStringLiteral("/dashboard"));
    });
    page_->setLeading(back);
    l->addWidget(page_);

    breakTicker_ = new QTimer(this);
    breakTicker_->setInterval(1000);
    connect(breakTicker_, &QTimer::timeout, this, [this] {
        if (breakSeconds_ > 1) {
            --breakSeconds_;
            rebuild();
        } else {
            breakSeconds_ = 0;
            breakTicker_->stop();
            rebuild();
            fireAndForget(loadBreak(), "[Rules] break state");
        }
    });
    refreshTimer_ = TimerSource::instance().createTimer();
    refreshTimer_->start(std::chrono::seconds(10), [this] { refresh(); });
    connect(&this->rules(), &FocusRulesProvider::changed, this, &FocusRulesScreen::rebuild);
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, &FocusRulesScreen::refresh);
    rebuild();

    // App names: the cache at once, the installed-app list (without icons) a little later.
    applyMeta({});
    std::vector<std::map<std::string, std::string>> cached;
    for (const auto& [id, name] : TavixDeviceControlService::cachedAppNames())
        cached.push_back({{"packageName", id}, {"name", name}, {"iconBase64", ""}});
    if (!cached.empty()) {
        applyMeta(cached);
        rebuild();
    }
    QTimer::singleShot(350, this, [this] { fireAndForget(loadMeta(), "[Rules] app names"); });
    fireAndForget(loadBreak(), "[Rules] break state");
    QTimer::singleShot(0, this, [this] { fireAndForget(this->rules().seedStarterRulesFromInstalledApps(), "[Rules] seed"); });
}

FocusRulesScreen::~FocusRulesScreen() {
    *alive_ = false;
    if (refreshTimer_) refreshTimer_->stop();
}

FocusRulesProvider& FocusRulesScreen::rules() const { return rules_ ? *rules_ : RuleFlow::rules(); }
std::string FocusRulesScreen::mode() const { return sheetMode(); }

void FocusRulesScreen::setAppOpener(Opener fn) { opener() = std::move(fn); }

QCoro::Task<> FocusRulesScreen::loadMeta() {
    auto alive = alive_;
    std::vector<InstalledApp> apps;
    try {
        apps = co_await TavixDeviceControlService::getInstalledApps(false);
    } catch (...) {
        co_return;
    }
    if (!*alive || apps.empty()) co_return;
    applyMeta(apps);
    rebuild();
}

QCoro::Task<> FocusRulesScreen::loadBreak() {
    auto alive = alive_;
    std::int64_t seconds = 0;
    std::optional<std::string> app;
    try {
        seconds = co_await TavixDeviceControlService::activeBreakRemainingSeconds();
        if (seconds >= 1) app = co_await TavixDeviceControlService::activeBreakPackageName();
    } catch (...) {
        seconds = 0;
    }
    if (!*alive) co_return;
    setBreak(seconds, app);
}

void FocusRulesScreen::setBreak(std::int64_t seconds, std::optional<std::string> app) {
    breakSeconds_ = std::max<std::int64_t>(0, seconds);
    breakApp_ = breakSeconds_ >= 1 ? std::move(app) : std::nullopt;
    if (breakSeconds_ < 1)
        breakTicker_->stop();
    else if (!breakTicker_->isActive())
        breakTicker_->start();
    rebuild();
}

bool FocusRulesScreen::isAppOnBreak(const std::string& appId) const {
    return breakSeconds_ >= 1 && (!breakApp_ || *breakApp_ == appId);
}

void FocusRulesScreen::applyMeta(const std::vector<std::map<std::string, std::string>>& entries) {
    std::map<std::string, std::map<std::string, std::string>> byId, byName;
    for (const auto& e : entries) {
        const auto id = e.find("packageName");
        byId[id == e.end() ? std::string() : id->second] = e;
        const auto name = e.find("name");
        byName[name == e.end() ? std::string() : trimLower(name->second)] = e;
    }
    byName.erase(std::string());
    byId_ = std::move(byId);
    byName_ = std::move(byName);
}

QString FocusRulesScreen::label(const std::string& appId) const {
    const std::map<std::string, std::string>* entry = nullptr;
    if (auto it = byId_.find(appId); it != byId_.end())
        entry = &it->second;
    else if (auto n = byName_.find(trimLower(appId)); n != byName_.end())
        entry = &n->second;
    if (entry) {
        if (auto name = entry->find("name"); name != entry->end() && !trimLower(name->second).empty())
            return QString::fromStdString(name->second).trimmed();
    }
    return QString::fromStdString(rulescreen::fallbackAppLabel(appId));
}

std::string FocusRulesScreen::icon(const std::string& appId) const {
    const std::map<std::string, std::string>* entry = nullptr;
    if (auto it = byId_.find(appId); it != byId_.end())
        entry = &it->second;
    else if (auto n = byName_.find(trimLower(appId)); n != byName_.end())
        entry = &n->second;
    if (!entry) return {};
    auto icon = entry->find("iconBase64");
    return icon == entry->end() ? std::string() : icon->second;
}

void FocusRulesScreen::restyle() {
    const bool desktop = r().isDesktop();
    if (desktop != wasDesktop_) {
        wasDesktop_ = desktop;
        rebuild();
    }
}

void FocusRulesScreen::rebuild() {
    ++rebuilds_;
    ++bodyBuilds_;
    wasDesktop_ = r().isDesktop();
    page_->setScrollOnDesktop(false);
    cards_.clear();
    // The old body goes at the next turn of the event loop; hide it now so nothing reaches it.
    if (QWidget* old = page_->body()) old->hide();
    page_->setBody(buildBody());
    shownShape_ = shape();
}

std::string FocusRulesScreen::shape() const {
    const FocusRulesProvider& state = rules();
    std::string key;
    key += r().isDesktop() ? 'D' : 'N';
    key += empty_ ? 'E' : '-';
    key += blocked_.blockingOff ? 'O' : '-';
    key += title_.title + '|' + title_.trailing + '|' + banner_.toStdString() + '|';
    key += std::to_string(breakSeconds_) + '|' + (breakApp_ ? *breakApp_ : std::string()) + '|';
    for (const auto& app : blocked_.apps) key += app + ',';
    key += '|';
    for (const FocusRule& rule : state.rules()) key += rule.id + ',';
    return key;
}

void FocusRulesScreen::refresh() {
    FocusRulesProvider& state = rules();
    const DateTime now = DateTime::now();
    const bool suspended = state.isOnVacation() || state.isEmergencyPassActive();
    const bool wasEmpty = empty_;
    const QString banner = banner_;
    blocked_ = rulescreen::blockedNow(state.rules(), now, suspended, state.canEnforce());
    std::size_t onBreak = 0;
    for (const auto& app : blocked_.apps)
        if (isAppOnBreak(app)) ++onBreak;
    title_ = rulescreen::blockedTitle(blocked_.apps.size(), onBreak, breakSeconds_, blocked_.blockingOff);
    empty_ = state.rules().empty();
    if (suspended && state.isOnVacation() && state.vacationEnd()) {
        const DateTime end = state.vacationEnd()->toLocal();
        banner_ = QStringLiteral("Vacation mode — rules are off until %1/%2").arg(end.day()).arg(end.month());
    } else if (suspended && state.emergencyPassEnd()) {
        banner_ = QStringLiteral("Emergency pass active — rules resume at ") +
                  QString::fromStdString(FocusRule::formatTime(state.emergencyPassEnd()->toLocal().minuteOfDay()));
    } else {
        banner_.clear();
    }
    const bool cardsAlive = std::all_of(cards_.begin(), cards_.end(), [](const auto& c) { return !c.second.isNull(); });
    if (wasEmpty != empty_ || banner != banner_ || shape() != shownShape_ || !cardsAlive ||
        cards_.size() != state.rules().size()) {
        rebuild();
        return;
    }
    ++rebuilds_;
    const auto& list = state.rules();
    for (std::size_t i = 0; i < list.size(); ++i)
        cards_[i].second->setStatus(rulescreen::ruleCardStatus(list[i], now, suspended, state.canEnforce()));
}

QWidget* FocusRulesScreen::buildBody() {
    FocusRulesProvider& state = rules();
    const DateTime now = DateTime::now();
    const bool suspended = state.isOnVacation() || state.isEmergencyPassActive();
    blocked_ = rulescreen::blockedNow(state.rules(), now, suspended, state.canEnforce());
    std::size_t onBreak = 0;
    for (const auto& app : blocked_.apps)
        if (isAppOnBreak(app)) ++onBreak;
    title_ = rulescreen::blockedTitle(blocked_.apps.size(), onBreak, breakSeconds_, blocked_.blockingOff);
    banner_.clear();
    empty_ = state.rules().empty();
    if (empty_) {
        EmptyStateOptions o;
        o.icon = icons::calendar;
        o.title = QStringLiteral("No rules yet");
        o.message = QStringLiteral(
            "As soon as TAVIX can see your apps, it sets up a few rules that block your most distracting ones "
            "on a repeating schedule — no need to start anything. Add your own any time.");
        o.actionLabel = QStringLiteral("Create a custom rule");
        o.onAction = [this] { onAdd(); };
        auto* e = new TavixEmptyState(o);
        if (e->actionButton()) e->actionButton()->setFillColor(colors::accent());
        return e;
    }
    QList<QWidget*> children;
    if (suspended) children << buildBanner();
    const bool desktop = r().isDesktop();
    if (desktop) {
        auto header = [](ui::IconGlyph icon, QString title) {
            return [icon, title]() -> QWidget* {
                auto* w = new QWidget();
                auto* l = new QHBoxLayout(w);
                l->setContentsMargins(0, 0, 0, 0);
                l->setSpacing(8);
                l->addWidget(new HeadingIcon(icon, 14), 0, Qt::AlignVCenter);
                l->addWidget(makeText(title, [](const QWidget* w) {
                    return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(20)).withWeight(800)
                        .withColor(TavixPalette::tavixOnSurface(w));
                }), 1, Qt::AlignVCenter);
                return w;
            };
        };
        children << new ResponsiveColumnSection(header(icons::lock, QStringLiteral("Blocked apps")), buildBlocked(false));
        children << new ResponsiveColumnSection(header(icons::apps, QStringLiteral("App categories")),
                                                new AppCategoryCards(false));
        children << new ResponsiveColumnSection(header(icons::schedule, QStringLiteral("Rules")), buildRules(false));
    } else {
        auto* both = new QWidget();
        auto* l = new QVBoxLayout(both);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        l->addWidget(buildBlocked(true));
        const R rr = r();
        l->addSpacing(static_cast<int>(rr.dp(rr.isCompactPhone() ? 18 : rr.isTablet() ? 30 : 24)));
        l->addWidget(buildRules(true));
        l->addSpacing(static_cast<int>(rr.dp(rr.isCompactPhone() ? 18 : 24)));
        l->addWidget(new AppCategoryCards(true));
        children << both;
    }
    return new ResponsiveColumns(children, 16, desktop);
}

QWidget* FocusRulesScreen::buildBanner() {
    FocusRulesProvider& state = rules();
    auto* w = new QWidget();
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(14, 12, 14, 12);
    l->setSpacing(10);
    auto* glyph = new ui::IconView(icons::pause, 20);
    glyph->setColor(colors::accent());
    l->addWidget(glyph);
    if (state.isOnVacation() && state.vacationEnd()) {
        const DateTime end = state.vacationEnd()->toLocal();
        banner_ = QStringLiteral("Vacation mode — rules are off until %1/%2").arg(end.day()).arg(end.month());
    } else if (state.emergencyPassEnd()) {
        banner_ = QStringLiteral("Emergency pass active — rules resume at ") +
                  QString::fromStdString(FocusRule::formatTime(state.emergencyPassEnd()->toLocal().minuteOfDay()));
    }
    auto* t = makeText(banner_, [](const QWidget* w) {
        return Theme::of(w).textTheme.bodyMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
    });
    t->setWordWrap(true);
    l->addWidget(t, 1);
    if (state.isOnVacation()) {
        auto* end = new TavixButton(TavixButton::Kind::Text, QStringLiteral("End"));
        end->setTextColor(colors::accent());
        connect(end, &QAbstractButton::clicked, this, [this] { fireAndForget(rules().endVacation(), "[Rules] end vacation"); });
        l->addWidget(end);
    }
    auto* frame = new ObsidianSurface(w);
    frame->setPaddingPx(QMarginsF(0, 0, 0, 0));
    frame->setColor(colors::withAlpha(colors::accent(), 0.12));
    frame->setBorderColor(colors::withAlpha(colors::accent(), 0.45));
    return frame;
}

QWidget* FocusRulesScreen::buildBlocked(bool withTitle) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    const bool off = blocked_.blockingOff;
    if (withTitle) {
        auto* t = new SectionTitle(off ? icons::lockOpen : icons::lock, QString::fromStdString(title_.title),
                                   QString::fromStdString(title_.trailing), off ? kAlertRed : colors::accent(), {});
        t->setObjectName(QStringLiteral("blockedTitle"));
        if (off) connect(t, &QAbstractButton::clicked, this, [this] { go(this, QStringLiteral("/settings")); });
        l->addWidget(t);
    }
    if (blocked_.apps.empty()) {
        l->addWidget(new RailCard(icons::shield, colors::accent(), QStringLiteral("Clear right now"),
                                  QStringLiteral("No rule window is actively blocking apps.")));
        return w;
    }
    std::vector<std::pair<QString, std::string>> ordered;
    for (const auto& app : blocked_.apps) ordered.emplace_back(label(app), app);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0; });
    const QColor accent = modeAccent(QString::fromStdString(mode()));
    QList<QWidget*> bubbles;
    for (const auto& [name, id] : ordered) {
        const bool onBreak = isAppOnBreak(id);
        const QColor ring = off ? TavixPalette::tavixOnSurfaceVariant(this) : onBreak ? colors::accent() : accent;
        auto* b = new BlockedAppBubble(name, icon(id), QString::fromStdString(rulescreen::bubbleStatus(off, onBreak, breakSeconds_)),
                                       ring, !off, onBreak);
        connect(b, &QAbstractButton::clicked, this, [this, id = id] {
            if (blocked_.blockingOff)
                go(this, QStringLiteral("/settings"));
            else
                openApp(id);
        });
        bubbles << b;
    }
    const R rr = r();
    l->addWidget(hRail(bubbles, static_cast<int>(blockedRailHeight(rr)), rr.isCompactPhone() ? 12 : 16));
    return w;
}

QWidget* FocusRulesScreen::buildRules(bool withTitle) {
    FocusRulesProvider& state = rules();
    const DateTime now = DateTime::now();
    const bool suspended = state.isOnVacation() || state.isEmergencyPassActive();
    const QColor accent = modeAccent(QString::fromStdString(mode()));
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    if (withTitle)
        l->addWidget(new SectionTitle(icons::schedule, QStringLiteral("Rules"), QString::number(state.rules().size()),
                                      colors::accent(), [this] { onAdd(); }));
    QList<QWidget*> cards;
    for (const FocusRule& rule : state.rules()) {
        auto* card = new HorizontalRuleCard(rule, rulescreen::ruleCardStatus(rule, now, suspended, state.canEnforce()),
                                            accent);
        cards_.emplace_back(rule.id, card);
        connect(card, &HorizontalRuleCard::toggled, this, [this, rule](bool on) { onToggle(rule, on); });
        connect(card, &QAbstractButton::clicked, this, [this, rule] { onTap(rule); });
        cards << card;
    }
    cards << new AddRuleCard(accent, [this] { onAdd(); });
    const R rr = r();
    const int height = static_cast<int>(rulesRailHeight(rr));
    if (rr.isDesktop()) {
        auto* grid = new QWidget();
        auto* g = new QGridLayout(grid);
        g->setContentsMargins(0, 0, 0, 0);
        g->setSpacing(static_cast<int>(rr.dp(14)));
        const int columns = 2;
        for (int i = 0; i < cards.size(); ++i) {
            cards[i]->setFixedHeight(height);
            cards[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            cards[i]->setMinimumWidth(0);
            g->addWidget(cards[i], i / columns, i % columns);
        }
        l->addWidget(grid);
    } else {
        for (QWidget* c : cards) c->setFixedSize(static_cast<int>(ruleCardWidth(rr)), height);
        l->addWidget(hRail(cards, height, rr.isCompactPhone() ? 12 : 14));
    }
    return w;
}

void FocusRulesScreen::onTap(const FocusRule& rule) {
    if (rule.isActiveNow(DateTime::now())) {
        SnackOptions o;
        o.durationMs = 4000;
        showTavixSnack(page_->body() ? page_->body() : page_, QStringLiteral("This rule is enforcing right now. Use an emergency pass or wait for the window to end."), o);
        return;
    }
    fireAndForget(RuleFlow::open(this, rule), "[Rules] open rule");
}

void FocusRulesScreen::onAdd() { fireAndForget(RuleFlow::start(this), "[Rules] new rule"); }

void FocusRulesScreen::onToggle(const FocusRule& rule, bool value) {
    if (!value) {
        if (auto reason = ruleToggleOffBlockedReason(rule, mode())) {
            showTavixSnack(page_->body() ? page_->body() : page_, QString::fromStdString(*reason));
            return;
        }
        fireAndForget(rules().toggleRule(rule.id, false), "[Rules] switch off");
        return;
    }
    fireAndForget(rules().toggleRule(rule.id, true), "[Rules] switch on");
}

void FocusRulesScreen::openApp(const std::string& appId) {
    const QString name = label(appId);
    const std::int64_t seconds = isAppOnBreak(appId) ? breakSeconds_ : 0;
    if (opener()) {
        opener()(this, appId, name, seconds);
        return;
    }
    fireAndForget(unblock(appId, name, seconds), "[Rules] unblock");
}

QCoro::Task<> FocusRulesScreen::unblock(std::string appId, QString name, std::int64_t seconds) {
    auto alive = alive_;
    const auto granted = co_await AppDetailScreen::runUnblockFlow(this, appId, name, seconds);
    if (!*alive || !granted) co_return;
    co_await loadBreak();
}

}  // namespace tavix
