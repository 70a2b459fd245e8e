/*
 * Builds the views of a focus session: setup, the running timer, the completion overlay and the
 * review question after it. The views keep little state of their own. Buttons call the focus
 * provider or the screen, and refresh() reads the provider again and writes the widgets. Slow
 * work, such as app names, break state, rewards and AI calls, runs in coroutines started with
 * fireAndForget. These test an AliveGuard after a co_await before they touch the view again,
 * because the view can be closed while they wait.
 */
#include "app/screens/focus/focus_views.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/models/focus_session.h"
#include "app/providers/focus_provider.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/focus/focus_screen.h"
#include "app/services/ai/ai_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/database/database_service.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/curves.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay_host.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

using Style = std::function<TextStyle(const QWidget*)>;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A weight of 0 and an empty size both mean "keep the theme's own". For example,
// styleOf(&TextTheme::bodyLarge, 600) gives the theme's bodyLarge at its own size with weight 600,
// in the main text colour. The theme is looked up when the returned function runs, not here, so
// one Style can serve any widget and gives the values of the theme in force at that call.
Style styleOf(TextStyle TextTheme::*member, int weight = 0, std::optional<double> size = std::nullopt,
              bool variant = false) {
    return [member, weight, size, variant](const QWidget* w) {
        TextStyle t = Theme::of(w).textTheme.*member;
        if (weight) t = t.withWeight(weight);
        if (size) t = t.withSize(R::of(w).sp(*size));
        t = t.withColor(variant ? TavixPalette::tavixOnSurfaceVariant(w) : TavixPalette::tavixOnSurface(w));
        return t;
    };
}

// The colour is applied after base has run, so it wins over the colour that styleOf sets.
Style colored(Style base, QColor c) {
    return [base, c](const QWidget* w) { return base(w).withColor(c); };
}

// The refresh() methods write their texts through this, so a refresh that changes nothing makes no
// setText call.
void setTextIfChanged(KitText* t, const QString& s) {
    if (t->text() != s) t->setText(s);
}

// A row that acts on a click.
class Tappable : public QWidget {
  public:
    Tappable(std::function<void()> onTap, QWidget* parent = nullptr) : QWidget(parent), onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        // A press that is dragged off the row and let go outside does nothing, because the release
        // still arrives here but its position is outside rect().
        if (rect().contains(e->position().toPoint()) && onTap_) onTap_();
    }
    void keyPressEvent(QKeyEvent* e) override {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Space) && onTap_) {
            onTap_();
            return;
        }
        // Other keys, and a row without a callback, go to the base class, which leaves the event
        // unaccepted so that the parent can handle it.
        QWidget::keyPressEvent(e);
    }

  private:
    std::function<void()> onTap_;
};

// The button is returned without a parent; the layout the caller adds it to gives it one. The text
// colour is chosen from the fill, so a caller that changes the fill later has to set the text
// colour again, as LiveView::refresh() does.
TavixButton* filledButton(const QString& label, QColor fill) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, label);
    b->setFillColor(fill);
    b->setTextColor(readableOn(fill));
    b->setFullWidth(true);
    b->setRadius(14);
    return b;
}

}  // namespace

// ---- SessionLengthHero ----

