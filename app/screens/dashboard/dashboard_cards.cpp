/*
 * Draws the dashboard's pieces and wires their clicks to routes through the Router found from the
 * clicked widget. Most pieces are passive: they are handed plain values, turn them into texts and
 * colours, and repaint or animate. The app usage card instead fetches its own data in a coroutine,
 * at construction and then by a timer, and keeps the last result in a cache that outlives the
 * card. Moving parts ask animate() before they start, and the badge and the status bar also follow
 * show and hide events so that they do not run unseen.
 */
#include "app/screens/dashboard/dashboard_cards.h"

#include <QConicalGradient>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/enforcement/device_protection.h"
#include "app/utils/never_blockable.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "common/app_identity.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kAccent(0xFF, 0x6A, 0x3D);
constexpr ui::IconGlyph kSparkle{0xe65f};  // auto_awesome

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Looks the router up at the moment of the click, so a control may be built before it is placed on
// a page; where no router is found the click does nothing.
void goTo(const QWidget* from, const QString& route) {
    if (auto* router = ui::Router::of(from)) router->go(route);
}
// Same lookup as goTo(), with push in place of go; the cast drops push's result, since no caller
// here waits for the opened page.
void pushOn(const QWidget* from, const QString& route) {
    if (auto* router = ui::Router::of(from)) (void)router->push(route);
}

KitText* oneLine(const QString& s, KitText::StyleFn style) {
    auto* t = new KitText(s, std::move(style));
    t->setWordWrap(true);
    t->setMaxLines(1);
    return t;
}

TextStyle grotesk(const QWidget* w, double sp, int weight, const QColor& color) {
    return Theme::of(w)
        .textTheme.bodyMedium.withFamily(TextStyle::Family::SpaceGrotesk)
        .withSize(R::of(w).sp(sp))
        .withWeight(weight)
        .withColor(color);
}

TextStyle plainStyle(const QWidget* w, double sp, int weight, const QColor& color) {
    return Theme::of(w).textTheme.bodyMedium.withSize(R::of(w).sp(sp)).withWeight(weight).withColor(color);
}

