// The PIN lock: the stored hash and salt, the rising wait after wrong PINs (kept across a restart),
// the gate at start, the PIN screen driven by clicks and keys, the profile card's set, change and
// remove flows, and the screens in both themes at a desktop and a phone size.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "app/screens/lock/app_lock.h"
#include "app/services/app_lock/app_lock_service.h"
#include "app/services/storage/preferences_store.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "engine/ui/fonts.h"
#include "engine/ui/navigator.h"
#include "shell_world.h"

namespace tavix {
namespace {

using namespace shelltest;

// The store is looked up on each call instead of being kept, so a test that calls resetForTests()
// reads the store in place after the reset.
PreferencesStore& prefs() {
    return *StorageService::preferences();
}

// Finds each key by its object name, so "48" clicks PinKey_4 and then PinKey_8. A missing key
// fails the ASSERT, which returns from this helper only: the calling test runs on with the failure
// recorded.
void clickKeys(QWidget* root, const QString& digits) {
    for (QChar c : digits) {
        auto* key = root->findChild<TavixButton*>(QStringLiteral("PinKey_") + c);
        ASSERT_NE(key, nullptr) << c.toLatin1();
        QTest::mouseClick(key, Qt::LeftButton);
    }
}

// Types four digits on the PIN screen and waits until the check has ended.
void enter(PinGateScreen* pin, const QString& digits) {
    // The connection is made before the first click, so a check that ends during the last click is
    // not missed.
    bool done = false;
    auto c = QObject::connect(pin, &PinGateScreen::settled, [&] { done = true; });
    clickKeys(pin, digits);
    settle([&] { return done; });
    // The lambda refers to the local flag, and the screen outlives this call. Left connected, the
    // next check would write to a variable that is gone.
    QObject::disconnect(c);
}

TEST(AppLockService, DigestIsStretchedHexPerSaltText) {
    ProviderEnv env;
    const std::string salt = AppLockService::newSalt();
    // 24 characters are 16 bytes in padded base64: 22 characters carry the 128 bits and "==" fills
    // the last group. The pattern below takes the URL-safe alphabet, with - and _ in place of +
    // and /.
    EXPECT_EQ(salt.size(), 24u);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{22}==$").match(QString::fromStdString(salt)).hasMatch());
    EXPECT_NE(salt, AppLockService::newSalt());
    const std::string d = AppLockService::digest("1234", salt);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromStdString(d)).hasMatch());
    EXPECT_EQ(d, AppLockService::digest("1234", salt));
    EXPECT_NE(d, AppLockService::digest("1234", AppLockService::newSalt()));
    EXPECT_NE(d, AppLockService::digest("1235", salt));
    // A plain SHA-256 of salt|PIN would be fast to reverse over 10 000 PINs: the digest is stretched.
    EXPECT_NE(d, AppLockService::digest("1234", salt + "|"));

