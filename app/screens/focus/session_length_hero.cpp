/*
 * Shows the planned session length and lets the user change it in steps or on a ruler that folds
 * out below. The focus provider holds the value: the step buttons and the ruler write to it, and
 * refresh() reads it back into the texts, the button states and the ruler. Neither write calls
 * refresh() itself, so the read-out follows when refresh() next runs. rulerShown_ decides which
 * way the ruler folds, and toggleRuler() creates the ruler at opening rather than up front.
 */
#include "app/screens/focus/session_length_hero.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/providers/focus_provider.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/widgets/icons.h"
#include "engine/async.h"
#include "engine/ui/announce.h"
#include "engine/ui/curves.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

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
    minus_->setChanges(QStringLiteral("session"));
    plus_->setChanges(QStringLiteral("session"));
    // The whole middle of the row is the tap target: it takes the width left between the two step
    // buttons, and the stretches at its ends keep value, unit and chevron centred in it.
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

    // A maximum height of 0 keeps the box folded and empty until toggleRuler() puts a ruler in it
    // and raises the limit.
    rulerBox_ = new QWidget();
    rulerBox_->setMaximumHeight(0);
    auto* rb = new QVBoxLayout(rulerBox_);
    rb->setContentsMargins(0, 0, 0, 0);
    col->addWidget(rulerBox_);

    summary_ = new KitText(QString(), styleOf(&TextTheme::bodyMedium, 600, std::nullopt, true));
    summary_->setAlignment(Qt::AlignHCenter);
    summary_->setWordWrap(true);
    col->addWidget(summary_);

    // A step says the length it leads to.
    const auto step = [this](std::int64_t (*to)(std::int64_t)) {
        // The length is read again after the write, so the announcement speaks what the provider
        // now holds, not what was asked for. The range is not checked here; refresh() switches the
        // buttons by canStepDown() and canStepUp().
        focus_.setFocusDuration(to(focus_.focusDurationMinutes()));
        ui::announce(this, QStringLiteral("Session length ") + q(focus_ui::spokenMinutes(focus_.focusDurationMinutes())));
    };
    connect(minus_, &StepButton::clicked, this, [step] { step(&focus_ui::stepDown); });
    connect(plus_, &StepButton::clicked, this, [step] { step(&focus_ui::stepUp); });
    refresh();
}

void SessionLengthHero::setAccent(const QColor& accent) {
    if (accent == accent_) return;
    // Assigned before the style function is set, because that function reads accent_ instead of
    // carrying a colour of its own.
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

void SessionLengthHero::toggleRuler() {
    // Flipped first, since the target height, the closing step and the chevron set by refresh()
    // depend on the new state.
    rulerShown_ = !rulerShown_;
    // Rounded up so that a fractional height does not clip the ruler: 50.6 would become 51.
    const int target = rulerShown_ ? static_cast<int>(std::ceil(R::of(this).dp(46))) : 0;
    if (rulerShown_) {
        ruler_ = new DurationRuler(focus_.focusDurationMinutes(), accent_,
                                   [this](std::int64_t v) { focus_.setFocusDuration(v); });
        rulerBox_->layout()->addWidget(ruler_);
    }
    // Runs once the box has reached its target height, so the ruler stays visible while it folds
    // away. After an opening rulerShown_ is true and nothing is removed.
    auto finishClose = [this] {
        if (!rulerShown_ && ruler_) ruler_->deleteLater();
    };
    const int ms = motionMs(280);
    // With no motion time the height is set at once and the closing step runs directly, as there
    // is no animation whose end could trigger it.
    if (ms <= 0) {
        rulerBox_->setMaximumHeight(target);
        finishClose();
    } else {
        auto* a = new QPropertyAnimation(rulerBox_, "maximumHeight", this);
        a->setStartValue(rulerBox_->maximumHeight());
        a->setEndValue(target);
        a->setDuration(ms);
        a->setEasingCurve(ui::curves::easeOut());
        connect(a, &QPropertyAnimation::finished, this, finishClose);
        a->start(QAbstractAnimation::DeleteWhenStopped);
    }
    refresh();
}

void SessionLengthHero::refresh() {
    // Read once, so that the read-out, the step limits, the spoken text and the ruler agree within
    // one refresh.
    const std::int64_t m = focus_.focusDurationMinutes();
    const auto label = focus_ui::sessionLengthLabel(m);
    setTextIfChanged(value_, q(label.value));
    setTextIfChanged(unit_, q(label.unit));
    setTextIfChanged(chevron_, rulerShown_ ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"));
    minus_->setEnabledStep(focus_ui::canStepDown(m));
    plus_->setEnabledStep(focus_ui::canStepUp(m));
    const QString spoken = q(focus_ui::spokenMinutes(m));
    minus_->setSpokenValue(spoken);
    plus_->setSpokenValue(spoken);
    // The length it shows, heard with its name.
    if (valueRow_->accessibleDescription() != spoken) valueRow_->setAccessibleDescription(spoken);
    setTextIfChanged(summary_, q(focus_ui::roundSummary(focus_.totalRoundsPlanned(), focus_.longBreakMinutes())));
    // ruler_ is a QPointer and turns null by itself when the ruler is destroyed, so this test is
    // enough after a close.
    if (ruler_) ruler_->setValue(m);
}

}  // namespace tavix