SessionLengthHero::SessionLengthHero(FocusProvider& focus, QColor accent, QWidget* parent)
    : KitWidget(parent), focus_(focus), accent_(accent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    caption_ = new KitText(QStringLiteral("SESSION LENGTH"), [](const QWidget* w) {
        return Theme::of(w).textTheme.labelLarge.withWeight(800).withSpacing(1.4).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    caption_->setAlignment(Qt::AlignHCenter);
    col->addWidget(caption_);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    minus_ = new StepButton(false, accent_, 48);
    plus_ = new StepButton(true, accent_, 48);
    // valueRow_ is the tap target for the number, the unit and the chevron together, so a tap on
    // one of them toggles the ruler.
    valueRow_ = new Tappable([this] { toggleRuler(); });
    valueRow_->setAccessibleName(QStringLiteral("Show the ruler"));
    auto* vr = new QHBoxLayout(valueRow_);
    vr->setContentsMargins(0, 0, 0, 0);
    vr->setSpacing(6);
    value_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.displayLarge.withSize(R::of(w).sp(R::of(w).isDesktop() ? 56 : 38)).withWeight(800).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    value_->setWordWrap(false);
    value_->setMaxLines(1);
    // The style function reads accent_ through this instead of a copy, so it must not outlive the
    // hero; unit_ is placed in the hero's own layout and goes with it.
    unit_ = new KitText(QString(), [this](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(accent_);
    });
    chevron_ = new KitText(QString(), styleOf(&TextTheme::titleMedium, 700, std::nullopt, true));
    vr->addStretch(1);
    vr->addWidget(value_, 0, Qt::AlignBaseline);
    vr->addWidget(unit_, 0, Qt::AlignBaseline);
    vr->addWidget(chevron_, 0, Qt::AlignVCenter);
    vr->addStretch(1);
    row->addWidget(minus_, 0, Qt::AlignVCenter);
    row->addWidget(valueRow_, 1);
    row->addWidget(plus_, 0, Qt::AlignVCenter);
    col->addLayout(row);

    rulerBox_ = new QWidget();
    // A maximum height of 0 keeps the closed box out of sight while it stays in the column.
    // toggleRuler() opens it by raising this limit.
    rulerBox_->setMaximumHeight(0);
    auto* rb = new QVBoxLayout(rulerBox_);
    rb->setContentsMargins(0, 0, 0, 0);
    col->addWidget(rulerBox_);

    summary_ = new KitText(QString(), styleOf(&TextTheme::bodyMedium, 600, std::nullopt, true));
    summary_->setAlignment(Qt::AlignHCenter);
    summary_->setWordWrap(true);
    col->addWidget(summary_);

    // The step buttons change only the provider. The value, the unit and the enabled state of the
    // buttons follow at the next refresh().
    connect(minus_, &StepButton::clicked, this, [this] { focus_.setFocusDuration(focus_ui::stepDown(focus_.focusDurationMinutes())); });
    connect(plus_, &StepButton::clicked, this, [this] { focus_.setFocusDuration(focus_ui::stepUp(focus_.focusDurationMinutes())); });
    // The texts were created empty, so this first refresh fills them. It has to come after the
    // widgets it writes to exist.
    refresh();
}

void SessionLengthHero::setAccent(const QColor& accent) {
    // SetupView::refresh() calls this each time, so an unchanged accent returns before any widget
    // is restyled.
    if (accent == accent_) return;
    accent_ = accent;
    minus_->setColor(accent);
    plus_->setColor(accent);
    unit_->setStyleFn([this](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(accent_);
    });
}

void SessionLengthHero::restyle() {}

bool SessionLengthHero::eventFilter(QObject* o, QEvent* e) {
    return KitWidget::eventFilter(o, e);
}

QString SessionLengthHero::valueText() const {
    return value_->text();
}
QString SessionLengthHero::unitText() const {
    return unit_->text();
}
QString SessionLengthHero::summaryText() const {
    return summary_->text();
}

// Flips rulerShown_ first, since the target height, finishClose and the chevron in refresh() all
// depend on the new value. The ruler is built anew on opening, from the current duration, and is
// removed only after the box has closed, so it stays visible while the box shrinks.
void SessionLengthHero::toggleRuler() {
    rulerShown_ = !rulerShown_;
    const int target = rulerShown_ ? static_cast<int>(std::ceil(R::of(this).dp(46))) : 0;
    if (rulerShown_) {
        // Dragging the ruler writes to the provider just as the step buttons do; in the other
        // direction, refresh() pushes the provider's value into the ruler.
        ruler_ = new DurationRuler(focus_.focusDurationMinutes(), accent_,
                                   [this](std::int64_t v) { focus_.setFocusDuration(v); });
        rulerBox_->layout()->addWidget(ruler_);
    }
    // Runs after opening as well as after closing, so it checks rulerShown_ and leaves an opened
    // ruler alone.
    auto finishClose = [this] {
        if (!rulerShown_ && ruler_) ruler_->deleteLater();
    };
    const int ms = motionMs(280);
    // With no motion time the height is set at once and the closing step is called directly, since
    // no animation exists to report that it finished.
    if (ms <= 0) {
        rulerBox_->setMaximumHeight(target);
        finishClose();
    } else {
        auto* a = new QPropertyAnimation(rulerBox_, "maximumHeight", this);
        // The start is the box's present limit, so a toggle in the middle of a movement goes on
        // from the height reached and does not jump.
        a->setStartValue(rulerBox_->maximumHeight());
        a->setEndValue(target);
        a->setDuration(ms);
        a->setEasingCurve(ui::curves::easeOut());
        connect(a, &QPropertyAnimation::finished, this, finishClose);
        a->start(QAbstractAnimation::DeleteWhenStopped);
    }
    refresh();
}

// Pulls the length, the round count and the break length from the provider and derives the rest,
// including whether a further step up or down is possible. It changes nothing in the provider, so
// it can be called as often as needed.
void SessionLengthHero::refresh() {
    const std::int64_t m = focus_.focusDurationMinutes();
    const auto label = focus_ui::sessionLengthLabel(m);
    setTextIfChanged(value_, q(label.value));
    setTextIfChanged(unit_, q(label.unit));
    setTextIfChanged(chevron_, rulerShown_ ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"));
    minus_->setEnabledStep(focus_ui::canStepDown(m));
    plus_->setEnabledStep(focus_ui::canStepUp(m));
    setTextIfChanged(summary_, q(focus_ui::roundSummary(focus_.totalRoundsPlanned(), focus_.longBreakMinutes())));
    if (ruler_) ruler_->setValue(m);
}

// ---- TimerPlanCard ----

namespace {
// Builds one tappable label, value and arrow row. The value text is handed back through valueOut,
// so the caller's pointer is valid as soon as this returns and must be set this way before the
// first refresh().
QWidget* planRow(const QString& label, KitText*& valueOut, std::function<void()> onTap) {
    auto* row = new Tappable(std::move(onTap));
    row->setAccessibleName(label);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(4, 10, 4, 10);
    l->setSpacing(8);
    auto* name = new KitText(label, styleOf(&TextTheme::bodyLarge, 600));
    name->setWordWrap(false);
    name->setMaxLines(1);
    // The label keeps at least 96 pixels and the value takes the remaining width, so a long value
    // is what gives way in a narrow card.
    name->setMinimumWidth(96);
    valueOut = new KitText(QString(), styleOf(&TextTheme::bodyMedium, 0, std::nullopt, true));
    valueOut->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueOut->setMaxLines(1);
    auto* arrow = new ui::IconView(icons::chevronRight, 20);
    l->addWidget(name);
    l->addWidget(valueOut, 1);
    l->addWidget(arrow);
    return row;
}

class PlanDivider : public QWidget {
  public:
    // The height of 9 leaves 4 pixels above and 4 below the 1-pixel line that paintEvent draws at
    // y = 4.
    PlanDivider() { setFixedHeight(9); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(0, 4, width(), 1), colors::withAlpha(TavixPalette::tavixOutline(this), 0.5));
    }
};
}  // namespace

TimerPlanCard::TimerPlanCard(FocusProvider& focus, std::function<void(SessionMode)> onMode, QWidget* parent)
    : KitWidget(parent), focus_(focus), onMode_(std::move(onMode)) {
    auto* inner = new QWidget();
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* clock = new ui::IconView(icons::schedule, 20);
    clock->setColor(colors::accent());
    head->addWidget(clock);
    head->addWidget(new KitText(QStringLiteral("Session plan"), styleOf(&TextTheme::titleMedium, 800)), 1);
    col->addLayout(head);
    rhythmRow_ = planRow(QStringLiteral("Rhythm"), rhythmValue_, [this] { TimerFlow::rhythm(this, focus_); });
    // onMode_ is read when the row is tapped, not when it is built. The constructor has already
    // moved the callback into the member, so the parameter itself must not be used here.
    modeRow_ = planRow(QStringLiteral("Focus mode"), modeValue_, [this] { TimerFlow::mode(this, focus_, onMode_); });
    col->addWidget(rhythmRow_);
    col->addWidget(new PlanDivider());
    col->addWidget(modeRow_);
    auto* surface = new ObsidianSurface(inner);
    surface->setPaddingDp(QMarginsF(16, 16, 16, 16));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(surface);
    // Must follow both planRow() calls, because they create the two value texts that refresh()
    // writes.
    refresh();
}

QString TimerPlanCard::rhythmValue() const {
    return rhythmValue_->text();
}
QString TimerPlanCard::modeValue() const {
    return modeValue_->text();
}

void TimerPlanCard::refresh() {
    setTextIfChanged(rhythmValue_, q(focus_ui::planRhythmValue(focus_.effectiveBlockMinutes(), focus_.shortBreakMinutes())));
    setTextIfChanged(modeValue_, q(focus_ui::planModeValue(focus_.sessionMode())));
}

// ---- SetupView ----

SetupView::SetupView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    // The accent follows the user's discipline mode, which may change while this view exists;
    // refresh() therefore works it out again and hands it to the hero.
    const QColor accent = modeAccent(q(screen_.users().user().disciplineMode));
    hero_ = new SessionLengthHero(focus_, accent);
    heroCard_ = new ObsidianSurface(hero_);
    heroCard_->setPaddingDp(QMarginsF(18, 20, 18, 18));
    plan_ = new TimerPlanCard(focus_, [this](SessionMode m) {
        // The mode travels to the screen as its integer value, so the numbering of SessionMode is
        // part of this call.
        fireAndForget(screen_.selectFocusMode(static_cast<int>(m)), "[Focus] mode");
    });
    start_ = filledButton(QStringLiteral("START SESSION"), colors::accent());
    // Replaces the text colour that filledButton() derived from the fill.
    start_->setTextColor(Qt::white);
    connect(start_, &QAbstractButton::clicked, this, [this] { fireAndForget(screen_.startSession(), "[Focus] start"); });
    auto* sched = new Tappable([this] {
        // Without a router above this view, the tap does nothing.
        if (auto* router = ui::Router::of(this)) router->push(QStringLiteral("/scheduled-sessions"));
    });
    sched->setAccessibleName(QStringLiteral("SCHEDULE"));
    sched->setObjectName(QStringLiteral("scheduleAction"));
    auto* sl = new QHBoxLayout(sched);
    sl->setContentsMargins(16, 14, 16, 14);
    auto* cal = new ui::IconView(icons::calendar, 18);
    cal->setColor(colors::accent());
    sl->addStretch(1);
    sl->addWidget(cal);
    sl->addWidget(new KitText(QStringLiteral("SCHEDULE"), colored(styleOf(&TextTheme::labelLarge, 800), colors::accent())));
    sl->addStretch(1);
    auto* schedSurface = new ObsidianSurface(sched);
    schedSurface->setColor(colors::withAlpha(colors::accent(), 0.12));
    schedSurface->setBorderColor(colors::withAlpha(colors::accent(), 0.35));
    // The member holds the surrounding surface and not the tappable inside it, so arrange() hides
    // or shows the border and background together with the text.
    schedule_ = schedSurface;

    body_ = new QWidget();
    scaffold_ = new ObsidianScaffold(QStringLiteral("FOCUS TIMER"), QStringLiteral("New session"), body_);
    scaffold_->setSubtitle(QStringLiteral("Set a length and rhythm, then start."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { screen_.backToDashboard(); });
    scaffold_->setLeading(back);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold_);
    // Comes last because arrange() uses body_, scaffold_ and the four blocks made above.
    arrange();
}

void SetupView::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    arrange();
}

