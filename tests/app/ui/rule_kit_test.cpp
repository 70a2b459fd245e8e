// The picker kit and the rule flow's helpers: hold buttons on a hand-moved animation clock, the
// icon cache, captions, search, colours, and the draft's defaults and texts.
#include <gtest/gtest.h>

#include <QBuffer>
#include <cmath>

#include "app/theme/colors.h"
#include "app/screens/rules/rule_draft.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/widgets/picker_kit.h"
#include "rule_flow_support.h"

namespace tavix::ruletest {
namespace {

using H = HapticKind;

TEST(HoldButtons, AFullHoldTicksCommitsOnceAndEmptiesAtOnce) {
    ManualTickers tickers;
    HapticLog haptics;
    int commits = 0;
    // The lambda holds commits by reference, so the counter must be declared before the button and
    // outlive it. The same goes for the counters in the tests below.
    HoldToCommit button(QStringLiteral("Hold to Commit"), [&] { ++commits; });
    button.resize(300, 56);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // A full hold takes 1100 ms, so 1099 ms in 1 ms steps leaves the progress at about 0.999: past
    // 0.99, yet not committed. The next advance brings the total to 1101 ms and crosses the end.
    tickers.advance(1099, 1);
    EXPECT_EQ(commits, 0);
    EXPECT_GT(button.driver()->progress(), 0.99);
    tickers.advance(2, 1);
    EXPECT_EQ(commits, 1);
    // The button is still pressed here. Progress drops to 0 and the step to -1 as part of the
    // commit itself, without the gradual run back that an early release gives.
    EXPECT_EQ(button.driver()->progress(), 0);
    EXPECT_EQ(button.driver()->step(), -1);
    // Light on press, a tick as it starts and at sqrt(k/8) for k = 1..7, heavy at the end, and the
    // reset to 0 counts as a change.
    std::vector<H> expected{H::light};
    // Eight ticks: one at the start and seven for k = 1..7. With sqrt(k/8) the first of those
    // seven comes at 0.354 of the hold (about 389 ms), the fourth at 0.707 (778 ms) and the last
    // at 0.935 (1029 ms), so they crowd together towards the end.
    for (int i = 0; i < 8; ++i) expected.push_back(H::selection);
    expected.push_back(H::heavy);
    expected.push_back(H::selection);
    EXPECT_EQ(haptics.kinds, expected);
    // Holding on after completion and letting go does nothing more.
    tickers.advance(500, 10);
    // The press from the start of the test lasted until here, 500 ms past the commit, which is
    // long enough to show a second hold if one had begun by itself.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    tickers.advance(500, 10);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(button.driver()->progress(), 0);
}

TEST(HoldButtons, LettingGoEarlyRunsBackAndAPressContinues) {
    ManualTickers tickers;
    HapticLog haptics;
    int confirms = 0;
    HoldToConfirmButton button(QStringLiteral("Hold to allow"), QColor::fromRgba(0xFFC0392B),
                               [&] { ++confirms; });
    button.resize(300, 54);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // 990 of 1100 ms is 0.9. Releasing there sets the step to -1 at once, although the progress
    // itself only falls with time.
    tickers.advance(990, 10);  // 90 %
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(button.driver()->step(), -1);
    // Running back goes at the same rate as filling: 550 ms takes off 0.5, so 0.9 becomes 0.4. One
    // 10 ms step is about 0.009, and the tolerance of 0.02 allows for two of them.
    tickers.advance(550, 10);
    EXPECT_NEAR(button.driver()->progress(), 0.4, 0.02);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));  // continues from 40 %
    // 600 ms adds about 0.545 to the remaining 0.4, which gives 0.945 and no confirm. A few steps
    // more would reach the end, so the amount can't grow much without changing what is tested.
    tickers.advance(600, 10);
    EXPECT_EQ(confirms, 0);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // About 1040 ms would empty the button from 0.945, so 2000 ms is sure to reach 0, where the
    // progress must stop rather than go negative.
    tickers.advance(2000, 10);
    EXPECT_EQ(button.driver()->progress(), 0);
    EXPECT_EQ(confirms, 0);
    // The heavy haptic belongs to completion alone; two presses that together last longer than one
    // full hold must not produce it.
    EXPECT_EQ(std::count(haptics.kinds.begin(), haptics.kinds.end(), H::heavy), 0);
}

