/*
 * Shows the session's rhythm and focus mode as two tappable rows in a card. The values belong to
 * the focus provider: a tap hands over to TimerFlow, and refresh() reads the provider again to
 * update the row texts. A tap does not refresh the card itself, so its owner has to call refresh()
 * after a change.
 */
#include "app/screens/focus/timer_plan_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/screens/focus/setup_flow_pages.h"
#include "app/screens/focus/timer_sheets.h"
#include "app/widgets/icons.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

namespace {
// Returns the finished row and hands its value text back through valueOut, so that the card can
// rewrite the value without searching the row. The value takes the spare width and is
// right-aligned against the arrow.
QWidget* planRow(const QString& label, KitText*& valueOut, std::function<void()> onTap) {
    auto* row = new Tappable(std::move(onTap));
    row->setAccessibleName(label);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(4, 10, 4, 10);
    l->setSpacing(8);
    auto* name = new KitText(label, styleOf(&TextTheme::bodyLarge, 600));
    name->setWordWrap(false);
    name->setMaxLines(1);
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

// A line one pixel high at y 4 in a height of 9, which leaves 4 clear above and below.
class PlanDivider : public QWidget {
  public:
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
    head->addWidget(new KitText(QStringLiteral("Session plan"), styleOf(&TextTheme::titleLarge, 800)), 1);
    col->addLayout(head);
    rhythmRow_ = planRow(QStringLiteral("Rhythm"), rhythmValue_, [this] { TimerFlow::rhythm(this, focus_); });
    // onMode_ is only passed on here; the card never switches the mode itself.
    modeRow_ = planRow(QStringLiteral("Focus mode"), modeValue_, [this] { TimerFlow::mode(this, focus_, onMode_); });
    col->addWidget(rhythmRow_);
    col->addWidget(new PlanDivider());
    col->addWidget(modeRow_);
    auto* surface = new ObsidianSurface(inner);
    surface->setPaddingDp(QMarginsF(16, 16, 16, 16));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(surface);
    // Possible only now, because planRow() has set both value pointers that refresh() writes
    // through.
    refresh();
}

QString TimerPlanCard::rhythmValue() const {
    return rhythmValue_->text();
}
QString TimerPlanCard::modeValue() const {
    return modeValue_->text();
}

void TimerPlanCard::refresh() {
    // Uses the effective block length as the provider reports it, next to the short break.
    setTextIfChanged(rhythmValue_, q(focus_ui::planRhythmValue(focus_.effectiveBlockMinutes(), focus_.shortBreakMinutes())));
    setTextIfChanged(modeValue_, q(focus_ui::planModeValue(focus_.sessionMode())));
}

}  // namespace tavix