// Puts the same four widgets into either a two-column or a one-column layout. They are moved and
// not rebuilt, so their state, such as an open ruler, survives a change of window width. It runs
// on each resize and returns early unless the window has crossed the desktop limit. The
// constructor's call has to build a layout, so layoutDesktop_ must start with a value that is
// neither 0 nor 1.
void SetupView::arrange() {
    const int desktop = R::of(this).isDesktop() ? 1 : 0;
    if (desktop == layoutDesktop_) return;
    layoutDesktop_ = desktop;
    // A widget holds one layout at a time and Qt refuses a second, so the old one has to go first.
    // Deleting a layout does not delete the widgets in it, and on the first call the pointer is
    // null, which delete accepts.
    delete body_->layout();
    // Taking the blocks off their parent frees them from the containers of the previous
    // arrangement. From here until they are added again no parent owns them, so this function must
    // not return in between.
    heroCard_->setParent(nullptr);
    plan_->setParent(nullptr);
    start_->setParent(nullptr);
    schedule_->setParent(nullptr);
    if (desktop) {
        auto* outer = new QHBoxLayout(body_);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* row = new QWidget();
        row->setMaximumWidth(1000);
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(28);
        auto* left = new QVBoxLayout();
        left->setSpacing(20);
        left->addWidget(heroCard_);
        left->addWidget(start_);
        left->addStretch(1);
        auto* right = new QVBoxLayout();
        right->addWidget(plan_);
        right->addStretch(1);
        rl->addLayout(left, 6);
        rl->addLayout(right, 5);
        outer->addStretch(1);
        // With stretch 100 against 1 on each side, the row takes almost the whole width until it
        // reaches its limit of 1000. Beyond that the two side stretches share the rest and keep it
        // centred. On a 1400-wide body this leaves about 200 on each side.
        outer->addWidget(row, 100);
        outer->addStretch(1);
        // Kept (hidden) for a narrow width later.
        schedule_->setParent(body_);
        // The schedule block has no place in the desktop arrangement. Giving it body_ as its
        // parent keeps it owned, and keeps it from being a window of its own.
        schedule_->hide();
        scaffold_->setScrollOnDesktop(false);
    } else {
        auto* col = new QVBoxLayout(body_);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(16);
        col->addWidget(heroCard_);
        col->addWidget(plan_);
        col->addWidget(start_);
        col->addWidget(schedule_);
        // An explicit hide() outlasts the move into a layout, so the block has to be shown again.
        // This is done after addWidget() has given it a parent; shown without one, it would open
        // as a separate window.
        schedule_->show();
        col->addStretch(1);
    }
}

// The accent goes first, so that the hero already has the current colour when its texts are
// refreshed.
void SetupView::refresh() {
    hero_->setAccent(modeAccent(q(screen_.users().user().disciplineMode)));
    hero_->refresh();
    plan_->refresh();
}

// ---- Rail ----

namespace {
// Sizes of one app's cell: height is the whole cell, icon the circle's diameter, bubble the cell's
// width, which also limits the labels, and gap the space between two cells.
struct RailSizes {
    double height, icon, bubble, gap;
};
RailSizes railSizes(const QWidget* w) {
    const R r = R::of(w);
    // The compact case is tested first and so wins over the tablet sizes. The gap is a plain pixel
    // count, while the other three are scaled through dp().
    if (timerCompact(w)) return {r.dp(118), r.dp(66), r.dp(88), 12};
    if (r.isTablet() && !r.isDesktop()) return {r.dp(146), r.dp(86), r.dp(118), 16};
    return {r.dp(132), r.dp(78), r.dp(104), 16};
}
}  // namespace

