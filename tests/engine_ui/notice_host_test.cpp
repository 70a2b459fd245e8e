/*
 * Shows notices on a host and checks which one is current, where it lies and when it goes. One
 * notice is current at a time: showNotice swaps it at once, a timer ends a plain one, and a
 * persistent one stays until it is hidden. The static lookup walks up from a widget to the closest
 * host, the widget itself included.
 */
#include "engine/ui/notice_host.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>

#include "test_util.h"

namespace tavix::ui {
namespace {

using testing::FastMotion;

QWidget* notice(const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    return l;
}

TEST(NoticeHost, ANewNoticeReplacesTheOneOnScreen) {
    FastMotion motion;
    NoticeHost host;
    host.resize(400, 600);
    host.setContent(new QWidget());
    host.show();
    QPointer<QWidget> first = notice(QStringLiteral("one"));
    host.showNotice(first);
    EXPECT_EQ(host.current(), first.data());
    QWidget* second = notice(QStringLiteral("two"));
    host.showNotice(second);
    EXPECT_EQ(host.current(), second);
    // The replaced notice may be deleted or merely hidden; the QPointer turns null in the first
    // case, so either passes without touching a dead widget.
    EXPECT_TRUE(!first || !first->isVisible());
    // Floating over the bottom edge, inside the margins.
    EXPECT_LE(second->geometry().bottom(), host.height() - 16);
    EXPECT_GE(second->geometry().left(), 16);
}

TEST(NoticeHost, TimedNoticesGoAndPersistentOnesStay) {
    FastMotion motion(false, 0.01);  // 4 s become 40 ms
    NoticeHost host;
    host.resize(400, 600);
    host.show();
    host.showNotice(notice(QStringLiteral("timed")), NoticeOptions{});
    EXPECT_TRUE(host.currentTimed());
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.current() == nullptr; }, 5000));

    NoticeOptions keep;
    keep.persistent = true;
    keep.durationMs = 6000;
    host.showNotice(notice(QStringLiteral("retry")), keep);
    EXPECT_FALSE(host.currentTimed());
    // 6000 ms scaled by 0.01 is 60 ms, so a wait of 200 ms would outlast the notice if durationMs
    // still counted.
    QTest::qWait(200);  // well past the scaled 6 s
    EXPECT_NE(host.current(), nullptr);
    host.hideCurrent();
    EXPECT_EQ(host.current(), nullptr);
}

TEST(NoticeHost, LookupFindsTheNearestHost) {
    NoticeHost outer;
    auto* inner = new NoticeHost(&outer);
    auto* leaf = new QWidget(inner);
    EXPECT_EQ(NoticeHost::of(leaf), inner);
    EXPECT_EQ(NoticeHost::of(&outer), &outer);
    QWidget lone;
    EXPECT_EQ(NoticeHost::of(&lone), nullptr);
}

}  // namespace
}  // namespace tavix::ui
