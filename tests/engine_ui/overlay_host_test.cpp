/*
 * Drives an overlay host on a shown window with mouse, key and back requests. Showing a content
 * widget puts it in a frame over the window and returns a future, which settles when the overlay
 * goes: close can carry a value, while a barrier tap, a drag or the loss of the content or window
 * gives none. The content pointer is the handle for geometry and closing. After direct input the
 * tests read the future at once; where the content or the window is taken away they run the event
 * loop until it settles.
 */
#include "engine/ui/overlay_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "test_util.h"
#include "tests/support/mouse_input.h"

namespace tavix::ui {
namespace {

using testing::FastMotion;

// motion is declared before window, so it is built first and destroyed last and covers the
// window's whole life.
struct OverlayFixture : ::testing::Test {
    FastMotion motion;
    QWidget window;
    OverlayHost* host = nullptr;
    void SetUp() override {
        window.resize(390, 844);
        host = OverlayHost::install(&window);
        window.show();
    }
    QWidget* content(int h = 200) {
        auto* w = new QWidget();
        w->setMinimumHeight(h);
        auto* l = new QVBoxLayout(w);
        auto* b = new QPushButton(QStringLiteral("OK"), w);
        b->setObjectName(QStringLiteral("ok"));
        l->addWidget(b);
        return w;
    }
    // A point halfway between the window's top edge and the content's, so it needs room above the
    // content: a content top at y 600 gives y 300. The lower bound of 2 keeps the point inside the
    // window when that room is almost nothing.
    QPoint barrierPoint(QWidget* c) const {
        const QRect r = host->contentGeometry(c);
        return QPoint(window.width() / 2, std::max(2, r.top() / 2));
    }
    void clickWindowAt(QPoint p) { testsupport::clickWindowAt(window, p); }
    static void send(QWidget* w, QEvent::Type t, QPoint local) { testsupport::sendMouse(w, t, local); }
};

TEST_F(OverlayFixture, InstallIsIdempotentAndLookupWalksUp) {
    EXPECT_EQ(OverlayHost::install(&window), host);
    auto* child = new QWidget(&window);
    EXPECT_EQ(OverlayHost::of(child), host);
    QWidget stray;
    EXPECT_EQ(OverlayHost::of(&stray), nullptr);
}

TEST_F(OverlayFixture, BarrierTapDismissesWithNoResultUnlessDisabled) {
    QWidget* c = content();
    Future<QVariant> f = host->show(c, OverlayOptions::sheet());
    EXPECT_EQ(host->count(), 1);
    clickWindowAt(barrierPoint(c));
    ASSERT_TRUE(f.isDone());
    EXPECT_FALSE(f.result().has_value());
    // The count drops within the tap itself, with no events processed in between, so it tells what
    // is open and not what may still be leaving the screen.
    EXPECT_EQ(host->count(), 0);

    OverlayOptions o = OverlayOptions::dialog();
    o.barrierDismissible = false;
    QWidget* d = content();
    Future<QVariant> g = host->show(d, o);
    clickWindowAt(QPoint(3, 3));
    EXPECT_FALSE(g.isDone());
    // A tap on the content itself never reaches the barrier.
    clickWindowAt(host->contentGeometry(d).center());
    EXPECT_FALSE(g.isDone());
    // close is given the button, not the content: it finds the overlay from a widget inside it, so
    // a control can close the dialog it sits in without knowing the content.
    EXPECT_TRUE(OverlayHost::close(d->findChild<QPushButton*>(), QVariant(5)));
    EXPECT_EQ(g.result()->toInt(), 5);
}

TEST_F(OverlayFixture, SheetsSitAtTheBottomAndDialogsInTheMiddle) {
    window.resize(1280, 720);
    QWidget* s = content(300);
    host->show(s, OverlayOptions::sheet());
    const QRect sr = host->contentGeometry(s);
    EXPECT_EQ(sr.width(), 620);
    // Clear of the window's bottom edge, by as much as the sheet asks for.
    EXPECT_EQ(sr.bottom(), window.height() - 1 - OverlayOptions::sheet().insetV);
    // QRect::center() halves left + right, and right is left + width - 1. At 1280 wide, a 620 px
    // sheet spans 330 to 949, and 1279 / 2 gives 639, which is 640 - 1 + 0; an odd width would add
    // the 1 back.
    EXPECT_EQ(sr.center().x(), window.width() / 2 - 1 + (sr.width() % 2));
    QWidget* d = content(100);
    host->show(d, OverlayOptions::dialog());
    const QRect dr = host->contentGeometry(d);
    EXPECT_EQ(dr.width(), 520);
    EXPECT_NEAR(dr.center().y(), window.height() / 2, 2);
    EXPECT_EQ(host->topContent(), d);
}

// A sheet whose rows run past its fold: each row the keyboard reaches is scrolled into view, also
// when Tab comes round from the action below the list or Shift+Tab goes back to it; the focus a
// click gives does not scroll, so the press and its release stay on one row.
TEST_F(OverlayFixture, TheKeyboardScrollsASheetToEachRowItReaches) {
    window.activateWindow();
    // setFocus and the Tab order show in QApplication::focusWidget() only while the window is
    // active, so without this the focus checks below would fail for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << "the window never became active";
    auto* c = new QWidget();
    c->setFixedHeight(300);
    auto* l = new QVBoxLayout(c);
    auto* scroll = new QScrollArea(c);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);  // the rows are the stops, as in the app's sheets
    auto* body = new QWidget();
    auto* bl = new QVBoxLayout(body);
    QList<QPushButton*> rows;
    for (int i = 0; i < 20; ++i) {
        auto* b = new QPushButton(QStringLiteral("Row %1").arg(i), body);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setMinimumHeight(40);
        bl->addWidget(b);
        rows << b;
    }
    scroll->setWidget(body);
    l->addWidget(scroll);
    auto* done = new QPushButton(QStringLiteral("Done"), c);
    done->setFocusPolicy(Qt::StrongFocus);
    l->addWidget(done);
    host->show(c, OverlayOptions::sheet());
    // Twenty rows of at least 40 px make a body of 800 px or more in a sheet fixed at 300. Before
    // the layout has run, the positions measured below would mean nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->viewport()->height() > 0 && body->height() > 300; }, 2000))
        << "the sheet was never laid out";
    QScrollBar* bar = scroll->verticalScrollBar();
    // The row's rectangle is taken in viewport coordinates, so it already includes the scrolling,
    // and it must fit whole: a row cut by either edge counts as not seen.
    auto seen = [&](QPushButton* w) {
        const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        if (scroll->viewport()->rect().contains(r)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << '"' << w->text().toStdString() << "\" lies at y " << r.y() << ".." << r.bottom() << " of a view "
               << scroll->viewport()->height() << " px high, scrolled to " << bar->value();
    };

    rows.first()->setFocus(Qt::OtherFocusReason);
    for (int i = 1; i < rows.size(); ++i) {
        // Each key goes to whatever has the focus now, so the walk follows the real chain; the
        // assertion after it stops at the first wrong step.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), rows[i]) << "Tab from row " << i - 1;
        EXPECT_TRUE(seen(rows[i]));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), done);
    // The list is scrolled to its end here, so coming round to the first row needs a scroll all
    // the way back up.
    QTest::keyClick(done, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), rows.first()) << "Tab comes round to the first row";
    EXPECT_TRUE(seen(rows.first())) << "Tab round from Done";
    QTest::keyClick(rows.first(), Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), done);
    QTest::keyClick(done, Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), rows.last());
    EXPECT_TRUE(seen(rows.last())) << "Shift+Tab back from Done";

    // A row cut by the fold, clicked on its visible part.
    done->setFocus(Qt::OtherFocusReason);
    QPushButton* cut = rows[10];
    const int fold = scroll->viewport()->height();
    // Puts the row's top 20 px above the fold, leaving the rest of its 40 px or more below it.
    // With a view of 240 and the row at y 460, the bar goes to 240 and the row's top lies at 220.
    bar->setValue(cut->y() - (fold - 20));
    const int scrolledTo = bar->value();
    const int top = cut->mapTo(scroll->viewport(), QPoint(0, 0)).y();
    ASSERT_TRUE(top < fold - 8 && top + cut->height() > fold)
        << "row 10 lies at y " << top << ".." << top + cut->height() << " of a view " << fold << " px high";
    QSignalSpy clicked(cut, &QPushButton::clicked);
    // The assertion above leaves more than 8 px of the row in view, so a point 4 px down lies on
    // its visible part.
    const QPoint at(cut->width() / 2, 4);
    const QPoint before = cut->mapTo(&window, at);
    QTest::mousePress(cut, Qt::LeftButton, {}, at);
    EXPECT_EQ(QApplication::focusWidget(), cut) << "the click gives the row the focus";
    EXPECT_EQ(bar->value(), scrolledTo) << "the press scrolled the sheet";
    // The mouse events go to the row in its own coordinates, so they would reach it even if it had
    // moved. Comparing the same point in window coordinates is what shows that it held still.
    EXPECT_EQ(cut->mapTo(&window, at), before) << "the row moved from under the mouse";
    QTest::mouseRelease(cut, Qt::LeftButton, {}, at);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(OverlayFixture, ADownwardDragDismissesASheetAndASmallOneSnapsBack) {
    QWidget* c = content(300);
    Future<QVariant> f = host->show(c, OverlayOptions::sheet());
    QWidget* frame = c->parentWidget();
    send(frame, QEvent::MouseButtonPress, QPoint(50, 20));
    send(frame, QEvent::MouseMove, QPoint(50, 30));
    send(frame, QEvent::MouseButtonRelease, QPoint(50, 30));
    EXPECT_FALSE(f.isDone()) << "a short drag snaps back";
    QTest::qWait(50);  // a slow drag, not a fling
    send(frame, QEvent::MouseButtonPress, QPoint(50, 20));
    send(frame, QEvent::MouseMove, QPoint(50, 250));
    // The pause before the release keeps the speed low, so the dismissal rests on the distance,
    // 230 px from y 20 to y 250, and not on a fling.
    QTest::qWait(400);
    send(frame, QEvent::MouseButtonRelease, QPoint(50, 250));
    ASSERT_TRUE(f.isDone());
    EXPECT_FALSE(f.result().has_value());
}

