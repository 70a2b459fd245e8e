/*
 * Draws the blocked apps as a row of bubbles, each with a lock state, below a heading with a
 * summary. Two breaks feed the state: one loaded from the device control service, which a local
 * ticker counts down, and the session's own, handed in from outside. Each change ends in
 * rebuild(), which merges both through shown(), fills the painted strip and sizes the scroll area.
 * The two loads run as coroutines beside the interface, so the rail first appears with the app
 * list alone and is rebuilt as they finish.
 */
#include "app/screens/focus/timer_blocked_apps_section.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/screens/focus/focus_view_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/widgets/icons.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

namespace {
// Sizes of one bubble column: the strip's height, the circle's diameter, the column's width and
// the space between columns. The gap is a plain number, while the others scale through dp().
struct RailSizes {
    double height, icon, bubble, gap;
};
RailSizes railSizes(const QWidget* w) {
    const R r = R::of(w);
    // The order matters: a compact view wins over the tablet sizes, and a desktop, even if it also
    // counts as a tablet, gets the last set.
    if (timerCompact(w)) return {r.dp(118), r.dp(66), r.dp(88), 12};
    if (r.isTablet() && !r.isDesktop()) return {r.dp(146), r.dp(86), r.dp(118), 16};
    return {r.dp(132), r.dp(78), r.dp(104), 16};
}
}  // namespace

// Paints the whole row in one widget, without a child per app. rebuild() fills the public fields
// and must then call relayout(), as the width depends on the number of apps.
class RailStrip : public QWidget {
  public:
    RailStrip(TimerBlockedAppsSection* rail) : rail_(rail) {}
    std::vector<focus_ui::RailApp> apps;
    std::int64_t remaining = 0;
    QColor accent;
    void relayout() {
        const auto s = railSizes(this);
        const int n = static_cast<int>(apps.size());
        // The 8 is a margin of 4 on each side, matching the x that paintEvent() starts from. Three
        // columns of 104 with gaps of 16 give 312 + 32 + 8 = 352. With no apps, max() prevents a
        // negative gap and 8 remains.
        setFixedSize(static_cast<int>(std::ceil(n * s.bubble + std::max(0, n - 1) * s.gap)) + 8,
                     static_cast<int>(std::ceil(s.height)));
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto s = railSizes(this);
        const auto& tt = Theme::of(this).textTheme;
        double x = 4;
        for (const auto& app : apps) {
            const QColor ring = app.onBreak ? colors::accent() : accent;
            // Centred in its column: a circle of 78 in a column of 104 leaves 13 on either side.
            // The 6 above it is the room the glow needs.
            const QRectF circle(x + (s.bubble - s.icon) / 2, 6, s.icon, s.icon);
            // For a circle of 78 the radius is 49, and the fade runs from 34.3 outwards. The
            // circle painted next covers the first 39, so the glow is seen just as a rim up to 45,
            // where the ellipse ends.
            QRadialGradient glow(circle.center(), s.icon / 2 + 10);
            glow.setColorAt(0.7, colors::withAlpha(ring, 0.28));
            glow.setColorAt(1.0, colors::withAlpha(ring, 0.0));
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawEllipse(circle.adjusted(-6, -6, 6, 6));
            p.setBrush(TavixPalette::tavixSurfaceLow(this));
            p.setPen(QPen(ring, 2.5));
            p.drawEllipse(circle);
            ui::paintIcon(p, circle, icons::apps, 22, TavixPalette::tavixOnSurfaceVariant(this));
            // The badge grows with the circle within limits: 78 gives 32.76, while 66 would give
            // 27.72 and is raised to 30. It is shifted by 0.8 of its size, so a fifth of it
            // reaches past the circle's bounding box at the lower right.
            const double b = std::clamp(0.42 * s.icon, 30.0, 38.0);
            const QRectF badge(circle.right() - b * 0.8, circle.bottom() - b * 0.8, b, b);
            p.setBrush(colors::withAlpha(TavixPalette::tavixSurface(this), 0.96));
            p.setPen(QPen(colors::withAlpha(ring, 0.65), 1.4));
            p.drawEllipse(badge);
            ui::paintIcon(p, badge, app.onBreak ? icons::lockOpen : icons::lock, b * 0.58, ring);
            const QFont lf = tt.labelMedium.withWeight(700).font();
            const QFontMetricsF lm(lf);
            double y = circle.bottom() + 8;
            p.setFont(lf);
            p.setPen(TavixPalette::tavixOnSurface(this));
            p.drawText(QRectF(x, y, s.bubble, lm.height()), Qt::AlignHCenter,
                       lm.elidedText(q(app.label), Qt::ElideRight, s.bubble));
            y += lm.height();
            const QFont sf = tt.labelSmall.withWeight(700).font();
            const QFontMetricsF sm(sf);
            p.setFont(sf);
            p.setPen(ring);
            p.drawText(QRectF(x, y, s.bubble, sm.height()), Qt::AlignHCenter,
                       sm.elidedText(q(focus_ui::railStatus(app.onBreak, remaining)), Qt::ElideRight, s.bubble));
            x += s.bubble + s.gap;
        }
    }

  private:
    TimerBlockedAppsSection* rail_;
};