// Holding Space or Enter on the focused button does what holding the mouse does: the same progress,
// one commit at the end; repeats of a held key change nothing, and letting go early runs back.
TEST(HoldButtons, AKeyboardHoldCommitsLikeTheMouse) {
    // Return and Enter are separate Qt keys (main block and keypad), so both are tried. Clock, log
    // and buttons are built anew on each pass, and no progress carries over from one key to the
    // next.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        ManualTickers tickers;
        HapticLog haptics;
        int commits = 0, confirms = 0;
        HoldToCommit commit(QStringLiteral("Hold to Commit"), [&] { ++commits; });
        HoldToConfirmButton confirm(QStringLiteral("Hold to allow"), QColor::fromRgba(0xFFC0392B),
                                    [&] { ++confirms; });
        // A braced list in a range-for needs one element type, hence the casts of two unrelated
        // button pointers to their common base.
        for (QAbstractButton* b : {static_cast<QAbstractButton*>(&commit), static_cast<QAbstractButton*>(&confirm)}) {
            b->resize(300, 56);
            // A keyboard hold needs focus, so both buttons must be reachable with Tab.
            EXPECT_NE(b->focusPolicy() & Qt::TabFocus, 0);
        }
        QTest::keyPress(&commit, key);
        tickers.advance(500, 10);
        for (int i = 0; i < 5; ++i) {  // the key repeats while held
            // The last argument marks the event as an auto-repeat. Some platforms send a release
            // and a press for each repeat; a button that took that release as real would start to
            // run back in the middle of a hold.
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(&commit, &up);
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(&commit, &down);
        }
        // The repeats take no time on the hand-moved clock, so the progress must still be exactly
        // that of the 500 ms before them, about 0.455.
        EXPECT_NEAR(commit.driver()->progress(), 500.0 / 1100, 0.01);
        // 500 + 599 is 1099 ms, just short of the end; the 2 ms that follow cross it. This shows
        // that the hold kept counting from the first press and was not restarted by a repeat.
        tickers.advance(599, 1);
        EXPECT_EQ(commits, 0);
        tickers.advance(2, 1);
        EXPECT_EQ(commits, 1);
        QTest::keyRelease(&commit, key);
        tickers.advance(500, 10);
        EXPECT_EQ(commits, 1);
        EXPECT_EQ(haptics.kinds.front(), H::light);

        // Let go early: the progress runs back and nothing is confirmed.
        QTest::keyPress(&confirm, key);
        // Half a hold, 550 ms, needs 550 ms to run back. The 2000 ms wait therefore leaves the
        // button empty, and the full hold below starts from 0.
        tickers.advance(550, 10);
        QTest::keyRelease(&confirm, key);
        tickers.advance(2000, 10);
        EXPECT_EQ(confirm.driver()->progress(), 0);
        EXPECT_EQ(confirms, 0);
        // A full hold confirms once.
        QTest::keyPress(&confirm, key);
        // In 10 ms steps 1100 would land right on the end; one more step keeps the check clear of
        // that edge.
        tickers.advance(1110, 10);
        QTest::keyRelease(&confirm, key);
        EXPECT_EQ(confirms, 1);
    }
}

TEST(HoldButtons, ADisabledCommitIgnoresPresses) {
    ManualTickers tickers;
    HapticLog haptics;
    int commits = 0;
    HoldToCommit button(QStringLiteral("Saving..."), [&] { ++commits; });
    button.resize(300, 56);
    button.setCommitEnabled(false);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // 1500 ms would be more than a full hold on an enabled button. The empty haptic log shows that
    // the press is dropped at once, before even the light haptic.
    tickers.advance(1500, 10);
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(button.driver()->progress(), 0);
    EXPECT_TRUE(haptics.kinds.empty());
}