// Asked each time an animation is about to start, so a changed system setting counts from the next
// start on and does not cut off a run in progress.
bool animate() {
    return ui::MediaInfo::instance().animationsEnabled() && !ui::MediaInfo::instance().reducedMotion();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text have where char is signed.
std::string lowerText(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
// Makes names comparable however they are spaced or capitalised: "Some App" and "someapp" both
// give "someapp". Just the space character goes; tabs and other whitespace stay.
std::string lowerNoSpacesText(const std::string& s) {
    std::string out = lowerText(s);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}
// Blank text has no first non-blank character, so it returns empty before the subtraction below
// could work on npos. For " ab " b is 1 and the last hit is 2, which gives a length of 2.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The card's touch ripple, drawn as a soft wash while pressed or hovered.
void paintPressWash(QPainter& p, const QAbstractButton* b, const QPainterPath& shape) {
    // Reads the button's live state, so the caller has to be repainted when the pointer enters,
    // leaves or presses for the wash to follow.
    if (!b->isDown() && !b->underMouse()) return;
    QColor wash = TavixPalette::tavixOnSurface(b);
    wash.setAlphaF(b->isDown() ? 0.08 : 0.04);
    p.fillPath(shape, wash);
}

// The last finished load of the app usage card. The filled flag tells a day without entries from a
// run in which nothing has been loaded yet.
struct RunCache {
    std::vector<AppUsageEntry> entries;
    bool usageAccess = true;
    bool filled = false;
};
// The static is created on first use and lasts until the process ends, so a new card can start
// from what an earlier one loaded.
RunCache& runCache() {
    static RunCache cache;
    return cache;
}

}  // namespace

// ---- Pure texts ----

std::string formatTotalUsage(std::int64_t seconds) {
    // Whole minutes, with the left-over seconds dropped: 59 seconds read "0m", 3600 read "1h", and
    // 5430 are 90 minutes, so h is 1, r is 30 and the text is "1h 30m".
    const std::int64_t m = seconds / 60;
    if (m < 60) return std::to_string(m) + "m";
    const std::int64_t h = seconds / 3600;
    const std::int64_t r = m % 60;
    return r == 0 ? std::to_string(h) + "h" : std::to_string(h) + "h " + std::to_string(r) + "m";
}

std::string focusRingText(std::int64_t f) {
    if (f < 60) return std::to_string(f) + "m";
    // One decimal, rounded half away from zero (95 minutes read 1.6h).
    const long long tenths = std::llround(static_cast<double>(f) / 6.0);
    // Both digits come from the one rounded number of tenths, so the carry is right: 119 minutes
    // round to 20 tenths and read "2.0h", where rounding the fraction by itself could give
    // "1.10h".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "h";
}

std::string focusRingCaption(std::int64_t f, std::int64_t g) {
    // A goal below 1 counts as 90 minutes. FocusAndScoreRow::setValues uses the same fallback for
    // the arc, and the two must stay equal or the caption and the ring would disagree. With f 45
    // and g 0 the caption is "of 90m"; at f equal to the goal it already reads "Goal met".
    const std::int64_t goal = g < 1 ? 90 : g;
    return f < goal ? "of " + std::to_string(goal) + "m" : "Goal met";
}

std::string scoreRingCaption(std::int64_t s) {
    return s < 100 ? "of 100" : "Peak";
}

// ---- Top rail ----

TopIconButton::TopIconButton(ui::IconGlyph icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    // Qt shows a tooltip as rich text when it looks like markup, so the label is escaped to be
    // read as plain characters.
    setToolTip(label.toHtmlEscaped());
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the button when the pointer enters or leaves, which the hover wash in
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TopIconButton::sizeHint() const {
    const int d = static_cast<int>(std::lround(R::of(this).dp(40)));
    return {d, d};
}

void TopIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that the one-pixel border, which is centred on the path, stays
    // inside the widget and is not cut at the edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor border = TavixPalette::tavixOutline(this);
    border.setAlphaF(0.4);
    p.setPen(QPen(border, 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawEllipse(box);
    QPainterPath shape;
    shape.addEllipse(box);
    paintPressWash(p, this, shape);
    const double s = R::of(this).dp(16);
    ui::paintIcon(p, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), icon_, s,
                  TavixPalette::tavixOnSurface(this));
}

WrapStatusBadge::WrapStatusBadge(QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(QStringLiteral("Focus Wrap"));
    setToolTip(QStringLiteral("Focus Wrap"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    spin_ = new QVariantAnimation(this);
    spin_->setStartValue(0.0);
    spin_->setEndValue(360.0);
    spin_->setDuration(6000);
    // One turn of six seconds for each start; turn() begins another when the badge is shown or the
    // pointer enters it.
    spin_->setLoopCount(1);
    // The rim moves in steps of 2 degrees (under a pixel at its edge): a frame only per step.
    connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // 13.1 degrees become 14, since 6.55 rounds to 7. A turn therefore has 180 steps, about
        // one repaint every 33 ms, however often the animation ticks.
        const double stepped = std::round(v.toDouble() / 2) * 2;
        if (stepped == angle_) return;
        angle_ = stepped;
        update();
    });
    connect(spin_, &QAbstractAnimation::finished, this, [this] {
        angle_ = 0;  // a whole turn: the rim as it started
        update();
    });
}

bool WrapStatusBadge::spinning() const {
    return spin_->state() == QAbstractAnimation::Running;
}

// Leaves a running turn alone, so moving the pointer in and out does not throw the rim back to its
// start. A hidden badge, or one with motion turned off, stays still.
void WrapStatusBadge::turn() {
    if (shown_ && animate() && !spinning()) spin_->start();
}

bool WrapStatusBadge::event(QEvent* e) {
    if (e->type() == QEvent::Show) {
        // Set before turn(), which refuses to start while shown_ is false.
        shown_ = true;
        turn();
    } else if (e->type() == QEvent::Hide) {
        shown_ = false;
        spin_->stop();
    } else if (e->type() == QEvent::Enter) {
        turn();
    }
    // The cases above just observe; each event still goes on to the base class, which does the
    // button's own work.
    return QAbstractButton::event(e);
}

QSize WrapStatusBadge::sizeHint() const {
    const int d = static_cast<int>(std::lround(R::of(this).dp(40)));
    return {d, d};
}

void WrapStatusBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    // Qt counts conical angles counter-clockwise, so the negated angle makes the rim turn
    // clockwise as angle_ grows.
    QConicalGradient sweep(box.center(), -angle_);
    sweep.setColorAt(0.0, kAccent);
    sweep.setColorAt(0.33, QColor(0xFF, 0x9A, 0x6A));
    sweep.setColorAt(0.66, kAccent);
    // The last stop repeats the colour of the first, so no seam shows where the sweep closes on
    // itself.
    sweep.setColorAt(1.0, kAccent);
    p.setPen(Qt::NoPen);
    p.setBrush(sweep);
    p.drawEllipse(box);
    const double inset = R::of(this).dp(2);
    p.setBrush(TavixPalette::tavixSurface(this));
    // Covers the sweep but for its outer 2 dp, which leaves a rim to be seen instead of a filled
    // disc.
    p.drawEllipse(box.adjusted(inset, inset, -inset, -inset));
    QPainterPath shape;
    shape.addEllipse(box);
    paintPressWash(p, this, shape);
    const double s = R::of(this).dp(22);
    ui::paintIcon(p, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), kSparkle, s, kAccent);
}

namespace {

// The control is called what its caption says; its tooltip, the page's full name, describes it.
QWidget* topLink(QWidget* control, const QString& caption) {
    control->setAccessibleName(caption);
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(5);
    col->addWidget(control, 0, Qt::AlignHCenter);
    auto* text = new KitText(caption, [](const QWidget* w) {
        return grotesk(w, 11, 500, TavixPalette::tavixOnSurfaceVariant(w));
    });
    text->setWordWrap(false);
    text->setAlignment(Qt::AlignHCenter);
    col->addWidget(text, 0, Qt::AlignHCenter);
    return box;
}

}  // namespace

TopRail::TopRail(QWidget* parent) : KitWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* mark = new KitText(QStringLiteral("TAVIX"),
                             [](const QWidget* w) { return grotesk(w, 20, 700, kAccent).withSpacing(0.5); });
    mark->setWordWrap(false);
    mark->setObjectName(QStringLiteral("wordMark"));
    auto* markBox = new QWidget();
    auto* markCol = new QVBoxLayout(markBox);
    markCol->setContentsMargins(0, 0, 0, 0);
    markCol->addWidget(mark, 0, Qt::AlignVCenter);
    // The row aligns its items at the top, so the word mark is centred in a box of at least 40,
    // which puts it about level with the 40 dp round controls and not with the captions beneath
    // them.
    markBox->setMinimumHeight(40);
    row->addWidget(markBox, 0, Qt::AlignTop);
    row->addStretch(1);
    insights_ = new TopIconButton(icons::barChart, QStringLiteral("Insights"));
    pools_ = new TopIconButton(icons::groups, QStringLiteral("Focus Pools"));
    wrap_ = new WrapStatusBadge();
    row->addWidget(topLink(insights_, QStringLiteral("Stats")), 0, Qt::AlignTop);
    row->addWidget(topLink(pools_, QStringLiteral("Pools")), 0, Qt::AlignTop);
    row->addWidget(topLink(wrap_, QStringLiteral("Recap")), 0, Qt::AlignTop);
    connect(insights_, &QAbstractButton::clicked, this, [this] { goTo(this, QStringLiteral("/insights")); });
    connect(pools_, &QAbstractButton::clicked, this,
            [this] { pushOn(this, QStringLiteral("/focus-pools")); });
    connect(wrap_, &QAbstractButton::clicked, this, [this] { pushOn(this, QStringLiteral("/focus-wrap")); });
}

