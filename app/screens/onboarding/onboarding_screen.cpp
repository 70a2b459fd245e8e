/*
 * Runs a paged setup conversation in one widget. The constructor builds the pages up front into a
 * stack, with a progress strip above and two panels below: a back and skip bar, and a closing
 * panel. Page changes go through goTo(), which switches the stack, lets onEntered() prepare the
 * new page and then calls refresh(). State lives in plain fields such as page_, mode_ and saving_,
 * and refresh() brings the widgets in line after a change. The timed runs and the flash after a
 * mode choice resume later, so they check first that the screen still exists.
 */
#include "app/screens/onboarding/onboarding_screen.h"

#include "app/screens/onboarding/onboarding_kit.h"
#include "engine/ui/focus_return.h"

namespace tavix {

namespace ob = onboarding;
using namespace onboarding_kit;

void OnboardingScreen::setAnalyticsSink(AnalyticsSink s) {
    sink() = std::move(s);
}

OnboardingScreen::OnboardingScreen(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("OnboardingScreen"));
    setAutoFillBackground(true);
    frame_ = new QWidget();
    frame_->setObjectName(QStringLiteral("OnboardingFrame"));
    auto* fl = column(frame_, 0);

    // Top bar.
    auto* top = new QWidget();
    auto* tl = column(top, 8);
    tl->setContentsMargins(24, 18, 24, 10);
    tl->addWidget(new TavixBrandLockup(22));
    auto* progressRow = new QHBoxLayout();
    progressLabel_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelMedium.withSize(R::of(w).sp(12))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    progressLabel_->setObjectName(QStringLiteral("OnboardingProgress"));
    progressRow->addWidget(progressLabel_);
    progressRow->addStretch(1);
    progressRow->addWidget(
        authEyebrow(QStringLiteral("SYSTEM SETUP"), TavixPalette::tavixOnSurfaceVariant(this)));
    tl->addLayout(progressRow);
    // 0.12 is just a starting value: refresh() at the end of the constructor replaces it with the
    // progress of page_.
    progressBar_ = new ObsidianProgressBar(0.12, kAccent, 3);
    tl->addWidget(progressBar_);
    fl->addWidget(top);

    // After profile completion the name and mode are there already: the conversation starts with them.
    const UserModel& profile = AppStateScope::instance().user().user();
    if (!profile.name.empty()) {
        nameText_ = QString::fromStdString(profile.name);
        // The stored mode is taken over if its key is among modes(). An unknown key leaves mode_
        // and modeChosen_ as they were.
        for (const ModeData& d : modes())
            if (profile.disciplineMode == d.key) {
                mode_ = profile.disciplineMode;
                modeChosen_ = true;
            }
    }
    stack_ = new QStackedWidget();
    // What a reader calls the pages' frame, as the eyebrow above them does.
    stack_->setAccessibleName(QStringLiteral("System setup"));
    // A page's index in the stack is its page number, which goTo() relies on when it passes n to
    // setCurrentIndex(). The profile's name and mode are set above, before the pages are built.
    for (int i = 0; i < ob::kPageCount; ++i) stack_->addWidget(buildPage(i));
    fl->addWidget(stack_, 1);

    // Bottom bar.
    bottomBar_ = new QWidget();
    auto* bl = new QHBoxLayout(bottomBar_);
    bl->setContentsMargins(24, 6, 24, 14);
    back_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("\u2190  BACK"));
    back_->setObjectName(QStringLiteral("OnboardingBack"));
    back_->setAccessibleName(readerLabel(back_->label()));
    skip_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("SKIP  \u00bb"));
    skip_->setObjectName(QStringLiteral("OnboardingSkip"));
    skip_->setAccessibleName(readerLabel(skip_->label()));
    bl->addWidget(back_);
    bl->addStretch(1);
    bl->addWidget(skip_);
    fl->addWidget(bottomBar_);
    connect(back_, &QAbstractButton::clicked, this, [this] { prev(); });
    connect(skip_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(skipOnboarding(), "[Onboarding] skip"); });

    // Closing panel of the last page.
    handoff_ = new QWidget();
    handoff_->setObjectName(QStringLiteral("OnboardingHandoff"));
    auto* hl = column(handoff_, 6);
    hl->setContentsMargins(24, 12, 24, 14);
    handoffLoader_ = new TavixLoader(36, QStringLiteral("Saving your setup..."));
    hl->addWidget(handoffLoader_);
    seeRule_ = primaryButton(QStringLiteral("SEE MY RULE \u2192"));
    seeRule_->setObjectName(QStringLiteral("OnboardingSeeRule"));
    hl->addWidget(seeRule_);
    dashboard_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("DASHBOARD"));
    dashboard_->setObjectName(QStringLiteral("OnboardingDashboard"));
    hl->addWidget(dashboard_, 0, Qt::AlignHCenter);
    fl->addWidget(handoff_);
    connect(seeRule_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(finish(QStringLiteral("/rules")), "[Onboarding] finish"); });
    connect(dashboard_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(finish(), "[Onboarding] finish"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame_, 1, Qt::AlignHCenter);

    auto* flash = new FlashOverlay();
    // The overlay is a child of the screen but in no layout, so it can lie over the frame and the
    // margins; resizeEvent() gives it its size. selectMode() casts flash_ back to FlashOverlay, so
    // no other type may be stored there.
    flash->setParent(this);
    flash->setObjectName(QStringLiteral("ModeFlash"));
    flash->hide();
    flash_ = flash;

    // Page 0 has no page before it, so the handler returns false there and leaves the back request
    // alone.
    ui::BackInterceptor::install(this, [this] {
        if (page_ == 0) return false;
        prev();
        return true;
    });
    track("onboarding_started", nlohmann::ordered_json::object());
    // Has to come last: refresh() uses the labels, bars, buttons and overlay created above.
    refresh();
}