TEST_F(OverlayFixture, BackTakesTheTopOverlayOnly) {
    QWidget* a = content();
    QWidget* b = content();
    Future<QVariant> fa = host->show(a, OverlayOptions::dialog());
    Future<QVariant> fb = host->show(b, OverlayOptions::sheet());
    EXPECT_TRUE(host->handleBack());
    EXPECT_TRUE(fb.isDone());
    EXPECT_FALSE(fa.isDone());
    OverlayOptions keep = OverlayOptions::dialog();
    keep.backDismissible = false;
    Future<QVariant> fc = host->show(content(), keep);
    // True means that the request was used up, not that an overlay closed. A caller that took it
    // for unhandled would pass it on to what lies beneath.
    EXPECT_TRUE(host->handleBack()) << "a kept overlay still takes the request";
    EXPECT_FALSE(fc.isDone());
}

// Torn down with its window, an open overlay completes with none, once the window is gone: its
// waiter goes on with the screens of that window, which must not be half destroyed by then.
TEST_F(OverlayFixture, TeardownDismissesWhatIsStillOpenOnceTheWindowIsGone) {
    for (const OverlayOptions& kind : {OverlayOptions::dialog(), OverlayOptions::sheet()}) {
        // The test needs a window it can delete; the fixture's is a member and goes only with the
        // fixture.
        auto* w = new QWidget();
        w->resize(300, 300);
        OverlayHost* h = OverlayHost::install(w);
        QPointer<QWidget> page = new QWidget(w);  // torn down after the host
        w->show();
        Future<QVariant> f = h->show(content(), kind);
        bool ranAmidTeardown = false;
        // page is read when the callback runs: if it is not null by then, the window was still
        // being torn down. The captures are locals of this iteration, so the wait below must see
        // the future settle before they go.
        f.then([&](const std::optional<QVariant>&) { ranAmidTeardown = !page.isNull(); });
        delete w;
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.isDone(); }, 2000));
        EXPECT_FALSE(f.result().has_value());
        EXPECT_FALSE(ranAmidTeardown) << "the waiter ran while the window was being destroyed";
    }
}

