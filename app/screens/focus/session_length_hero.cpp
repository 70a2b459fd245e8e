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
#include "engine/ui/curves.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

namespace {
// The length shown large, a button that opens the ruler below it: read as the session length with
// its value, expanded while the ruler shows.
class LengthToggle : public Tappable, public ui::AccessibleControl {
  public:
    using Tappable::Tappable;
    QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    void addAccessibleState(QAccessible::State& s) const override {
        s.expandable = true;
        s.expanded = expanded_;
        s.collapsed = !expanded_;
    }
    QString accessibleValueText() const override { return value_; }
    void set(const QString& value, bool expanded) {
        const bool opened = expanded != expanded_;
        const bool moved = value != value_;
        value_ = value;
        expanded_ = expanded;
        if (opened) {
            QAccessible::State changed;
            changed.expanded = true;
            changed.collapsed = true;
            ui::notifyAccessibleState(this, changed);
        }
        // Readers hear the new length as the button's description, the value of a button being
        // read by few.
        if (moved) setAccessibleDescription(value);
    }

  private:
    QString value_;
    bool expanded_ = false;
};
}  // namespace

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
    valueRow_ = new LengthToggle([this] { toggleRuler(); });
    valueRow_->setAccessibleName(QStringLiteral("Session length"));
    valueRow_->setToolTip(QStringLiteral("Show the ruler"));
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

    rulerBox_ = new QWidget();
    rulerBox_->setMaximumHeight(0);
    auto* rb = new QVBoxLayout(rulerBox_);
    rb->setContentsMargins(0, 0, 0, 0);
    col->addWidget(rulerBox_);

    summary_ = new KitText(QString(), styleOf(&TextTheme::bodyMedium, 600, std::nullopt, true));
    summary_->setAlignment(Qt::AlignHCenter);
    summary_->setWordWrap(true);
    col->addWidget(summary_);

    connect(minus_, &StepButton::clicked, this, [this] { focus_.setFocusDuration(focus_ui::stepDown(focus_.focusDurationMinutes())); });
    connect(plus_, &StepButton::clicked, this, [this] { focus_.setFocusDuration(focus_ui::stepUp(focus_.focusDurationMinutes())); });
    refresh();
}

void SessionLengthHero::setAccent(const QColor& accent) {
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

void SessionLengthHero::toggleRuler() {
    rulerShown_ = !rulerShown_;
    const int target = rulerShown_ ? static_cast<int>(std::ceil(R::of(this).dp(46))) : 0;
    if (rulerShown_) {
        ruler_ = new DurationRuler(focus_.focusDurationMinutes(), accent_,
                                   [this](std::int64_t v) { focus_.setFocusDuration(v); });
        rulerBox_->layout()->addWidget(ruler_);
    }
    auto finishClose = [this] {
        if (!rulerShown_ && ruler_) ruler_->deleteLater();
    };
    const int ms = motionMs(280);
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
    const std::int64_t m = focus_.focusDurationMinutes();
    const auto label = focus_ui::sessionLengthLabel(m);
    setTextIfChanged(value_, q(label.value));
    setTextIfChanged(unit_, q(label.unit));
    const QString spoken = q(label.value) + QLatin1Char(' ') + q(label.unit);
    static_cast<LengthToggle*>(valueRow_)->set(spoken, rulerShown_);
    for (StepButton* b : {minus_, plus_})
        b->setStepped(QStringLiteral("session"), spoken, double(m), double(focus_ui::kMinSessionMinutes),
                      double(focus_ui::kMaxSessionMinutes));
    setTextIfChanged(chevron_, rulerShown_ ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"));
    minus_->setEnabledStep(focus_ui::canStepDown(m));
    plus_->setEnabledStep(focus_ui::canStepUp(m));
    setTextIfChanged(summary_, q(focus_ui::roundSummary(focus_.totalRoundsPlanned(), focus_.longBreakMinutes())));
    if (ruler_) ruler_->setValue(m);
}

}  // namespace tavix
