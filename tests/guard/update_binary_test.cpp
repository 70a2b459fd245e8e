// The update verbs of the real guard program (built with the tests' update key) against an HTTPS
// server on loopback that serves a signed update list.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "guard/updater/update_manifest.h"
#include "guard/updater/update_service.h"
#include "tests/guard/update_release.h"
#include "tests/guard/update_test_server.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/temp_dir.h"

namespace tavix::guard::update {
namespace {

using namespace std::chrono_literals;
using testing_util::ChildProcess;
using testsupport::ReadFile;
using testsupport::Snapshot;
using testsupport::TempDir;
using testsupport::Tree;
namespace fs = std::filesystem;

// Lets UpdateService run inside the test process without finding, ending or launching a real
// desktop program. Start returns nullopt because no session was used, and it only counts the call.
class NoDesktop final : public DesktopProgram {
  public:
    bool IsRunning() override { return false; }
    void Stop() override {}
    std::optional<uid_t> Start(std::optional<uid_t>) override {
        ++starts;
        return std::nullopt;
    }
    int starts = 0;
};

// The modes 0640 and 0600 differ from the 0644 used throughout kNew, so a lost or overwritten mode
// shows up in a snapshot. README has no counterpart in kNew and must come through an update
// untouched.
const Tree kOld = {
    {"tavix", {testsupport::MakeProgram("1.0.5+54", "desktop 54"), 0755}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.5+54", "guard 54"), 0755}},
    {"data/libapp.so", {"app 54", 0640}},
    {"data/assets/same.txt", {"same", 0644}},
    {"README", {"read me", 0600}},
};

// Compared with kOld, three files change, two are new and data/assets/same.txt is identical. The
// programs are 0644 here on purpose: the executable bit expected after an install cannot come from
// this tree.
const Tree kNew = {
    {"tavix", {testsupport::MakeProgram("1.0.6+60", "desktop 60"), 0644}},
    {"tavix_guard", {testsupport::MakeProgram("1.0.6+60", "guard 60"), 0644}},
    {"data/libapp.so", {"app 60", 0644}},
    {"data/assets/same.txt", {"same", 0644}},
    {"data/assets/new.txt", {"new", 0644}},
    {"bin/helper", {"#!/bin/sh\nexit 0\n", 0644}},
};

// The install folder after the update: new contents, the modes of the files they replaced, new
// programs executable, and the old copies beside the replaced files.
Tree ExpectedAfterInstall() {
    // tavix and tavix_guard keep the 0755 of the files they replace. bin/helper replaces nothing,
    // yet is expected as 0755 although kNew has it as 0644, while the new text file stays 0644.
    Tree t = {
        {"tavix", {kNew.at("tavix").content, 0755}},
        {"tavix_guard", {kNew.at("tavix_guard").content, 0755}},
        {"data/libapp.so", {"app 60", 0640}},
        {"data/assets/same.txt", {"same", 0644}},
        {"data/assets/new.txt", {"new", 0644}},
        {"bin/helper", {"#!/bin/sh\nexit 0\n", 0755}},
        {"README", {"read me", 0600}},
    };
    // A backup carries the old content and the old mode, so data/libapp.so.tavix-old is "app 54"
    // with 0640. same.txt and README are never swapped and therefore get no backup.
    for (const char* p : {"tavix", "tavix_guard", "data/libapp.so"})
        t[std::string(p) + ".tavix-old"] = kOld.at(p);
    return t;
}

// Replaces the two times, which differ from run to run, so that the whole status text can be
// compared at once. The patterns need at least one digit: an empty time stays as it is and makes
// the comparison fail.
std::string Normalized(std::string status) {
    status = std::regex_replace(status, std::regex("checked_at=[0-9]+\n"), "checked_at=T\n");
    return std::regex_replace(status, std::regex("updated_at=[0-9]+\n"), "updated_at=T\n");
}

// The defaults mean "did not happen". A guard ended by SIGKILL gives code -1 and that signal, a
// normal exit gives its code and signal 0, and a run without a wait status leaves both defaults in
// place.
struct Result {
    int code = -1;
    int signal = 0;
    std::string output;
};

class UpdateVerbs : public ::testing::Test {
  protected:
    // Each test starts from a fresh kOld install and a served kNew release. The release is written
    // before the server is pointed at its folder.
    void SetUp() override {
        ASSERT_TRUE(server.Running());
        ResetInstall();
        testsupport::PublishManifest(publish, kNew,
                                     testsupport::ManifestFor(kNew, "1.0.6+60", "Faster start"));
        server.Publish(publish);
    }

    // The state folder goes too; otherwise a journal, staged files or an installed record from an
    // earlier round would change what the next run does. It clears whatever folder the state
    // member names at that moment, and it leaves the published release alone.
    void ResetInstall(const Tree& tree = kOld) {
        fs::remove_all(install);
        fs::remove_all(state);
        testsupport::WriteTree(install, tree);
    }

    // The CA setting is written last and overrides one passed in env. Tests that need another CA,
    // or none, therefore start their own ChildProcess instead of calling this.
    Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env["TAVIX_TEST_UPDATE_CA_FILE"] = server.CaFile().string();
        ChildProcess p(testsupport::TestKeyGuard().string(), args, testing_util::EnvironmentWith(env));
        auto status = p.WaitExit(120s);
        Result r;
        r.output = p.Output();
        // The wait status is the raw one, so the exit code is only meaningful after WIFEXITED and
        // the signal only after WIFSIGNALED. At most one of the two fields is filled.
        if (status && WIFEXITED(*status)) r.code = WEXITSTATUS(*status);
        if (status && WIFSIGNALED(*status)) r.signal = WTERMSIG(*status);
        return r;
    }
    // The paths are read at the time of the call, so a test that points state elsewhere, or
    // rearranges install, is followed without further arguments.
    Result UpdateTest(std::map<std::string, std::string> env = {}) {
        return Run({"update-test", server.BaseUrl(), install.string(), state.string()}, std::move(env));
    }
    std::string Journal() { return ReadFile(state / "pending.txt"); }

    // The order of these members matters: the paths and the server are built from root, so root
    // comes first. Destruction runs backwards, so the server is gone before its temporary folder
    // is.
    TempDir root{"tavix-update"};
    fs::path install = root / "install";
    fs::path state = root / "state";
    fs::path publish = root / "publish";
    testsupport::TestHttpsServer server{root / "tls"};
};

TEST_F(UpdateVerbs, UpdateTestSwapsTheFilesAndConfirmDropsTheBackups) {
    Result r = UpdateTest();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, "[update] check: ok \n[update] apply: ok \n");
    EXPECT_EQ(Snapshot(install), ExpectedAfterInstall());
    // The phase "awaiting" marks an install that is complete but not yet confirmed. The swapped
    // and added lists are what a rollback has to undo; same.txt is in neither because its content
    // did not change.
    EXPECT_EQ(Journal(),
              "phase awaiting\nbefore 1.0.5+54\nafter 1.0.6+60\ndeadline 0\nswapped data/libapp.so\n"
              "swapped tavix\nswapped tavix_guard\nadded bin/helper\nadded data/assets/new.txt\n");
    // The status already names the new build as current although it is unconfirmed, and the
    // available version and download counters are back to empty and zero.
    EXPECT_EQ(
        Normalized(ReadFile(state / "status.txt")),
        "state=installed\ncurrent=1.0.6+60\navailable=\nnotes=Faster start\ndownloaded=0\ntotal=0\nerror=\n"
        "checked_at=T\nupdated_at=T\n");
    // The record of what is installed is the published list byte for byte, not a rewritten form of
    // it.
    EXPECT_EQ(ReadFile(state / "installed.txt"), ReadFile(publish / "manifest.txt"));
    EXPECT_FALSE(fs::exists(state / "staged.txt"));
    EXPECT_FALSE(fs::exists(state / "staging"));
    // Only the changed contents were fetched, once each.
    int contentRequests = 0;
    for (const auto& q : server.Requests()) contentRequests += q.find("/files/") != std::string::npos;
    // The five are tavix, tavix_guard, data/libapp.so, data/assets/new.txt and bin/helper. A sixth
    // request would mean that same.txt was fetched although the installed copy already matches.
    EXPECT_EQ(contentRequests, 5);

