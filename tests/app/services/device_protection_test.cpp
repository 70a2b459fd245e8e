/*
 * Checks how the app decides whether blocking can be enforced and how it sets up the guard with
 * administrator rights. The readiness tests control what systemd, the guard's socket and the
 * channel report, and count how often the channel is asked. The protection tests replace the
 * process runner, so pkexec is never started there, and compare the launch request and the message
 * made from its scripted outcome. The last tests use real files and modes in a temporary tree to
 * run the enterprise script and the path check. The fixtures hand out pointers to their own
 * members, so these overrides are removed in TearDown, before the members go.
 */
#include "app/services/enforcement/device_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QThread>

#include "app/services/enforcement/elevation_target.h"
#include "platform/fake/fake_process_runner.h"
#include "tests/app/services/device_control_test_env.h"
#include "tests/support/answering_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tavix::devicetest {
namespace {

namespace fs = std::filesystem;
using platform::FakeProcessRunner;
using platform::ServiceState;

// Records the thread it was asked on.
class RecordingServiceControl final : public platform::ServiceControl {
  public:
    // Until a test sets a state, systemd counts as giving no verdict.
    ServiceState state = ServiceState::QueryFailed;
    std::vector<std::string> units;
    // Written on the thread that runs the query and read by the test after runSync has returned.
    QThread* askedOn = nullptr;
    // The unit name is copied into a string, because the view need not outlive the call.
    ServiceState query(std::string_view unit) override {
        units.emplace_back(unit);
        askedOn = QThread::currentThread();
        return state;
    }
};

// A temporary tree of scripts.
struct TempTree {
    // The default mode gives write access to the owner alone, which is what the path check
    // accepts; tests pass a wider mode to be refused.
    fs::path file(const fs::path& rel, mode_t mode = 0755) {
        fs::path p = root / rel;
        testsupport::WriteFile(p, "#!/bin/sh\n", mode);
        return p;
    }
    // Must stay above root, which is initialised from it; members are built in the order they are
    // declared.
    testsupport::TempDir dir{"tavix-protect"};
    fs::path root = dir.path();
};

// Adds a scripted service control and a private run folder to the channel fixture, which brings
// the answers of all three sources under the test's control.
class ReadinessTest : public ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        EnforcementReadiness::setServiceControlForTests(&service);
    }
    void TearDown() override {
        // Cleared while the member still exists, so that no later test asks a destroyed object.
        EnforcementReadiness::setServiceControlForTests(nullptr);
        ChannelTest::TearDown();
    }
    RecordingServiceControl service;
    testsupport::TempDir run{"tavix-run"};
    // Sends the socket lookup to the test's own folder, so a guard that happens to run on the
    // machine can't influence the result. It reads run and must be declared after it.
    testsupport::ScopedEnv runDir{"TAVIX_RUN_DIR", run.path().string()};
};

