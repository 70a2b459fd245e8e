/*
 * Holds a break request behind a countdown page whose length and text depend on the discipline
 * mode. show() pushes the page and waits for its result; a timer drives tick(), which measures the
 * elapsed time and calls finish(true) at the end, while the button and the back action reach
 * finish(false) through cancel(). The page closes itself through finish() alone, and finished_
 * lets only the first outcome count.
 */
#include "app/screens/common/friction_countdown_page.h"

#include <QPainter>
#include <QVBoxLayout>

#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "common/clock.h"
#include "engine/ui/announce.h"
#include "engine/ui/back.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/navigator.h"
#include "engine/ui/router.h"

namespace tavix {

// The mode goes through migrateMode() before it is compared. One that matches no case waits 10
// seconds, the same as balanced.
int BreakFrictionDelayPage::delaySecondsForMode(const QString& mode) {
    const std::string m = AppConstants::migrateMode(mode.toStdString());
    if (m == "gentle") return 5;
    if (m == "balanced") return 10;
    if (m == "strict") return 15;
    if (m == "beast") return 20;
    return 10;
}

QString BreakFrictionDelayPage::copyForMode(const QString& mode) {
    const std::string m = AppConstants::migrateMode(mode.toStdString());
    if (m == "gentle")
        return QStringLiteral(
            "Breathe first. If this still matters after the pause, one app can open briefly.");
    if (m == "strict")
        return QStringLiteral("Strict mode makes the impulse wait before the challenge begins.");
    if (m == "beast")
        return QStringLiteral("Beast mode does not reward reflexes. Hold the line, then prove the need.");
    // Balanced and any unrecognised mode share this text, in step with the 10-second default.
    return QStringLiteral("Pause first. Continue only if this app is genuinely needed right now.");
}

BreakFrictionDelayPage::BreakFrictionDelayPage(const QString& label, const QString& disciplineMode,
                                               QWidget* parent)
    : KitWidget(parent),
      label_(label),
      copy_(copyForMode(disciplineMode)),
      delay_(delaySecondsForMode(disciplineMode)),
      remaining_(delay_),
      startNanos_(Clock::instance().monotonicNanos()) {
    // remaining_ starts from delay_, and members are initialised in declaration order, so delay_
    // must be declared first. The wait counts from construction, not from the first tick.
    setObjectName(QStringLiteral("BreakFrictionDelayPage"));
    setAccessibleName(QStringLiteral("Break delay"));
    // The page itself holds the keyboard: no Return given to it abandons the request.
    setFocusPolicy(Qt::StrongFocus);
    ui::setFirstControl(this);
    const QColor accent =
        modeAccent(QString::fromStdString(AppConstants::migrateMode(disciplineMode.toStdString())));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // The stretches of 3 here and 4 below set the column slightly above the middle: 700 spare
    // pixels split into 300 above and 400 below.
    outer->addStretch(3);
    auto* col = new QVBoxLayout();
    col->setSpacing(14);
    icon_ = new ui::IconView(icons::hourglass, 48);
    icon_->setColor(accent);
    col->addWidget(icon_, 0, Qt::AlignHCenter);
    // Its texts are what the dialog's description says.
    auto centred = [this, col](KitText* t) {
        t->setAlignment(Qt::AlignHCenter);
        col->addWidget(t);
        ui::setLabelFor(t, this);
        return t;
    };
    centred(new KitText(QStringLiteral("BREAK DELAY"), [accent](const QWidget* w) {
        return Theme::of(w).textTheme.labelMedium.withWeight(900).withSpacing(2.2).withColor(accent);
    }));
    auto* title = centred(new KitText(QStringLiteral("Requesting ") + label, [](const QWidget* w) {
        const R r = R::of(w);
        return Theme::of(w)
            .textTheme.titleLarge.withSize(r.sp(r.isCompactPhone() ? 24 : 28))
            .withWeight(900)
            .withColor(TavixPalette::tavixOnSurface(w));
    }));
    title->setWordWrap(true);
    title->setMaxLines(2);
    count_ = centred(new KitText(QString::number(remaining_), [accent](const QWidget* w) {
        const R r = R::of(w);
        return Theme::of(w)
            .textTheme.displayMedium.withSize(r.sp(r.isCompactPhone() ? 64 : 84))
            .withWeight(900)
            .withHeight(1.25)
            .withColor(accent);
    }));
    count_->setObjectName(QStringLiteral("countdownNumber"));
    // Read when asked (the description says it too); never told every second.
    count_->setQuietChanges(true);
    auto* copy = new KitText(copy_, [](const QWidget* w) {
        return Theme::of(w).textTheme.bodyMedium.withHeight(1.4).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    copy->setAlignment(Qt::AlignHCenter);
    copy->setWordWrap(true);
    ui::setLabelFor(copy, this);
    // At most 460 wide, centred; the box gives the wrapped lines their height at every width.
    col->addWidget(new MaxWidthBox(copy, [](const QWidget*) { return 460.0; }));
    auto* never = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Never mind"));
    never->setBorderColor(colors::withAlpha(accent, 0.9));
    never->setFillColor(colors::withAlpha(accent, 0.08));
    never->setTextColor(accent);
    never->setRadius(28);
    never->setFullWidth(true);
    never->setMaximumWidth(460);
    never->setMinimumWidth(260);
    col->addSpacing(10);
    col->addWidget(never, 0, Qt::AlignHCenter);
    centred(new KitText(QStringLiteral("The next step follows your current mode."), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
    }));
    outer->addLayout(col);
    outer->addStretch(4);
    connect(never, &QAbstractButton::clicked, this, [this] { cancel(); });
    // Back takes the same path as the button, so both give false.
    ui::BackInterceptor::install(this, [this] {
        cancel();
        return true;
    });
    // The interval only sets how often the clock is read; four looks a second keep the shown
    // number within about a quarter second of the true one.
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_.start();
}

// The hourglass is 40 on a compact phone, else 48.
void BreakFrictionDelayPage::restyle() {
    const R rr = r();
    icon_->setIconSize(rr.dp(rr.isCompactPhone() ? 40 : 48));
}

void BreakFrictionDelayPage::tick() {
    if (finished_) return;
    // Time is measured against the monotonic clock rather than by counting ticks, so late ticks do
    // not add up to a longer wait and a change of the system time does not shorten it.
    const std::int64_t elapsedMs = (Clock::instance().monotonicNanos() - startNanos_) / 1'000'000;
    if (elapsedMs >= std::int64_t(delay_) * 1000) {
        finish(true);
        return;
    }
    // Rounds up to whole seconds. With a delay of 10, 250 ms elapsed gives 10749 / 1000 = 10, 1000
    // ms gives 9999 / 1000 = 9, and 9001 ms gives 1998 / 1000 = 1, so the count does not reach
    // zero before the page finishes.
    const int left = static_cast<int>((std::int64_t(delay_) * 1000 - elapsedMs + 999) / 1000);
    if (left != remaining_) {
        remaining_ = std::max(1, left);
        count_->setText(QString::number(remaining_));
    }
}

// Built from remaining_ on each call, so it gives the current count; "second" drops its "s" at 1.
QString BreakFrictionDelayPage::accessibleDescriptionText() const {
    return QStringLiteral("Requesting %1. %2 second%3 left. %4 The next step follows your current mode.")
        .arg(label_)
        .arg(remaining_)
        .arg(remaining_ == 1 ? QString() : QStringLiteral("s"), copy_);
}

void BreakFrictionDelayPage::cancel() {
    finish(false);
}

double BreakFrictionDelayPage::iconSize() const {
    return icon_->iconSize();
}

// Only the first call has an effect: a press of the button after the time is up, or a tick after
// cancelling, changes nothing.
void BreakFrictionDelayPage::finish(bool done) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    // A cancelled request closes at once, with no announcement.
    if (!done) {
        ui::Navigator::popPage(this, QVariant(false));
        return;
    }
    // The wait is told to be over once, before what comes next (the challenge) says itself: the
    // page closes on the next turn, after the announcement has gone out.
    ui::announce(this, QStringLiteral("Break delay over."));
    // With this as context the call is dropped if the page is destroyed before that turn.
    QTimer::singleShot(0, this, [this] { ui::Navigator::popPage(this, QVariant(true)); });
}

void BreakFrictionDelayPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
}

QCoro::Task<bool> BreakFrictionDelayPage::show(QWidget* context, QString label, QString disciplineMode) {
    ui::Router* router = ui::Router::of(context);
    if (!router) co_return false;
    auto* page = new BreakFrictionDelayPage(label, disciplineMode);
    const ui::TransitionSpec transition = ui::TransitionSpec::none();
    ui::Future<QVariant> closed = router->pushPage(page, transition, context);
    std::optional<QVariant> result = co_await closed;
    // A page closed without a value counts as a refusal, like a missing router above; only a true
    // result lets the request go on.
    co_return result && result->toBool();
}

}  // namespace tavix