// ---- Streak strip ----

StreakSummaryStrip::StreakSummaryStrip(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(QStringLiteral("Streak history"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row_ = new QHBoxLayout(this);
    row_->setSpacing(10);
    // The glyphs, the captions and values_ share one index: 0 is the current streak, 1 the best, 2
    // the freezes. setValues() and values() rely on this order.
    const ui::IconGlyph glyphs[3] = {icons::fire, icons::trophy, icons::shield};
    const char* captions[3] = {"Current streak", "Best", "Freezes"};
    for (int i = 0; i < 3; ++i) {
        auto* item = new QWidget();
        // Presses pass through the figures to the strip underneath, so the whole strip acts as one
        // button.
        item->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* r = new QHBoxLayout(item);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(7);
        auto* icon = new ui::IconView(glyphs[i], 13);
        icon->setColor(kAccent);
        r->addWidget(icon, 0, Qt::AlignVCenter);
        auto* col = new QVBoxLayout();
        col->setSpacing(0);
        values_[i] = oneLine(QStringLiteral("0"), [](const QWidget* w) {
            return plainStyle(w, 15, 900, TavixPalette::tavixOnSurface(w));
        });
        col->addWidget(values_[i]);
        auto* caption = oneLine(QString::fromLatin1(captions[i]), [](const QWidget* w) {
            return plainStyle(w, 9, 500, TavixPalette::tavixOnSurfaceVariant(w));
        });
        // A narrow strip shrinks the caption a little before it cuts it.
        caption->setMinimumFontScale(0.8);
        col->addWidget(caption);
        r->addLayout(col, 1);
        row_->addWidget(item, 1);
    }
    auto* chevron = new ui::IconView(icons::chevronRight, 11);
    chevron->setObjectName(QStringLiteral("stripChevron"));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row_->addSpacing(-4);
    row_->addWidget(chevron, 0, Qt::AlignVCenter);
    connect(this, &QAbstractButton::clicked, this, [this] { goTo(this, QStringLiteral("/streak-history")); });
    // Runs the margin and chevron code in event() once now, so the strip has its proper size
    // before it is first shown. Inside the constructor the call reaches this class's own event(),
    // which needs row_ and the chevron to exist already.
    QEvent e(QEvent::PaletteChange);
    event(&e);
}

void StreakSummaryStrip::setValues(std::int64_t current, std::int64_t longest, std::int64_t freezes) {
    values_[0]->setText(QString::number(current) + QStringLiteral("d"));
    values_[1]->setText(QString::number(longest) + QStringLiteral("d"));
    values_[2]->setText(QString::number(freezes));
    // The figures are what the button shows: a reader hears them with its name.
    const auto days = [](std::int64_t n) {
        return QString::number(n) + (n == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
    };
    // The first arg() call fills %1 and %2 together and the second fills %3. For 1, 12 and 2 a
    // reader hears "Current streak 1 day, best 12 days, freezes 2".
    const QString said = QStringLiteral("Current streak %1, best %2, freezes %3")
                             .arg(days(current), days(longest))
                             .arg(freezes);
    // Set on a real difference, so a refresh with the same figures gives a reader no news.
    if (accessibleDescription() != said) setAccessibleDescription(said);
}

QStringList StreakSummaryStrip::values() const {
    return {values_[0]->text(), values_[1]->text(), values_[2]->text()};
}

QSize StreakSummaryStrip::sizeHint() const {
    // The height comes straight from the row, whose texts and margins scale with the screen, so it
    // must be asked for again when they change; event() does that with updateGeometry().
    return {QAbstractButton::sizeHint().width(), row_->sizeHint().height()};
}
QSize StreakSummaryStrip::minimumSizeHint() const {
    // The zero width lets a narrow page squeeze the strip below what its texts would like, while
    // the height still has to hold both lines.
    return {0, row_->minimumSize().height()};
}

bool StreakSummaryStrip::event(QEvent* e) {
    if (e->type() == ui::MediaChangeEvent::eventType() || e->type() == QEvent::PaletteChange ||
        e->type() == QEvent::Show) {
        // The margins are in dp and the chevron has a fixed colour until told otherwise, so both
        // are worked out again on a change of screen metrics or palette, and on show.
        const R r = R::of(this);
        row_->setContentsMargins(qRound(r.dp(12)), qRound(r.dp(10)), qRound(r.dp(12)), qRound(r.dp(10)));
        if (auto* c = findChild<ui::IconView*>(QStringLiteral("stripChevron")))
            c->setColor(TavixPalette::tavixOnSurfaceVariant(this));
        updateGeometry();
    }
    return QAbstractButton::event(e);
}

void StreakSummaryStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = R::of(this).isDesktop() ? 14 : 2;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.fillPath(shape, TavixPalette::tavixSurfaceLow(this));
    p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
    p.drawPath(shape);
    paintPressWash(p, this, shape);
}

// ---- Status bar ----

ActiveStatusBar::ActiveStatusBar(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    title_ = oneLine(
        QString(), [](const QWidget* w) { return plainStyle(w, 14, 800, TavixPalette::tavixOnSurface(w)); });
    subtitle_ = oneLine(QString(), [](const QWidget* w) {
        return plainStyle(w, 11, 400, TavixPalette::tavixOnSurfaceVariant(w)).withSpacing(0);
    });
    title_->setObjectName(QStringLiteral("statusTitle"));
    subtitle_->setObjectName(QStringLiteral("statusSubtitle"));
    col->addWidget(title_);
    col->addWidget(subtitle_);
    row->addLayout(col, 1);
    auto* chevron = new ui::IconView(icons::chevronRight, 11);
    chevron->setObjectName(QStringLiteral("statusChevron"));
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    // Must run after every child has been placed: row is already this widget's layout, so the
    // texts and the chevron are children by now. One added later would take the clicks meant for
    // the bar.
    for (auto* w : findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    // The value climbs to 1 at half time and falls back to 0, so the loops join without a jump.
    // Three loops of three seconds make nine seconds of pulse for each start.
    pulse_->setKeyValueAt(0.5, 1.0);
    pulse_->setEndValue(0.0);
    pulse_->setDuration(3000);
    pulse_->setLoopCount(3);
    // The pulse changes only the dot and its glow: only their square is repainted, in steps of a
    // thirtieth of the pulse (a third of a dp of blur), a frame only per step.
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // 0.51 times 30 is 15.3, which rounds to 15 and gives 0.5. The rise takes 1.5 seconds for
        // 30 steps, so the dot is repainted about every 50 ms.
        const double stepped = std::round(v.toDouble() * 30) / 30;
        if (stepped == pulseValue_) return;
        pulseValue_ = stepped;
        update(dotArea());
    });
    connect(pulse_, &QAbstractAnimation::finished, this, [this] {
        pulseValue_ = 0;  // the steady glow
        update(dotArea());
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // A view without a target leaves the bar clickable but without effect. The target is read
        // at click time, so it is that of the latest view.
        if (!view_.target.empty()) goTo(this, q(view_.target));
    });
    QEvent e(QEvent::PaletteChange);
    event(&e);
}

void ActiveStatusBar::setView(const StatusBarView& view) {
    // A running session's clock changes the title every second: the texts repaint their own
    // rectangles, the bar itself only for a new colour or pulse state.
    title_->setText(q(view.title));
    subtitle_->setText(q(view.subtitle));
    if (accessibleName() != q(view.title)) setAccessibleName(q(view.title));
    // True just on the change from not pulsing to pulsing. A running session sends views that all
    // pulse, and restarting on each would keep the pulse from ever reaching its end. Like the
    // comparison below, it has to read view_ before the new view replaces it.
    const bool started = view.pulsing && !view_.pulsing;
    // viewSet_ forces the first paint, since a first view may happen to equal the default one in
    // colour and pulse.
    const bool repaint = !viewSet_ || view.color != view_.color || view.pulsing != view_.pulsing;
    viewSet_ = true;
    view_ = view;
    if (!view.pulsing) {
        // stop() does not emit finished, so the handler that returns the glow to rest does not run
        // and the value is reset here by hand.
        pulse_->stop();
        pulseValue_ = 0;
    } else if (started) {
        startPulse();
    }
    if (repaint) update();
}

QRect ActiveStatusBar::dotArea() const {
    // The dot at its widest glow (v = 1), with a pixel for the antialiasing.
    const R r = R::of(this);
    // Repeats the dot's place from paintEvent: half a pixel of inset, 3 dp of stripe, 12 dp of gap
    // and half of the 9 dp dot. With one pixel to the dp that is x = 20.
    const QPointF c(0.5 + r.dp(3 + 12) + r.dp(9) / 2,
                    QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5).center().y());
    // Half the dot, the widest spread and the widest blur: 4.5 + 4 + 10 dp and one pixel more, so
    // 19.5 at one pixel to the dp. These figures must follow those in paintEvent, or a shrinking
    // glow would leave its edge behind.
    const double reach = r.dp(9) / 2 + r.dp(3 + 1) + r.dp(8 + 2) + 1;
    return QRectF(c.x() - reach, c.y() - reach, 2 * reach, 2 * reach).toAlignedRect() & rect();
}

