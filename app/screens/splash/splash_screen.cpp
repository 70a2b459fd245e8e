/*
 * Shows the animated mark and tagline while the stored profile and sessions load, then sends the
 * router to the page that fits what was found. The constructor builds the column, starts the intro
 * animation and then bootstrap(), and the two run independently of each other. bootstrap() waits
 * for both the loading and a minimum display time, reads any home widget link, and lets
 * chooseRoute() decide. A failed load does not stop it: it routes on whatever state the providers
 * hold.
 */
#include "app/screens/splash/splash_screen.h"

#include <QCoro/QCoroTimer>
#include <QGraphicsEffect>
#include <QPainter>
#include <QRadialGradient>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <exception>

#include "app/providers/focus_provider.h"
#include "app/providers/app_state.h"
#include "app/providers/home_widget_service.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/widgets/brand.h"
#include "app/widgets/loaders.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/curves.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"
#include "engine/ui/shadow.h"

namespace tavix {

namespace {

// The timer lives in the coroutine's frame, so it lasts until the wait is over. The time goes
// through timerMs(), which can alter it.
QCoro::Task<> timerDelay(std::chrono::milliseconds ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ui::MediaInfo::instance().timerMs(static_cast<int>(ms.count())));
    co_await timer;
}

// Empty until setDelay() fills it; bootstrap() then uses timerDelay. It is read once as
// bootstrap() begins, so a replacement must be set before the splash is constructed.
SplashScreen::Delay& delaySlot() {
    static SplashScreen::Delay delay;
    return delay;
}

// The mark in a rounded box with the accent's glow.
class MarkBox : public QWidget {
  public:
    explicit MarkBox(QWidget* parent = nullptr) : QWidget(parent) {
        mark_ = new TavixBrandMark(112, this);
        glow_ = new ui::BoxShadowEffect(this);
        // The widget takes ownership of the effect, so glow_ is never deleted here.
        setGraphicsEffect(glow_);
    }
    // The mark takes its size in its constructor, so a new size means a new mark. A child added to
    // a parent that is already visible stays hidden until show() is called.
    void setEdge(double edge, bool light) {
        edge_ = edge;
        delete mark_;
        mark_ = new TavixBrandMark(edge, this);
        mark_->show();
        setFixedSize(QSizeF(edge, edge).toSize());
        mark_->setGeometry(rect());
        ui::BoxShadow s;
        s.color = colors::withAlpha(colors::accent(), (light ? 46 : 70) / 255.0);
        s.blur = R::of(this).dp(60);
        s.spread = R::of(this).dp(2);
        glow_->setShadows({s});
        // The corner radius grows with the box: an edge of 112 gives 28.
        glow_->setRadius(edge / 4);
    }

  private:
    double edge_ = 112;
    TavixBrandMark* mark_;
    ui::BoxShadowEffect* glow_;
};

// The intro: the column fades in (ease-out cubic) and grows from 94 % to full size (ease-out back,
// which overshoots slightly before settling), about its centre.
class IntroEffect : public QGraphicsEffect {
  public:
    using QGraphicsEffect::QGraphicsEffect;
    void setProgress(double fade, double scale) {
        fade_ = fade;
        scale_ = scale;
        update();
    }

  protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap pm = sourcePixmap(Qt::LogicalCoordinates, &offset);
        if (pm.isNull()) return;
        // The pixmap is measured in device pixels while the painter works in logical ones: 600
        // pixels at a ratio of 2 are 300 wide here. Without the division the centre would be wrong
        // on high-density screens and the column would grow from a point off to the side.
        const QRectF box(offset, QSizeF(pm.size()) / pm.devicePixelRatio());
        painter->save();
        painter->setOpacity(fade_);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // Moving the centre to the origin, scaling and moving back keeps the centre still.
        painter->translate(box.center());
        painter->scale(scale_, scale_);
        painter->translate(-box.center());
        painter->drawPixmap(offset, pm);
        painter->restore();
    }

  private:
    double fade_ = 0;
    double scale_ = 0.94;
};

}  // namespace

void SplashScreen::setDelay(Delay delay) {
    delaySlot() = std::move(delay);
}