// The guard answering on its socket decides; systemd running it counts too; only when neither can
// tell does the desktop program's answer count.
TEST_F(ReadinessTest, TheGuardsAnswerAndSystemdDecideTheChannelOnlyWhenNeitherCanTell) {
    // channelCalls matters as much as granted. With the unit stopped and nobody answering, the
    // channel would say true, yet the result is false with 0 calls: a stopped unit is a verdict.
    // QueryFailed and NotInstalled are not, so those cases ask the channel once, unless the guard
    // has answered.
    struct Case {
        const char* name;
        ServiceState state;
        // An empty string differs from nullptr: someone listens but closes without a line, and
        // that doesn't count as an answer.
        const char* guard;  // the guard's answer line; nullptr: nobody listens
        ScriptedChannelPlugin::Answer channel;
        bool granted;
        int channelCalls;
    } cases[] = {
        {"unit active", ServiceState::Running, nullptr, ScriptedChannelPlugin::value(false), true, 0},
        {"no unit, console guard answers", ServiceState::NotInstalled, "ok",
         ScriptedChannelPlugin::value(false), true, 0},
        {"unit stopped, console guard answers", ServiceState::Stopped, "ok",
         ScriptedChannelPlugin::value(false), true, 0},
        {"unit stopped, nobody answers", ServiceState::Stopped, nullptr, ScriptedChannelPlugin::value(true),
         false, 0},
        {"older guard closes without a line", ServiceState::Stopped, "", ScriptedChannelPlugin::value(true),
         false, 0},
        {"systemd unknown, nobody answers: the channel", ServiceState::QueryFailed, nullptr,
         ScriptedChannelPlugin::value(true), true, 1},
        {"systemd unknown, the channel fails", ServiceState::QueryFailed, nullptr,
         ScriptedChannelPlugin::error("E", "no"), false, 1},
        {"neither", ServiceState::NotInstalled, nullptr, ScriptedChannelPlugin::value(false), false, 1},
        {"neither, not implemented", ServiceState::NotInstalled, nullptr,
         ScriptedChannelPlugin::notImplemented(), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the listener of one case is gone before the next
        // case looks for it.
        std::optional<testsupport::AnsweringGuard> guard;
        if (c.guard) guard.emplace(run.path() / "TavixGuard.sock", c.guard);
        // The plugin's count runs on across the cases, so each case is judged by the difference.
        int before = plugin.callCount("isDesktopProtectionEnabled");
        service.state = c.state;
        plugin.on("isDesktopProtectionEnabled", c.channel);
        EXPECT_EQ(runSync(EnforcementReadiness::canEnforce()), c.granted);
        EXPECT_EQ(plugin.callCount("isDesktopProtectionEnabled") - before, c.channelCalls);
    }
    EXPECT_EQ(service.units.back(), "TavixGuard.service");
    EXPECT_NE(service.askedOn, QThread::currentThread());  // the blocking query ran off the UI thread
}

// Desktop protection is the only permission that can be missing here; both lists are derived from
// the state of the guard service.
TEST_F(ReadinessTest, PermissionListsFollowTheGuardService) {
    service.state = ServiceState::Running;
    EXPECT_TRUE(runSync(EnforcementReadiness::missingForRules()).empty());
    EXPECT_EQ(runSync(EnforcementReadiness::statuses()),
              (std::vector<PermissionStatus>{{EnforcementPermission::desktopProtection, true}}));
    service.state = ServiceState::Stopped;
    EXPECT_EQ(runSync(EnforcementReadiness::missingForRules()),
              std::vector<EnforcementPermission>{EnforcementPermission::desktopProtection});
    EXPECT_EQ(runSync(EnforcementReadiness::statuses()),
              (std::vector<PermissionStatus>{{EnforcementPermission::desktopProtection, false}}));
    // The service is still stopped at this point, so these four are granted whatever the guard
    // does.
    for (auto p : {EnforcementPermission::accessibility, EnforcementPermission::usageAccess,
                   EnforcementPermission::overlay, EnforcementPermission::notifications}) {
        EXPECT_TRUE(runSync(EnforcementReadiness::isGranted(p)));
    }
}

// Each request makes one channel call and returns nullopt, meaning there is no problem to show. No
// answers are scripted, because the test is about which method gets called.
TEST_F(ReadinessTest, RequestsOpenTheMatchingSettings) {
    EXPECT_EQ(runSync(EnforcementReadiness::request(EnforcementPermission::accessibility)), std::nullopt);
    EXPECT_EQ(runSync(EnforcementReadiness::request(EnforcementPermission::usageAccess)), std::nullopt);
    EXPECT_EQ(runSync(EnforcementReadiness::request(EnforcementPermission::overlay)), std::nullopt);
    EXPECT_EQ(runSync(EnforcementReadiness::request(EnforcementPermission::notifications)), std::nullopt);
    EXPECT_EQ(plugin.callCount("openAccessibilitySettings"), 1);
    EXPECT_EQ(plugin.callCount("openUsageAccessSettings"), 1);
    EXPECT_EQ(plugin.callCount("openOverlaySettings"), 1);
    EXPECT_EQ(plugin.callCount("openNotificationSettings"), 1);  // no notification permission here
}

// Replaces the environment of the enforcement service: launches go to a fake runner, and the
// install folder lies in a temporary tree.
class ProtectionTest : public ChannelTest {
  protected:
    void SetUp() override {
        ChannelTest::SetUp();
        EnterpriseEnforcementService::Environment env;
        env.runner = &runner;
        env.installDir = tree.root / "opt" / "tavix";
        // The real rule, with the test's own folder as the top and the test's user as owner.
        env.checkTarget = [this](const fs::path& p, fs::path* resolved) {
            // With its defaults the check accepts only files of root and looks at every folder up
            // to "/", which a file in a temporary folder can't satisfy. Passing the user and the
            // top keeps the rest of the rule in force.
            ElevationTarget t = checkElevationTarget(p, ::getuid(), tree.root);
            *resolved = t.path;
            // The problem text is what the refusal messages and log lines below quote; the
            // resolved path is what gets launched.
            return t.problem;
        };
        EnterpriseEnforcementService::setEnvironmentForTests(env);
        // Only the folder is created. Tests add the guard or the script themselves, which leaves
        // "missing" as the starting state.
        fs::create_directories(tree.root / "opt" / "tavix");
    }
    void TearDown() override {
        // The environment points to runner and its lambda captures this fixture, so it has to be
        // dropped before either is destroyed.
        EnterpriseEnforcementService::resetEnvironmentForTests();
        ChannelTest::TearDown();
    }

    TempTree tree;
    FakeProcessRunner runner;
};

TEST_F(ProtectionTest, EnablingRunsPkexecOnTheGuardAndReadsItsOutcome) {
    fs::path guard = tree.file("opt/tavix/tavix_guard");
    // Exit code 126 means the prompt was dismissed, so its error text isn't repeated to the user.
    // For other failures the trimmed error output becomes the reason, as "  OpenService failed (5)
    // " shows; without output the general sentence is used. A launch that never started is worded
    // by its cause: pkexec missing, or a start that can be tried again.
    struct Case {
        const char* name;
        platform::ProcessResult result;
        std::optional<std::string> text;
    } cases[] = {
        {"installed", FakeProcessRunner::exited(0), std::nullopt},
        {"prompt dismissed",
         FakeProcessRunner::exited(126, "", "Error executing command as another user: Request dismissed\n"),
         "Blocking setup was cancelled or failed."},
        {"not authorized",
         FakeProcessRunner::exited(127, "", "Error executing command as another user: Not authorized\n"),
         "Blocking setup failed: Error executing command as another user: Not authorized"},
        {"guard failed quietly", FakeProcessRunner::exited(3), "Blocking setup was cancelled or failed."},
        {"guard failed with a reason", FakeProcessRunner::exited(1, "", "  OpenService failed (5)  "),
         "Blocking setup failed: OpenService failed (5)"},
        {"pkexec missing", FakeProcessRunner::notStarted(),
         "Blocking setup needs pkexec, which is not installed. Install the pkexec package, then try again."},
        {"pkexec not started", FakeProcessRunner::notStarted("Resource temporarily unavailable"),
         "Blocking setup didn't start. Approve the administrator prompt when it appears, then try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the check for exactly one line isn't disturbed by earlier
        // cases.
        testsupport::LogCapture log;
        // The outcome has to be queued before the call, as the runner hands it out when the launch
        // is requested.
        runner.push(c.result);
        EXPECT_EQ(runSync(EnterpriseEnforcementService::enableDeviceProtection()), c.text);
        auto request = runner.requests().back();
        EXPECT_EQ(request.program, "/usr/bin/pkexec");
        // The launch uses the resolved path, the same one that was checked, and not the path as it
        // was put together.
        EXPECT_EQ(request.args, (std::vector<std::string>{fs::canonical(guard).string(), "install"}));
        if (!c.result.started) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], "[Enterprise] device protection launch failed: " + c.result.failure);
        }
    }
    // Through the permission request too.
    runner.push(FakeProcessRunner::exited(0));
    EXPECT_EQ(runSync(EnforcementReadiness::request(EnforcementPermission::desktopProtection)), std::nullopt);
}