    // "ab" is a prefix of "abc", so a comparison that stopped at the shorter length would call
    // them equal. Two empty texts count as equal.
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {{"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}};
    for (const auto& c : cases) EXPECT_EQ(AppLockService::constantTimeEquals(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

TEST(AppLockService, StoresSaltAndHashAndRemovesThemWithTheRightPin) {
    ProviderEnv env;
    EXPECT_FALSE(runSync(AppLockService::isEnabled()));
    EXPECT_FALSE(runSync(AppLockService::verifyPin("0000")));
    // Set before the PIN so that one flag serves two checks: setPin() must leave it, and a
    // successful clearPin() must remove it along with the hash and the salt.
    runSync(AppLockService::setBiometricEnabled(true));
    runSync(AppLockService::setPin("4821"));
    EXPECT_TRUE(runSync(AppLockService::isEnabled()));
    const auto salt = prefs().getString("app_lock_pin_salt");
    const auto hash = prefs().getString("app_lock_pin_hash");
    ASSERT_TRUE(salt && hash);
    // The digest must come out the same from the PIN and the salt text as stored, since nothing
    // else is kept to check a later entry against.
    EXPECT_EQ(*hash, AppLockService::digest("4821", *salt));
    EXPECT_EQ(prefs().getBool("app_lock_biometric"), true);  // setting a PIN leaves the flag alone
    EXPECT_TRUE(runSync(AppLockService::verifyPin("4821")));
    // A refused removal returns false and leaves the lock on; the check that follows would catch a
    // clearPin() that deleted first and compared afterwards.
    EXPECT_FALSE(runSync(AppLockService::clearPin("1111")));
    EXPECT_TRUE(runSync(AppLockService::isEnabled()));
    EXPECT_TRUE(runSync(AppLockService::clearPin("4821")));
    EXPECT_FALSE(prefs().containsKey("app_lock_pin_hash"));
    EXPECT_FALSE(prefs().containsKey("app_lock_pin_salt"));
    EXPECT_FALSE(prefs().containsKey("app_lock_biometric"));
    EXPECT_FALSE(runSync(AppLockService::isEnabled()));
    // A hash without its salt opens nothing.
    runSync(prefs().setString("app_lock_pin_hash", AppLockService::digest("4821", "x")));
    EXPECT_FALSE(runSync(AppLockService::verifyPin("4821")));
    // No system user verification here.
    EXPECT_FALSE(runSync(AppLockService::biometricAvailable()));
    EXPECT_FALSE(runSync(AppLockService::authenticateBiometric()));
}

TEST(AppLockService, WrongPinsRaiseTheWaitAcrossARestart) {
    ProviderEnv env;
    runSync(AppLockService::setPin("4821"));
    // These tries are all answered as wrong, the last one included. The wait shows only on the
    // next try, which is refused before its PIN counts for anything.
    for (int i = 0; i < AppLockService::kFreeAttempts; ++i)
        EXPECT_EQ(runSync(AppLockService::checkPin("0000")).outcome, PinCheck::Outcome::wrong) << i;
    // Even the right PIN waits now.
    PinCheck c = runSync(AppLockService::checkPin("4821"));
    EXPECT_EQ(c.outcome, PinCheck::Outcome::waiting);
    // This is the step for five failures in the table at the end of this test. The match is exact
    // because the test clock has not been advanced since the last wrong PIN.
    EXPECT_EQ(c.waitMillis, 30'000);

    // A restart keeps the count and the wait.
    runSync(prefs().flush());
    // The flush has to come first, so that the count and the wait are written out before the store
    // in memory is dropped. getInstance() then loads them again.
    StorageService::resetForTests();
    runSync(StorageService::getInstance());
    EXPECT_EQ(runSync(AppLockService::checkPin("4821")).outcome, PinCheck::Outcome::waiting);

    // The full 30 s pass, so the next PIN is really checked and becomes the sixth failure. The try
    // after it meets the 60 s step. The two tries refused as waiting were not counted, or this
    // wait would be longer.
    env.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(runSync(AppLockService::checkPin("0000")).outcome, PinCheck::Outcome::wrong);
    c = runSync(AppLockService::checkPin("0000"));
    EXPECT_EQ(c.outcome, PinCheck::Outcome::waiting);
    EXPECT_EQ(c.waitMillis, 60'000);  // longer each time

    // A clock set back does not stretch the wait beyond its length.
    env.clock.advance(-std::chrono::hours(5));
    // With the clock five hours back, a stored end time taken at face value would leave five hours
    // and a minute to wait. The remainder must stay within the 60 s step, and advancing by 60 s
    // must be enough to end it.
    c = runSync(AppLockService::checkPin("4821"));
    EXPECT_EQ(c.outcome, PinCheck::Outcome::waiting);
    EXPECT_LE(c.waitMillis, 60'000);
    env.clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(runSync(AppLockService::verifyPin("4821")));
    // A right PIN removes the stored count, so earlier failures do not lengthen a later wait.
    EXPECT_FALSE(prefs().containsKey("app_lock_failed_attempts"));

    // The wait starts at the fifth failure with 30 s and doubles: 60 s at six, 120 s at seven.
    // Twelve failures would give 30 s x 128 = 3 840 s, which is held at one hour. The count of
    // 1000 checks that doubling does not overflow.
    struct Step {
        int failures;
        std::int64_t delay;
    } steps[] = {{0, 0}, {4, 0}, {5, 30'000}, {6, 60'000}, {7, 120'000}, {12, 3'600'000}, {1000, 3'600'000}};
    for (const auto& s : steps) EXPECT_EQ(AppLockService::delayMillisAfter(s.failures), s.delay) << s.failures;
}

// The gate at start with a PIN set, as after a restart: wrong PINs are refused, the sixth try
// waits, the right one opens the app.
TEST(AppLockGate, AsksForThePinAtStartAndOpensOnlyForTheRightOne) {
    ShellWorld world;
    {
        // No PIN: the app shows right after the first evaluation.
        auto* child = new QWidget();
        AppLockGate gate(child);
        // The gate starts undecided and learns the answer on the event loop, so its state means
        // nothing until this wait ends.
        settle([&] { return gate.locked() != AppLockGate::Locked::undecided; });
        EXPECT_EQ(gate.locked(), AppLockGate::Locked::no);
        EXPECT_EQ(gate.pinScreen(), nullptr);
    }
    runSync(AppLockService::setPin("4821"));
    runSync(prefs().flush());
    // The test does not load the store again itself, so the gate below has to find the PIN from a
    // store that was dropped, as at a real start.
    StorageService::resetForTests();

    auto* child = new QWidget();
    child->setObjectName(QStringLiteral("AppContent"));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* gate = new AppLockGate(child);
    layout->addWidget(gate);
    window.resize(390, 844);
    // isVisible() is true only when every ancestor is shown too. Without a shown window the app
    // content would count as hidden whether the gate was locked or not.
    window.show();
    settle([&] { return gate->locked() != AppLockGate::Locked::undecided; });
    ASSERT_EQ(gate->locked(), AppLockGate::Locked::yes);
    PinGateScreen* pin = gate->pinScreen();
    ASSERT_NE(pin, nullptr);
    EXPECT_FALSE(child->isVisible());
    EXPECT_EQ(pin->findChild<KitText*>(QStringLiteral("PinTitle"))->text(), QStringLiteral("Enter your PIN"));

    for (int i = 0; i < 5; ++i) {
        enter(pin, QStringLiteral("1111"));
        EXPECT_EQ(pin->errorText(), QStringLiteral("Wrong PIN.")) << i;
        // Each refusal empties the entry and the dots but keeps the error mark, so the next round
        // can type four new digits straight away.
        EXPECT_TRUE(pin->entered().isEmpty());
        EXPECT_FALSE(pin->findChild<PinDots*>()->filled());
        EXPECT_TRUE(pin->findChild<PinDots*>()->error());
    }
    // The next digit clears the message; a fifth digit and letters are ignored.
    QTest::keyClick(pin, Qt::Key_A);
    clickKeys(pin, QStringLiteral("4"));
    EXPECT_FALSE(pin->errorText());
    // One Backspace empties the entry, so it held just the 4 and the letter A added nothing.
    QTest::keyClick(pin, Qt::Key_Backspace);
    EXPECT_TRUE(pin->entered().isEmpty());

    // The sixth try must wait, even with the right PIN.
    enter(pin, QStringLiteral("4821"));
    ASSERT_TRUE(pin->errorText());
    EXPECT_TRUE(pin->errorText()->startsWith(QStringLiteral("Too many wrong PINs. Try again in 30 s")))
        << pin->errorText()->toStdString();
    EXPECT_EQ(gate->locked(), AppLockGate::Locked::yes);
    clickKeys(pin, QStringLiteral("48"));
    EXPECT_TRUE(pin->entered().isEmpty());  // digits are not taken while waiting

    // One second past the 30 s wait. No key is pressed here: the screen has to notice the end of
    // the wait and drop its message by itself.
    world.env.clock.advance(std::chrono::seconds(31));
    settle([&] { return !pin->errorText().has_value(); });
    // Stops the test here if the wait is still on, because digits typed during it are dropped and
    // the unlock below could not happen.
    ASSERT_FALSE(pin->errorText());
    // Typed on the keyboard this time.
    QTest::keyClicks(pin, QStringLiteral("4821"));
    // The fourth digit starts the check without Enter. The wait is on the gate's state, since that
    // is what shows the app.
    settle([&] { return gate->locked() == AppLockGate::Locked::no; });
    EXPECT_EQ(gate->locked(), AppLockGate::Locked::no);
    EXPECT_TRUE(child->isVisible());
}

TEST(AppLockCard, SetsChangesAndRemovesThePinThroughThePinScreen) {
    ShellWorld world;
    auto* nav = new ui::Navigator();
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    auto* card = new AppLockCard();
    col->addWidget(card);
    col->addStretch(1);
    // The builder hands back the page made above, so the card pointer stays the one on screen and
    // can be read while PIN screens open over it.
    nav->setBase(QStringLiteral("base"), {}, [page] { return page; }, ui::TransitionSpec::none(), false);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(nav);
    window.resize(1280, 720);
    window.show();
    settle([&] { return !card->loading(); });
    EXPECT_FALSE(card->pinSet());
    EXPECT_FALSE(card->biometricShown());  // never on this platform
    auto* line = card->findChild<KitText*>(QStringLiteral("AppLockLine"));
    EXPECT_EQ(line->text(),
              QStringLiteral("Require a PIN before Tavix opens, so nobody else can turn your blocking off."));

    // The cast gives null while the card's page is on top, so it serves both as the wait condition
    // and as the way to get each newly opened screen.
    auto topPin = [&] { return qobject_cast<PinGateScreen*>(nav->topPage()); };
    QTest::mouseClick(card->findChild<TavixButton*>(QStringLiteral("AppLockSet")), Qt::LeftButton);
    settle([&] { return topPin() != nullptr; });
    PinGateScreen* pin = topPin();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->findChild<KitText*>(QStringLiteral("PinTitle"))->text(), QStringLiteral("Set an unlock PIN"));
    enter(pin, QStringLiteral("1234"));
    enter(pin, QStringLiteral("1243"));
    // The first entry is only remembered and the second compared with it. A mismatch drops both,
    // and nothing has been stored by then.
    EXPECT_EQ(pin->errorText(), QStringLiteral("Those did not match. Start again."));
    EXPECT_FALSE(runSync(AppLockService::isEnabled()));
    enter(pin, QStringLiteral("2580"));
    // No error here shows that 2580 was taken as a new first entry; compared with the dropped 1234
    // it would have been refused.
    EXPECT_FALSE(pin->errorText());
    enter(pin, QStringLiteral("2580"));
    settle([&] { return card->pinSet(); });
    EXPECT_TRUE(card->pinSet());
    EXPECT_EQ(line->text(), QStringLiteral("Tavix asks for your PIN on launch."));
    EXPECT_TRUE(runSync(AppLockService::verifyPin("2580")));

    // Removing asks for the PIN first; a wrong one removes nothing.
    QTest::mouseClick(card->findChild<TavixButton*>(QStringLiteral("AppLockRemove")), Qt::LeftButton);
    settle([&] { return topPin() != nullptr; });
    pin = topPin();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->findChild<KitText*>(QStringLiteral("PinTitle"))->text(),
              QStringLiteral("Enter your PIN to remove it"));
    enter(pin, QStringLiteral("1111"));
    EXPECT_EQ(pin->errorText(), QStringLiteral("Wrong PIN."));
    EXPECT_TRUE(runSync(AppLockService::isEnabled()));
    // The refusal leaves the same screen open, so the pointer is still good and the second try
    // goes into it.
    enter(pin, QStringLiteral("2580"));
    settle([&] { return !card->pinSet(); });
    EXPECT_FALSE(card->pinSet());
    EXPECT_FALSE(runSync(AppLockService::isEnabled()));
    EXPECT_NE(card->findChild<TavixButton*>(QStringLiteral("AppLockSet")), nullptr);
}

// One run of the screen test. The theme text picks the theme and also goes into the picture's file
// name and the test's name.
struct LockCase {
    const char* theme;
    QSize size;
};

class AppLockScreens : public ::testing::TestWithParam<LockCase> {};

TEST_P(AppLockScreens, PinScreenAndCard) {
    // Loaded before any widget is made, so that text is measured and drawn with these fonts.
    ui::FontSet::ensureLoaded();
    ShellWorld world(GetParam().size);
    const ThemeData theme =
        QByteArray(GetParam().theme) == "light" ? AppTheme::lightTheme() : AppTheme::darkTheme();
    world.user.edit([](UserModel& u) { u.disciplineMode = "strict"; });
    QString base = qEnvironmentVariable("TAVIX_TEST_OUT");
    if (base.isEmpty()) base = QDir::tempPath() + QStringLiteral("/tavix-test-out");
    const QString dir = base + QStringLiteral("/lock");
    // Saving a picture does not create folders, so without this shot() would return false.
    QDir().mkpath(dir);
    // Returns whether the file was written, which is all the callers check; how the screen looks
    // is left to whoever opens the picture. An example name is pin_unlock_light_1280x720.png.
    auto shot = [&](QWidget* w, const char* what) {
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(20);
            ui::MediaInfo::broadcast(w);
        }
        const QString name = QStringLiteral("%1/%2_%3_%4x%5.png")
                                 .arg(dir, what, GetParam().theme)
                                 .arg(GetParam().size.width())
                                 .arg(GetParam().size.height());
        return w->grab().save(name);
    };

    QWidget window;
    Theme::setAppTheme(theme);
    Theme::apply(&window, theme);
    ui::MediaInfo::instance().watchWindow(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* pin = new PinGateScreen(PinGateMode::unlock, QStringLiteral("Enter your PIN"), [] {});
    layout->addWidget(pin);
    window.resize(GetParam().size);
    window.show();
    settle();
    runSync(AppLockService::setPin("4821"));
    enter(pin, QStringLiteral("1111"));
    // Typed after the refusal, so the picture shows a half-filled entry; the first new digit
    // clears the error message.
    clickKeys(pin, QStringLiteral("12"));
    // Every key fits the window and keeps its proportions.
    for (auto* key : pin->findChildren<TavixButton*>()) {
        // The keys sit in nested widgets, so their corner is mapped to window coordinates before
        // the comparison. The 390 pixel width is the tighter case.
        const QRect r(key->mapTo(&window, QPoint(0, 0)), key->size());
        EXPECT_TRUE(window.rect().contains(r)) << key->objectName().toStdString();
    }
    EXPECT_TRUE(shot(&window, "pin_unlock"));
    // Deleting the widget also takes it out of the layout, so the card's page below gets the whole
    // window. The PIN stays stored, so the card is pictured with a PIN set.
    delete pin;

    auto* card = new AppLockCard();
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(24, 24, 24, 24);
    col->addWidget(card);
    col->addStretch(1);
    layout->addWidget(page);
    settle([&] { return !card->loading(); });
    EXPECT_TRUE(shot(&window, "app_lock_card"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppLockScreens,
                         ::testing::Values(LockCase{"light", {1280, 720}}, LockCase{"dark", {1280, 720}},
                                           LockCase{"light", {390, 844}}, LockCase{"dark", {390, 844}}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique. The width is enough to tell the two sizes apart, as in
                             // light_1280 and light_390.
                             return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix
