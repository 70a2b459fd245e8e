#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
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

TEST(PlainText, ATextThatMayShrinkNeverCutsAWord) {
    PlainText t(QStringLiteral("Streak"));
    QFont f = t.textFont();
    f.setPixelSize(20);
    t.setTextFont(f);
    const int natural = t.sizeHint().width();
    const int narrow = natural * 2 / 3;
    // Without shrinking, a word wider than the line is cut in two.
    EXPECT_TRUE(t.breaksInsideWordAtWidth(narrow));
    t.setMinimumFontScale(0.75);
    EXPECT_FALSE(t.breaksInsideWordAtWidth(narrow));
    EXPECT_EQ(t.lineCountForWidth(narrow), 1);
    EXPECT_LT(t.fontForWidth(narrow).pixelSize(), 20);
    EXPECT_EQ(t.fontForWidth(natural + 10).pixelSize(), 20);  // room enough: the size stays
    // Two words: shrunk to the smallest size allowed, then wrapped between them, not inside one.
    t.setText(QStringLiteral("Focus score"));
    const int twoWords = t.sizeHint().width();
    const int half = twoWords / 2 + 4;
    EXPECT_FALSE(t.breaksInsideWordAtWidth(half));
    EXPECT_EQ(t.lineCountForWidth(half), 2);
    EXPECT_EQ(t.fontForWidth(half).pixelSize(), 15);
    const QFontMetricsF fm(t.fontForWidth(half));
    EXPECT_EQ(t.heightForWidth(half), static_cast<int>(2 * std::ceil(fm.ascent() + fm.descent())));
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

// The lines at a width are laid out once; a new size from the font resolver lays them out again.
TEST(PlainText, AResolvedFontOfAnotherSizeLaysTheLinesOutAgain) {
    int px = 14;
    PlainText t(QStringLiteral("one two three four five six seven eight nine ten"));
    t.setFontResolver([&px](const QWidget*) {
        QFont f;
        f.setPixelSize(px);
        return f;
    });
    const int lines = t.lineCountForWidth(120);
    const int height = t.heightForWidth(120);
    t.restyle();  // the same font: the same lines
    EXPECT_EQ(t.lineCountForWidth(120), lines);
    EXPECT_EQ(t.heightForWidth(120), height);
    px = 28;
    t.restyle();
    EXPECT_GT(t.lineCountForWidth(120), lines);
    EXPECT_GT(t.heightForWidth(120), height);
    EXPECT_EQ(t.fontForWidth(120).pixelSize(), 28);
}

}  // namespace
}  // namespace tavix::ui