    Result c = Run({"update-confirm", install.string(), state.string()});
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.output, "[update] confirmed\n");
    // Confirming changes nothing but the backups, so the expected tree is the installed one
    // without its .tavix-old entries. With the journal gone as well, there is nothing left to roll
    // back to.
    Tree confirmed = ExpectedAfterInstall();
    std::erase_if(confirmed, [](const auto& e) { return e.first.ends_with(".tavix-old"); });
    EXPECT_EQ(Snapshot(install), confirmed);
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    EXPECT_NE(ReadFile(state / "status.txt").find("state=current\n"), std::string::npos);

    // The same build again: nothing newer.
    Result again = UpdateTest();
    EXPECT_EQ(again.code, 0);
    // The missing apply line is the point here: exit code 0 alone would not tell a second install
    // from no install.
    EXPECT_EQ(again.output, "[update] check: ok \n");
    EXPECT_EQ(Snapshot(install), confirmed);
}

TEST_F(UpdateVerbs, RollbackRestoresEveryFileByteForByteWithItsMode) {
    // Leaves an installed but unconfirmed update, the only state in this test from which a
    // rollback can succeed.
    ASSERT_EQ(UpdateTest().code, 0);
    Result r = Run({"update-rollback", install.string(), state.string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(
        r.output,
        "[update] rollback: ok TAVIX 1.0.6+60 did not start correctly, so TAVIX went back to 1.0.5+54.\n");
    // Comparing with the whole of kOld also shows that the two added files and the three backups
    // are gone.
    EXPECT_EQ(Snapshot(install), kOld);
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
    // The record describes the release that was just withdrawn, so it must not outlive the
    // rollback.
    EXPECT_FALSE(fs::exists(state / "installed.txt"));
    const std::string status = ReadFile(state / "status.txt");
    EXPECT_NE(status.find("state=failed\ncurrent=1.0.5+54\n"), std::string::npos) << status;
    EXPECT_NE(status.find("error=TAVIX 1.0.6+60 did not start correctly, so TAVIX went back to 1.0.5+54.\n"),
              std::string::npos);

    // The first rollback removed the journal, so a second one has nothing to undo. It fails with
    // an empty reason and exit code 1.
    Result none = Run({"update-rollback", install.string(), state.string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.output, "[update] rollback: FAILED \n");
}

// The guard program itself is among the changed files. Killed after any step, every file of the
// install is there, old or new, before any recovery runs: a service can always start again.
TEST_F(UpdateVerbs, ACrashAfterEverySwapStepIsUndoneAtTheNextStart) {
    // Without a difference between the two guards, the guard would not be swapped and the step
    // count below would no longer hold.
    ASSERT_NE(kOld.at("tavix_guard").content, kNew.at("tavix_guard").content);
    int step = 1;
    // Has no upper bound of its own: it ends with the first run that is not killed, which means
    // that step lies past the last one. The value of step then gives the number of steps plus one.
    for (;; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        ResetInstall();
        // The setting makes the guard end with SIGKILL right after the given step, so none of its
        // cleanup code runs, as in a real crash.
        Result r = UpdateTest({{"TAVIX_TEST_UPDATE_KILL_AFTER", std::to_string(step)}});
        if (r.signal != SIGKILL) {
            EXPECT_EQ(r.code, 0);  // past the last step: the install simply completed
            break;
        }
        // Writing the journal is the first step, so it must exist even for step 1. Without it the
        // next start could not know that a swap was under way.
        ASSERT_TRUE(fs::exists(state / "pending.txt"));
        // Taken before any recovery, since recovery would hide a file that was missing for a
        // while.
        const Tree now = Snapshot(install);
        for (const auto& [path, file] : kOld) {
            if (!kNew.count(path)) continue;  // not part of the update
            auto it = now.find(path);
            ASSERT_NE(it, now.end()) << path << " is missing";
            EXPECT_TRUE(it->second.content == file.content || it->second.content == kNew.at(path).content)
                << path << " is neither old nor new";
        }
        NoDesktop desktop;
        UpdaterHooks hooks;
        hooks.desktop = &desktop;
        // A new service object on the same folders knows only what is on disk, like a restarted
        // process.
        UpdateService recovered(UpdateConfig{"", install, state, false}, hooks);
        recovered.RecoverAtStartup();
        // Whether the journal survives recovery tells the two outcomes apart: an interrupted swap
        // is undone and its journal removed, while a finished one is kept.
        if (fs::exists(state / "pending.txt")) {
            // Killed once the install was complete: it stays, awaiting its confirmation.
            EXPECT_NE(Journal().find("phase awaiting\n"), std::string::npos);
            EXPECT_EQ(Snapshot(install), ExpectedAfterInstall());
            std::string error;
            // Brings the finished case back to the old files too, so that the two checks below
            // hold for each killed step.
            EXPECT_TRUE(recovered.Rollback(error));
        }
        EXPECT_EQ(Snapshot(install), kOld);
        EXPECT_FALSE(fs::exists(state / "pending.txt"));
    }
    // journal, 3 x (keep the old one, move the new one in), 2 x move in, record, journal "awaiting"
    EXPECT_EQ(step, 12);
}

TEST_F(UpdateVerbs, TheServiceRecoversAnInterruptedSwapWhenItStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service keeps its state only in a folder of its own user";
    // The service runs from the install folder under a name the update does not touch.
    const fs::path pd = root / "pd";
    const fs::path serviceState = pd / "Tavix" / "update";
    // Points the update verb at the folder the service will use, so the service finds the journal
    // the killed run left behind. It must come before ResetInstall, which clears the folder named
    // by state.
    state = serviceState;
    ResetInstall();
    Result killed = UpdateTest({{"TAVIX_TEST_UPDATE_KILL_AFTER", "6"}});  // tavix kept aside, new one not in
    ASSERT_EQ(killed.signal, SIGKILL);
    // At this point the old content exists under both names: keeping a file aside does not take it
    // away from its own path, so the program is never missing.
    ASSERT_EQ(ReadFile(install / "tavix"), kOld.at("tavix").content);
    ASSERT_TRUE(fs::exists(install / "tavix.tavix-old"));
    // Copied only after the kill, because ResetInstall would have removed it. Under its own name
    // it can run while recovery puts tavix_guard back.
    fs::copy_file(testsupport::TestKeyGuard(), install / "guard-service");
    // Keeps the service's state, run folder, hosts file and notify socket inside the temporary
    // root instead of the machine's own places.
    std::map<std::string, std::string> env = {{"ProgramData", pd.string()},
                                              {"TAVIX_RUN_DIR", (root / "run").string()},
                                              {"TAVIX_HOSTS_FILE", (root / "hosts").string()},
                                              {"NOTIFY_SOCKET", (root / "no-notify").string()},
                                              {"TAVIX_TEST_UPDATE_CA_FILE", server.CaFile().string()}};
    testsupport::WriteFile(root / "hosts", "127.0.0.1 localhost\n");
    ChildProcess service((install / "guard-service").string(), {}, testing_util::EnvironmentWith(env));
    ASSERT_TRUE(service.started());
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] {
            // A search limited to position 0 is a "starts with" test. Both lines must match, so a
            // status still written as installed or current does not end the wait early.
            return ReadFile(serviceState / "status.txt").rfind("state=failed\ncurrent=1.0.5+54\n", 0) == 0;
        },
        60s, 50ms))
        << ReadFile(serviceState / "status.txt");
    ::kill(service.pid(), SIGTERM);
    // The service must have ended before the folder is compared, or it could still be changing
    // files.
    auto status = service.WaitExit(60s);
    EXPECT_TRUE(status);
    // The extra program is not part of kOld and would make the comparison below fail.
    fs::remove(install / "guard-service");
    EXPECT_EQ(Snapshot(install), kOld);
    EXPECT_FALSE(fs::exists(serviceState / "pending.txt"));
}