bool ActiveStatusBar::pulsing() const {
    return view_.pulsing;
}

// Tells whether the animation is moving now, whereas pulsing() tells what the view asks for. Once
// the three loops are over, a pulsing bar keeps a steady glow and this returns false.
bool ActiveStatusBar::pulseRunning() const {
    return pulse_->state() == QAbstractAnimation::Running;
}

// Shared by setView(), the show event and the pointer entering, so each of them may call it
// without checking. A pulse under way goes on undisturbed.
void ActiveStatusBar::startPulse() {
    if (shown_ && view_.pulsing && animate() && !pulseRunning()) pulse_->start();
}

QSize ActiveStatusBar::sizeHint() const {
    return {QAbstractButton::sizeHint().width(), layout()->sizeHint().height()};
}
QSize ActiveStatusBar::minimumSizeHint() const {
    return {0, layout()->minimumSize().height()};
}

bool ActiveStatusBar::event(QEvent* e) {
    if (e->type() == QEvent::Show) {
        // Set before startPulse(), which tests it. A view set while the bar was hidden gets its
        // pulse here.
        shown_ = true;
        startPulse();
    } else if (e->type() == QEvent::Hide) {
        shown_ = false;
        pulse_->stop();
        // Leaves the glow at rest, so the bar does not come back with a half-open one if no pulse
        // starts.
        pulseValue_ = 0;
    } else if (e->type() == QEvent::Enter) {
        startPulse();
    }
    if (e->type() == ui::MediaChangeEvent::eventType() || e->type() == QEvent::PaletteChange ||
        e->type() == QEvent::Show) {
        // The dot and the stripe are painted, not laid out, so the left margin of 36 dp is what
        // keeps the texts clear of them.
        const R r = R::of(this);
        // Stripe, gap, dot and gap on the left; the chevron at the right.
        layout()->setContentsMargins(qRound(r.dp(3 + 12 + 9 + 12)), qRound(r.dp(11)), qRound(r.dp(12)),
                                     qRound(r.dp(11)));
        if (auto* c = findChild<ui::IconView*>(QStringLiteral("statusChevron")))
            c->setColor(TavixPalette::tavixOnSurfaceVariant(this));
        updateGeometry();
    }
    return QAbstractButton::event(e);
}

void ActiveStatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const QColor color = QColor::fromRgba(view_.color);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 2, 2);
    p.fillPath(shape, TavixPalette::tavixPageBackground(this));
    p.fillPath(shape, TavixPalette::tavixTint(this, color, 0.1, 0.13));
    QColor border = color;
    border.setAlphaF(0.32);
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
    p.save();
    // The stripe is a plain rectangle, so it is clipped to the rounded outline; restore() then
    // lifts the clip before the dot is drawn.
    p.setClipPath(shape);
    p.fillRect(QRectF(box.left(), box.top(), r.dp(3), box.height()), color);
    p.restore();
    // The dot, glowing while pulsing.
    const double d = r.dp(9);
    const QPointF c(box.left() + r.dp(3 + 12) + d / 2, box.center().y());
    p.setPen(Qt::NoPen);
    if (view_.pulsing) {
        // The glow widens as it fades. In dp, v = 0 gives spread 1, blur 2 and opacity 0.45; v =
        // 0.5 gives 2.5, 6 and 0.225; at v = 1 the opacity is 0. At rest v is 0, which is the
        // steady glow.
        const double v = pulseValue_;
        const double blur = r.dp(8 * v + 2);
        const double spread = r.dp(3 * v + 1);
        QColor glow = color;
        glow.setAlphaF((1 - v) * 0.45);
        QRadialGradient g(c, d / 2 + spread + blur);
        g.setColorAt(0, glow);
        // Full colour up to the end of the spread, then a fade across the blur. At v = 0.5 that is
        // 7 of 13 dp, so the fade begins at about 0.54 of the radius.
        g.setColorAt((d / 2 + spread) / (d / 2 + spread + blur), glow);
        g.setColorAt(1, Qt::transparent);
        p.setBrush(g);
        p.drawEllipse(c, d / 2 + spread + blur, d / 2 + spread + blur);
        p.setBrush(color);
    } else {
        QColor dim = color;
        dim.setAlphaF(0.45);
        p.setBrush(dim);
    }
    // Drawn after the glow with the brush set above: the full colour while pulsing, otherwise the
    // same colour at 45 percent.
    p.drawEllipse(c, d / 2, d / 2);
    paintPressWash(p, this, shape);
}

// ---- Rings ----

// The ring itself; a reader hears it as a progress bar named by the ring's title, whose value is
// the centre text.
class RingPaint : public QWidget, public ui::AccessibleControl {
  public:
    explicit RingPaint(RingStat* owner) : QWidget(owner), owner_(owner) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
    QString accessibleValueText() const override { return owner_->centre_; }
    // Gives the target and not the moving shown_, so a reader who asks in mid-animation hears the
    // value the ring will end on. A fraction of 0.5 reads as 50.
    std::optional<Range> accessibleRange() const override { return Range{owner_->target_ * 100, 0, 100}; }
    QSize sizeHint() const override {
        const int d = static_cast<int>(std::lround(R::of(this).dp(46)));
        return {d, d};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R r = R::of(this);
        const double stroke = r.dp(5.5);
        // The pen is centred on the circle, so half its width is taken off each side to keep the
        // ring inside the widget.
        const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
        p.setPen(QPen(TavixPalette::tavixSurfaceHigh(this), stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawEllipse(box);
        const double f = std::clamp(owner_->shown_, 0.0, 1.0);
        // The round caps would make even a very short arc visible, so a zero value draws the bare
        // track.
        if (f > 0) {
            p.setPen(QPen(owner_->color_, stroke, Qt::SolidLine, Qt::RoundCap));
            // Qt measures arcs in sixteenths of a degree, from three o'clock and
            // counter-clockwise. Starting at 90 degrees with a negative span fills the ring
            // clockwise from the top: 0.25 becomes -1440, a quarter turn.
            p.drawArc(box, 90 * 16, -static_cast<int>(std::lround(f * 360 * 16)));
        }
        QFont font = plainStyle(this, 14, 900, owner_->color_).font(ui::MediaInfo::instance().textScale());
        // The centre text shrinks to stay inside the ring.
        const double room = box.width() - stroke;
        QFontMetricsF fm(font);
        if (fm.horizontalAdvance(owner_->centre_) > room && fm.horizontalAdvance(owner_->centre_) > 0) {
            // Scales the size by the share that fits: a 14 pixel text 50 wide in a room of 35
            // gives 9.8, cut to 9. It does not go below 6 pixels, so a very long text may still
            // run over.
            font.setPixelSize(std::max(
                6, static_cast<int>(font.pixelSize() * room / fm.horizontalAdvance(owner_->centre_))));
        }
        p.setFont(font);
        p.setPen(owner_->color_);
        p.drawText(QRectF(rect()), Qt::AlignCenter, owner_->centre_);
    }

  private:
    // The ring keeps no values itself and reads the owner's when it paints. The owner is also its
    // parent, so it has to call update() after changing them.
    RingStat* owner_;
};

RingStat::RingStat(QWidget* parent) : KitWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    ring_ = new RingPaint(this);
    row->addWidget(ring_, 0, Qt::AlignVCenter);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    title_ = oneLine(
        QString(), [](const QWidget* w) { return plainStyle(w, 13, 800, TavixPalette::tavixOnSurface(w)); });
    caption_ = oneLine(QString(), [](const QWidget* w) {
        return plainStyle(w, 11, 400, TavixPalette::tavixOnSurfaceVariant(w));
    });
    col->addStretch(1);
    col->addWidget(title_);
    col->addWidget(caption_);
    col->addStretch(1);
    row->addLayout(col, 1);
    anim_ = new QVariantAnimation(this);
    anim_->setDuration(900);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // Moves the drawn value alone; target_ already holds the final one, which comparisons and
        // readers use.
        shown_ = v.toDouble();
        ring_->update();
    });
}