// A large icon in small avatars: each paints the icon's colour and keeps a picture of the size it
// is painted at, not the whole icon; bytes that are not an image give the letter or the generic
// icon, and a new unreadable icon keeps the one shown.
TEST(AppIcons, AvatarsPaintTheIconAndKeepOnlyAPictureOfTheirSize) {
    // The cache is shared by the whole process, so it is emptied before and after the test to keep
    // other tests' icons out of this one and the reverse.
    AppIconCache::clearForTests();
    // At 4 bytes a pixel the full picture holds 512 * 512 * 4 = 1,048,576 bytes, far above the
    // limit checked below, so an avatar that kept it could not pass.
    QImage big(512, 512, QImage::Format_ARGB32);
    big.fill(QColor(220, 30, 40));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(big.save(&buffer, "PNG"));
    const std::string icon = png.toBase64().toStdString();

    // The avatars are children of the window, which deletes them when it goes out of scope.
    QWidget window;
    window.resize(200, 100);
    auto* letter = new AppLetterAvatar(QStringLiteral("Game"), icon, &window);
    letter->setGeometry(10, 10, 40, 40);
    auto* avatar = new AppAvatar(icon, 38, &window);
    avatar->setGeometry(100, 10, 38, 38);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Grabbing paints the children, so the sizes read further down are those of the pictures kept
    // after painting.
    const QImage shot = window.grab().toImage();
    const double dpr = window.devicePixelRatioF();
    for (QWidget* w : std::initializer_list<QWidget*>{letter, avatar}) {
        // Geometry is in logical pixels but the grabbed image is in device pixels, hence the
        // factor. The first avatar's centre (30, 30) is read at (60, 60) when the ratio is 2.
        const QPoint c = QRectF(w->geometry()).center().toPoint() * dpr;
        const QColor seen = shot.pixelColor(c);
        EXPECT_TRUE(seen.red() > 200 && seen.green() < 60)
            << w->metaObject()->className() << " paints " << seen.name().toStdString();
    }
    // Room for a 40 by 40 picture at 4 bytes a pixel plus 1024 bytes of slack: 7424 bytes at ratio
    // 1. The sides are rounded up because the ratio can be a fraction. The 38 pixel avatar is held
    // to the same limit.
    const qsizetype most = static_cast<qsizetype>(std::ceil(40 * dpr) * std::ceil(40 * dpr) * 4 + 1024);
    EXPECT_TRUE(letter->hasImage());
    EXPECT_LE(letter->icon().decodedBytes(), most) << "the whole icon holds " << big.sizeInBytes();
    EXPECT_LE(avatar->icon().decodedBytes(), most) << "the whole icon holds " << big.sizeInBytes();

    // This is valid base64 whose bytes are no picture, so it gets past the text decoding and fails
    // only when read as an image.
    const std::string notAnImage = QByteArray("not an image").toBase64().toStdString();
    avatar->setIcon(notAnImage);
    EXPECT_TRUE(avatar->hasImage()) << "an unreadable icon keeps the one shown";
    AppLetterAvatar plain(QStringLiteral("Game"), notAnImage);
    EXPECT_FALSE(plain.hasImage());
    AppIconCache::clearForTests();
}

TEST(AppIcons, TheFourHundredAndFirstIconEvictsTheFirst) {
    AppIconCache::clearForTests();
    // Each number gives its own text, and so its own cache entry.
    auto text = [](int i) { return QByteArray("icon-" + QByteArray::number(i)).toBase64().toStdString(); };
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(appIconBytes(text(i)).has_value());
    EXPECT_EQ(AppIconCache::size(), 400u);
    // A hit does not refresh the order.
    const int decodes = AppIconCache::decodeCount();
    // The first icon is read again just before the cache overflows. If a hit renewed its place,
    // the next insert would evict icon 1; here icon 0 still goes, because entries leave in the
    // order they came in.
    EXPECT_EQ(*appIconBytes(text(0)), QByteArray("icon-0"));
    EXPECT_EQ(AppIconCache::decodeCount(), decodes);
    ASSERT_TRUE(appIconBytes(text(400)).has_value());
    EXPECT_EQ(AppIconCache::size(), 400u);
    EXPECT_FALSE(AppIconCache::contains(text(0)));
    EXPECT_TRUE(AppIconCache::contains(text(1)));
    EXPECT_TRUE(AppIconCache::contains(text(400)));
    // Decoding the first again costs a decode and evicts the next oldest.
    ASSERT_TRUE(appIconBytes(text(0)).has_value());
    // The two decodes are icon 400 and the return of icon 0; the hit in between added none.
    EXPECT_EQ(AppIconCache::decodeCount(), decodes + 2);
    EXPECT_FALSE(AppIconCache::contains(text(1)));
    // Text that does not decode gives nothing and is not kept.
    EXPECT_FALSE(appIconBytes("not*base64!").has_value());
    // An empty text counts as no icon, not as an icon of zero bytes.
    EXPECT_FALSE(appIconBytes("").has_value());
    EXPECT_EQ(AppIconCache::size(), 400u);
    AppAvatar avatar("not*base64!");
    EXPECT_FALSE(avatar.hasImage());
    AppIconCache::clearForTests();
}