struct Refusal {
    std::string name;
    std::string output;
};

TEST_F(UpdateVerbs, ATamperedListIsIgnored) {
    std::string manifest = ReadFile(publish / "manifest.txt");
    // The parser accepts a CR at the end of a line, so the entries would read the same. Only a
    // signature over the exact bytes can notice this change.
    manifest.replace(manifest.find('\n'), 1, "\r\n");  // one line end changed after signing
    testsupport::WriteFile(publish / "manifest.txt", manifest);
    Result r = UpdateTest();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, "[update] check: FAILED The update list is not signed by TAVIX. It was ignored.\n");
    EXPECT_EQ(Snapshot(install), kOld);
    // No staged record means that nothing from the refused list can be applied later.
    EXPECT_FALSE(fs::exists(state / "staged.txt"));
    EXPECT_NE(ReadFile(state / "status.txt")
                  .find("error=The update list is not signed by TAVIX. It was ignored.\n"),
              std::string::npos);
}

TEST_F(UpdateVerbs, AWrongOrOversizeContentIsDamaged) {
    const std::string hash = Sha256Hex("app 60");
    // The first body has the right length of 6 bytes but the wrong hash. The second starts with
    // the right 6 bytes but is 15 long, more than the list allows.
    for (const std::string& body : {std::string("app 61"), std::string("app 60 and more")}) {
        SCOPED_TRACE(body);
        ResetInstall();
        // Contents are requested by the hash of what they should be, so this replaces the answer
        // for data/libapp.so alone.
        server.Answer("files/" + hash, 200, body);
        Result r = UpdateTest();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.output,
                  "[update] check: FAILED A downloaded file was damaged. It will be downloaded again.\n");
        EXPECT_EQ(Snapshot(install), kOld);
        EXPECT_FALSE(fs::exists(state / "staged.txt"));
        // Neither the partial nor the finished name may remain; bytes left there could be taken
        // for a good download by the next check.
        EXPECT_FALSE(fs::exists(state / "staging" / (hash + ".part")));
        EXPECT_FALSE(fs::exists(state / "staging" / hash));
    }
    // The contents already completed stay staged; the next check fetches only the missing one.
    server.ClearAnswers();
    // There is no ResetInstall here on purpose: the staging folder of the last round is what this
    // part is about. Requests are counted from this point, as the server keeps the earlier ones.
    const auto before = server.Requests().size();
    Result r = UpdateTest();
    EXPECT_EQ(r.code, 0) << r.output;
    int fetched = 0;
    const auto requests = server.Requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        fetched += requests[i].find("/files/") != std::string::npos;
    // Of the five changed contents four are still staged, so only data/libapp.so is requested
    // again.
    EXPECT_EQ(fetched, 1);
}