// Draws all blocked apps in one widget instead of one widget per app. TimerBlockedAppsSection
// fills the public fields and then calls relayout(), which sets the size and asks for a repaint;
// changing the fields alone does neither.
class RailStrip : public QWidget {
  public:
    RailStrip(TimerBlockedAppsSection* rail) : rail_(rail) {}
    std::vector<focus_ui::RailApp> apps;
    std::int64_t remaining = 0;
    QColor accent;
    void relayout() {
        const auto s = railSizes(this);
        const int n = static_cast<int>(apps.size());
        // The width must match the steps paintEvent makes. With three apps, a bubble of 104 and a
        // gap of 16 it is 3 * 104 + 2 * 16 + 8 = 352, where the 8 is the margin of 4 on each side.
        // max() keeps an empty list from subtracting a gap, so it gives 8.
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
            // An app on a break takes the app accent colour for its ring, badge and status text;
            // the others take the accent given to the section.
            const QColor ring = app.onBreak ? colors::accent() : accent;
            // The circle is centred in the bubble: with a bubble of 104 and an icon of 78 it
            // starts 13 to the right of x.
            const QRectF circle(x + (s.bubble - s.icon) / 2, 6, s.icon, s.icon);
            // The glow is drawn before the disc, which covers its middle. With an icon of 78 the
            // gradient's radius is 49 and the disc reaches 39, so what stays visible begins at
            // about 0.8 of the radius, already on the fading part between 0.7 and 1.0.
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
            // The badge grows with the icon within limits: an icon of 78 gives 32.76, while one of
            // 66 would give 27.72 and is raised to 30.
            const double b = std::clamp(0.42 * s.icon, 30.0, 38.0);
            // The offset of 0.8 places four fifths of the badge's width and height inside the
            // circle's bounding box and lets one fifth stick out at the lower right.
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
            // remaining is one value for the whole strip, so the apps on a break all show the same
            // countdown.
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
    auto* lock = new ui::IconView(icons::lock, 18);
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
    // Fills the strip at once from the bare app list. The two loads below then each rebuild it
    // when their answer arrives, in whichever order that happens.
    rebuild();
    fireAndForget(loadMeta(), "[Focus] rail apps");
    fireAndForget(loadBreak(), "[Focus] rail break");
}

void TimerBlockedAppsSection::restyle() {
    rebuild();
}

void TimerBlockedAppsSection::setApps(std::vector<std::string> apps, QColor accent) {
    // LiveView passes the list on each refresh, so an unchanged list and colour must end here to
    // avoid a rebuild and a repaint each time.
    if (apps == apps_ && accent == accent_) return;
    apps_ = std::move(apps);
    accent_ = accent;
    rebuild();
}

// Merges the session's list with what has been loaded so far. Before loadMeta() finishes,
// installed_ is empty and the list is built without device names.
std::vector<focus_ui::RailApp> TimerBlockedAppsSection::shown() const {
    return focus_ui::railApps(apps_, installed_, remaining_, package_);
}

// A running break without a package counts for any app; with a package it counts for that app
// alone. With 120 seconds left and no package, any id gives true. With 0 seconds left the answer
// is false whatever the package is.
bool TimerBlockedAppsSection::isAppOnBreak(const std::string& id) const {
    return remaining_ >= 1 && (!package_ || *package_ == id);
}

QString TimerBlockedAppsSection::summaryText() const {
    return summary_->text();
}

// The single place where the section's state reaches the screen. Code that changes apps_, accent_,
// installed_, remaining_ or package_ has to call it afterwards. The summary and the strip use the
// same list, so they cannot disagree.
void TimerBlockedAppsSection::rebuild() {
    const auto apps = shown();
    setTextIfChanged(summary_, q(focus_ui::railSummary(apps, remaining_)));
    strip_->apps = apps;
    strip_->remaining = remaining_;
    strip_->accent = accent_;
    strip_->relayout();
    const auto s = railSizes(this);
    // The scroll area is made 10 pixels taller than the strip. Its height has to be set by hand,
    // since the strip's size changes with the cell sizes.
    scroll_->setFixedHeight(static_cast<int>(std::ceil(s.height)) + 10);
}

QCoro::Task<> TimerBlockedAppsSection::loadMeta() {
    AliveGuard alive(this);
    auto list = co_await TavixDeviceControlService::getInstalledApps(true);
    if (!alive) co_return;
    installed_.clear();
    for (const auto& app : list) {
        // Gives an empty string for a key the app's entry does not have, so an incomplete entry is
        // still added to the list.
        auto field = [&app](const char* k) {
            auto it = app.find(k);
            return it == app.end() ? std::string() : it->second;
        };
        installed_.push_back({field("packageName"), {field("name"), field("iconBase64")}});
    }
    rebuild();
}

// Asks the device for the running break and its app. Both answers are kept in locals and stored
// together after the last wait, so a rebuild by the ticker in the meantime never pairs a new time
// with an old package.
QCoro::Task<> TimerBlockedAppsSection::loadBreak() {
    AliveGuard alive(this);
    ++breakLoads_;
    const std::int64_t remaining = co_await TavixDeviceControlService::activeBreakRemainingSeconds();
    std::optional<std::string> pkg;
    if (!alive) co_return;
    // The package is asked for only while a break runs; otherwise pkg stays empty and clears the
    // package of an earlier break.
    if (remaining >= 1) {
        pkg = co_await TavixDeviceControlService::activeBreakPackageName();
        if (!alive) co_return;
    }
    remaining_ = remaining;
    package_ = pkg;
    // Must follow the assignment of remaining_, which decides whether the ticker runs.
    syncBreakTicker();
    rebuild();
}

// Keeps the local countdown running exactly while there is break time left. The device is asked
// again only when the count runs out, not on each tick.
void TimerBlockedAppsSection::syncBreakTicker() {
    if (remaining_ < 1) {
        if (ticker_) ticker_->stop();
        return;
    }
    // A ticker that is already running is left alone. Its next tick simply counts down from the
    // new remaining_, and restarting it would delay that tick.
    if (ticker_ && ticker_->isActive()) return;
    if (!ticker_) {
        ticker_ = new QTimer(this);
        connect(ticker_, &QTimer::timeout, this, [this] {
            // Starting from 3, the ticks show 2, then 1; the third tick sets 0, stops the timer
            // and asks the device again. If the break is still running there, loadBreak() starts
            // the countdown afresh through syncBreakTicker().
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

// ---- LiveView ----

LiveView::LiveView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    auto* body = new QWidget();
    column_ = new QVBoxLayout(body);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    bar_ = new LiveRhythmBar();
    column_->addWidget(bar_);
    dial_ = new FocusDial();
    column_->addWidget(dial_, 0, Qt::AlignHCenter);

    // warning_ first points to the tappable row and, at the end of the block below, to the surface
    // around it. From then on setVisible() acts on the whole box; the row is still reached as its
    // child.
    warning_ = new Tappable([this] {
        if (auto* router = ui::Router::of(this)) router->push(QStringLiteral("/settings"));
    });
    {
        auto* wl = new QHBoxLayout(warning_);
        wl->setContentsMargins(14, 12, 14, 12);
        wl->setSpacing(10);
        auto* icon = new ui::IconView(icons::warning, 20);
        icon->setColor(colors::dangerRed());
        auto* text = new KitText(QStringLiteral("App blocking is off \u2014 this session isn't blocking anything. Tap to turn it on."),
                                 styleOf(&TextTheme::bodyMedium, 600));
        text->setWordWrap(true);
        auto* chev = new ui::IconView(icons::chevronRight, 20);
        chev->setColor(colors::dangerRed());
        wl->addWidget(icon);
        wl->addWidget(text, 1);
        wl->addWidget(chev);
        auto* box = new ObsidianSurface(warning_);
        box->setColor(colors::withAlpha(colors::dangerRed(), 0.12));
        box->setBorderColor(colors::withAlpha(colors::dangerRed(), 0.4));
        warning_ = box;
    }
    column_->addWidget(warning_);
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(12);
    sessions_ = new ObsidianMetricTile(QStringLiteral("0"), QStringLiteral("Sessions today"), colors::accent());
    focusToday_ = new ObsidianMetricTile(QStringLiteral("0m"), QStringLiteral("Focus today"), colors::accent());
    tiles->addWidget(sessions_, 1);
    tiles->addWidget(focusToday_, 1);
    column_->addLayout(tiles);
    primary_ = filledButton(QStringLiteral("REQUEST BREAK"), colors::accent());
    // The button has one fixed action for all phases. The screen decides what it does, while
    // refresh() only changes the label and the colour to match.
    connect(primary_, &QAbstractButton::clicked, this, [this] { screen_.primaryAction(); });
    column_->addWidget(primary_);
    end_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("END SESSION"));
    end_->setFullWidth(true);
    end_->setRadius(14);
    connect(end_, &QAbstractButton::clicked, this, [this] { fireAndForget(screen_.abandonSession(), "[Focus] end"); });
    column_->addWidget(end_);
    column_->addStretch(1);

    scaffold_ = new ObsidianScaffold(QStringLiteral("IN SESSION"), QString(), body);
    scaffold_->setSubtitle(QStringLiteral("Stay in the zone. The timer handles the rest."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { screen_.backToDashboard(); });
    scaffold_->setLeading(back);
    scaffold_->setScrollOnDesktop(true);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold_);
    // Changes of the rules alter the day's totals, so they refresh the view directly. The focus
    // provider is not connected here; its changes show when refresh() is called.
    connect(&screen_.rules(), &FocusRulesProvider::changed, this, [this] { refresh(); });
    refresh();
}

QString LiveView::phaseTitle() const {
    return title_;
}

// Shows the provider's present state. It can run often, so the title, tiles, colours and button
// are compared with what they show and set only on a difference. The rail is created, updated or
// removed here as the session's list and mode require.
void LiveView::refresh() {
    const FocusPhase phase = focus_.phase();
    const bool paused = focus_.state() == FocusState::paused;
    const std::string mode = focus_.disciplineMode();
    QColor phaseColor = phase == FocusPhase::longBreak   ? colors::secondaryBlue()
                        : phase == FocusPhase::shortBreak ? colors::successGreen()
                                                          : modeAccent(q(mode));
    const QString title = q(focus_ui::phaseLabel(phase, focus_.completedRounds(), focus_.totalRoundsPlanned()));
    if (title != title_) {
        title_ = title;
        scaffold_->header()->setTitle(title);
    }
    bar_->setSegments(focus_ui::rhythmSegments(focus_.totalRoundsPlanned(), focus_.completedRounds(),
                                               phase != FocusPhase::focus));
    const auto apps = focus_.sessionBlockedApps();
    const SessionMode sm = focus_.sessionMode();
    // The rail needs both a list and a mode that blocks: a session with apps chosen but in another
    // mode shows none.
    const bool showRail = !apps.empty() && (sm == SessionMode::blocking || sm == SessionMode::both);
    if (showRail && !rail_) {
        rail_ = new TimerBlockedAppsSection(apps, modeAccent(q(mode)));
        // Index 1 puts the rail between the rhythm bar and the dial, so the bar has to stay the
        // first item of the column.
        column_->insertWidget(1, rail_);
    } else if (showRail) {
        // The rail is given the mode's accent and not phaseColor, so its colour does not switch
        // when a break begins.
        rail_->setApps(apps, modeAccent(q(mode)));
    } else if (!showRail && rail_) {
        rail_->deleteLater();
        // deleteLater() removes the widget only once control is back in the event loop. Clearing
        // the pointer now lets a later refresh build a new rail instead of using the old one.
        rail_ = nullptr;
    }
    dial_->setState(focus_ui::dialProgress(focus_.remainingSeconds(), focus_.totalSeconds()), phaseColor,
                    q(focus_.timeDisplay()), q(focus_ui::phaseSubtitle(phase, paused)));
    warning_->setVisible(focus_.sessionBlockingUnavailable());
    auto& rules = screen_.rules();
    // Adds the protected periods of the rules that are not yet among the rule periods the provider
    // reports. With 3 sessions, 5 protected periods and 2 already reported, it shows 3 + (5 - 2) =
    // 6. If the rules report fewer than the provider, the difference counts as 0 and never lowers
    // the total.
    const std::int64_t sessions = static_cast<std::int64_t>(focus_.todaySessions().size()) +
                                  std::max<std::int64_t>(0, rules.todayProtectedPeriods() - focus_.todayRuleFocusPeriods());
    // The same sum in minutes, plus the minutes of the session still running, so the tile grows
    // during a session.
    const std::int64_t minutes = focus_.todayFocusMinutes() + focus_.liveFocusMinutes() +
                                 std::max<std::int64_t>(0, rules.todayProtectedMinutes() - focus_.todayRuleFocusMinutes());
    if (sessions_->valueText()->text() != QString::number(sessions)) sessions_->setValue(QString::number(sessions));
    const QString ft = q(focus_ui::focusTodayLabel(minutes));
    if (focusToday_->valueText()->text() != ft) focusToday_->setValue(ft);
    if (phaseColor != tileColor_) {
        tileColor_ = phaseColor;
        sessions_->setValueColor(phaseColor);
        focusToday_->setValueColor(phaseColor);
    }
    const QString pl = q(focus_ui::primaryLabel(focus_.state(), phase));
    if (primary_->label() != pl) primary_->setLabel(pl);
    // The fill and the text colour are changed together, because the text colour depends on the
    // fill.
    if (primary_->currentFill() != phaseColor) {
        primary_->setFillColor(phaseColor);
        primary_->setTextColor(readableOn(phaseColor));
    }
}

// ---- CompletedView ----

CompletedView::CompletedView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    const auto& session = focus_.session();
    std::int64_t minutes = focus_.focusDurationMinutes();
    std::int64_t xp = 30;
    std::optional<QString> highlight;
    if (session) {
        // Prefers the credited minutes and falls back to the session's set length when none are
        // credited: 42 credited out of 50 shows 42, and 0 credited shows 50. Without a session the
        // values set above stand. They are read once here, and refresh() does not update the hero.
        minutes = session->creditedFocusMinutes() > 0 ? session->creditedFocusMinutes() : session->durationMinutes;
        xp = session->xpEarned;
        if (auto h = focus_ui::sessionHighlight(*session, focus_.todaySessions()); h && !h->empty()) highlight = q(*h);
    }
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);
    hero_ = new SessionCompleteHero(minutes, xp, highlight);
    auto* heroCard = new ObsidianSurface(hero_);
    heroCard->setPaddingDp(QMarginsF(18, 18, 18, 18));
    const QColor green = colors::successGreen();
    heroCard->setColor(colors::withAlpha(green, TavixPalette::isTavixLight(this) ? 0.10 : 0.07));
    heroCard->setBorderColor(colors::withAlpha(green, TavixPalette::isTavixLight(this) ? 0.18 : 0.10));
    col->addWidget(heroCard);
    auto* tiles = new QHBoxLayout();
    tiles->setSpacing(12);
    streak_ = new ObsidianMetricTile(QString(), QStringLiteral("Streak"), colors::accent());
    rounds_ = new ObsidianMetricTile(QString(), QStringLiteral("Rounds complete"), green);
    tiles->addWidget(streak_, 1);
    tiles->addWidget(rounds_, 1);
    col->addLayout(tiles);

    auto* qInner = new QWidget();
    auto* ql = new QVBoxLayout(qInner);
    ql->setContentsMargins(0, 0, 0, 0);
    ql->setSpacing(8);
    qTitle_ = new KitText(QString(), styleOf(&TextTheme::titleMedium, 800));
    qTitle_->setWordWrap(true);
    qHint_ = new KitText(QString(), styleOf(&TextTheme::bodySmall, 0, std::nullopt, true));
    qHint_->setWordWrap(true);
    answer_ = new QPlainTextEdit();
    answer_->setAccessibleName(QStringLiteral("Your answer"));
    // Tab moves on to the next control instead of typing a tab, so the keyboard can reach the save
    // button.
    answer_->setTabChangesFocus(true);
    const QFontMetrics fm(Theme::of(this).textTheme.bodyLarge.font());
    // The field is between two and four text lines high, plus 20 pixels. With a line spacing of 24
    // that is 68 to 116; a longer answer scrolls.
    answer_->setMinimumHeight(fm.lineSpacing() * 2 + 20);
    answer_->setMaximumHeight(fm.lineSpacing() * 4 + 20);
    answer_->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;border:none;border-bottom:2px solid %1;}")
                               .arg(colors::accent().name()));
    ql->addWidget(qTitle_);
    ql->addWidget(qHint_);
    ql->addWidget(new KitText(QStringLiteral("Your answer"), colored(styleOf(&TextTheme::labelMedium, 700), colors::accent())));
    ql->addWidget(answer_);
    auto* qCard = new ObsidianSurface(qInner);
    qCard->setPaddingDp(QMarginsF(16, 16, 16, 16));
    col->addWidget(qCard);
    save_ = filledButton(QStringLiteral("SAVE & FINISH"), colors::accent());
    connect(save_, &QAbstractButton::clicked, this, [this] { fireAndForget(save(), "[Focus] save"); });
    col->addWidget(save_);
    again_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("GO AGAIN"));
    again_->setFullWidth(true);
    again_->setRadius(14);
    connect(again_, &QAbstractButton::clicked, this, [this] { fireAndForget(screen_.goAgain(), "[Focus] again"); });
    col->addWidget(again_);
    col->addStretch(1);

    auto* scaffold = new ObsidianScaffold(QStringLiteral("SESSION COMPLETE"), QStringLiteral("Session done."), body);
    scaffold->setSubtitle(QStringLiteral("Answer one question. TAVIX will learn and categorize it."));
    scaffold->setScrollOnDesktop(true);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold);
    refresh();
    // An award changes the user's data after the view is built, so the streak tile has to follow
    // the user provider.
    connect(&screen_.users(), &UserProvider::changed, this, [this] { refresh(); });
    // Started last, because a QCoro task runs at once up to its first wait and may call refresh(),
    // which needs all the widgets above.
    fireAndForget(settleCompletionRewards(), "[Focus] rewards");
    fireAndForget(loadQuestion(), "[Focus] question");
}