// The first match wins, so a launch link counts only for a signed-in user with a finished profile
// and no completed session waiting. A link to "/focus" opened while signed out leads to "/auth".
QString SplashScreen::chooseRoute(bool signedIn, bool onboardingComplete, bool focusCompleted,
                                  const std::optional<QString>& launchRoute) {
    if (!signedIn) return QStringLiteral("/auth");
    if (!onboardingComplete) return QStringLiteral("/complete-profile");
    if (focusCompleted) return QStringLiteral("/focus");
    if (launchRoute) return *launchRoute;
    return QStringLiteral("/dashboard");
}

// All parts of the column must exist before restyle(), which sizes them without null checks.
SplashScreen::SplashScreen(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("SplashScreen"));
    column_ = new QWidget(this);
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addStretch(5);
    // Made without a parent; adding it to the layout hands it to column_, which then owns it.
    auto* box = new MarkBox();
    markBox_ = box;
    col->addWidget(markBox_, 0, Qt::AlignHCenter);
    col->addSpacing(14);
    tagline_ = new KitText(QStringLiteral("Accountability for people building alone"), [](const QWidget* w) {
        return TextStyle{
            TextStyle::Family::Manrope, R::of(w).sp(15), 500, 0, 1.4, TavixPalette::tavixOnSurfaceVariant(w)};
    });
    tagline_->setAlignment(Qt::AlignHCenter);
    tagline_->setWordWrap(true);
    tagline_->setObjectName(QStringLiteral("tagline"));
    col->addWidget(tagline_);
    col->addStretch(5);
    auto* spin = new TavixSpinner();
    spin->setColor(colors::accent());
    spin->setStroke(2.2);
    spinner_ = spin;
    col->addWidget(spinner_, 0, Qt::AlignHCenter);
    bottomGap_ = new QWidget();
    col->addWidget(bottomGap_);

    auto* effect = new IntroEffect(column_);
    fade_ = effect;
    column_->setGraphicsEffect(effect);
    intro_ = new QVariantAnimation(this);
    intro_->setStartValue(0.0);
    intro_->setEndValue(1.0);
    // Kept at 1 ms or more, even if animationMs() gives 0.
    intro_->setDuration(std::max(1, ui::MediaInfo::instance().animationMs(kIntroMs)));
    connect(intro_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        const double fade = ui::curves::easeOutCubic().valueForProgress(t);
        // Runs from 0.94 at the start to 1.0 at the end; where the curve overshoots to 1.1, the
        // scale is 0.94 + 0.066 = 1.006.
        const double scale = 0.94 + 0.06 * ui::curves::easeOutBack().valueForProgress(t);
        if (fade_) static_cast<IntroEffect*>(fade_.data())->setProgress(fade, scale);
    });
    connect(intro_, &QVariantAnimation::finished, this, [this] {
        // Fully shown: drop the effect so the column draws directly.
        column_->setGraphicsEffect(nullptr);
    });
    intro_->start();
    restyle();
    AppStateScope::startWork(bootstrap(), "[Splash] bootstrap");
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::restyle() {
    const R r = R::of(this);
    const double markSize = r.isCompactPhone() ? r.dp(92) : r.dp(112);
    static_cast<MarkBox*>(markBox_)->setEdge(markSize, isLight());
    const int inset = static_cast<int>(r.dp(44));
    tagline_->setContentsMargins(inset, 0, inset, 0);
    spinner_->setFixedSize(QSizeF(r.dp(22), r.dp(22)).toSize());
    bottomGap_->setFixedHeight(static_cast<int>((r.isCompactPhone() ? 26 : 40) * r.heightScale()));
    // The column is at most 460 wide and centred: in a window of 1280 it starts at x = 410, and in
    // one of 360 it fills the width.
    const int w = std::min(width(), 460);
    column_->setGeometry((width() - w) / 2, 0, w, height());
    update();
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    const QColor accent = colors::accent();
    auto glow = [&](const QRectF& box, int alpha) {
        QRadialGradient g(box.center(), std::max(box.width(), box.height()) / 2);
        QColor c = accent;
        c.setAlpha(alpha);
        g.setColorAt(0, c);
        c.setAlpha(0);
        g.setColorAt(0.5, c);
        g.setColorAt(1, c);
        p.save();
        // Draws a circle as wide as the box, squeezed vertically about its centre to the box's
        // height. For a window 800 wide the upper box is 980 by 380, so the vertical scale is
        // about 0.39. The lower limit of 1 on the divisor prevents a division by zero in a very
        // narrow window.
        p.translate(box.center());
        p.scale(1.0, box.height() / std::max(1.0, box.width()));
        p.translate(-box.center());
        QRectF circle(box.center().x() - box.width() / 2, box.center().y() - box.width() / 2, box.width(),
                      box.width());
        QRadialGradient rg(circle.center(), circle.width() / 2);
        c = accent;
        c.setAlpha(alpha);
        rg.setColorAt(0, c);
        c.setAlpha(0);
        // The colour has faded out halfway to the edge, so the visible glow is half as wide and
        // high as its box.
        rg.setColorAt(0.5, c);
        rg.setColorAt(1, c);
        p.fillRect(circle, rg);
        p.restore();
    };
    glow(QRectF(-90, -140, width() + 180, 380), 0x26);
    // The box reaches 160 below the window, so the glow's centre lies 50 above the bottom edge.
    glow(QRectF(40, height() - 420 + 160, width() - 80, 420), 0x1A);
}