TEST_F(UpdateVerbs, UnsafePathsAreRefused) {
    for (const std::string path : {"../evil", "data/../../evil", "/tmp/evil", "data//evil"}) {
        SCOPED_TRACE(path);
        ResetInstall();
        Tree release = kNew;
        // The added entry has a correct hash and size for "evil", so the path is the only thing
        // wrong with it. The text is signed after the change; otherwise the signature would be
        // refused first.
        const std::string manifest = testsupport::ManifestFor(release, "1.0.6+60", "n") + "file " +
                                     Sha256Hex("evil") + " 4 " + path + "\n";
        testsupport::PublishManifest(publish, release, manifest);
        Result r = UpdateTest();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.output, "[update] check: FAILED The update list contains an invalid file entry.\n");
        EXPECT_EQ(Snapshot(install), kOld);
        // Seen from the install folder, both "../evil" and "data/../../evil" would land here.
        EXPECT_FALSE(fs::exists(root / "evil"));
    }
}

TEST_F(UpdateVerbs, AFolderLinkInTheInstallIsNotWrittenThrough) {
    // data/ is a link to a folder outside the install: the update must not write there.
    const fs::path outside = root / "outside";
    // The files stay reachable under the same paths through the link, so the check still succeeds
    // and only the apply step can notice the difference.
    fs::rename(install / "data", outside);
    fs::create_directory_symlink(outside, install / "data");
    const Tree installBefore = Snapshot(install);
    const Tree outsideBefore = Snapshot(outside);
    Result r = UpdateTest();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.output,
        "[update] check: ok \n[update] apply: FAILED The update files could not be prepared. Nothing was "
        "changed.\n");
    EXPECT_EQ(Snapshot(install), installBefore);
    EXPECT_EQ(Snapshot(outside), outsideBefore);
    // The refusal comes before the journal is written, so a later start finds nothing to recover.
    EXPECT_FALSE(fs::exists(state / "pending.txt"));
}