QString CompletedView::questionText() const {
    return qTitle_->text();
}

// Derives the whole appearance from questionLoading_, question_ and saving_. Code that changes one
// of them calls this afterwards. The typed answer is not touched, so a refresh while the user
// writes loses nothing.
void CompletedView::refresh() {
    setTextIfChanged(streak_->valueText(), q(focus_ui::streakLabel(screen_.users().user().currentStreak)));
    setTextIfChanged(rounds_->valueText(),
                     QStringLiteral("%1/%2").arg(focus_.completedRounds()).arg(focus_.totalRoundsPlanned()));
    setTextIfChanged(qTitle_, questionLoading_ ? QStringLiteral("Writing your question...") : q(question_.value_or("")));
    setTextIfChanged(qHint_, questionLoading_ ? QStringLiteral("TAVIX is using this session and your recent patterns.")
                                              : QStringLiteral("Answer naturally. TAVIX will infer the category."));
    {
        QPalette pal = answer_->palette();
        pal.setColor(QPalette::Text, TavixPalette::tavixOnSurface(this));
        pal.setColor(QPalette::PlaceholderText, TavixPalette::tavixOnSurfaceVariant(this));
        answer_->setPalette(pal);
        answer_->setFont(Theme::of(this).textTheme.bodyLarge.font());
    }
    answer_->setPlaceholderText(questionLoading_ ? QStringLiteral("Generating question...")
                                                 : QStringLiteral("Describe what you did and what changed."));
    save_->setLabel(saving_ ? QStringLiteral("LEARNING...") : QStringLiteral("SAVE & FINISH"));
    save_->setEnabled(!saving_);
    // Both buttons are blocked during a save, so a new session cannot be started from here while
    // this one is still being classified.
    again_->setEnabled(!saving_);
}