TimerBlockedAppsSection::TimerBlockedAppsSection(std::vector<std::string> apps, QColor accent, QWidget* parent)
    : KitWidget(parent), apps_(std::move(apps)), accent_(accent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* title = new QHBoxLayout();
    title->setSpacing(8);
    auto* lock = new HeadingIcon(icons::lock, 18);
    title->addWidget(lock);
    auto* t = new KitText(QStringLiteral("Blocked apps"), styleOf(&TextTheme::titleSmall, 800));
    t->setMaxLines(1);
    title->addWidget(t, 1);
    summary_ = new KitText(QString(), colored(styleOf(&TextTheme::labelLarge, 800), colors::accent()));
    summary_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    title->addWidget(summary_);
    col->addLayout(title);
    strip_ = new RailStrip(this);
    scroll_ = new QScrollArea();
    scroll_->setWidget(strip_);
    scroll_->setWidgetResizable(false);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    styleScrollArea(scroll_, this);
    col->addWidget(scroll_);
    // Fills the rail from the names given, before either load has returned.
    rebuild();
    fireAndForget(loadMeta(), "[Focus] rail apps");
    fireAndForget(loadBreak(), "[Focus] rail break");
}

// The strip and scroll heights come from railSizes(), so they are worked out again with the new
// style.
void TimerBlockedAppsSection::restyle() {
    rebuild();
}

void TimerBlockedAppsSection::setApps(std::vector<std::string> apps, QColor accent) {
    if (apps == apps_ && accent == accent_) return;
    apps_ = std::move(apps);
    accent_ = accent;
    rebuild();
}

// railApps() applies the loaded break first. During a session break every app that no rule blocks
// is then opened too, and an app already on break keeps that state. With a session break of 120
// and only app A in ruleBlocked_, app B is on break and A stays as railApps() left it.
std::vector<focus_ui::RailApp> TimerBlockedAppsSection::shown() const {
    auto apps = focus_ui::railApps(apps_, installed_, remaining_, package_);
    if (sessionBreak_ >= 1)
        for (auto& a : apps) a.onBreak = a.onBreak || !ruleBlocked_.count(a.id);
    return apps;
}

// Answers for one id by the same two breaks. An empty package_ means that the loaded break covers
// every app; otherwise it counts for that package alone.
bool TimerBlockedAppsSection::isAppOnBreak(const std::string& id) const {
    if (sessionBreak_ >= 1 && !ruleBlocked_.count(id)) return true;
    return remaining_ >= 1 && (!package_ || *package_ == id);
}

// The session break is not counted down here, so the caller has to keep passing the seconds left.
// Clamping comes before the comparison, so a repeated negative value equals the stored 0 and
// causes no rebuild.
void TimerBlockedAppsSection::setSessionBreak(std::int64_t remainingSeconds,
                                              std::set<std::string> ruleBlocked) {
    remainingSeconds = std::max<std::int64_t>(0, remainingSeconds);
    if (remainingSeconds == sessionBreak_ && ruleBlocked == ruleBlocked_) return;
    sessionBreak_ = remainingSeconds;
    ruleBlocked_ = std::move(ruleBlocked);
    rebuild();
}

QString TimerBlockedAppsSection::summaryText() const {
    return summary_->text();
}

void TimerBlockedAppsSection::rebuild() {
    const auto apps = shown();
    // In the session's break the apps stay open for what is left of it.
    const std::int64_t left = sessionBreak_ >= 1 ? sessionBreak_ : remaining_;
    setTextIfChanged(summary_, q(focus_ui::railSummary(apps, left)));
    strip_->apps = apps;
    strip_->remaining = left;
    strip_->accent = accent_;
    strip_->relayout();
    const auto s = railSizes(this);
    // 10 taller than the strip, as the horizontal scroll bar sits within the same box when it is
    // shown.
    scroll_->setFixedHeight(static_cast<int>(std::ceil(s.height)) + 10);
}

QCoro::Task<> TimerBlockedAppsSection::loadMeta() {
    // The section may be destroyed while the call is pending, so alive is tested after the wait
    // and before any member is touched.
    AliveGuard alive(this);
    auto list = co_await TavixDeviceControlService::getInstalledApps(true);
    if (!alive) co_return;
    installed_.clear();
    for (const auto& app : list) {
        // A key that is absent gives an empty string, so an incomplete record still makes an
        // entry.
        auto field = [&app](const char* k) {
            auto it = app.find(k);
            return it == app.end() ? std::string() : it->second;
        };
        installed_.push_back({field("packageName"), {field("name"), field("iconBase64")}});
    }
    rebuild();
}

// Reads the time left and, only if a break is running, the package it belongs to. Both members are
// written after the last wait, so a rebuild in between never pairs a new time with an old package.
// breakLoads_ counts loads begun, including those that end early.
QCoro::Task<> TimerBlockedAppsSection::loadBreak() {
    AliveGuard alive(this);
    ++breakLoads_;
    const std::int64_t remaining = co_await TavixDeviceControlService::activeBreakRemainingSeconds();
    std::optional<std::string> pkg;
    if (!alive) co_return;
    if (remaining >= 1) {
        pkg = co_await TavixDeviceControlService::activeBreakPackageName();
        if (!alive) co_return;
    }
    remaining_ = remaining;
    package_ = pkg;
    syncBreakTicker();
    rebuild();
}

void TimerBlockedAppsSection::syncBreakTicker() {
    if (remaining_ < 1) {
        if (ticker_) ticker_->stop();
        return;
    }
    // A running ticker is left alone, so a new load changes the seconds without restarting the
    // current interval.
    if (ticker_ && ticker_->isActive()) return;
    if (!ticker_) {
        ticker_ = new QTimer(this);
        connect(ticker_, &QTimer::timeout, this, [this] {
            // From 3 the ticks give 2 and 1, and the third ends the break. The service is then
            // asked again, and if it reports more time, syncBreakTicker() starts the stopped
            // ticker anew.
            if (remaining_ > 1) {
                --remaining_;
                rebuild();
                return;
            }
            remaining_ = 0;
            ticker_->stop();
            rebuild();
            fireAndForget(loadBreak(), "[Focus] rail break");
        });
    }
    ticker_->start(ui::MediaInfo::instance().timerMs(1000));
}

}  // namespace tavix