TEST_F(UpdateVerbs, ServerAnswersGiveTheirTexts) {
    struct Case {
        int status;
        std::string output;
    } cases[] = {
        {404, "[update] check: FAILED No update has been published.\n"},
        {500, "[update] check: FAILED The update server answered 500.\n"},
    };
    for (const auto& c : cases) {
        server.Answer("manifest.txt", c.status, "x");
        Result r = UpdateTest();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.output, c.output);
    }
    // 1048577 is 1024 x 1024 + 1, one byte over 1 MiB. The reason given is the size and not the
    // signature, so the body is given up before it is verified.
    server.Answer("manifest.txt", 200, std::string(1048577, 'x'));
    EXPECT_EQ(UpdateTest().output, "[update] check: FAILED The download was larger than expected.\n");
    EXPECT_EQ(Snapshot(install), kOld);
}

TEST_F(UpdateVerbs, TheServerCertificateIsAlwaysVerified) {
    // Without the CA setting the test server's certificate is not trusted, and nothing is fetched.
    ChildProcess p(testsupport::TestKeyGuard().string(), {"update-test", server.BaseUrl(), install.string(), state.string()},
                   testing_util::EnvironmentWith({{"TAVIX_TEST_UPDATE_CA_FILE", ""}}));
    auto status = p.WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(p.Output(), "[update] check: FAILED Could not reach the update server.\n");
    EXPECT_EQ(Snapshot(install), kOld);
    // A trusted certificate issued for another name is refused too, before anything is asked.
    testsupport::TestHttpsServer elsewhere(root / "elsewhere", true, "updates.elsewhere.example");
    ASSERT_TRUE(elsewhere.Running());
    // Serves the same valid release, and the guard is given this server's own CA below. That
    // leaves the name in the certificate as the only reason to refuse.
    elsewhere.Publish(publish);
    ChildProcess q(
        testsupport::TestKeyGuard().string(),
        {"update-test", elsewhere.BaseUrl(), install.string(), state.string()},
        testing_util::EnvironmentWith({{"TAVIX_TEST_UPDATE_CA_FILE", elsewhere.CaFile().string()}}));
    status = q.WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(q.Output(), "[update] check: FAILED Could not reach the update server.\n");
    // The host name is checked once the handshake is done: the connection ends with no request.
    for (const auto& r : elsewhere.Requests()) EXPECT_EQ(r, "") << "asked for despite the name";
    EXPECT_EQ(Snapshot(install), kOld);
}

