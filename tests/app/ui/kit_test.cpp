/*
 * Drives the shared widgets the way a user would: real windows are shown, keys and clicks are
 * sent, and the widgets' state or grabbed pixels are read back. Tests that need an overlay or a
 * notice use a common fixture, in which a page that can show notices sits inside a window that can
 * stack overlays, so a dialog or snack finds its host by walking from the widget it was asked
 * from. The remaining tests build their own windows, because sizes and fonts follow the window's
 * width. Animation switches live in one process-wide object, so tests that change them hold a
 * guard that puts them back. Layout and deletion in Qt partly run through posted events, which is
 * why many checks first deliver events or poll with a time limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QFontMetricsF>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include "app/theme/app_theme.h"
#include "app/widgets/brand.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/fade_slide_in.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/responsive_columns.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "engine/ui/back.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"
#include "tests/support/mouse_input.h"

namespace tavix {
namespace {

// Sets the process-wide animation switches for one scope. The destructor writes the fixed defaults
// (animations on, scale 1, reduced motion off) and not the values it found, so when an inner guard
// ends, an outer one's settings are not restored.
struct Motion {
    Motion(bool animations, double scale) {
        ui::MediaInfo::instance().setAnimationsEnabled(animations);
        ui::MediaInfo::instance().setTimeScale(scale);
    }
    ~Motion() {
        ui::MediaInfo::instance().setAnimationsEnabled(true);
        ui::MediaInfo::instance().setTimeScale(1);
        // The constructor does not touch reduced motion, but a test may turn it on itself.
        // Clearing it here covers that case too, even when an ASSERT leaves the test early.
        ui::MediaInfo::instance().setReducedMotion(false);
    }
};

// A phone-sized window with an overlay host and a page that holds a notice host.
struct KitFixture : ::testing::Test {
    // Declared before the window, so it is built first and destroyed last: the window is created
    // and torn down inside this guard's lifetime. With animations off, sheets and snacks can be
    // checked right after the call that opens or closes them.
    Motion motion{false, 1.0};
    // Lives by value in the fixture and owns the widgets put into it through Qt's parent links.
    // The two raw pointers below are only handles into that tree and must not be deleted unless
    // they are also cleared.
    QWidget window;
    ui::NoticeHost* page = nullptr;
    QWidget* content = nullptr;

    // The order matters: the theme is set before children exist, the page enters the layout before
    // the overlay host is installed, and the window is shown last.
    void SetUp() override {
        window.resize(390, 844);
        Theme::apply(&window, AppTheme::darkTheme());
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        page = new ui::NoticeHost();
        content = new QWidget();
        page->setContent(content);
        l->addWidget(page);
        ui::OverlayHost::install(&window);
        // The app turns Esc into a back request that the top overlay takes first.
        new ui::BackDispatcher(&window, [this] { return overlays()->handleBack(); });
        window.show();
        window.activateWindow();
        // Qt gives a widget keyboard focus only in an active window, so the focus and key checks
        // would fail without this wait. A fatal failure in SetUp also keeps the test body from
        // running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Looks the host up from the window on each call, so it holds no pointer that could go stale.
    ui::OverlayHost* overlays() { return ui::OverlayHost::of(&window); }
    void clickAt(QPoint p) { testsupport::clickWindowAt(window, p); }
    static void send(QWidget* w, QEvent::Type t, QPoint local) { testsupport::sendMouse(w, t, local); }
    // Options for a sheet that accepts exactly DELETE: the comparison is case-sensitive and does
    // not trim. Tests copy the result and change single fields, such as the rule in `isValid`.
    ConfirmSheetOptions phrase(bool obscure = false) {
        ConfirmSheetOptions o;
        o.title = QStringLiteral("Delete account");
        o.message = QStringLiteral("Type DELETE to confirm.");
        o.hint = QStringLiteral("DELETE");
        o.confirmLabel = QStringLiteral("DELETE");
        o.destructive = true;
        o.isValid = [](const QString& t) { return t == QLatin1String("DELETE"); };
        o.obscure = obscure;
        return o;
    }
};

// Walks one sheet from invalid to valid. While the text is invalid both ways of confirming, Enter
// and the button, are tried and must leave the future open. Then one Backspace turns the seven
// characters "DELETE " into the six of the phrase, and Enter completes it.
TEST_F(KitFixture, ConfirmSheetGivesTheTextOnlyWhenValid) {
    ui::Future<QString> f = showTavixConfirmSheet(content, phrase());
    auto* sheet = qobject_cast<ConfirmSheet*>(overlays()->topContent());
    ASSERT_TRUE(sheet);
    QLineEdit* edit = sheet->field()->edit();
    EXPECT_TRUE(edit->hasFocus()) << "the field is focused as the sheet opens";
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    QTest::keyClicks(edit, QStringLiteral("DELETE "));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled()) << "a trailing blank is not the phrase";
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(f.isDone()) << "Enter does nothing while the text is invalid";
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(f.isDone());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(f.isDone());
    EXPECT_EQ(f.result(), QStringLiteral("DELETE"));
}

TEST_F(KitFixture, ConfirmButtonCompletesWithTheUntrimmedText) {
    ConfirmSheetOptions o = phrase();
    // The typed " ab " has 4 characters and passes the minimum of 3, while a trimmed "ab" has 2
    // and would not. The test therefore shows that both the check and the result use the text as
    // typed.
    o.isValid = [](const QString& t) { return t.size() >= 3; };
    ui::Future<QString> f = showTavixConfirmSheet(content, o);
    auto* sheet = qobject_cast<ConfirmSheet*>(overlays()->topContent());
    QTest::keyClicks(sheet->field()->edit(), QStringLiteral(" ab "));
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(f.isDone());
    EXPECT_EQ(f.result(), QStringLiteral(" ab "));
}

// Opens and dismisses five sheets in the same window, one for each way out. Each round must end
// with no overlay left, or the next round would look at the wrong top content.
TEST_F(KitFixture, EveryWayOfDismissingASheetGivesNoResult) {
    enum Way { Cancel, Close, Barrier, Back, Drag };
    for (Way way : {Cancel, Close, Barrier, Back, Drag}) {
        SCOPED_TRACE(static_cast<int>(way));
        ui::Future<QString> f = showTavixConfirmSheet(content, phrase());
        auto* sheet = qobject_cast<ConfirmSheet*>(overlays()->topContent());
        ASSERT_TRUE(sheet);
        // The phrase is made valid first. With an empty field a missing result would prove little;
        // here the sheet holds text it could have returned, and dismissal must still drop it.
        QTest::keyClicks(sheet->field()->edit(), QStringLiteral("DELETE"));
        switch (way) {
            case Cancel:
                QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
                break;
            case Close:
                QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
                break;
            case Barrier:
                // Half of the 390 pixel width and close to the top edge, where the tap meets the
                // barrier and not the sheet.
                clickAt(QPoint(195, 10));
                break;
            case Back:
                // The key goes to the focused field, not to the window, so this also shows that
                // the line edit does not swallow Esc before the back dispatcher passes it to the
                // overlay host.
                QTest::keyClick(sheet->field()->edit(), Qt::Key_Escape);
                break;
            case Drag: {
                // The drag starts on the sheet's own surface (the handle strip) and goes well down.
                QWidget* frame = sheet->parentWidget();
                // The points are local to the frame around the sheet. From y = 8 to y = 8 + height
                // the pointer travels one full frame height, so the distance grows with the sheet
                // and does not depend on its size.
                send(frame, QEvent::MouseButtonPress, QPoint(30, 8));
                send(frame, QEvent::MouseMove, QPoint(30, 8 + frame->height()));
                send(frame, QEvent::MouseButtonRelease, QPoint(30, 8 + frame->height()));
                break;
            }
        }
        // Done without a value is how a dismissal is told apart from a sheet that is still
        // waiting. No wait is needed, since animations are off in the fixture.
        ASSERT_TRUE(f.isDone());
        EXPECT_FALSE(f.result().has_value());
        EXPECT_EQ(overlays()->count(), 0);
    }
}

TEST_F(KitFixture, ObscuredFieldTogglesWithTheEyeControl) {
    showTavixConfirmSheet(content, phrase(true));
    auto* sheet = qobject_cast<ConfirmSheet*>(overlays()->topContent());
    TavixTextField* field = sheet->field();
    EXPECT_TRUE(field->obscured());
    ASSERT_TRUE(field->toggleButton());
    // Asks the field's own style and passes the field along, so a style that applies to this edit
    // alone is the one consulted. 0x2022 is the Unicode bullet.
    EXPECT_EQ(
        field->edit()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field->edit()),
        0x2022);
    // The control is announced by what it does next.
    EXPECT_EQ(field->toggleButton()->accessibleName(), QStringLiteral("Show text"));
    QTest::mouseClick(field->toggleButton(), Qt::LeftButton);
    EXPECT_FALSE(field->obscured());
    EXPECT_EQ(field->toggleButton()->accessibleName(), QStringLiteral("Hide text"));
    QTest::mouseClick(field->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(field->obscured());
    EXPECT_EQ(field->toggleButton()->accessibleName(), QStringLiteral("Show text"));
    // A field that stops hiding its text loses the control.
    field->setObscure(false);
    EXPECT_FALSE(field->obscured());
    EXPECT_FALSE(field->hasToggle());
    // The hint asks input methods not to store what is typed. It has to go together with the
    // hiding, or a field that shows plain text would still be treated as secret.
    EXPECT_FALSE(field->edit()->inputMethodHints() & Qt::ImhSensitiveData);
}

// The last argument decides whether a click on the barrier closes the dialog. With false the click
// at (5, 5) must leave the future open; in the second half the argument is omitted and the same
// click closes the dialog without a value.
TEST_F(KitFixture, DialogBarrierRulesAndColour) {
    ui::Future<QVariant> kept = showTavixDialog(
        content, [] { return new ObsidianSurface(new QWidget()); }, QColor(255, 0, 0, 100), false);
    clickAt(QPoint(5, 5));
    EXPECT_FALSE(kept.isDone());
    const QImage shot = window.grab().toImage();
    const QColor corner = shot.pixelColor(5, 5);
    // Red at alpha 100 adds about 100 to the red channel and nothing to blue, while both keep
    // about 61% of the dark page beneath. A black barrier would add to neither channel.
    EXPECT_GT(corner.red(), corner.blue()) << "the given barrier colour shows instead of black";
    QWidget* inside = overlays()->topContent();
    // The overlay is closed from its content widget, and the value given here becomes the future's
    // result. This is the way out that still works when the barrier does not dismiss.
    EXPECT_TRUE(closeTavixOverlay(inside, QVariant(true)));
    EXPECT_TRUE(kept.result()->toBool());

    ui::Future<QVariant> open = showTavixDialog(content, [] { return new ObsidianSurface(new QWidget()); });
    clickAt(QPoint(5, 5));
    ASSERT_TRUE(open.isDone());
    EXPECT_FALSE(open.result().has_value());
}

// A window without an overlay host cannot show the sheet. The future must then be finished at once
// and empty, since a caller waiting on it would otherwise never go on.
TEST_F(KitFixture, NoOverlayHostMeansNoDialog) {
    QWidget lone;
    ui::Future<QVariant> f = showTavixSheet(&lone, [] { return new QWidget(); });
    EXPECT_TRUE(f.isDone());
    EXPECT_FALSE(f.result().has_value());
}

TEST_F(KitFixture, ANewSnackReplacesTheOldAndRetryStaysUntilUsed) {
    // Replaces the fixture's settings for this test. Timers run at a hundredth of their length, so
    // 4 s become 40 ms and 6 s become 60 ms.
    Motion fast(false, 0.01);
    showTavixSnack(content, QStringLiteral("Saved"));
    auto* first = qobject_cast<TavixSnackBar*>(page->current());
    ASSERT_TRUE(first);
    // The replaced snack may be deleted or only hidden. The guarded pointer turns null on
    // deletion, so the later check can accept either without touching freed memory.
    QPointer<TavixSnackBar> firstPtr(first);
    int retries = 0;
    showTavixSnack(content, QStringLiteral("Sync failed"), [&] { ++retries; });
    auto* second = qobject_cast<TavixSnackBar*>(page->current());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message(), QStringLiteral("Sync failed"));
    EXPECT_TRUE(!firstPtr || !firstPtr->isVisible());
    ASSERT_TRUE(second->actionButton());
    EXPECT_EQ(second->actionButton()->label(), QStringLiteral("Retry"));
    QTest::qWait(200);  // far past the scaled 4 s and 6 s
    EXPECT_EQ(page->current(), second) << "a notice with Retry stays";
    // The click has to do both things: run the callback exactly once and take the notice down. The
    // page is read straight afterwards, with no wait in between.
    QTest::mouseClick(second->actionButton(), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(page->current(), nullptr);

    showTavixSnack(content, QStringLiteral("Plain"));
    // Without an action the snack leaves by its own timer. The 5 s are only a ceiling for slow
    // machines; at this scale it goes far sooner.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->current() == nullptr; }, 5000));

    QWidget lone;
    showTavixSnack(&lone, QStringLiteral("nowhere"));  // no host: skipped without harm
}

TEST_F(KitFixture, ASnackAskedForWhileASheetIsOpenIsShownAboveIt) {
    // Full-length timers, so a notice does not expire between being shown and being checked.
    Motion still(false, 1.0);
    ui::Future<QString> f = showTavixConfirmSheet(content, phrase());
    auto* sheet = qobject_cast<ConfirmSheet*>(overlays()->topContent());
    ASSERT_TRUE(sheet);
    // Tests stacking by asking the window which widget lies under a point. Visibility alone would
    // not do: a notice covered by the barrier still counts as visible in Qt.
    const auto onTop = [&](QWidget* notice) {
        // The widget under the notice's centre belongs to the notice, not to the sheet or its barrier.
        const QPoint centre = notice->mapTo(&window, notice->rect().center());
        QWidget* hit = window.childAt(centre);
        return hit && (hit == notice || notice->isAncestorOf(hit));
    };
    // From inside the sheet: the page beneath it is the host.
    showTavixSnack(sheet->field(), QStringLiteral("Couldn't save"));
    // Guarded because the second snack replaces this one and may delete it. The plain pointer for
    // the second is enough, as nothing replaces it while it is used.
    QPointer<QWidget> first = page->current();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(onTop(first));
    // From the page while the sheet stays open: drawn above the sheet too.
    showTavixSnack(content, QStringLiteral("Couldn't create"));
    QWidget* second = page->current();
    ASSERT_TRUE(second);
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_TRUE(onTop(second));
    EXPECT_EQ(overlays()->count(), 1) << "the sheet stays open";
    // Within the page, above its bottom edge.
    const QRect pageRect(page->mapTo(&window, QPoint(0, 0)), page->size());
    // Both rectangles are mapped into window coordinates first. A notice lifted above the overlays
    // need not be a child of the page, so its own position could not be compared with the page
    // directly.
    EXPECT_TRUE(pageRect.contains(QRect(second->mapTo(&window, QPoint(0, 0)), second->size())));
    overlays()->dismissAll();
    // The page's host going away takes a notice shown above an overlay with it.
    QPointer<QWidget> lifted = page->current();
    // Deleting a child takes it out of its parent, so the window will not delete it a second time.
    // The field is cleared so that the fixture keeps no dangling pointer.
    delete page;
    page = nullptr;
    EXPECT_FALSE(lifted);
}

// Compares pictures of the area around each button to see whether the ring is there, and asks
// which widget the ring is shown around. Focus set from code, whatever reason it claims, must
// leave the picture unchanged; only a real Tab or Backtab key may alter it.
TEST_F(KitFixture, ButtonsShowAFocusRingOnlyForKeyboardFocus) {
    auto* l = new QVBoxLayout(content);
    auto* icon = new ObsidianIconButton(icons::arrowBack);
    auto* button = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("SAVE"));
    l->addWidget(icon);
    l->addWidget(button);
    l->addStretch();
    // Delivers the pending layout, so the buttons have their final places before their rectangles
    // are measured.
    QCoreApplication::processEvents();
    // The keyboard reaches each button from the other: Tab forwards to the second, Backtab back
    // to the first.
    auto byKeyboard = [&](QAbstractButton* target) {
        // The starting point is the other button. It receives focus from code, which shows no
        // ring, and then gets a real key press that moves the focus on to the target.
        QAbstractButton* from = target == button ? static_cast<QAbstractButton*>(icon) : button;
        from->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(from, target == button ? Qt::Key_Tab : Qt::Key_Backtab);
        return target->hasFocus();
    };
    // The ring is drawn above the window: what shows is the window around the button.
    QWidget* window = content->window();
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(icon), static_cast<QAbstractButton*>(button)}) {
        SCOPED_TRACE(b->metaObject()->className());
        // Grows the button by 6 pixels on each side, hence 12 in width and height: a 44 x 44
        // button at (10, 10) gives a 56 x 56 area at (4, 4). A ring outside the button would be
        // missed without this margin.
        const QRect around(b->mapTo(window, QPoint(0, 0)) - QPoint(6, 6), b->size() + QSize(12, 12));
        const auto grabOf = [&](QAbstractButton*) { return window->grab(around).toImage(); };
        b->clearFocus();
        const QImage plain = grabOf(b);
        // A page opening, a window activation (which focuses its first widget "by Tab" without a
        // key) or a click focuses without a ring.
        QTest::mouseClick(content, Qt::LeftButton, {}, QPoint(1, content->height() - 2));
        // The Tab reason is in the list on purpose: a focus reason alone does not prove that a key
        // was pressed.
        for (Qt::FocusReason reason :
             {Qt::OtherFocusReason, Qt::ActiveWindowFocusReason, Qt::MouseFocusReason, Qt::TabFocusReason}) {
            b->setFocus(reason);
            ASSERT_TRUE(b->hasFocus());
            EXPECT_EQ(grabOf(b), plain) << reason;
            EXPECT_EQ(FocusRing::shownAround(), nullptr) << reason;
            b->clearFocus();
        }
        ASSERT_TRUE(byKeyboard(b));
        EXPECT_NE(grabOf(b), plain);
        EXPECT_EQ(FocusRing::shownAround(), b);
        QTest::mousePress(b, Qt::LeftButton);  // a click on the focused button: the ring goes
        QTest::mouseRelease(b, Qt::LeftButton);
        ASSERT_TRUE(b->hasFocus());
        // Taken while the button still has focus. The next picture, after focus is cleared, must
        // equal it, which shows that the click had already removed the ring. The first picture
        // will not serve for this, as hovering may change the button's look.
        const QImage clicked = grabOf(b);  // the pointer may still hover it
        b->clearFocus();
        EXPECT_EQ(grabOf(b), clicked);
        ASSERT_TRUE(byKeyboard(b));
        EXPECT_NE(grabOf(b), plain);
        b->clearFocus();
        EXPECT_EQ(grabOf(b), plain);
    }
}

// Each card is wrapped in order with a delay of 55 ms times its index, so the fourth waits 3 x 55
// = 165 ms. Duration and offset are the same for all four.
TEST(FadeSlideIn, StaggeredDelaysAndNoStartAfterDeletion) {
    QList<QWidget*> cards;
    for (int i = 0; i < 4; ++i) cards << new QWidget();
    const QList<QWidget*> wrapped = tavixStaggered(cards);
    ASSERT_EQ(wrapped.size(), 4);
    const int delays[] = {0, 55, 110, 165};
    for (int i = 0; i < 4; ++i) {
        auto* f = qobject_cast<TavixFadeSlideIn*>(wrapped[i]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->delayMs(), delays[i]);
        EXPECT_EQ(f->durationMs(), 420);
        EXPECT_EQ(f->offset(), 14);
        EXPECT_EQ(f->child(), cards[i]);
    }
    QWidget host;
    auto* l = new QVBoxLayout(&host);
    for (QWidget* w : wrapped) l->addWidget(w);
    // The counter is shared by the whole process and other tests may have raised it, so only
    // differences are compared.
    const int before = TavixFadeSlideIn::clocksStarted();
    host.show();
    EXPECT_TRUE(qobject_cast<TavixFadeSlideIn*>(wrapped[0])->started())
        << "the first card starts without waiting";
    EXPECT_FALSE(qobject_cast<TavixFadeSlideIn*>(wrapped[1])->started());
    // The last card has the longest delay. Once it has started, the count must have grown by
    // exactly four, so no card starts its clock twice.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return qobject_cast<TavixFadeSlideIn*>(wrapped[3])->started(); }, 5000));
    EXPECT_EQ(TavixFadeSlideIn::clocksStarted(), before + 4);

    // Removed before its delay: its clock never starts.
    auto* late = new TavixFadeSlideIn(new QWidget(), 80);
    late->setParent(&host);
    // Setting a parent hides a widget in Qt, so it has to be shown again before its delay can
    // matter.
    late->show();
    const int mid = TavixFadeSlideIn::clocksStarted();
    delete late;
    // Well beyond the 80 ms delay. A timer that outlived the deleted widget would fire in this
    // time and raise the count or crash.
    QTest::qWait(250);
    EXPECT_EQ(TavixFadeSlideIn::clocksStarted(), mid);
}

TEST(Skeleton, ReducedMotionHoldsAndListRowsAlternate) {
    // Animations are on here, so the stopped clock below can only come from reduced motion.
    Motion m(true, 1.0);
    ui::MediaInfo::instance().setReducedMotion(true);
    QWidget window;
    window.resize(390, 844);
    ui::MediaInfo::instance().watchWindow(&window);
    auto* sk = new TavixSkeleton(3, 72, false, &window);
    sk->setGeometry(0, 0, 300, sk->heightForWidth(300));
    window.show();
    EXPECT_NEAR(sk->currentOpacity(), 0.675, 1e-9);
    EXPECT_FALSE(sk->clockRunning());
    EXPECT_EQ(sk->accessibleName(), QStringLiteral("Loading"));
    const QList<QRectF> b = sk->blocks();
    ASSERT_EQ(b.size(), 9);
    // The space left for the bars is 300 - 28 - 12 = 260. The first row's bars are then 161.2 and
    // 93.6 wide and the second row's 124.8 and 78; the third row starts the pattern again. Each
    // row gives three blocks, so the bars checked are those at offsets 1 and 2.
    const double rest = 300 - 28 - 12;
    EXPECT_NEAR(b[1].width(), rest * 0.62, 1e-6);
    EXPECT_NEAR(b[2].width(), rest * 0.36, 1e-6);
    EXPECT_NEAR(b[4].width(), rest * 0.48, 1e-6);
    EXPECT_NEAR(b[5].width(), rest * 0.30, 1e-6);
    EXPECT_NEAR(b[7].width(), rest * 0.62, 1e-6);
    ui::MediaInfo::instance().setReducedMotion(false);
    EXPECT_TRUE(sk->clockRunning()) << "the pulse resumes when the setting changes back";
    auto* tiles = new TavixSkeleton(3, 80, true, &window);
    tiles->setGeometry(0, 0, 320, 80);
    const QList<QRectF> t = tiles->blocks();
    ASSERT_EQ(t.size(), 3);
    // Three tiles with two gaps of 10 share 320: (320 - 20) / 3 = 100 each. Adding 10 to the right
    // edge is exact, because QRectF's right edge is left plus width, unlike that of QRect.
    EXPECT_NEAR(t[0].width(), (320 - 20) / 3.0, 1e-6);
    EXPECT_NEAR(t[1].left(), t[0].right() + 10, 1e-6);
}

TEST(Loader, DesktopSizeIsUnscaled) {
    QWidget window;
    window.resize(1280, 720);
    auto* loader = new TavixLoader(22, std::nullopt, &window);
    window.show();
    EXPECT_NEAR(loader->diameter(), 22, 1e-9);
    // The dot is 0.15 of the diameter: 22 x 0.15 = 3.3.
    EXPECT_NEAR(loader->dotDiameter(), 3.3, 1e-9);
    EXPECT_GE(loader->pulseScale(), 0.95);
    EXPECT_LE(loader->pulseScale(), 1.05);
}

TEST(ProgressBar, ValueIsClamped) {
    // The NaN case needs its own handling: comparisons with NaN are false, so a clamp made of
    // plain comparisons can let it through to the painting.
    const std::pair<double, double> cases[] = {{1.4, 1}, {-0.2, 0}, {0.5, 0.5}, {std::nan(""), 0}};
    for (const auto& [v, expect] : cases) {
        ObsidianProgressBar bar(v);
        EXPECT_EQ(bar.fillFraction(), expect) << v;
    }
}

TEST(ResponsiveColumns, DealsRealCardsAcrossColumns) {
    QWidget window;
    window.resize(1280, 720);
    QList<QWidget*> kids;
    for (int i = 1; i <= 5; ++i) {
        auto* c = new QWidget();
        c->setObjectName(QString::number(i));
        kids << c;
        // Spacers stand between the cards but not after the last, giving nine widgets for five
        // cards. They must be left out of the dealing; one that slipped into a column would show
        // up as an empty name in the joined lists.
        if (i < 5) kids << new SpacerBox(12);
    }
    auto* cols = new ResponsiveColumns(kids, 16, false, &window);
    window.show();
    ASSERT_EQ(cols->columnCount(), 2);
    auto names = [](const QList<QWidget*>& l) {
        QStringList out;
        for (QWidget* w : l) out << w->objectName();
        return out.join(QLatin1Char(','));
    };
    // Cards are dealt in turn, left then right, so reading across the rows keeps the original
    // order.
    EXPECT_EQ(names(cols->column(0)), QStringLiteral("1,3,5"));
    EXPECT_EQ(names(cols->column(1)), QStringLiteral("2,4"));
    // Three columns with two cards: the third stays empty but takes its third.
    window.resize(1600, 900);
    auto* three = new ResponsiveColumns({new QWidget(), new QWidget()}, 0, false, &window);
    // The width is set by hand, as the widget is in no layout. With no gap, each of the three
    // columns gets 1500 / 3 = 500, including the one without cards.
    three->setGeometry(0, 0, 1500, 400);
    three->show();
    ui::MediaInfo::broadcast(&window);
    ASSERT_EQ(three->columnCount(), 3);
    EXPECT_TRUE(three->column(2).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return (three->columnWidget(2)->width()) == (500); }, 5000));
    // Narrow windows stack everything in one column.
    window.resize(899, 700);
    // Tells the widgets about the new window size straight away, so the column count can be read
    // on the next line without waiting for the resize event.
    ui::MediaInfo::broadcast(&window);
    EXPECT_EQ(cols->columnCount(), 1);
    EXPECT_FALSE(cols->columnsIndependent());
}

TEST(ResponsiveColumns, IndependentColumnsPinTheActiveSectionHeader) {
    QWidget window;
    window.resize(1000, 600);
    auto header = [](const QString& name) {
        // The inner function keeps its own copy of the name. It can therefore be called after the
        // string passed in is gone, and again for another header of the same name.
        return [name] {
            auto* w = new QWidget();
            w->setObjectName(name);
            return w;
        };
    };
    // Two sections of at least 500 in one column exceed the 600 pixel height, so there is
    // something to scroll. Without that the scroll bar's maximum would be 0 and the second header
    // could not become the pinned one.
    auto tall = [] {
        auto* w = new QWidget();
        w->setMinimumHeight(500);
        return w;
    };
    auto* a = new ResponsiveColumnSection(header(QStringLiteral("A")), tall());
    auto* b = new ResponsiveColumnSection(header(QStringLiteral("B")), tall());
    // The plain widgets at the odd places go to the right column, which leaves both sections
    // together in the left one.
    auto* cols = new ResponsiveColumns({a, new QWidget(), b, new QWidget()}, 10, true, &window);
    cols->setGeometry(0, 0, 1000, 600);
    window.show();
    ASSERT_TRUE(cols->columnsIndependent());
    auto* left = qobject_cast<IndependentColumn*>(cols->columnWidget(0));
    ASSERT_TRUE(left);
    // The scroll range is worked out during layout, so the posted layout requests must be
    // delivered before the maximum is read below.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(left->pinnedHeader()->objectName(), QStringLiteral("A"));
    QScrollBar* bar = left->list()->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_EQ(left->activeSection(), 1);
    EXPECT_EQ(left->pinnedHeader()->objectName(), QStringLiteral("B"));
    bar->setValue(0);
    EXPECT_EQ(left->pinnedHeader()->objectName(), QStringLiteral("A"));
}

// Giving the columns the same cards again keeps the columns; a replaced card takes its
// predecessor's place in the same column; a change of the count deals the cards out again.
TEST(ResponsiveColumns, SameCardsKeepTheColumnsAndAReplacedCardTakesItsPlace) {
    // Both kinds of column follow the same rules for keeping and dealing out cards, so the whole
    // sequence runs once for each.
    for (const bool independent : {false, true}) {
        SCOPED_TRACE(independent ? "independent" : "plain");
        QWidget window;
        window.resize(1280, 720);
        QList<QWidget*> kids;
        for (int i = 0; i < 5; ++i) {
            auto* c = new QWidget();
            c->setObjectName(QString::number(i));
            c->setMinimumHeight(40);
            kids << c;
        }
        auto* cols = new ResponsiveColumns(kids, 16, independent, &window);
        cols->setGeometry(0, 0, 1280, 720);
        window.show();
        ASSERT_EQ(cols->columnCount(), 2);
        ASSERT_EQ(cols->columnsIndependent(), independent);
        QWidget* left = cols->columnWidget(0);
        QPointer<QWidget> right = cols->columnWidget(1);
        // The raw pointer serves for comparing addresses, the guard for learning at the end
        // whether the column was deleted. An address alone cannot tell, since a new column might
        // be given the same one.
        QPointer<QWidget> leftGuard(left);

        cols->setChildren(kids);
        EXPECT_EQ(cols->columnWidget(0), left);
        EXPECT_EQ(cols->columnWidget(1), right.data());
        EXPECT_EQ(cols->cards(), kids);

        // Card 3 (second in the right column) is replaced.
        auto* fresh = new QWidget();
        fresh->setObjectName(QStringLiteral("3b"));
        fresh->setMinimumHeight(40);
        QList<QWidget*> next = kids;
        QWidget* old = next[3];
        next[3] = fresh;
        cols->setChildren(next);
        EXPECT_EQ(cols->columnWidget(0), left);
        ASSERT_TRUE(right) << "the right column is kept";
        EXPECT_EQ(cols->columnWidget(1), right.data());
        EXPECT_EQ(cols->cards(), next);
        EXPECT_EQ(cols->column(1), (QList<QWidget*>{kids[1], fresh}));
        EXPECT_TRUE(right->isAncestorOf(fresh));
        EXPECT_TRUE(fresh->isVisible());
        EXPECT_FALSE(old->isVisible());
        // The replaced card is hidden and taken out of the column but not deleted. It belongs to
        // the caller again, which is why the test deletes it further down.
        EXPECT_FALSE(right->isAncestorOf(old));
        QCoreApplication::sendPostedEvents();
        // Checks the position on screen as well as the list: a card that was merely appended in
        // the wrong place could still be listed correctly.
        EXPECT_GT(fresh->mapTo(right, QPoint(0, 0)).y(), kids[1]->mapTo(right, QPoint(0, 0)).y());
        delete old;

        // Two cards swap places: dealt out again, in the new order.
        QList<QWidget*> swapped = next;
        // The order becomes 1, 0, 2, 3b, 4, so the left column gets 1, 2, 4 and the right one 0
        // and 3b. No card is new or missing, yet a mere change of order counts as a change that
        // deals them out again.
        std::swap(swapped[0], swapped[1]);
        cols->setChildren(swapped);
        EXPECT_EQ(cols->cards(), swapped);
        EXPECT_EQ(cols->column(0), (QList<QWidget*>{kids[1], kids[2], kids[4]}));
        EXPECT_TRUE(cols->columnWidget(0)->isAncestorOf(kids[1]));

        // One card fewer: dealt out again.
        swapped.removeLast();
        // The card is deleted while it still sits in a column; Qt removes it from its parent and
        // layout. The columns must cope with that before they receive the shorter list, which
        // deals out as 1, 2 and 0, 3b.
        delete kids[4];
        cols->setChildren(swapped);
        EXPECT_EQ(cols->cards(), swapped);
        EXPECT_EQ(cols->column(1), (QList<QWidget*>{kids[0], fresh}));
        // Columns that are no longer needed may be removed with deleteLater. Outside a running
        // event loop such deletions are not carried out by ordinary event processing, so they are
        // asked for by type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(leftGuard);
    }
}

// A label without a callback gives no button at all, so a user never meets one that does nothing.
// The height is compared to show that no empty space is reserved for it either.
TEST(EmptyState, AButtonNeedsBothLabelAndAction) {
    EmptyStateOptions o;
    o.title = QStringLiteral("No rules yet");
    o.message = QStringLiteral("Create one.");
    o.actionLabel = QStringLiteral("CREATE");
    TavixEmptyState noAction(o);
    EXPECT_FALSE(noAction.hasButtons());
    const int h1 = noAction.heightForWidth(390);
    o.onAction = [] {};
    TavixEmptyState withAction(o);
    EXPECT_TRUE(withAction.actionButton());
    EXPECT_FALSE(withAction.secondaryButton());
    EXPECT_GT(withAction.heightForWidth(390), h1) << "the gap and the buttons only come with a button";
}

TEST(EmptyState, TitleIsLargerThanTheMessageAtEverySize) {
    EmptyStateOptions o;
    o.title = QStringLiteral("No pools yet");
    o.message = QStringLiteral("Create a pool or join one with an invite code.");
    for (const bool compact : {false, true}) {
        for (const QSize size : {QSize(390, 844), QSize(640, 844), QSize(860, 1112), QSize(1280, 720)}) {
            SCOPED_TRACE(testing::Message()
                         << (compact ? "compact " : "full ") << size.width() << "x" << size.height());
            QWidget window;
            window.resize(size);
            o.compact = compact;
            auto* empty = new TavixEmptyState(o, &window);
            window.show();
            ui::MediaInfo::broadcast(&window);
            QCoreApplication::processEvents();
            const QList<KitText*> texts = empty->findChildren<KitText*>();
            ASSERT_EQ(texts.size(), 2);
            // The child list is not assumed to have the title first; the texts are told apart by
            // their content. Exactly two are expected, as no button is set.
            const KitText* title = texts[0]->text() == o.title ? texts[0] : texts[1];
            const KitText* message = title == texts[0] ? texts[1] : texts[0];
            EXPECT_GT(title->textFont().pixelSize(), message->textFont().pixelSize());
        }
    }
}

TEST(Scaffold, BottomGapRules) {
    QWidget phone;
    phone.resize(390, 844);
    auto* page =
        new ObsidianScaffold(QStringLiteral("SHIELD"), QStringLiteral("Rules"), new QWidget(), &phone);
    phone.show();
    // Built from the same size as the window, so the expected gaps come from the same scaling the
    // page uses and not from fixed pixel numbers.
    const R r(QSizeF(390, 844));
    EXPECT_NEAR(page->bottomGap(), r.pageBottomPadding(), 1e-9);
    page->setBottomPadding(40);
    EXPECT_NEAR(page->bottomGap(), r.dp(40), 1e-9);
    page->setBottomPadding(120.5);
    EXPECT_NEAR(page->bottomGap(), r.dp(120.5), 1e-9);
    page->setBottomBar(new QWidget());
    // With a bottom bar the gap is dp(16), although a padding of 120.5 is still set: the bar takes
    // precedence over it.
    EXPECT_NEAR(page->bottomGap(), r.dp(16), 1e-9);
    EXPECT_TRUE(page->bodyScrolls());
    EXPECT_NEAR(page->headerHeight(), 118, 1e-9);

    QWidget desk;
    desk.resize(1280, 720);
    auto* d = new ObsidianScaffold(QStringLiteral("SHIELD"), QStringLiteral("Rules"), new QWidget(), &desk);
    desk.show();
    EXPECT_FALSE(d->bodyScrolls());
    EXPECT_NEAR(d->bottomGap(), 24, 1e-9);
    d->setSubtitle(QStringLiteral("Sub"));
    EXPECT_NEAR(d->headerHeight(), 80, 1e-9);
    // On a desktop width the body does not scroll by itself, so this switch is what makes it do
    // so; the phone page above scrolls without it.
    d->setScrollOnDesktop(true);
    EXPECT_TRUE(d->bodyScrolls());

    // Compact phones grow the header by 16 x heightScale only with a toolbar.
    QWidget small;
    small.resize(320, 568);
    auto* s = new ObsidianScaffold(QStringLiteral("A"), QStringLiteral("B"), new QWidget(), &small);
    small.show();
    EXPECT_NEAR(s->headerHeight(), 100, 1e-9);
    s->setLeading(new ObsidianIconButton(ui::IconGlyph{0xe5c4}));
    EXPECT_NEAR(s->headerHeight(), 104.52, 1e-9);
}

TEST(Scaffold, HeaderButtonsTakeTheHeaderButtonSize) {
    struct Case {
        QSize window;
        int leading, action;
        bool wraps;
    };
    // Phones: the header's button size (dp(56), dp(48) on a compact phone), also upwards from the
    // button's own dp(44). Desktop: the leading button shrinks into 38, actions keep dp(44).
    // Below desktop widths the actions sit in a box at most clamp(0.26 x window width, 52, 128)
    // wide: at 390 two buttons of 56 wrap onto two lines, at 320 two of 39 just fit.
    const Case cases[] = {
        {{390, 844}, 56, 56, true}, {{320, 568}, 39, 39, false}, {{1280, 800}, 38, 44, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window.width());
        QWidget window;
        window.resize(c.window);
        auto* page =
            new ObsidianScaffold(QStringLiteral("SHIELD"), QStringLiteral("Rules"), new QWidget(), &window);
        auto* back = new ObsidianIconButton(ui::IconGlyph{0xe5c4});
        auto* one = new ObsidianIconButton(ui::IconGlyph{0xe5d5});
        auto* two = new ObsidianIconButton(ui::IconGlyph{0xe5d4});
        page->setLeading(back);
        page->setActions({one, two});
        // The page is in no layout, so it has to be given the window's size by hand before the
        // header can place its buttons.
        page->setGeometry(QRect(QPoint(), c.window));
        window.show();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(back->width(), c.leading);
        EXPECT_EQ(back->height(), c.leading);
        EXPECT_EQ(one->width(), c.action);
        EXPECT_EQ(two->width(), c.action);
        if (c.window.width() < 900) {
            // The limit is 101 at a width of 390, less than the 112 of two 56 pixel buttons, and
            // 83 at 320, enough for the 78 of two 39 pixel ones.
            EXPECT_LE(page->header()->actionsBox()->width(), qRound(0.26 * c.window.width()));
        }
        // Wrapping is read from the positions: the second button lies lower than the first only
        // when it went to a new line.
        EXPECT_EQ(two->y() > one->y(), c.wraps);
    }
}

TEST(Surface, BorderAndShadowByWidth) {
    QWidget phone;
    phone.resize(390, 844);
    Theme::apply(&phone, AppTheme::darkTheme());
    auto* card = new ObsidianSurface(new QWidget(), &phone);
    phone.show();
    EXPECT_EQ(card->effectiveBorderColor().alpha(), 0);
    EXPECT_EQ(card->radius(), 2);
    EXPECT_FALSE(card->hasShadow());
    card->setBorderColor(Qt::red);
    // An explicit colour wins over the phone default, where the border is fully transparent.
    EXPECT_EQ(card->effectiveBorderColor(), QColor(Qt::red));
    QWidget desk;
    desk.resize(1280, 720);
    auto* dcard = new ObsidianSurface(new QWidget(), &desk);
    desk.show();
    EXPECT_EQ(dcard->radius(), 14);
    EXPECT_TRUE(dcard->hasShadow());
    // The tolerance allows for rounding to 8 bits: 0.48 x 255 is 122.4, and 122 / 255 is about
    // 0.478.
    EXPECT_NEAR(dcard->effectiveBorderColor().alphaF(), 0.48, 0.01);
}

TEST(Surface, FollowsTheWindowWhenItIsResized) {
    // No one registers this window: showing kit widgets is enough for them to hear of resizes.
    QWidget window;
    window.resize(390, 844);
    auto* l = new QVBoxLayout(&window);
    auto* card = new ObsidianSurface(new QWidget());
    l->addWidget(card);
    window.show();
    EXPECT_FALSE(card->hasShadow());
    window.resize(1280, 720);
    // A resize reaches the card through events, so the result is polled. Going back below the
    // desktop width afterwards shows that the change works in both directions.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->hasShadow(); }, 2000));
    EXPECT_EQ(card->radius(), 14);
    window.resize(600, 900);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !card->hasShadow(); }, 2000));
}

TEST(BrandMark, WithoutItsImageShowsTheDarkSquareWithTheInitial) {
    TavixBrandMark mark(40);
    // A path that does not exist forces the fallback drawing, whatever images the machine running
    // the test has.
    mark.setImagePath(QStringLiteral("/nonexistent/app_icon.png"));
    EXPECT_FALSE(mark.usesImage());
    EXPECT_EQ(mark.sizeHint(), QSize(40, 40));
    mark.resize(40, 40);
    const QImage shot = mark.grab().toImage();
    // Inside the rounded square, left of the letter: the dark fill.
    EXPECT_EQ(shot.pixelColor(4, 20).rgb(), QColor::fromRgba(0xFF111923).rgb());
    // The initial is drawn in the accent across the middle.
    int accentPixels = 0;
    for (int y = 8; y < 32; ++y)
        for (int x = 8; x < 32; ++x) {
            const QColor c = shot.pixelColor(x, y);
            // A loose test for strong red with little green and blue, so softened edges of the
            // letter need not match exactly. More than 20 of the 24 x 24 = 576 middle pixels must
            // pass, which needs a real letter and not a stray dot.
            if (c.red() > 200 && c.green() < 140 && c.blue() < 110) ++accentPixels;
        }
    EXPECT_GT(accentPixels, 20);
}

TEST(Buttons, CapitalsAreTrackedWiderThanMixedCaseLabels) {
    QWidget window;
    Theme::apply(&window, AppTheme::darkTheme());
    const ThemeData& theme = Theme::of(&window);
    const double scale = ui::MediaInfo::instance().textScale();
    const std::pair<TavixButton::Kind, TextStyle> kinds[] = {
        {TavixButton::Kind::Filled, theme.elevatedButton.textStyle},
        {TavixButton::Kind::Outlined, theme.outlinedButton.textStyle},
    };
    for (const auto& [kind, style] : kinds) {
        // The all-capitals label takes the theme's letter spacing, the mixed-case one a fixed 0.2.
        // Each pair holds the label and the spacing its width is measured with.
        for (const auto& [label, spacing] : {std::pair{QStringLiteral("CREATE RULE"), style.letterSpacing},
                                             std::pair{QStringLiteral("Create a custom rule"), 0.2}}) {
            SCOPED_TRACE(label.toStdString());
            auto* b = new TavixButton(kind, label, &window);
            const double text =
                QFontMetricsF(style.withSpacing(spacing).font(scale)).horizontalAdvance(label);
            // The width is rounded up so the last letter is not cut off: a text of 100.3 with a
            // padding of 24 on each side needs 148.3 and gets 149. The same padding is expected of
            // both kinds of button.
            EXPECT_EQ(b->sizeHint().width(),
                      static_cast<int>(std::ceil(text + 2 * theme.elevatedButton.padding.left())));
        }
    }
}

TEST(KitText, TakesTheMetricsOfTheWindowItIsShownIn) {
    // Texts built apart from any window and then put into one take that window's sizes, whether
    // it is shown already or later (no resize and no theme change needed).
    for (bool shownFirst : {false, true}) {
        SCOPED_TRACE(shownFirst);
        QWidget window;
        window.resize(390, 844);
        auto* l = new QVBoxLayout(&window);
        if (shownFirst) window.show();
        auto* heading = new ObsidianSectionHeading(QStringLiteral("TODAY"), QStringLiteral("Focus"));
        l->addWidget(heading);
        window.show();
        QCoreApplication::sendPostedEvents();
        const QList<KitText*> texts = heading->findChildren<KitText*>();
        ASSERT_EQ(texts.size(), 2);
        // The size is computed apart from the widget, from the window's dimensions and the text
        // scale, then rounded to whole pixels as the font stores it.
        const double px = R(QSizeF(390, 844)).sp(14) * ui::MediaInfo::instance().textScale();
        EXPECT_EQ(texts[0]->textFont().pixelSize(), static_cast<int>(std::lround(px)));
    }
}

TEST(Chip, UpperCasesItsLabel) {
    ObsidianChip chip(QStringLiteral("Deep focus"), Qt::black, Qt::white);
    EXPECT_EQ(chip.shownText(), QStringLiteral("DEEP FOCUS"));
}

TEST(SyncOverlay, ProgressStepsAndStatus) {
    // The current step counts as 0.55 done, so step 1 of 3 gives (1 + 0.55) / 3, about 0.517.
    // Steps at or past the count give 1, a negative step gives 0, and a count of 0 gives 1 without
    // any division.
    const std::tuple<int, int, double> cases[] = {
        {3, 0, 0.55 / 3}, {3, 1, 1.55 / 3}, {3, 2, 2.55 / 3}, {3, 3, 1.0},
        {3, 7, 1.0},      {0, 0, 1.0},      {3, -1, 0.0},
    };
    for (const auto& [count, step, expect] : cases)
        EXPECT_NEAR(TavixSyncOverlay::progressFor(count, step), expect, 1e-9) << count << " " << step;
    EXPECT_NEAR(TavixSyncOverlay::progressFor(3, 0), 0.1833, 1e-4);

    QWidget light;
    light.resize(390, 844);
    Theme::apply(&light, AppTheme::lightTheme());
    QList<TavixSyncStep> steps{{QStringLiteral("A")}, {QStringLiteral("B")}, {QStringLiteral("C")}};
    auto* o = new TavixSyncOverlay(QStringLiteral("SYNC"), QStringLiteral("Title"), QStringLiteral("Sub"),
                                   steps, 0, QStringLiteral("Check your mail"), true, &light);
    o->resize(light.size());
    light.show();
    EXPECT_EQ(o->stepState(0), TavixSyncOverlay::StepState::Current);
    EXPECT_EQ(o->stepState(1), TavixSyncOverlay::StepState::Pending);
    EXPECT_EQ(o->statusColor().rgba(), 0xFFD4AC0Du);
    // One past the last index of 2, meaning nothing is in progress any more: the last step turns
    // Done and the bar is full.
    o->setCurrentStep(3);
    EXPECT_EQ(o->stepState(2), TavixSyncOverlay::StepState::Done);
    EXPECT_DOUBLE_EQ(o->progress(), 1.0);
    o->setStatus(QStringLiteral("Check your mail"), false);
    // The flag passed with the status picks the colour, and in the light theme the two differ. The
    // dark window below gets this same colour even with the flag set to true.
    EXPECT_EQ(o->statusColor().rgba(), 0xFFFF6A3Du);

    QWidget dark;
    Theme::apply(&dark, AppTheme::darkTheme());
    auto* d = new TavixSyncOverlay(QStringLiteral("SYNC"), QStringLiteral("T"), QStringLiteral("S"), {}, 0,
                                   QStringLiteral("x"), true, &dark);
    EXPECT_EQ(d->statusColor().rgba(), 0xFFFF6A3Du);
    // An empty list of steps is allowed: there are no rows, and progress is full, matching the {0,
    // 0, 1.0} case above.
    EXPECT_EQ(d->stepRowCount(), 0);
    EXPECT_DOUBLE_EQ(d->progress(), 1.0);
}

TEST(SyncOverlay, StepLabelsTakeTheirNewColourWhenTheStepAdvances) {
    Motion fast(true, 0.05);  // the 280 ms colour change takes 14 ms
    QWidget window;
    window.resize(390, 844);
    Theme::apply(&window, AppTheme::darkTheme());
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    QList<TavixSyncStep> steps{{QStringLiteral("A")}, {QStringLiteral("B")}, {QStringLiteral("C")}};
    auto* o = new TavixSyncOverlay(QStringLiteral("SYNC"), QStringLiteral("T"), QStringLiteral("S"), steps, 0,
                                   std::nullopt, false);
    l->addWidget(o);
    window.show();
    // Searches afresh on each call and keeps no pointer, so the check still holds if the overlay
    // replaces its texts when the step changes.
    auto label = [&](const QString& text) -> KitText* {
        for (KitText* k : o->findChildren<KitText*>())
            if (k->text() == text) return k;
        return nullptr;
    };
    // Fatal on purpose: the lines below dereference the search result, which is null when no text
    // matches.
    ASSERT_TRUE(label(QStringLiteral("A")) && label(QStringLiteral("B")));
    const QRgb on = TavixPalette::tavixOnSurface(o).rgba();
    EXPECT_EQ(label(QStringLiteral("A"))->color().rgba(), on);
    EXPECT_NE(label(QStringLiteral("B"))->color().rgba(), on) << "a pending step is dimmed";
    o->setCurrentStep(1);
    // The colour moves gradually, so the exact final value is awaited and not read at once. The
    // way back only waits for a different colour, because the dimmed value is not computed here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return label(QStringLiteral("B"))->color().rgba() == on; }, 3000))
        << "the step now in progress is drawn in the full text colour";
    o->setCurrentStep(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return label(QStringLiteral("B"))->color().rgba() != on; }, 3000))
        << "and dimmed again when it is pending once more";
}

}  // namespace
}  // namespace tavix