TEST(PickerKit, CaptionsSearchAndColours) {
    // Seconds are cut down to whole minutes, so 3599 reads 59m and not 1h. Under a minute has its
    // own text, and a zero minute part is left out: 3600 is "1h", 3660 is "1h 1m".
    const std::pair<long long, const char*> usage[] = {
        {0, "Not used today"}, {59, "Less than 1m today"}, {60, "1m today"},
        {720, "12m today"},    {3599, "59m today"},        {3600, "1h today"},
        {3660, "1h 1m today"}, {5400, "1h 30m today"},     {7260, "2h 1m today"}};
    for (const auto& [s, text] : usage) EXPECT_EQ(usageToday(s), QString::fromUtf8(text)) << s;
    // The query is trimmed, letter case is ignored, and it must match at the start of a word. A
    // capital inside a word starts no new one ("tube" misses YouTube), but an accented letter does
    // end one, so "bar" is found after it. A blank query matches.
    struct M {
        const char* name;
        const char* query;
        bool match;
    } cases[] = {{"Visual Studio Code", " CODE ", true},
                 {"Visual Studio Code", "isual", false},
                 {"Visual Studio Code", "studio", true},
                 {"YouTube", "you", true},
                 {"YouTube", "tube", false},
                 {"Photoshop 2024", "2024", true},
                 {"Steam", "tea", false},
                 {"Tea Timer", "tea", true},
                 {"Caf\u00e9bar", "bar", true},
                 {"anything", "  ", true}};
    for (const auto& c : cases)
        EXPECT_EQ(nameMatchesQuery(QString::fromUtf8(c.name), QString::fromUtf8(c.query)), c.match)
            << c.name << "/" << c.query;
    EXPECT_EQ(onAccentColor(Qt::white), colors::ink());
    EXPECT_EQ(onAccentColor(QColor(255, 255, 0)), colors::ink());
    // The leading FF is the alpha. This orange and the green below still take the dark ink; of the
    // accents tried, only the near-black one takes white text.
    EXPECT_EQ(onAccentColor(QColor::fromRgba(0xFFFF6A3D)), colors::ink());
    EXPECT_EQ(onAccentColor(QColor::fromRgba(0xFF2ECC71)), colors::ink());
    EXPECT_EQ(onAccentColor(QColor::fromRgba(0xFF1A2230)), QColor(Qt::white));
}