// The shipped guard of a build without an update key: no updater at all, nothing is fetched.
TEST_F(UpdateVerbs, ABuildWithoutAnUpdateKeyFetchesNothing) {
    // Goes from the running test program, not from the working directory: a test at x/tests/name
    // leads to x/bin/tavix_guard.
    const fs::path shipped =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tavix_guard";
    ChildProcess q(shipped.string(), {"update-test", server.BaseUrl(), install.string(), state.string()},
                   testing_util::EnvironmentWith({{"TAVIX_TEST_UPDATE_CA_FILE", server.CaFile().string()}}));
    auto status = q.WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(q.Output(), "[update] check: FAILED Updates are not set up for this build.\n");
    // The CA setting was valid, so an empty list shows that the guard did not even ask for the
    // update list.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(Snapshot(install), kOld);
    EXPECT_EQ(ReadFile(state / "status.txt").rfind("state=unavailable\n", 0), 0u);
}

TEST_F(UpdateVerbs, RedirectsStayOnHttps) {
    // Only the list is placed under moved/, so a successful install also shows that the contents
    // are still fetched from the original address and not relative to the redirect target.
    testsupport::WriteFile(publish / "moved" / "manifest.txt", ReadFile(publish / "manifest.txt"));
    server.Redirect("manifest.txt", server.BaseUrl() + "moved/manifest.txt");
    Result r = UpdateTest();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Snapshot(install), ExpectedAfterInstall());

    // A plain HTTP server with the same contents: an https address is never redirected to it.
    testsupport::TestHttpsServer plain(root / "plain", false);
    ASSERT_TRUE(plain.Running());
    plain.Publish(publish);
    ResetInstall();
    server.Redirect("manifest.txt", plain.BaseUrl() + "moved/manifest.txt");
    r = UpdateTest();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, "[update] check: FAILED Could not reach the update server.\n");
    EXPECT_EQ(Snapshot(install), kOld);
    // The refusal has to come before a request is sent; a failed check alone would not prove that.
    EXPECT_TRUE(plain.Requests().empty());

    // An http address is fetched without TLS; the signature and the hashes still protect it.
    r = Run({"update-test", plain.BaseUrl(), install.string(), state.string()});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Snapshot(install), ExpectedAfterInstall());
}