// The refusal names the file or folder at fault and says what to do, in a package and in a checkout.
TEST_F(ProtectionTest, AGuardThatIsMissingOrNotSafelyInstalledIsNeverElevatedAndTheCauseIsNamed) {
    EXPECT_EQ(
        runSync(EnterpriseEnforcementService::enableDeviceProtection()),
        std::optional<std::string>("The guard program tavix_guard is missing next to the app. Reinstall the "
                                   "tavix package, then try again."));

    // Mode 0775 differs from the accepted 0755 only in the write bit of the group, which the
    // message names.
    fs::path guard = tree.file("opt/tavix/tavix_guard", 0775);  // group-writable
    testsupport::LogCapture log;
    EXPECT_EQ(runSync(EnterpriseEnforcementService::enableDeviceProtection()),
              std::optional<std::string>("Blocking can't be set up from here: the file " +
                                         fs::canonical(guard).string() +
                                         " is writable by its group, and root only runs a guard that nobody "
                                         "else can change. Reinstall the tavix package, then try again."));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[Enterprise] device protection refused: the file " +
                                fs::canonical(guard).string() + " is writable by its group");

    // A build tree (a CMake cache above the program's folder): the folder others can write is named
    // and the run script is the way.
    ::chmod(guard.c_str(), 0755);
    ::chmod((tree.root / "opt").c_str(), 0777);
    // The cache file lies one folder above the install folder. Finding it there turns the advice
    // from reinstalling the package to using the run script.
    testsupport::WriteFile(tree.root / "opt" / "CMakeCache.txt", "");
    // The guard itself is back at 0755, so the check gets past the file and stops at the folder,
    // now 0777.
    EXPECT_EQ(runSync(EnterpriseEnforcementService::enableDeviceProtection()),
              std::optional<std::string>("Blocking can't be set up from here: the folder " +
                                         fs::canonical(tree.root / "opt").string() +
                                         " is writable by every user, and root only runs a guard that nobody "
                                         "else can change. From a source checkout, start Tavix with "
                                         "./tavix.sh run: it runs the guard while Tavix runs."));
    fs::remove(guard);
    // The cache file is still there, so the same missing guard that led to a reinstall message at
    // the start now leads to a build message.
    EXPECT_EQ(runSync(EnterpriseEnforcementService::enableDeviceProtection()),
              std::optional<std::string>("The guard program tavix_guard is missing from this build. Build it "
                                         "with ./tavix.sh build, then try again."));
    // Covers all the steps above: none of the refusals got as far as asking the runner.
    EXPECT_TRUE(runner.requests().empty());
}