TEST(RuleDraftTexts, ClockTextNamesWindowsAndSummaries) {
    // Times are minutes since midnight and wrap after 1440, so 1445 reads as 5 minutes past
    // midnight.
    const std::pair<std::int64_t, const char*> times[] = {{0, "12:00 AM"},    {540, "9:00 AM"},
                                                          {720, "12:00 PM"},  {1320, "10:00 PM"},
                                                          {1439, "11:59 PM"}, {1445, "12:05 AM"}};
    for (const auto& [m, t] : times) EXPECT_EQ(fmtMinutes(m), t);
    // The mode picks the second part of the name and the hour the first: 8 is morning, 12 already
    // afternoon, 18 evening and 23 late night.
    EXPECT_EQ(defaultName("balanced", 8), "Morning focus");
    EXPECT_EQ(defaultName("beast", 23), "Late night blackout");
    EXPECT_EQ(defaultName("restrictive", 12), "Afternoon lockout");
    EXPECT_EQ(defaultName("lenient", 18), "Evening wind-down");
    // A name already taken (letter case and blanks aside) gets the first free number.
    using Names = std::vector<std::string>;
    // Numbering starts at 2 and takes the first gap. A taken "Evening focus 3" alone does not
    // matter, since the plain name is free, and an empty name stays empty even when it is taken.
    const std::tuple<const char*, Names, const char*> names[] = {
        {"Evening focus", {}, "Evening focus"},
        {"Evening focus", {"Evening focus 3"}, "Evening focus"},
        {"Evening focus", {"Evening focus"}, "Evening focus 2"},
        {"Evening focus", {"evening focus ", "Evening focus 2"}, "Evening focus 3"},
        {"", {""}, ""}};
    for (const auto& [name, taken, expected] : names)
        EXPECT_EQ(numberedName(name, taken), expected) << name << " among " << taken.size();
    // Before 5 o'clock the window is 22:00 to 06:00. Its end is smaller than its start, which
    // means it runs past midnight.
    EXPECT_EQ(defaultWindow(4), (std::pair<std::int64_t, std::int64_t>{1320, 360}));
    EXPECT_EQ(defaultWindow(5), (std::pair<std::int64_t, std::int64_t>{540, 720}));
    EXPECT_EQ(defaultWindow(21), (std::pair<std::int64_t, std::int64_t>{1080, 1320}));
    EXPECT_EQ(baseDifficulty("restrictive"), RuleDifficulty::harder);
    // An empty day list stands for the whole week, not for no day.
    EXPECT_EQ(daysLabel({}), "Every day");
    EXPECT_EQ(daysLabel({1, 2, 3, 4, 5}), "Weekdays");
    // The days are compared as a set, so 6 before 0 still reads as the weekend; 0 is Sunday.
    EXPECT_EQ(daysLabel({6, 0}), "Weekends");
    EXPECT_EQ(daysLabel({1, 2, 3, 4, 5, 6}), "6 days");
    RuleDraft d;
    d.type = FocusRuleType::openLimit;
    d.openLimit = 1;
    EXPECT_EQ(d.summary(), "1 open limit");
    // A blank name falls back to one made from the rule, here with the draft's default limit of 45
    // minutes. The allow-only flag is dropped for a time limit even though the draft has it set.
    d.type = FocusRuleType::timeLimit;
    d.name = "   ";
    d.isAllowOnly = true;
    const FocusRule r = d.toRule();
    EXPECT_EQ(r.name, "After 45m");
    EXPECT_FALSE(r.isAllowOnly);
    FocusRule stored;
    // A stored limit of 0 is replaced by the draft's default when the rule is opened for editing:
    // 45 minutes and 5 opens.
    stored.limitMinutes = 0;
    stored.openLimit = 0;
    stored.pausedUntil = DateTime::local(2026, 3, 9, 12, 0);
    stored.platform = std::string("android");
    const RuleDraft edit = RuleDraft::fromRule(stored);
    EXPECT_EQ(edit.limitMinutes, 45);
    EXPECT_EQ(edit.openLimit, 5);
    // An edit keeps the pause and the platform.
    EXPECT_EQ(edit.toRule().pausedUntil, stored.pausedUntil);
    EXPECT_EQ(edit.toRule().platform, stored.platform);
}

TEST(PauseChoices, ByModeAndTheirEnds) {
    auto labels = [](const std::string& mode) {
        QStringList out;
        for (const auto& o : pauseOptionsFor(mode)) out << o.label;
        return out;
    };
    EXPECT_EQ(labels("beast"), (QStringList{"15 minutes", "1 hour"}));
    EXPECT_EQ(labels("restrictive"), (QStringList{"15 minutes", "1 hour", "4 hours", "For today"}));
    EXPECT_EQ(labels("lenient").size(), 8);
    EXPECT_EQ(labels("balanced").last(), QStringLiteral("Indefinitely"));
    const auto opts = pauseOptionsFor("balanced");
    const DateTime late = DateTime::local(2026, 3, 9, 23, 59);
    // This choice ends at the next local midnight, one minute away at 23:59. At exactly 00:00 it
    // means the midnight a full day later, so the pause is never empty.
    EXPECT_EQ(resolvePause(opts[3], late), DateTime::local(2026, 3, 10, 0, 0));
    EXPECT_EQ(resolvePause(opts[3], DateTime::local(2026, 3, 9, 0, 0)), DateTime::local(2026, 3, 10, 0, 0));
    EXPECT_EQ(resolvePause(opts[0], late), late.plusSeconds(900));
    // No value means a pause without an end, so callers must handle the empty result apart from a
    // time.
    EXPECT_EQ(resolvePause(opts[5], late), std::nullopt);
}

}  // namespace
}  // namespace tavix::ruletest