// Called by the constructor and again by save(). The flag is set before the first wait, so the
// second call returns at once even when the first is still under way. Sessions that were not
// completed earn nothing.
QCoro::Task<> CompletedView::settleCompletionRewards() {
    if (rewardsSettled_) co_return;
    rewardsSettled_ = true;
    const auto& session = focus_.session();
    if (!session || !session->wasCompleted) co_return;
    // The id and the points are copied before the first co_await, so the award does not depend on
    // which session the provider holds by the time the storage is ready.
    const std::string id = session->id;
    const std::int64_t xp = session->xpEarned;
    AliveGuard alive(this);
    // The user state outlives the view: once started, the awards go on even when the view is
    // closed meanwhile; the user state pays each session once, also across a crash.
    UserProvider& user = screen_.users();
    FocusScreen::WorkScope counted;
    StorageService* storage = co_await StorageService::getInstance();
    if (!alive) co_return;
    const bool paid = co_await user.awardCompletedSession(id, xp, *storage);
    // The pools are synchronised only when this call paid something, and only while the view
    // exists, since screen_ is reached through it.
    if (paid && alive) fireAndForget(screen_.syncSessionToPools(), "[Focus] pools");
}

// Asks the AI for a question based on this session and up to six earlier answers of the day. A
// timeout, an exception or an empty reply all lead to the built-in question, so the loading state
// ends in each of these cases.
QCoro::Task<> CompletedView::loadQuestion() {
    AliveGuard alive(this);
    const auto& session = focus_.session();
    const std::string currentId = session ? session->id : std::string();
    std::vector<std::string> recent;
    for (const auto& s : focus_.todaySessions()) {
        if (recent.size() >= 6) break;
        // This session and those without a reflection are skipped before anything is added, so
        // they do not use up one of the six places.
        if (s.id == currentId || !s.reflection) continue;
        const std::string r = ContentSafetyService::clean(*s.reflection, 100000);
        if (r.empty()) continue;
        recent.push_back(s.category.value_or("Unclassified") + ": " + *s.reflection);
    }
    const std::int64_t minutes = session ? session->durationMinutes : focus_.focusDurationMinutes();
    std::optional<std::string> taskTitle = session ? session->taskTitle : std::nullopt;
    std::optional<std::string> result;
    try {
        QCoro::Task<std::string> ask = screen_.ai().generateFocusReviewQuestion(minutes, recent, taskTitle);
        // The limit goes through timerMs(), like the other times in these views, so it is not
        // necessarily 8000 real milliseconds.
        const std::chrono::milliseconds limit(ui::MediaInfo::instance().timerMs(8000));
        QCoro::Task<std::optional<std::string>> limited = withTimeout(std::move(ask), limit);
        result = co_await std::move(limited);
    } catch (...) {
        result.reset();
    }
    // From here on members are used, so this test has to come before question_ is set.
    if (!alive) co_return;
    question_ = result && !result->empty() ? *result : focus_ui::fallbackQuestion();
    questionLoading_ = false;
    refresh();
}