OnboardingScreen::~OnboardingScreen() = default;

// Surrounding spaces are dropped from the result while nameText_ keeps them. A name of spaces
// alone counts as empty and gives "Operator".
QString OnboardingScreen::displayName() const {
    const QString n = nameText_.trimmed();
    return n.isEmpty() ? QStringLiteral("Operator") : n;
}

QString OnboardingScreen::progressLabel() const {
    return ob::progressLabel(page_);
}

bool OnboardingScreen::bottomNavShown() const {
    return page_ >= 1 && page_ <= 11 && !saving_;
}

void OnboardingScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    const R r = R::of(this);
    if (r.isDesktop()) {
        // At most 960 wide, with 28 left free at each side in a narrower window: 1200 gives 960,
        // 900 gives 844.
        frame_->setFixedWidth(std::min(960, width() - 56));
        layout()->setContentsMargins(0, 28, 0, 28);
    } else {
        // The content width may be infinite, meaning no limit, and converting infinity to int is
        // undefined, so the window's width stands in for it.
        frame_->setFixedWidth(
            std::min<int>(width(), std::isfinite(r.contentMaxWidth()) ? int(r.contentMaxWidth()) : width()));
        layout()->setContentsMargins(0, 0, 0, 0);
    }
    flash_->setGeometry(rect());
}

bool OnboardingScreen::eventFilter(QObject* watched, QEvent* event) {
    // The cards share the height the intensity page's view has once the layouts have given it its
    // size (during this screen's own resize the view still has the size it had before), and what
    // the texts above them leave when their type follows the window's size.
    if (modeArea_ &&
        ((watched == modeArea_->viewport() && event->type() == QEvent::Resize) ||
         (modeGrid_ && watched == modeGrid_->parentWidget() && event->type() == QEvent::LayoutRequest)))
        layoutModeGrid();
    return KitWidget::eventFilter(watched, event);
}