TEST_F(OverlayFixture, ContentDeletedWhileOpenTakesItsBarrierAlong) {
    QWidget* below = new QPushButton(QStringLiteral("below"), &window);
    below->setGeometry(0, 0, 80, 40);
    below->show();
    QWidget* c = content();
    Future<QVariant> f = host->show(c, OverlayOptions::dialog());
    // childAt gives the topmost child at a point, so this one probe shows the barrier now and,
    // once it returns the button again, that nothing is left above it.
    EXPECT_NE(window.childAt(QPoint(10, 10)), below) << "the barrier covers the page";
    delete c;
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.isDone(); }, 2000));
    EXPECT_FALSE(f.result().has_value());
    EXPECT_EQ(host->count(), 0);
    EXPECT_EQ(host->topContent(), nullptr);
    // Waited for apart from the future, since the barrier may leave the window on a later turn
    // than the one that settles the result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.childAt(QPoint(10, 10)) == below; }, 2000))
        << "no barrier is left over the window";
}

TEST_F(OverlayFixture, ContentMovedElsewhereClosesItsOverlayWithNone) {
    QWidget* c = content();
    Future<QVariant> f = host->show(c, OverlayOptions::sheet());
    QWidget elsewhere;
    // The new parent owns the content from here and deletes it at the end of the test, so the host
    // has to let go of it without destroying it.
    c->setParent(&elsewhere);
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.isDone(); }, 2000));
    EXPECT_FALSE(f.result().has_value());
    EXPECT_EQ(host->count(), 0);
    EXPECT_FALSE(OverlayHost::close(c, QVariant(1))) << "the moved content is in no overlay any more";
}

TEST_F(OverlayFixture, ClosingTwiceKeepsTheFirstResult) {
    QWidget* c = content();
    Future<QVariant> f = host->show(c, OverlayOptions::dialog());
    EXPECT_TRUE(OverlayHost::close(c, QVariant(1)));
    // c is used again after its overlay closed, which holds only because close does not delete the
    // content on the spot; no events are processed between the two calls.
    EXPECT_FALSE(OverlayHost::close(c, QVariant(2)));
    EXPECT_EQ(f.result()->toInt(), 1);
}

}  // namespace
}  // namespace tavix::ui