QCoro::Task<> SplashScreen::bootstrap() {
    QPointer<SplashScreen> self(this);
    AppStateScope& scope = AppStateScope::instance();
    ShellUserState& user = scope.user();
    FocusProvider& focus = scope.focus();
    Delay delay = delaySlot() ? delaySlot() : Delay(timerDelay);

    // Errors end inside this task, so the wait below completes normally and the user still gets a
    // page.
    auto load = [](ShellUserState& u, FocusProvider& f) -> QCoro::Task<> {
        try {
            StorageService* storage = co_await StorageService::getInstance();
            DatabaseService* database = co_await DatabaseService::getInstance();
            // Today's sessions are loaded before the active one is restored, one after the other;
            // the user's profile loads alongside them.
            auto sessions = [](FocusProvider& fp, StorageService& s, DatabaseService& d) -> QCoro::Task<> {
                co_await fp.loadTodaySessions(d);
                co_await fp.restoreActiveSession(s, d);
            };
            std::vector<QCoro::Task<>> loads;
            loads.push_back(u.loadUser(*storage));
            loads.push_back(sessions(f, *storage, *database));
            co_await whenAll(std::move(loads));
        } catch (const std::exception& e) {
            // Route on what is there: a profile or sessions that did not load count as absent.
            log::debug(std::string("[Splash] load error: ") + e.what());
        } catch (...) {
            log::debug("[Splash] load error: unknown");
        }
    };
    std::vector<QCoro::Task<>> waits;
    waits.push_back(load(user, focus));
    waits.push_back(delay(std::chrono::milliseconds(kMinimumMs)));
    // The splash stays for the longer of the two: a quick load still waits for the minimum time,
    // and a slow one adds no further delay after it.
    co_await whenAll(std::move(waits));
    if (!self) co_return;

    // A copy, so that the route and the permission request further down rest on the same profile
    // even if the user state changes during the waits between.
    const UserModel profile = user.user();
    if (profile.onboardingComplete && profile.nudgesEnabled) {
        const std::string name = profile.name.empty() ? "Operator" : profile.name;
        AppStateScope::startWork(NotificationService::scheduleDailyCheckins(profile.disciplineMode, name),
                                 "[Splash] check-ins");
        AppStateScope::startWork(NotificationService::scheduleWeeklyMomentumNudge(name),
                                 "[Splash] weekly nudge");
    }
    std::optional<QString> link = co_await TavixHomeWidgetService::initiallyLaunchedFromHomeWidget();
    if (!self) co_return;
    std::optional<QString> linkRoute = TavixHomeWidgetService::routeForUri(link);
    const bool signedIn = BackendService::instance().userId().has_value();
    QString route =
        chooseRoute(signedIn, profile.onboardingComplete, focus.state() == FocusState::completed, linkRoute);
    // The link's action is applied only if its page is the one being opened, and is awaited first
    // so that "/focus" opens with the action already done. A link that lost to "/auth" or
    // "/complete-profile" is not applied.
    if (linkRoute && route == *linkRoute && route == QLatin1String("/focus")) {
        co_await TavixHomeWidgetService::applyWidgetAction(link, focus);
        if (!self) co_return;
    }
    routedTo_ = route;
    if (ui::Router* router = ui::Router::of(this)) router->go(route);
    if (profile.onboardingComplete)
        AppStateScope::startWork(requestNotificationPermissionOnce(), "[Splash] permission");
}

// Uses no member of the splash, so it can run on after the router has replaced this page.
QCoro::Task<> SplashScreen::requestNotificationPermissionOnce() {
    // Nothing can be shown on this build: permission is always missing, so it is asked each time.
    co_await NotificationService::requestPermission();
}

}  // namespace tavix
