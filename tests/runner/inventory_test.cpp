/*
 * Checks how desktop entries become the list of installed apps, and how AppsCache hands that list
 * out. The Inventory tests take the steps apart on a fixture tree: finding entries, splitting and
 * resolving their Exec lines, choosing one display name per program and drawing icons. The
 * AppsCache tests put in their own scan and icon functions, most with a clock moved by hand, so a
 * list can grow old without real waiting. A request for an old list gets it at once while one
 * background refresh fetches the next, so tests call WaitIdle before they expect new data.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop_entries.h"
#include "runner/app_icons.h"
#include "runner/apps_cache.h"
#include "runner/installed_apps.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "xdg_fixture.h"

namespace tavix::runner {
namespace {

using testing::kGoldenApps;
using testing::XdgFixture;
using testsupport::ManualClock;
using testsupport::TempDir;
using testsupport::WriteFile;

// Keeps the order of the list, so comparing the pairs checks the sorting as well as the names.
std::vector<std::pair<std::string, std::string>> NamesOf(const std::vector<InstalledApp>& apps) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : apps) out.emplace_back(a.name, a.packageName);
    return out;
}

TEST(Inventory, FixtureTreeGivesTheSortedList) {
    XdgFixture fx;
    auto apps = ScanInstalledApps(fx.search);
    EXPECT_EQ(NamesOf(apps), kGoldenApps);
    // A scan alone draws no icons; that is left to FillAppIcons.
    for (const auto& a : apps) EXPECT_TRUE(a.iconBase64.empty());
}

TEST(Inventory, IconsAreRenderedAsSmallPngs) {
    XdgFixture fx;
    auto apps = ScanInstalledApps(fx.search);
    // The theme named here does not exist, so the icons checked below have to be found without it.
    FillAppIcons(apps, fx.search, {"nonexistent-theme"});
    std::map<std::string, std::string> icons;
    for (const auto& a : apps) icons[a.packageName] = a.iconBase64;
    for (const char* withIcon : {"notes-app.exe", "music-player.exe", "game.exe"}) {
        SCOPED_TRACE(withIcon);
        // The icon is PNG data in base64. Data that does not decode gives a null image, which
        // stops the test before the sizes are checked.
        QImage img =
            QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(icons[withIcon])), "PNG");
        ASSERT_FALSE(img.isNull());
        // kAppIconSize is the upper limit, not a fixed size: an icon may be smaller, though not
        // under 16 pixels wide here.
        EXPECT_LE(img.width(), kAppIconSize);
        EXPECT_GE(img.width(), 16);
    }
    QImage notes =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(icons["notes-app.exe"])), "PNG");
    EXPECT_EQ(notes.size(), QSize(kAppIconSize, kAppIconSize));
    EXPECT_EQ(QColor(notes.pixel(10, 10)), QColor(Qt::red));
    // An app whose icon cannot be supplied keeps an empty string, and the others still get theirs.
    EXPECT_TRUE(icons["draw.exe"].empty());
}

TEST(Inventory, ExecLinesAreSplitAndResolved) {
    struct Case {
        std::string exec;
        std::vector<std::string> args;
    };
    // A field code that stands alone, like %U, disappears with its argument; inside a word only
    // the code goes, so --file=%f becomes "--file=". %% becomes one percent sign. Double quotes
    // group words and may hold escaped quotes, and an empty pair gives an empty argument. Single
    // quotes mean nothing special, so '' stays as two characters.
    const Case cases[] = {
        {"app %U", {"app"}},
        {"app --file=%f --percent=100%%", {"app", "--file=", "--percent=100%"}},
        {"\"/opt/My App/app\" \"a \\\"quoted\\\" word\" ''", {"/opt/My App/app", "a \"quoted\" word", "''"}},
        {"app \"\"", {"app", ""}},
        {"  app\t-x  ", {"app", "-x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        auto got = platform::SplitExecLine(c.exec);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.args);
    }
    // An unclosed quote gives no result at all, not the arguments read so far.
    EXPECT_FALSE(platform::SplitExecLine("app \"unclosed").has_value());

    XdgFixture fx;
    const auto bin = fx.root.path() / "bin";
    // A bare program name is looked up in the search folders and comes back as a full path.
    EXPECT_EQ(platform::ResolveExecTarget("notes-app", fx.search), (bin / "notes-app").string());
    // The env command, its assignments and the "--" are skipped to reach the real program. The
    // answer is real-editor and not the path written in the line.
    EXPECT_EQ(platform::ResolveExecTarget("env A=1 -- " + (bin / "editor").string(), fx.search),
              (bin / "real-editor").string());
    // With -S, env takes its whole command as one string, which has to be split again: A=1 is
    // skipped and game is looked up.
    EXPECT_EQ(platform::ResolveExecTarget("env -S \"A=1 game\"", fx.search), (bin / "game").string());
    // Paths in /snap/bin are returned as written, also when they come after env.
    EXPECT_EQ(platform::ResolveExecTarget("/snap/bin/firefox %u", fx.search), "/snap/bin/firefox");
    EXPECT_EQ(platform::ResolveExecTarget("env BAMF=x /snap/bin/spotify", fx.search), "/snap/bin/spotify");
    // An empty string means that no program could be named. Here it would be the interpreter and
    // not the app; a relative path, a wine start line and an empty line below end the same way.
    EXPECT_EQ(platform::ResolveExecTarget("python3.11 /usr/share/x/x.py", fx.search), "");
    EXPECT_EQ(platform::ResolveExecTarget("relative/game", fx.search), "");
    EXPECT_EQ(platform::ResolveExecTarget("wine start /unix /x/App.lnk", fx.search), "");
    EXPECT_EQ(platform::ResolveExecTarget("", fx.search), "");
}

// Candidates are keyed by the lower-case file name with .exe added, so /opt/tools/Mixer and
// /usr/bin/mixer share the key mixer.exe, and the rules decide which display name stays.
TEST(Inventory, CandidateRules) {
    AppCandidates c;
    AddAppCandidate(c, "", "/opt/tools/Mixer");
    EXPECT_EQ(c["mixer.exe"].display, "mixer");  // no name: the lower-case file stem
    AddAppCandidate(c, "Mixer Pro", "/usr/bin/mixer");
    EXPECT_EQ(c["mixer.exe"].display, "mixer");  // no dot in the first name: it stays
    AddAppCandidate(c, "viewer.bin", "/usr/bin/viewer");
    AddAppCandidate(c, "Viewer", "/usr/bin/viewer");
    EXPECT_EQ(c["viewer.exe"].display, "Viewer");  // a file-like name gives way
    // A name with a dot does not replace one without: "Viewer" stays although "Viewer.Next" comes
    // later.
    AddAppCandidate(c, "Viewer.Next", "/usr/bin/viewer");
    EXPECT_EQ(c["viewer.exe"].display, "Viewer");

    for (const char* excluded : {"/usr/bin/gnome-software-update", "/opt/x/MyInstaller", "/usr/libexec/tool",
                                 "/usr/sbin/gparted", "/opt/app/crashpad_handler", "/opt/bin/tavix",
                                 "C:\\Windows\\System32\\notepad.exe", "/usr/bin/explorer.exe"}) {
        SCOPED_TRACE(excluded);
        // Each path gets an empty map of its own, so the check speaks for that path alone.
        AppCandidates one;
        AddAppCandidate(one, "X", excluded);
        EXPECT_TRUE(one.empty());
    }
    AppCandidates odd;
    // The bar separates app names in the guard policy's blocked line, so a name containing one
    // could not be written there.
    AddAppCandidate(odd, "Odd", "/opt/bin/a|b");  // not a valid identity for the policy
    EXPECT_TRUE(odd.empty());
}

TEST(Inventory, UserEntriesHideSystemEntriesWithTheSameId) {
    XdgFixture fx;
    auto apps = platform::ListDesktopApps(fx.search);
    for (const auto& a : apps) {
        // Neither name may come through, not even from a system entry that has the same id as a
        // user's.
        EXPECT_NE(a.name, "Should Not Show");
        EXPECT_NE(a.name, "Quiet");
    }
    auto it =
        std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a.id == "kde-editor.desktop"; });
    ASSERT_NE(it, apps.end());
}

TEST(Inventory, SearchFromEnvironmentKeepsThePrecedenceOrder) {
    testsupport::ScopedEnv home("XDG_DATA_HOME", "/h/data");
    // The relative entry is dropped, and so are the empty one between the colons and the repeated
    // /a/share. /b/share/ loses its slash at the end.
    testsupport::ScopedEnv dirs("XDG_DATA_DIRS", "/a/share:relative:/b/share/:/a/share");
    testsupport::ScopedEnv path("PATH", "/p1:/p2");
    // LC_ALL takes precedence over LC_MESSAGES, so a value set on the machine would hide the one
    // tested here.
    testsupport::ScopedEnv lcAll("LC_ALL", std::nullopt);
    testsupport::ScopedEnv lcMsg("LC_MESSAGES", "fr_FR.UTF-8");
    auto s = platform::DesktopEntrySearchFromEnvironment();
    // Earlier folders win over later ones, which puts the user's data folder first. The flatpak
    // and snap folders are added at the end although XDG_DATA_DIRS does not name them.
    std::vector<std::filesystem::path> want = {"/h/data",
                                               "/a/share",
                                               "/b/share",
                                               "/h/data/flatpak/exports/share",
                                               "/var/lib/flatpak/exports/share",
                                               "/var/lib/snapd/desktop"};
    EXPECT_EQ(s.dataDirs, want);
    EXPECT_EQ(s.pathDirs, (std::vector<std::filesystem::path>{"/p1", "/p2"}));
    EXPECT_EQ(s.locale, "fr_FR.UTF-8");
}

// A scan that counts its runs and can be held until the test lets it go.
struct CountingScan {
    // Counted before the scan can be held, so a held scan already shows in the number. It is
    // atomic because tests read it while a refresh thread may be adding to it.
    std::atomic<int> runs{0};
    std::mutex m;
    std::condition_variable cv;
    // Like next, changed only under m while a scan may be running.
    bool hold = false;
    std::vector<InstalledApp> next{{"Alpha", "alpha.exe", "", ""}};

    std::vector<InstalledApp> operator()() {
        ++runs;
        std::unique_lock lock(m);
        // The condition is checked before waiting and after each wake-up, so a scan that arrives
        // after Release() does not wait, and a chance wake-up does not let a held one go.
        cv.wait(lock, [this] { return !hold; });
        return next;
    }
    // Hold is cleared under the lock, so a scan that is just about to wait cannot miss the
    // notification.
    void Release() {
        {
            std::lock_guard lock(m);
            hold = false;
        }
        cv.notify_all();
    }
};

TEST(AppsCache, StaleListIsAnsweredAtOnceAndRefreshedOnce) {
    ManualClock clock;
    auto scan = std::make_shared<CountingScan>();
    // The function holds the shared pointer to the scan, so a background refresh can still use it.
    // The empty FillIcons leaves out the icon step.
    auto cache = std::make_shared<AppsCache>([scan] { return (*scan)(); }, AppsCache::FillIcons{}, &clock);

    // Nothing stored yet: the request scans on the calling thread.
    auto first = AnswerInstalledApps(cache, false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(scan->runs, 1);

    // The limit itself counts as fresh: 120 s starts no scan, while the extra second below makes
    // 121 s and does.
    clock.advanceMillis(120'000);  // exactly 120 s: still fresh
    AnswerInstalledApps(cache, false);
    EXPECT_EQ(scan->runs, 1);
    EXPECT_EQ(cache->refreshing.load(), 0);

    clock.advanceMillis(1'000);  // 121 s
    {
        std::lock_guard lock(scan->m);
        // Holding the scan keeps the refresh running for certain, so the checks below cannot race
        // with its end.
        scan->hold = true;
        scan->next = {{"Beta", "beta.exe", "", ""}};
    }
    auto stale = AnswerInstalledApps(cache, false);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].packageName, "alpha.exe");  // the old list, at once
    EXPECT_EQ(cache->refreshing.load(), 1);
    // While it runs, further stale requests answer the old list and start nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerInstalledApps(cache, false)[0].packageName, "alpha.exe");
    scan->Release();
    ASSERT_TRUE(cache->WaitIdle(std::chrono::seconds(30)));
    // One scan for the first request and one for the refresh, although four requests found the
    // list old.
    EXPECT_EQ(scan->runs, 2);
    auto fresh = AnswerInstalledApps(cache, false);
    EXPECT_EQ(fresh[0].packageName, "beta.exe");
    // The refresh also renewed the list's age, so this request starts no third scan.
    EXPECT_EQ(scan->runs, 2);
}

TEST(AppsCache, RefreshThatCannotStartLetsALaterRequestTryAgain) {
    ManualClock clock;
    auto scan = std::make_shared<CountingScan>();
    auto cache = std::make_shared<AppsCache>([scan] { return (*scan)(); }, AppsCache::FillIcons{}, &clock);
    AnswerInstalledApps(cache, false);
    int attempts = 0;
    // The real function is kept so that the second attempt can start an actual thread.
    auto realStart = cache->startThread;
    cache->startThread = [&](std::function<void()> body) {
        if (++attempts == 1) return false;  // as when the system has no thread left
        return realStart(std::move(body));
    };
    clock.advanceMillis(121'000);
    EXPECT_EQ(AnswerInstalledApps(cache, false)[0].packageName, "alpha.exe");
    // The flag must be cleared after a failed start. If it stayed at 1, later requests would take
    // a refresh to be running and the list would stay old.
    EXPECT_EQ(cache->refreshing.load(), 0);
    EXPECT_EQ(scan->runs, 1);

    EXPECT_EQ(AnswerInstalledApps(cache, false)[0].packageName, "alpha.exe");
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(cache->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(scan->runs, 2);
}

// Icons are filled at the first request that asks for them and then kept with the list, so the
// second such request reuses them. A request without icons gets them blanked, even when they are
// stored.
TEST(AppsCache, IconsAreFilledOnceAndOnlyShownWhenAsked) {
    ManualClock clock;
    std::atomic<int> fills{0};
    auto cache = std::make_shared<AppsCache>(
        [] {
            return std::vector<InstalledApp>{{"Alpha", "alpha.exe", "alpha", ""}};
        },
        [&](std::vector<InstalledApp>& apps, const std::atomic<bool>&) {
            ++fills;
            for (auto& a : apps) a.iconBase64 = "UE5H";
        },
        &clock);
    EXPECT_EQ(AnswerInstalledApps(cache, false)[0].iconBase64, "");
    EXPECT_EQ(fills, 0);
    EXPECT_EQ(AnswerInstalledApps(cache, true)[0].iconBase64, "UE5H");
    EXPECT_EQ(AnswerInstalledApps(cache, true)[0].iconBase64, "UE5H");
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(AnswerInstalledApps(cache, false)[0].iconBase64, "");
}

TEST(AppsCache, BackgroundRefreshStoresIconsAndKeepsTheCacheAlive) {
    // Watches the cache without keeping it alive, which shows whether the refresh lets go of it in
    // the end.
    std::weak_ptr<AppsCache> weak;
    {
        auto cache = std::make_shared<AppsCache>(
            [] {
                return std::vector<InstalledApp>{{"Alpha", "alpha.exe", "alpha", ""}};
            },
            [](std::vector<InstalledApp>& apps, const std::atomic<bool>&) {
                for (auto& a : apps) a.iconBase64 = "UE5H";
            });
        weak = cache;
        EXPECT_TRUE(StartAppsRefresh(cache));
        ASSERT_TRUE(cache->WaitIdle(std::chrono::seconds(30)));
        // The mutex guards ready and hasIcons. The lock is declared after the cache pointer, so it
        // is released before that reference is dropped.
        std::lock_guard lock(cache->mutex);
        EXPECT_TRUE(cache->ready);
        // A background refresh fills the icons although no request has asked for them.
        EXPECT_TRUE(cache->hasIcons);
    }
    // The thread drops its reference after clearing the flag; give it a moment to finish.
    for (int i = 0; i < 3000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
}

TEST(AppsCache, StopEndsARunningRefreshWithoutStoringAndNoneStartsAfter) {
    // The fill function uses these by reference from the refresh thread, so that thread has to end
    // before the test returns; Stop waits for it.
    std::atomic<bool> filling{false}, sawStop{false};
    auto cache = std::make_shared<AppsCache>(
        [] {
            return std::vector<InstalledApp>{{"Alpha", "alpha.exe", "alpha", ""}};
        },
        [&](std::vector<InstalledApp>&, const std::atomic<bool>& stop) {
            filling = true;
            // An icon fill that would never end on its own.
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStop = true;
        });
    ASSERT_TRUE(StartAppsRefresh(cache));
    // Waits until the fill has begun, so that Stop meets a refresh in the middle of its work and
    // not one that has yet to start.
    for (int i = 0; i < 30000 && !filling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(filling);
    // True means that the refresh ended within the time given.
    EXPECT_TRUE(cache->Stop(std::chrono::seconds(30)));
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(cache->refreshing.load(), 0);
    {
        std::lock_guard lock(cache->mutex);
        // The scan had already produced a list, but a stopped refresh throws it away.
        EXPECT_FALSE(cache->ready);
    }
    // Stopping is final for this cache: a later start is turned down, although no refresh is
    // running any more.
    EXPECT_FALSE(StartAppsRefresh(cache));
}

}  // namespace
}  // namespace tavix::runner