void OnboardingScreen::layoutModeGrid() {
    // Events can arrive before the card page is complete; there is nothing to arrange until the
    // grid, the scroll area and its content exist.
    if (!modeGrid_ || !modeArea_ || !modeArea_->widget()) return;
    auto* grid = static_cast<QGridLayout*>(modeGrid_->layout());
    const R r = R::of(this);
    const QWidget* view = modeArea_->viewport();
    // Within the page's margins (24 at each side, 20 below).
    const int w = view->width() - 48;
    // A view 800 wide leaves w at 752 and gets four columns; below 768 the cards go two by two.
    const int cols = w >= 720 ? 4 : 2;
    // Rounds up for the four cards: two columns give 5 / 2 = 2 rows, four columns give 7 / 4 = 1.
    const int rows = (4 + cols - 1) / cols;
    const int s = int(r.dp(12));
    // What the view shows below the texts above the cards, from the texts' own heights: while the
    // view is resized the rows above still have their places of before.
    int above = 20;  // the page's top margin
    if (QLayout* col = modeGrid_->parentWidget()->layout()) {
        for (int i = 0; i < col->count(); ++i) {
            QLayoutItem* item = col->itemAt(i);
            if (item->widget() == modeGrid_) break;
            // A hidden text gets neither height nor spacing from the layout, so counting it would
            // make the cards too short.
            if (item->isEmpty()) continue;
            above += (item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height()) +
                     col->spacing();
        }
    }
    const int availH = std::max(0, view->height() - above - 20);
    // Shares the free height among the rows. With 480 free, two rows and a gap of 12, a card gets
    // (480 - 12) / 2 = 234. With 300 free the share is 144, which the lower bound raises to
    // r.dp(216), so the cards may need more height than the view has.
    int cardH = int(std::clamp<double>(double(availH - (rows - 1) * s) / rows, r.dp(216), r.dp(420)));
    QList<QWidget*> cards;
    // Collected before anything is removed, because removal shifts the grid's indexes. The list
    // also keeps the cards' order for placing them again.
    for (int i = 0; i < grid->count(); ++i) cards << grid->itemAt(i)->widget();
    // Tall enough for every card's texts at the column's width.
    const int columnW = (w - (cols - 1) * s) / cols;
    // The tallest text sets one height for the whole grid and may push it past the upper bound
    // above. With w at 752, four columns and gaps of 12, a column is (752 - 36) / 4 = 179 wide.
    for (QWidget* c : cards)
        if (auto* tile = dynamic_cast<ModeTile*>(c)) cardH = std::max(cardH, tile->contentHeight(columnW));
    // removeWidget() takes a card out of the layout without deleting it or changing its parent, so
    // the same widgets can be added again below.
    for (QWidget* c : cards) grid->removeWidget(c);
    grid->setSpacing(s);
    for (int i = 0; i < cards.size(); ++i) {
        cards[i]->setFixedHeight(cardH);
        grid->addWidget(cards[i], i / cols, i % cols);
    }
}

// Derives what is shown from the current fields, so callers change state first and call this
// afterwards. It runs on every tick of a timed run too, so refreshers should stay cheap, and one
// that called refresh() itself would recurse without end.
void OnboardingScreen::refresh() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TavixPalette::tavixPageBackground(this));
    setPalette(pal);
    progressLabel_->setText(ob::progressLabel(page_));
    progressBar_->setValue(ob::progress(page_));
    bottomBar_->setVisible(bottomNavShown());
    back_->setVisible(bottomNavShown());
    // The button sits inside bottomBar_, so it also disappears on pages where the bar is hidden,
    // whatever canSkipFrom() returns.
    skip_->setVisible(ob::canSkipFrom(page_) && !saving_);
    handoff_->setVisible(page_ == ob::kPageCount - 1);
    // While saving, the loader takes the place of the main button; the dashboard button keeps its
    // place but is disabled.
    handoffLoader_->setVisible(saving_);
    seeRule_->setVisible(!saving_);
    seeRule_->setLabel(seeRuleLabel());
    seeRule_->setAccessibleName(readerLabel(seeRuleLabel()));
    dashboard_->setEnabled(!saving_);
    for (auto& f : refreshers_) f();
    // What the refreshers showed or hid moves the rows under the page's fixed strip.
    if (QWidget* page = stack_->currentWidget())
        if (auto* cut = page->findChild<BottomCut*>()) cut->schedule();
    flash_->setVisible(flashShown_);
    if (flashShown_) flash_->raise();
    flash_->update();
    for (QWidget* w : findChildren<QAbstractButton*>()) w->update();
}

QString OnboardingScreen::seeRuleLabel() const {
    // The button says what happens: with nothing ticked no rule is made, and Rules shows none.
    return starterApps_.empty() ? QStringLiteral("GO TO RULES \u2192") : QStringLiteral("SEE MY RULE \u2192");
}

// A number past the last page finishes the setup and leaves page_ unchanged; a negative one
// changes no page. Going to the current page again skips the slide but still runs onEntered().
void OnboardingScreen::goTo(int n) {
    // Focus is dropped before the old page is hidden, since Qt would otherwise pass it on to
    // another widget by itself.
    if (QWidget* f = focusWidget()) f->clearFocus();
    if (n >= ob::kPageCount) {
        fireAndForget(finish(), "[Onboarding] finish");
        return;
    }
    if (n < 0) return;
    const int from = page_;
    page_ = n;
    stack_->setCurrentIndex(n);
    QWidget* entering = stack_->currentWidget();
    if (ui::MediaInfo::instance().animationsEnabled() && from != n && entering) {
        // The page slides in over 280 ms.
        auto* anim = new QVariantAnimation(entering);
        // Going forward the page comes from the right, going back from the left: a stack 900 wide
        // starts at 300 or -300. The lower bound of 1 keeps an offset when the stack has next to
        // no width.
        const int dx = (n > from ? 1 : -1) * std::max(1, stack_->width() / 3);
        anim->setStartValue(dx);
        anim->setEndValue(0);
        anim->setDuration(280);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> page(entering);
        connect(anim, &QVariantAnimation::valueChanged, entering, [page](const QVariant& v) {
            if (page) page->move(v.toInt(), page->y());
        });
        // The animation is a child of the page and goes with it; otherwise it deletes itself when
        // it ends.
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // Comes before refresh() so that the first display of a page with a timed run already shows
    // that run reset to 0.
    onEntered(n);
    refresh();
    // The page entered takes the focus at its first control; a page with none, at the bar's.
    if (entering && !ui::focusFirstControl(entering)) ui::focusFirstControl(this);
}

void OnboardingScreen::prev() {
    if (page_ > 0) goTo(page_ - 1);
}

// These numbers follow the order of the pages, as do the range in bottomNavShown() and the jump to
// 9 in selectMode(), so moving a page means changing them together. Coming back to page 7 or 9
// plays its run again.
void OnboardingScreen::onEntered(int n) {
    if (n == 7) startRun(0);
    if (n == 8) applySmartDefaults();
    if (n == 9) startRun(1);
    if (n == 12) buildAppPicker();
}

// which selects the run: 0 is the one that ends in realityRevealed_, 1 the one that ends in
// planRevealed_. It also indexes the run arrays, so no other value is valid.
void OnboardingScreen::startRun(int which) {
    (which == 0 ? realityRevealed_ : planRevealed_) = false;
    runValue_[which] = 0;
    runStart_[which] = Clock::instance().monotonicNanos() / 1'000'000;
    runTimer_[which] = TimerSource::instance().createTimer();
    const int duration = which == 0 ? 1100 : 900;
    QPointer<OnboardingScreen> self(this);
    runTimer_[which]->start(std::chrono::milliseconds(16), [self, which, duration] {
        if (!self) return;
        // Progress comes from the clock and not from counting ticks, so late ticks do not stretch
        // the run: 550 ms into the 1100 ms run gives 0.5.
        const double elapsed =
            double(Clock::instance().monotonicNanos() / 1'000'000 - self->runStart_[which]);
        self->runValue_[which] = std::clamp(elapsed / duration, 0.0, 1.0);
        // The clamp makes the last value exactly 1. The revealed flag is set before refresh(), so
        // the same tick shows the finished state.
        if (self->runValue_[which] >= 1) {
            self->runTimer_[which]->stop();
            (which == 0 ? self->realityRevealed_ : self->planRevealed_) = true;
        }
        self->refresh();
        emit self->settled();
    });
}

void OnboardingScreen::applySmartDefaults() {
    // Sets the mode from the two answers but leaves modeChosen_ alone, which selectMode() sets for
    // an explicit choice.
    mode_ = ob::recommendedMode(q1_, q2_);
    refresh();
}

// The message stays in required_ until something clears it, as selectMode() does.
void OnboardingScreen::showRequiredStepMessage(const QString& text) {
    required_ = text;
    refresh();
}

// Takes over a known key, shows the flash for 800 ms, hides it, and moves to page 9 another 80 ms
// later. An unknown key returns before any state changes.
void OnboardingScreen::selectMode(const std::string& key) {
    const ModeData* m = nullptr;
    for (const ModeData& d : modes())
        if (key == d.key) m = &d;
    if (!m) return;
    mode_ = key;
    modeChosen_ = true;
    required_.reset();
    flashShown_ = true;
    // Label and colour are set before refresh(), which makes the overlay visible and raises it
    // above the frame.
    auto* flash = static_cast<FlashOverlay*>(flash_);
    flash->label = QLatin1String(m->label);
    flash->color = m->color;
    refresh();
    QPointer<OnboardingScreen> self(this);
    // The pointer is passed as a parameter and not captured: a coroutine keeps its parameters in
    // its own frame, while captures would die with the temporary lambda at the first suspension.
    fireAndForget(
        [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
            co_await screenDelay(std::chrono::milliseconds(800));
            if (!s) co_return;
            s->flashShown_ = false;
            s->refresh();
            co_await screenDelay(std::chrono::milliseconds(80));
            // Checked again after the second wait, because the screen can be destroyed during
            // either one.
            if (!s) co_return;
            s->goTo(9);
            emit s->settled();
        }(self),
        "[Onboarding] mode");
}

}  // namespace tavix