// The guard service for every user: the script runs through pkexec, is waited for, and its outcome
// is what the card says.
TEST_F(ProtectionTest, TheEnterpriseScriptRunsThroughPkexecAndItsOutcomeIsRead) {
    {
        // The inner scope ends the log capture before the cases that follow.
        testsupport::LogCapture log;
        EXPECT_EQ(
            runSync(EnterpriseEnforcementService::applyAppLocker()),
            std::optional<std::string>("Some TAVIX files are missing. Reinstall TAVIX, then try again."));
        EXPECT_EQ(log.lines,
                  std::vector<std::string>{"[Enterprise] missing enterprise/Apply-TavixEnterprise.ps1"});
    }
    fs::path script = tree.file("opt/tavix/enterprise/Apply-TavixEnterprise.ps1");
    const std::string resolved = fs::canonical(script).string();
    // A failure takes its reason from the error output, or from the standard output if there is
    // none, trimmed in either case. With neither, the sentence ends without a reason. Exit 0 is a
    // success even when the script has printed something, and 126 is reported as a cancellation
    // that changed nothing.
    struct Case {
        const char* name;
        bool clear;
        platform::ProcessResult result;
        std::optional<std::string> text;
    } cases[] = {
        {"installed", false, FakeProcessRunner::exited(0), std::nullopt},
        {"removed", true, FakeProcessRunner::exited(0, "TavixGuard removed.\n"), std::nullopt},
        {"prompt dismissed", true, FakeProcessRunner::exited(126, "", "Request dismissed\n"),
         "Cancelled at the administrator prompt. Nothing changed."},
        {"guard refused", false, FakeProcessRunner::exited(1, "", "  CreateService failed (1).  "),
         "The guard service could not be set up: CreateService failed (1)."},
        {"removal failed with output only", true,
         FakeProcessRunner::exited(1, "DeleteService failed (13).\n"),
         "The guard service could not be removed: DeleteService failed (13)."},
        {"removal failed quietly", true, FakeProcessRunner::exited(3),
         "The guard service could not be removed."},
        {"pkexec missing", true, FakeProcessRunner::notStarted(),
         "This needs pkexec, which is not installed. Install the pkexec package, then try again."},
        {"pkexec not started", false, FakeProcessRunner::notStarted("Resource temporarily unavailable"),
         "The administrator prompt didn't start. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner.push(c.result);
        EXPECT_EQ(runSync(c.clear ? EnterpriseEnforcementService::clearAppLocker()
                                  : EnterpriseEnforcementService::applyAppLocker()),
                  c.text);
        const auto request = runner.requests().back();
        EXPECT_EQ(request.program, "/usr/bin/pkexec");
        std::vector<std::string> args{resolved};
        // Installing passes the script path alone; only removal adds a switch.
        if (c.clear) args.push_back("-Clear");
        EXPECT_EQ(request.args, args);
    }

    // Taken before the mode change, so the last check can show that the refused call launched
    // nothing. Mode 0757 lets every user write the script.
    const auto asked = runner.requests().size();
    ::chmod(script.c_str(), 0757);
    EXPECT_TRUE(runSync(EnterpriseEnforcementService::applyAppLocker()).has_value());
    EXPECT_EQ(runner.requests().size(), asked);
}

// The script itself: -Clear runs the guard's uninstall (stop, unregister, hosts restored) as root and
// refuses without root rights; anything else is a usage error.
TEST(EnterpriseScript, ClearRunsTheGuardsUninstallAsRoot) {
    // The script under test comes from the source tree, so the variable has to be set; without it
    // the test fails and is not skipped.
    const char* source = std::getenv("TAVIX_SOURCE_DIR");
    ASSERT_TRUE(source);
    TempTree tree;
    // The script goes one folder below the guard, the same arrangement as in the install folder of
    // the protection tests.
    fs::create_directories(tree.root / "bin" / "enterprise");
    const fs::path script = tree.root / "bin" / "enterprise" / "Apply-TavixEnterprise.ps1";
    fs::copy_file(fs::path(source) / "packaging" / "Apply-TavixEnterprise.ps1", script);
    ::chmod(script.c_str(), 0755);
    const fs::path marker = tree.root / "guard-ran";
    testsupport::WriteFile(tree.root / "bin" / "tavix_guard",
                           "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
    ::chmod((tree.root / "bin" / "tavix_guard").c_str(), 0755);
    // Uses the real process runner without pkexec, so the script has exactly the rights of the
    // test process.
    auto run = [&](std::vector<std::string> args) {
        platform::ProcessRequest r;
        r.program = script.string();
        r.args = std::move(args);
        r.timeout = std::chrono::seconds(20);
        return platform::systemProcessRunner().run(r);
    };
    for (const char* clear : {"-Clear", "-clear"}) {
        SCOPED_TRACE(clear);
        const auto result = run({clear});
        // The outcome depends on who runs the tests: root sees the uninstall call, anyone else
        // sees exit code 1 and an untouched marker.
        if (::geteuid() == 0) {
            EXPECT_TRUE(result.succeeded()) << result.error;
            EXPECT_EQ(testsupport::ReadFile(marker), "uninstall\n");
        } else {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_FALSE(fs::exists(marker));
        }
        // Removed so that the second spelling can't pass on the marker left by the first. Removing
        // a file that doesn't exist is no error here.
        fs::remove(marker);
    }
    const auto wrong = run({"-Remove"});
    // Exit code 2 marks the usage error and differs from the 1 for missing rights.
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ElevationTarget, OnlyFilesInFoldersNobodyElseCanWriteQualify) {
    TempTree tree;
    const uid_t me = ::getuid();
    fs::path guard = tree.file("app/bin/tavix_guard");
    // Shows that the untouched tree qualifies, so each refusal below comes from the one mode that
    // was changed.
    EXPECT_TRUE(checkElevationTarget(guard, me, tree.root).ok());

    // Write access for others disqualifies the file, its folder and the top folder alike, since
    // whoever can write a folder can replace what lies in it.
    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
    } unsafe[] = {
        {"group-writable program", guard, 0775},
        {"other-writable program", guard, 0757},
        {"group-writable folder", tree.root / "app" / "bin", 0775},
        {"other-writable top", tree.root, 0777},
    };
    for (const auto& c : unsafe) {
        // Keeps the mode so it can be restored after the check; otherwise one case would make the
        // following ones fail for the wrong reason.
        struct stat st {};
        ::stat(c.path.c_str(), &st);
        ::chmod(c.path.c_str(), c.mode);
        EXPECT_FALSE(checkElevationTarget(guard, me, tree.root).ok()) << c.name;
        ::chmod(c.path.c_str(), st.st_mode & 07777);
    }
    // Confirms that all modes are back, so the refusals further down have causes of their own.
    EXPECT_TRUE(checkElevationTarget(guard, me, tree.root).ok());

    // A link is followed and the real file is what gets checked and run.
    fs::create_directories(tree.root / "links");
    fs::create_symlink(guard, tree.root / "links" / "guard");
    ElevationTarget viaLink = checkElevationTarget(tree.root / "links" / "guard", me, tree.root);
    EXPECT_TRUE(viaLink.ok());
    // The caller gets the real file, not the link, so a link changed later can't redirect the
    // launch.
    EXPECT_EQ(viaLink.path, fs::canonical(guard));

    EXPECT_FALSE(checkElevationTarget(tree.root / "app" / "bin", me, tree.root).ok());  // a folder
    EXPECT_FALSE(checkElevationTarget(tree.root / "missing", me, tree.root).ok());
    // The file is unchanged; asking for a different owner is enough to refuse it.
    EXPECT_FALSE(checkElevationTarget(guard, me + 1, tree.root).ok());  // another owner
    // The real rule: root's files only, every folder up to "/" included (the shared /tmp is not).
    EXPECT_FALSE(checkElevationTarget(guard).ok());
}

}  // namespace
}  // namespace tavix::devicetest