void RingStat::setData(double fraction, const QString& centre, const QColor& color, const QString& title,
                       const QString& caption) {
    // Going past the goal leaves the ring full: 120 of 90 minutes is 1.33 and becomes 1, while the
    // centre text still tells the real amount.
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Compared before the members are overwritten below; moved further down, these tests would
    // find no difference.
    const bool valueChanged = centre != centre_ || fraction != target_;
    const bool repaint = first_ || valueChanged || color != color_;
    centre_ = centre;
    color_ = color;
    title_->setText(title);
    caption_->setText(caption);
    ring_->setAccessibleName(title);
    // Kept apart from repaint, so that a new colour or centre text redraws the ring without
    // running the arc again.
    const bool changed = first_ || fraction != target_;
    const bool wasFirst = first_;
    // A ring's value is read when met and told by no event: a reader speaks each change of a
    // progress bar as a bare "N percent", without the ring's name, whenever the page refreshes.
    target_ = fraction;
    if (changed) {
        anim_->stop();
        if (animate()) {
            // The first fill grows from empty. Later ones start from what is drawn now, so a value
            // arriving in mid-animation bends the movement and does not make it jump.
            anim_->setStartValue(first_ ? 0.0 : shown_);
            anim_->setEndValue(fraction);
            anim_->start();
        } else {
            // Without motion the value is taken at once; the update() below paints it, since a
            // changed fraction also sets repaint.
            shown_ = fraction;
        }
    }
    // Cleared after the animation has chosen its start value, which depends on it.
    first_ = false;
    if (repaint) ring_->update();
    // What it shows, kept by a reader for when asked (the ring never has the focus: nothing is said).
    if (valueChanged && !wasFirst) ui::notifyAccessibleDescription(ring_);
}

QString RingStat::caption() const {
    return caption_->text();
}

FocusAndScoreRow::FocusAndScoreRow(QWidget* parent) : KitWidget(parent) {
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* rings = new QHBoxLayout();
    rings->setSpacing(8);
    focus_ = new RingStat();
    focus_->setObjectName(QStringLiteral("focusRing"));
    score_ = new RingStat();
    score_->setObjectName(QStringLiteral("scoreRing"));
    auto* line = new QWidget();
    line->setFixedSize(1, 40);
    line->setAutoFillBackground(false);
    line->setObjectName(QStringLiteral("ringDivider"));
    rings->addWidget(focus_, 1);
    rings->addWidget(line, 0, Qt::AlignVCenter);
    rings->addWidget(score_, 1);
    col->addLayout(rings);
    col->addSpacing(10);
    auto* divider = new QWidget();
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("rowDivider"));
    col->addWidget(divider);
    col->addSpacing(8);
    auto* note = new QHBoxLayout();
    note->setSpacing(6);
    auto* info = new ui::IconView(icons::info, 11);
    info->setObjectName(QStringLiteral("noteIcon"));
    note->addWidget(info, 0, Qt::AlignTop);
    auto* text =
        new KitText(QStringLiteral("Focus raises it — distractions lower it."), [](const QWidget* w) {
            return plainStyle(w, 11, 400, TavixPalette::tavixOnSurfaceVariant(w)).withHeight(1.3);
        });
    text->setWordWrap(true);
    note->addWidget(text, 1);
    col->addLayout(note);
    auto* card = new ObsidianSurface(content);
    card->setObjectName(QStringLiteral("focusScoreCard"));
    card->setPaddingDp(QMarginsF(12, 10, 12, 10));
    QColor border = kAccent;
    border.setAlphaF(0.35);
    card->setBorderColor(border);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    // All four are set before restyle() is called below, which uses them without a null check.
    line_ = line;
    divider_ = divider;
    info_ = info;
    card_ = card;
    restyle();
}

void FocusAndScoreRow::restyle() {
    QColor c = TavixPalette::tavixOutline(this);
    c.setAlphaF(0.6);
    // The name is written with its alpha byte, as the plain form would drop it and the thin line
    // would come out opaque.
    line_->setStyleSheet(QStringLiteral("background:%1;").arg(c.name(QColor::HexArgb)));
    c.setAlphaF(0.5);
    divider_->setStyleSheet(QStringLiteral("background:%1;").arg(c.name(QColor::HexArgb)));
    info_->setColor(TavixPalette::tavixOnSurfaceVariant(this));
    card_->setColor(TavixPalette::tavixSurfaceLow(this));
}

void FocusAndScoreRow::setValues(std::int64_t f, std::int64_t s, std::int64_t g) {
    const std::int64_t goal = g < 1 ? 90 : g;
    // The goal is at least 1 here, so the division is sound. With f 45 and g 60 the fraction is
    // 0.75, the centre reads "45m" and the caption "of 60m".
    focus_->setData(static_cast<double>(f) / static_cast<double>(goal), q(focusRingText(f)), kAccent,
                    QStringLiteral("Focus today"), q(focusRingCaption(f, g)));
    // A score of 72 fills 0.72 of the ring. Below 1 the muted text colour replaces the accent, so
    // an empty ring does not carry a bright figure.
    score_->setData(static_cast<double>(s) / 100.0, QString::number(s),
                    s < 1 ? TavixPalette::tavixOnSurfaceVariant(this) : kAccent,
                    QStringLiteral("Tavix Score"), q(scoreRingCaption(s)));
}

// ---- Adaptive card ----