TEST_F(UpdateVerbs, TheSigningToolPublishesAReleaseTreeTheGuardInstalls) {
    const fs::path tool =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tavix_update_sign";
    const fs::path tree = root / "release";
    testsupport::WriteTree(tree, kNew);
    const fs::path out = root / "published";
    ChildProcess sign(tool.string(),
                      {"sign", testsupport::TestKeyPem(), tree.string(), out.string(), "--version",
                       "1.0.6+60", "--notes", "Faster start"},
                      testing_util::EnvironmentWith({}));
    auto status = sign.WaitExit(60s);
    ASSERT_TRUE(status);
    ASSERT_EQ(WEXITSTATUS(*status), 0) << sign.Output();
    // The tests build their lists with their own helper, so equality ties the tool to the same
    // entry order and line format byte for byte.
    EXPECT_EQ(ReadFile(out / "manifest.txt"), testsupport::ManifestFor(kNew, "1.0.6+60", "Faster start"));
    server.Publish(out);
    Result r = UpdateTest();
    // Success also covers the signature the tool wrote, since the guard refuses a list whose
    // signature does not match.
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Snapshot(install), ExpectedAfterInstall());

    // A tree with a link is not published.
    fs::create_symlink("/etc/passwd", tree / "data" / "link");
    // Writes to a folder of its own, so the list from the first run cannot be mistaken for output
    // of this one.
    ChildProcess refused(tool.string(),
                         {"sign", testsupport::TestKeyPem(), tree.string(), (root / "other").string(),
                          "--version", "1.0.6+60"},
                         testing_util::EnvironmentWith({}));
    status = refused.WaitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_FALSE(fs::exists(root / "other" / "manifest.txt"));
}

}  // namespace
}  // namespace tavix::guard::update