// Checks the answer, has it classified, stores it and closes the session, in that order. A
// rejected answer returns before saving_ is set, so the text stays in the field and the user can
// correct it. A failed classification does not stop the save.
QCoro::Task<> CompletedView::save() {
    AliveGuard alive(this);
    // Tested and set without a wait in between, so a second click during a save cannot start
    // another one.
    if (saving_) co_return;
    const std::string answer = ContentSafetyService::clean(answer_->toPlainText().toStdString(), 500);
    if (answer.empty()) {
        showTavixSnack(this, QStringLiteral("Add a quick answer first. One line is enough for TAVIX to learn from this session."));
        co_return;
    }
    const auto check = ContentSafetyService::validate(answer, "Session reflection");
    if (!check.ok) {
        showTavixSnack(this, check.reason && !check.reason->empty()
                                 ? q(*check.reason)
                                 : QString::fromLatin1(kUnsafeContentMessage));
        co_return;
    }
    // Normally does nothing, as the constructor has already made this call.
    fireAndForget(settleCompletionRewards(), "[Focus] rewards");
    FocusScreen::WorkScope counted;
    saving_ = true;
    ++pending_;
    refresh();
    // Length and title are read before the first wait; session must not be used after it, because
    // the provider can change its session in the meantime.
    const auto& session = focus_.session();
    const std::int64_t minutes = session ? session->durationMinutes : focus_.focusDurationMinutes();
    std::optional<std::string> taskTitle = session ? session->taskTitle : std::nullopt;
    // The user can answer before the question has arrived. The classifier then gets a general
    // question in its place.
    const std::string asked = question_.value_or(focus_ui::classifyFallbackQuestion());
    std::optional<FocusReviewClassification> result;
    try {
        QCoro::Task<FocusReviewClassification> ask = screen_.ai().classifyFocusReviewAnswer(answer, minutes, asked, taskTitle);
        const std::chrono::milliseconds limit(ui::MediaInfo::instance().timerMs(12000));
        QCoro::Task<std::optional<FocusReviewClassification>> limited = withTimeout(std::move(ask), limit);
        result = co_await std::move(limited);
    } catch (...) {
        result.reset();
    }
    if (!alive) co_return;
    // Without a result the answer is filed under "Work", with its own text as the summary, a
    // confidence of 0 and marked as not made by AI.
    const FocusReviewClassification c = result ? *result : FocusReviewClassification{"Work", answer, 0.0, false};
    DatabaseService* db = co_await DatabaseService::getInstance();
    if (!alive) co_return;
    // If the question is still loading, no question is stored with the answer, since the user has
    // not seen one.
    const std::optional<std::string> shownQuestion = questionLoading_ ? std::nullopt : question_;
    // A reference of its own lets the calls below go on without reading a member of the view,
    // which may be gone after a wait. For the same reason there is no guard test between the two
    // calls: a view closed during the first must not keep the session from being finished.
    FocusProvider& focus = focus_;
    co_await focus.classifyCompletedSession(*db, shownQuestion, c.category, c.generatedByAi, c.summary, c.confidence,
                                            answer);
    // The view goes away with the change to idle; nothing of it is touched past this point
    // except through the guard.
    co_await focus.finishCompletedSession();
    if (!alive) co_return;
    saving_ = false;
    --pending_;
    ui::haptics::heavyImpact();
    refresh();
    co_await maybeRequestReview();
}

