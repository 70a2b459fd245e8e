/*
 * Lays out the view in which a session is prepared and started. The length control and the plan
 * card work on the shared focus provider, while starting, choosing a mode and going back are
 * passed to the focus screen. The constructor builds the cards and buttons once, and arrange()
 * then moves those same widgets between a two-column and a one-column layout as the width changes.
 * refresh() passes the current discipline mode's accent and the provider's values on to the
 * children.
 */
#include "app/screens/focus/setup_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/screens/focus/session_length_hero.h"
#include "app/screens/focus/timer_plan_card.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

using namespace focusview;

SetupView::SetupView(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent), screen_(screen), focus_(focus) {
    const QColor accent = modeAccent(q(screen_.users().user().disciplineMode));
    hero_ = new SessionLengthHero(focus_, accent);
    heroCard_ = new ObsidianSurface(hero_);
    heroCard_->setPaddingDp(QMarginsF(18, 20, 18, 18));
    // The card reports the chosen mode through this callback, and the screen carries it out. The
    // task is started without waiting, as a plain callback cannot await it.
    plan_ = new TimerPlanCard(focus_, [this](SessionMode m) {
        fireAndForget(screen_.selectFocusMode(static_cast<int>(m)), "[Focus] mode");
    });
    start_ = filledButton(QStringLiteral("START SESSION"), colors::accent());
    start_->setTextColor(Qt::white);
    connect(start_, &QAbstractButton::clicked, this, [this] { fireAndForget(screen_.startSession(), "[Focus] start"); });
    auto* sched = new Tappable([this] {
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
    schedule_ = schedSurface;

    // Stays empty until arrange() gives it a layout.
    body_ = new QWidget();
    scaffold_ = new ObsidianScaffold(QStringLiteral("FOCUS TIMER"), QStringLiteral("New session"), body_);
    scaffold_->setSubtitle(QStringLiteral("Set a length and rhythm, then start."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] { screen_.backToDashboard(); });
    scaffold_->setLeading(back);
    scaffold_->setStatusLine(new UnsavedLine(ChangePlace::focus));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scaffold_);
    // Comes last because arrange() uses the cards, the buttons, body_ and scaffold_, which must
    // exist by then.
    arrange();
}

void SetupView::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    arrange();
}

// Rebuilds the layout only when the view crosses between wide and narrow. layoutDesktop_ starts at
// -1, which equals neither 0 nor 1, so the first call lays out in either case; later resizes
// within the same class return early.
void SetupView::arrange() {
    const int desktop = R::of(this).isDesktop() ? 1 : 0;
    if (desktop == layoutDesktop_) return;
    layoutDesktop_ = desktop;
    // A widget that still has a layout does not accept another, so the old one goes first.
    // Deleting a layout leaves its widgets alive.
    delete body_->layout();
    // Detached so that each can be placed afresh: in the wide layout three of them sit inside the
    // row widget and not directly in body_.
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
        // The row takes 100 of 102 parts until it reaches its limit of 1000, and the side
        // stretches take the rest: a body 1400 wide leaves 200 on each side.
        outer->addWidget(row, 100);
        outer->addStretch(1);
        // Kept (hidden) for a narrow width later.
        schedule_->setParent(body_);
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
        // Undoes the hide() of the wide layout.
        schedule_->show();
        col->addStretch(1);
    }
}

void SetupView::refresh() {
    hero_->setAccent(modeAccent(q(screen_.users().user().disciplineMode)));
    hero_->refresh();
    plan_->refresh();
}

}  // namespace tavix