AdaptiveRecommendationCard::AdaptiveRecommendationCard(QWidget* parent) : KitWidget(parent) {
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->addWidget(
        new KitText(QStringLiteral("Adaptive discipline"),
                    [](const QWidget* w) { return plainStyle(w, 16, 800, TavixPalette::tavixOnSurface(w)); }),
        1);
    loader_ = new TavixLoader(22);
    header->addWidget(loader_, 0, Qt::AlignVCenter);
    auto* close = new ObsidianIconButton(icons::close);
    close->setFitBox(28);
    close->setToolTip(QStringLiteral("Dismiss"));
    close_ = close;
    header->addWidget(close_, 0, Qt::AlignVCenter);
    col->addLayout(header);
    col->addSpacing(12);
    headline_ = new KitText(
        QString(), [](const QWidget* w) { return plainStyle(w, 14, 800, TavixPalette::tavixOnSurface(w)); });
    headline_->setWordWrap(true);
    col->addWidget(headline_);
    col->addSpacing(8);
    body_ = new KitText(QString(), [](const QWidget* w) {
        return plainStyle(w, 13, 400, TavixPalette::tavixOnSurfaceVariant(w)).withHeight(1.4);
    });
    body_->setWordWrap(true);
    col->addWidget(body_);
    buttons_ = new QWidget();
    auto* b = new QHBoxLayout(buttons_);
    b->setContentsMargins(0, 18, 0, 0);
    b->setSpacing(10);
    apply_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("APPLY MODE"));
    dismiss_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("DISMISS"));
    b->addWidget(apply_, 1);
    b->addWidget(dismiss_, 1);
    col->addWidget(buttons_);
    auto* card = new ObsidianSurface(content);
    card->setObjectName(QStringLiteral("adaptiveCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    // The corner cross and the DISMISS button share one callback. It is looked up at the click and
    // may be empty, so the card can be built before setActions() and given other actions later.
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    connect(dismiss_, &QAbstractButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    connect(apply_, &QAbstractButton::clicked, this, [this] {
        if (onApply_) onApply_();
    });
    // Starts in the loading state, so the card shows its loader and the calibrating text until a
    // result is set.
    setState(std::nullopt, std::nullopt, true);
}

void AdaptiveRecommendationCard::setActions(std::function<void()> apply, std::function<void()> dismiss) {
    onApply_ = std::move(apply);
    onDismiss_ = std::move(dismiss);
}

void AdaptiveRecommendationCard::setState(std::optional<QString> message, std::optional<QString> mode,
                                          bool loading) {
    loader_->setVisible(loading);
    // The cross takes the loader's place in the header, so the card cannot be dismissed while the
    // analysis runs.
    close_->setVisible(!loading);
    // Depends on the mode alone and not on loading: a mode of "strict" reads "Suggested mode:
    // STRICT" even during a reload, and without a mode the progress headline stays after loading
    // too.
    headline_->setText(mode ? QStringLiteral("Suggested mode: ") + mode->toUpper()
                            : QStringLiteral("System analysis in progress"));
    // Loading wins over a message that was passed along; a finished state without a message leaves
    // the body empty.
    body_->setText(loading ? QStringLiteral("TAVIX is calibrating your current discipline pressure using "
                                            "execution quality, risk, and focus stability.")
                           : message.value_or(QString()));
    // Applying needs a mode, so a result without one hides both buttons and leaves the cross as
    // the way to close the card.
    buttons_->setVisible(!loading && mode.has_value());
}

void AdaptiveRecommendationCard::restyle() {
    if (auto* card = findChild<ObsidianSurface*>(QStringLiteral("adaptiveCard")))
        card->setColor(TavixPalette::tavixSurfaceHigh(this));
}

QString AdaptiveRecommendationCard::headline() const {
    return headline_->text();
}
QString AdaptiveRecommendationCard::body() const {
    return body_->text();
}

// ---- Top apps ----

TopAppsToday::TopAppsToday(UserProvider& user, QWidget* parent) : KitWidget(parent), user_(user) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    // A card built after an earlier load shows that result at once, and the load below replaces
    // it. Without a cached result loaded_ stays false and rebuild() adds nothing, so no false zero
    // is shown.
    if (runCache().filled) {
        entries_ = runCache().entries;
        usageAccess_ = runCache().usageAccess;
        loaded_ = true;
    }
    rebuild();
    fireAndForget(load(), "[Dashboard] top apps");
    timer_ = TimerSource::instance().createTimer();
    // The timer callback holds a guarded pointer, which turns null when the card is destroyed, so
    // a late tick returns without touching it.
    QPointer<TopAppsToday> self(this);
    timer_->start(std::chrono::seconds(30), [self] {
        if (!self) return;
        // Hidden, the card reads the usage when it shows again.
        if (!self->isVisible()) {
            // Notes the missed reading and skips the work; showEvent() makes up for it with a
            // single load, however many ticks went by.
            self->stale_ = true;
            return;
        }
        fireAndForget(self->load(), "[Dashboard] top apps");
    });
}

void TopAppsToday::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    // The first show usually finds this false, as the constructor has already started a load, so
    // the usage is not read twice.
    if (!stale_) return;
    stale_ = false;
    fireAndForget(load(), "[Dashboard] top apps");
}

TopAppsToday::~TopAppsToday() {
    if (timer_) timer_->stop();
}

void TopAppsToday::resetCacheForTests() {
    // The cache belongs to the process and not to a card, so without this a test would start with
    // the entries of the one before.
    runCache() = RunCache{};
}