// Adds one to the stored count of completed sessions, with a missing value taken as 0, so the
// first save stores 1. It uses no member of the view, so it needs no guard after its waits.
QCoro::Task<> CompletedView::maybeRequestReview() {
    co_await StorageService::getInstance();
    PreferencesStore* prefs = StorageService::preferences();
    // Without a preferences store the count is left alone; by now the session is already saved.
    if (!prefs) co_return;
    const std::int64_t n = prefs->getInt("completed_sessions_count").value_or(0);
    co_await prefs->setInt("completed_sessions_count", n + 1);
    // The in-app review prompt reports itself unavailable on the desktop: nothing is asked.
}

// ---- CompletionAnticipation ----

CompletionAnticipation::CompletionAnticipation(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent) {
    // Building the view here already starts its rewards and its question, so the time the overlay
    // is shown is also used for loading.
    completed_ = new CompletedView(screen, focus, this);
    completed_->hide();  // laid out and working underneath, shown when the overlay is done
    overlay_ = new QWidget(this);
    overlay_->setAutoFillBackground(false);
    auto* col = new QVBoxLayout(overlay_);
    col->setSpacing(16);
    col->addStretch(1);
    auto* circle = new QWidget();
    circle->setFixedSize(90, 90);
    // The ring with the check mark. scale is the field the pop animation writes; its default of 1
    // shows the mark at full size when no animation runs.
    class Check : public QWidget {
      public:
        double scale = 1;
        using QWidget::QWidget;

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            // The inset of 1.5 keeps the 2.5-wide pen, half of which lies outside the ellipse,
            // within the widget.
            const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
            p.setPen(QPen(colors::accent(), 2.5));
            p.setBrush(colors::withAlpha(colors::accent(), 0.15));
            p.drawEllipse(r);
            // Moving the origin to the centre first makes the icon grow from its middle. The ring
            // is already drawn and does not scale.
            p.translate(r.center());
            p.scale(scale, scale);
            ui::paintIcon(p, QRectF(-45, -45, 90, 90), icons::check, 48, colors::accent());
        }
    };
    auto* check = new Check(overlay_);
    check->setFixedSize(90, 90);
    delete circle;
    col->addWidget(check, 0, Qt::AlignHCenter);
    auto* title = new KitText(QStringLiteral("Session Complete"), [](const QWidget* w) {
        return Theme::of(w).textTheme.headlineMedium.withSize(28).withWeight(900).withColor(TavixPalette::tavixOnSurface(w));
    });
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);
    line_ = new KitText(QStringLiteral("Locking in your session..."), styleOf(&TextTheme::bodyMedium, 600, std::nullopt, true));
    line_->setAlignment(Qt::AlignHCenter);
    col->addWidget(line_);
    progress_ = new ObsidianProgressBar(0, colors::accent(), 3);
    progress_->setFixedWidth(220);
    col->addWidget(progress_, 0, Qt::AlignHCenter);
    col->addStretch(1);

    ui::haptics::mediumImpact();
    auto& media = ui::MediaInfo::instance();
    const int total = media.timerMs(2400);
    // Only the decorative pop depends on the motion settings. The progress animation below always
    // runs, because its end is what calls finish().
    if (media.animationsEnabled() && !media.reducedMotion()) {
        auto* pop = new QVariantAnimation(this);
        pop->setStartValue(0.6);
        pop->setEndValue(1.0);
        pop->setDuration(motionMs(600));
        pop->setEasingCurve(QEasingCurve::OutElastic);
        // The check mark is the context of the connection, so it ends when the overlay and its
        // children are deleted.
        connect(pop, &QVariantAnimation::valueChanged, check, [check](const QVariant& v) {
            check->scale = v.toDouble();
            check->update();
        });
        pop->start(QAbstractAnimation::DeleteWhenStopped);
    }
    auto* prog = new QVariantAnimation(this);
    prog->setStartValue(0.0);
    prog->setEndValue(1.0);
    prog->setDuration(total);
    connect(prog, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { progress_->setValue(v.toDouble()); });
    connect(prog, &QVariantAnimation::finished, this, [this] { finish(); });
    prog->start(QAbstractAnimation::DeleteWhenStopped);
    ticker_ = new QTimer(this);
    connect(ticker_, &QTimer::timeout, this, [this] {
        if (done_) return;
        static const char* lines[] = {"Locking in your session...", "Calculating XP earned...", "Updating your streak..."};
        // Goes round through 0, 1, 2 and back to 0. At 800 per step against a total of 2400, the
        // second and third lines appear before the progress ends.
        lineIndex_ = (lineIndex_ + 1) % 3;
        line_->setText(QString::fromLatin1(lines[lineIndex_]));
    });
    ticker_->start(media.timerMs(800));
}

QString CompletionAnticipation::lineText() const {
    return line_->text();
}

void CompletionAnticipation::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    // No layout manages the two layers, so both get their size here. The completed view is sized
    // while it is still hidden, and so appears at its full size.
    completed_->setGeometry(rect());
    // The overlay is gone after the fade, while resizes go on for as long as the completed view is
    // shown.
    if (overlay_) overlay_->setGeometry(rect());
}

// Swaps the overlay for the completed view. The view is shown and lowered first, so that it comes
// into sight through the fading overlay.
void CompletionAnticipation::finish() {
    if (done_) return;
    done_ = true;
    ticker_->stop();
    completed_->show();
    completed_->lower();
    // Lets clicks through to the completed view during the fade, so its buttons work before the
    // overlay is gone.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* effect = new QGraphicsOpacityEffect(overlay_);
    // The overlay takes ownership of the effect, so the effect is deleted together with it.
    overlay_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(motionMs(420));
    // Connected before start(), because an animation with no duration can finish inside that call.
    // The pointer is cleared at once although the widget goes a little later, so that
    // resizeEvent() stops using it.
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        hidden_ = true;
        if (overlay_) overlay_->deleteLater();
        overlay_ = nullptr;
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tavix
