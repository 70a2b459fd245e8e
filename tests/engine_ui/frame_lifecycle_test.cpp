#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "engine/ui/frame_scheduler.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/plain_text.h"

namespace tavix::ui {
namespace {

TEST(FrameScheduler, CallbacksRunOnceAfterTheNextFrameAndSkipGoneContexts) {
    FrameScheduler& fs = FrameScheduler::instance();
    fs.reset();
    QWidget window;
    window.resize(200, 200);
    fs.attach(&window);
    int first = 0, after = 0, skipped = 0;
    fs.whenFirstFrame(nullptr, [&] { ++first; });
    auto gone = std::make_unique<QObject>();
    fs.addPostFrameCallback(nullptr, [&] { ++after; });
    fs.addPostFrameCallback(gone.get(), [&] { ++skipped; });
    gone.reset();
    EXPECT_EQ(after, 0) << "nothing runs before a frame";
    window.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs.firstFrameDrawn(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return (after) == (1); }, 5000));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(skipped, 0);
    // Already drawn: a first-frame waiter runs at once; a callback added inside a callback waits.
    fs.whenFirstFrame(nullptr, [&] { ++first; });
    EXPECT_EQ(first, 2);
    int nested = 0;
    fs.addPostFrameCallback(nullptr, [&] { fs.addPostFrameCallback(nullptr, [&] { ++nested; }); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return (nested) == (1); }, 5000));
    fs.reset();
}

TEST(AppLifecycle, OnlyAReturnToTheForegroundCountsAsResumed) {
    AppLifecycle& lc = AppLifecycle::instance();
    // Start from the background so the sequence is known.
    lc.handleApplicationState(Qt::ApplicationInactive);
    QSignalSpy resumed(&lc, &AppLifecycle::resumed);
    lc.handleApplicationState(Qt::ApplicationActive);
    const int afterFirst = resumed.count();
    lc.handleApplicationState(Qt::ApplicationActive);  // no change
    EXPECT_EQ(resumed.count(), afterFirst);
    lc.handleApplicationState(Qt::ApplicationHidden);
    lc.handleApplicationState(Qt::ApplicationActive);
    EXPECT_EQ(resumed.count(), afterFirst + 1);
    EXPECT_EQ(lc.state(), AppLifecycle::State::Resumed);
}

TEST(PlainText, ShowsMarkupLiterallyAndCutsAtTheLineLimit) {
    PlainText t(QStringLiteral("<b>bold</b> &amp; more words that wrap onto further lines of text"));
    QFont f;
    f.setPixelSize(14);
    t.setTextFont(f);
    EXPECT_EQ(t.text(), QStringLiteral("<b>bold</b> &amp; more words that wrap onto further lines of text"));
    EXPECT_EQ(t.accessibleName(), t.text());
    EXPECT_GT(t.lineCountForWidth(80), 2);
    t.setMaxLines(2);
    EXPECT_EQ(t.lineCountForWidth(80), 2);
    EXPECT_TRUE(t.elidedAtWidth(80));
    EXPECT_FALSE(t.elidedAtWidth(4000));
    t.setWordWrap(false);
    EXPECT_EQ(t.lineCountForWidth(80), 1);
    EXPECT_TRUE(t.elidedAtWidth(80));
    // Line height: a factor of the font size per line.
    t.setWordWrap(true);
    t.setMaxLines(0);
    t.setText(QStringLiteral("a\nb\nc"));
    t.setLineHeight(2.0);
    EXPECT_EQ(t.heightForWidth(400), 3 * 28);
}

}  // namespace
}  // namespace tavix::ui