// Gathers the user's distracting programs, awaits the access state, the usage and the installed
// programs, joins them into entries, then stores and shows the result. The card may be destroyed
// during any of the waits, so between the first one and the check of alive the code works on
// locals and the cache alone.
QCoro::Task<> TopAppsToday::load() {
    AliveGuard<TopAppsToday> alive(this);
    // A copy, taken before the first wait, so the keys come from one state of the user.
    const UserModel user = user_.user();
    std::set<std::string> keys;
    for (const DistractingApp& app : user.distractingAppsHere()) {
        // Package names keep their spaces while display names lose them; the lookup further down
        // treats the exe and the shown name in the same two ways.
        if (!app.packageName.empty()) keys.insert(lowerText(app.packageName));
        if (!app.name.empty()) keys.insert(lowerNoSpacesText(app.name));
    }
    for (const std::string& exe : user.blockedAppsHere())
        if (!exe.empty()) keys.insert(lowerNoSpacesText(exe));
    // A name made of spaces shrinks to an empty key, which is removed so that it cannot match
    // anything.
    keys.erase(std::string());
    const bool access = co_await EnforcementReadiness::isGranted(EnforcementPermission::usageAccess);
    const auto usage = co_await TavixDeviceControlService::getUsageToday();
    const auto apps = co_await TavixDeviceControlService::getInstalledApps(true);
    // The pointers lead into apps, which is const and lives in the coroutine until its end, so
    // they stay valid through the loop below.
    std::map<std::string, const InstalledApp*> byId;
    for (const InstalledApp& app : apps) {
        auto it = app.find("packageName");
        // Entries without a package name share the empty key, and where two have the same key the
        // later one stays.
        byId[it == app.end() ? std::string() : it->second] = &app;
    }
    std::vector<AppUsageEntry> entries;
    for (const auto& [exe, use] : usage) {
        // Programs that cannot be blocked are left out before the entries are made, so their time
        // is missing from the total as well as from the list.
        if (isNeverBlockable(exe)) continue;
        // A program without a desktop entry counts too, by its exe name (it was left out, so the
        // card could read 0m on a day of use).
        auto found = byId.find(exe);
        const InstalledApp* app = found == byId.end() ? nullptr : found->second;
        std::string entryName;
        if (app)
            if (auto name = app->find("name"); name != app->end()) entryName = name->second;
        const std::string shown = ProgramDisplayName(exe, entryName);
        // An entry whose name is blank would be a row without a label, so it is skipped together
        // with its seconds.
        if (trimmed(shown).empty()) continue;
        AppUsageEntry e;
        e.name = q(shown);
        e.seconds = use.seconds;
        if (app)
            if (auto icon = app->find("iconBase64"); icon != app->end()) e.iconBase64 = q(icon->second);
        // Either match is enough. A listed name "Some App" is stored as "someapp", so a program
        // shown as "Some app" is marked even when its exe is called something else.
        e.isDistracting = keys.count(lowerText(exe)) > 0 || keys.count(lowerNoSpacesText(shown)) > 0;
        entries.push_back(std::move(e));
    }
    // Stored before the check below, so a load that outlives its card still serves the next one.
    // The entries are copied here, which has to come before they are moved into the member.
    runCache() = RunCache{entries, access, true};
    if (!alive) co_return;
    entries_ = std::move(entries);
    usageAccess_ = access;
    loaded_ = true;
    // The content is rebuilt before the signal goes out, so a listener that asks for totalText()
    // gets the new figure.
    rebuild();
    emit loadedChanged();
}

QString TopAppsToday::totalText() const {
    // Empty before the first load and also without usage access, since rebuild() creates the total
    // just when the access is there.
    return total_ ? total_->text() : QString();
}

void TopAppsToday::rebuild() {
    if (content_) {
        // deleteLater() leaves the old card alive until control returns to the event loop, so it
        // is hidden now to keep it from showing beside its successor. total_ and list_ lie inside
        // it, so they are cleared too and cannot dangle.
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
        total_ = nullptr;
        list_ = nullptr;
    }
    if (!loaded_) return;
    auto* inner = new QWidget();
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new KitText(QStringLiteral("Where your time went"), [](const QWidget* w) {
        return plainStyle(w, 20, 800, TavixPalette::tavixOnSurface(w));
    }));
    // Without access an empty result says nothing about the day, so a hint takes the place of a
    // misleading "0m".
    if (usageAccess_) {
        std::int64_t seconds = 0;
        // Sums all entries, while the list below is limited to 5, so the total can exceed the rows
        // shown: seven programs of 600 seconds give 4200, which reads "1h 10m".
        for (const auto& e : entries_) seconds += e.seconds;
        col->addSpacing(10);
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        total_ = new KitText(q(formatTotalUsage(seconds)), [](const QWidget* w) {
            return plainStyle(w, 30, 900, TavixPalette::tavixOnSurface(w)).withHeight(1.0);
        });
        total_->setWordWrap(false);
        total_->setObjectName(QStringLiteral("usageTotal"));
        row->addWidget(total_, 0, Qt::AlignBottom);
        // TAVIX's own window is not among them: the time is the other programs'.
        auto* today = new KitText(QStringLiteral("in other apps today"), [](const QWidget* w) {
            return plainStyle(w, 13, 400, TavixPalette::tavixOnSurfaceVariant(w));
        });
        today->setWordWrap(false);
        today->setContentsMargins(0, 0, 0, 3);
        row->addWidget(today, 0, Qt::AlignBottom);
        row->addStretch(1);
        col->addLayout(row);
        col->addSpacing(14);
        list_ = new AppUsageList(entries_, 5);
        col->addWidget(list_);
    } else {
        col->addSpacing(14);
        auto* t = new KitText(
            QStringLiteral("Turn on Screen time in Shield to see where your day goes."),
            [](const QWidget* w) {
                return plainStyle(w, 12, 400, TavixPalette::tavixOnSurfaceVariant(w)).withHeight(1.4);
            });
        t->setWordWrap(true);
        col->addWidget(t);
    }
    auto* card = new ObsidianSurface(inner);
    // Remembers the outermost widget, so the next rebuild can drop the whole card through this one
    // pointer.
    content_ = card;
    column_->addWidget(card);
}

}  // namespace tavix
