// Builds the Debian package from this build tree and checks it: contents, owners and modes, the
// layout of the install folder, the maintainer scripts and the enterprise script; as root it also
// installs the package into the system, checks the installed programs, and purges it again, all in
// mount namespaces whose /etc/hosts is a private copy, so the machine's own blocking is never touched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/services/enforcement/elevation_target.h"
#include "common/install_info.h"
#include "common/version_note.h"
#include "guard/hosts_section.h"
#include "guard/service_install.h"
#include "platform/guard_socket.h"
#include "platform/process_runner.h"
#include "platform/service_control.h"
#include "tests/platform/guard_test_util.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const fs::path kPrefix = "/opt/tavix";
const fs::path kInstallFolder = kPrefix / "bin";

platform::ProcessResult run(const std::string& program, std::vector<std::string> args,
                            std::chrono::seconds timeout = std::chrono::seconds(300)) {
    platform::ProcessRequest req{program, std::move(args)};
    req.timeout = timeout;
    req.outputCap = 64 << 20;
    return platform::systemProcessRunner().run(req);
}

std::string describe(const platform::ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + " signal " + std::to_string(r.signal) +
           (r.timedOut ? " (timed out)" : "") + " " + r.failure + "\n" + r.output + r.error;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// One entry of the package's data archive.
struct Entry {
    std::string mode;   // "-rwxr-xr-x"
    std::string owner;  // "root/root"
    std::string path;   // "/opt/tavix/bin/tavix" (directories without the final "/")
};

// The package, built once for every test of this program.
class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("tavix-package");
        // Fast compression: the test tree is large and the result is thrown away (gzip, which lintian
        // reads; it refuses zstd data).
        auto r = run(TAVIX_CPACK_COMMAND,
                     {"-G", "DEB", "--config", std::string(TAVIX_BUILD_TREE) + "/CPackConfig.cmake", "-B",
                      dir_->path().string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip", "-D",
                      "CPACK_OUTPUT_FILE_PREFIX=" + dir_->path().string()},
                     std::chrono::seconds(900));
        buildLog_ = describe(r);
        if (!r.succeeded()) return;
        for (const auto& e : fs::directory_iterator(dir_->path()))
            if (e.path().extension() == ".deb") deb_ = e.path();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack did not make a package:\n" << buildLog_; }

    static std::vector<Entry> contents() {
        auto r = run("/usr/bin/dpkg-deb", {"--contents", deb_.string()});
        EXPECT_TRUE(r.succeeded()) << describe(r);
        std::vector<Entry> out;
        for (const std::string& line : splitLines(r.output)) {
            std::istringstream in(line);
            Entry e;
            std::string size, date, time;
            in >> e.mode >> e.owner >> size >> date >> time;
            std::getline(in, e.path);
            e.path = e.path.substr(e.path.find_first_not_of(' '));
            if (e.path.rfind("./", 0) == 0) e.path.erase(0, 1);
            if (e.path.size() > 1 && e.path.back() == '/') e.path.pop_back();
            out.push_back(e);
        }
        return out;
    }

    static std::string field(const std::string& name) {
        auto r = run("/usr/bin/dpkg-deb", {"--field", deb_.string(), name});
        return r.succeeded() ? splitLines(r.output).empty() ? "" : splitLines(r.output).front() : "";
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path deb_;
    static inline std::string buildLog_;
};

// The paths that must be in the package: the install folder and the desktop integration.
std::set<std::string> expectedFiles() {
    std::set<std::string> files = {
        "/opt/tavix/bin/tavix",
        "/opt/tavix/bin/tavix_guard",
        "/opt/tavix/bin/install-info",
        "/opt/tavix/bin/data/libapp.so",
        "/opt/tavix/bin/data/.env",
        "/opt/tavix/bin/enterprise/Apply-TavixEnterprise.ps1",
        "/usr/share/applications/tavix.desktop",
        "/usr/share/polkit-1/actions/com.tavixfocus.guard.policy",
    };
    const fs::path assets = fs::path(TAVIX_SOURCE_TREE) / "assets";
    for (const auto& e : fs::recursive_directory_iterator(assets)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), assets);
        files.insert("/opt/tavix/bin/data/assets/" + rel.string());
        if (rel.parent_path().parent_path().parent_path() == "icons/hicolor" && rel.filename() == "tavix.png")
            files.insert("/usr/share/icons/hicolor/" + rel.parent_path().parent_path().filename().string() +
                         "/apps/tavix.png");
    }
    if (fs::exists(assets / "icons/tavix.svg"))
        files.insert("/usr/share/icons/hicolor/scalable/apps/tavix.svg");
    // The server and its unit, where this tree builds it.
    if (fs::exists(fs::path(TAVIX_BUILD_TREE) / "bin/tavix_server")) {
        files.insert("/opt/tavix/bin/tavix_server");
        for (const auto& e : fs::directory_iterator(fs::path(TAVIX_SOURCE_TREE) / "server"))
            if (e.path().extension() == ".service")
                files.insert("/usr/lib/systemd/system/" + e.path().filename().string());
    }
    return files;
}

const std::set<std::string> kPrograms = {"/opt/tavix/bin/tavix", "/opt/tavix/bin/tavix_guard",
                                         "/opt/tavix/bin/tavix_server",
                                         "/opt/tavix/bin/enterprise/Apply-TavixEnterprise.ps1"};

TEST_F(PackageTest, ContentsOwnersModesAndLayout) {
    std::map<std::string, Entry> byPath;
    for (const Entry& e : contents()) {
        byPath[e.path] = e;
        EXPECT_EQ(e.owner, "root/root") << e.path;
        ASSERT_EQ(e.mode.size(), 10u) << e.path;
        EXPECT_EQ(e.mode[5], '-') << e.path << " is writable by its group: " << e.mode;
        EXPECT_EQ(e.mode[8], '-') << e.path << " is writable by others: " << e.mode;
        EXPECT_TRUE(e.mode[0] == '-' || e.mode[0] == 'd') << e.path << " is neither file nor folder";
        if (e.mode[0] == 'd') {
            EXPECT_EQ(e.mode, "drwxr-xr-x") << e.path;
        }
        if (e.mode[0] == '-') {
            EXPECT_EQ(e.mode, kPrograms.count(e.path) ? "-rwxr-xr-x" : "-rw-r--r--") << e.path;
            EXPECT_TRUE(e.path.rfind("/opt/tavix/bin/", 0) == 0 || e.path.rfind("/usr/share/", 0) == 0 ||
                        e.path.rfind("/usr/lib/systemd/system/", 0) == 0)
                << e.path << " is outside the install folder and the desktop integration";
        }
    }
    for (const std::string& f : expectedFiles()) {
        auto it = byPath.find(f);
        if (it == byPath.end()) {
            ADD_FAILURE() << "missing from the package: " << f;
            continue;
        }
        EXPECT_EQ(it->second.mode[0], '-') << f;
    }
    // A unit file is shipped, never enabled.
    for (const auto& [path, e] : byPath) EXPECT_EQ(path.find(".wants"), std::string::npos) << path;

    EXPECT_EQ(field("Package"), "tavix");
    EXPECT_EQ(field("Version"), TAVIX_VERSION);
    EXPECT_EQ(field("Architecture"), "amd64");
    // The runtime libraries come from the programs' own links.
    const std::string depends = field("Depends");
    for (const char* lib : {"libc6", "libqt6core6", "libqt6widgets6", "libssl3", "libcurl4", "libsystemd0"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
    // The fonts the screens draw with, the colour emoji of their texts among them.
    for (const char* font : {"fonts-manrope", "fonts-material-design-icons-iconfont", "fonts-noto-color-emoji"})
        EXPECT_NE(depends.find(font), std::string::npos) << font << " in " << depends;
}

TEST_F(PackageTest, MaintainerScriptsAndTheFilesWrittenForThisPrefix) {
    TempDir out;
    auto r = run("/usr/bin/dpkg-deb", {"--raw-extract", deb_.string(), out.path().string()});
    ASSERT_TRUE(r.succeeded()) << describe(r);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((out / "DEBIAN" / script).c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
        auto check = run("/bin/sh", {"-n", (out / "DEBIAN" / script).string()});
        EXPECT_TRUE(check.succeeded()) << script << ": " << describe(check);
    }
    EXPECT_NE(ReadFile(out / "DEBIAN/prerm").find("folder=\"/opt/tavix/bin\"\n"), std::string::npos);

    const std::string desktop = ReadFile(out / "usr/share/applications/tavix.desktop");
    EXPECT_NE(desktop.find("\nExec=/opt/tavix/bin/tavix %u\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/tavix;\n"), std::string::npos) << desktop;
    auto valid =
        run("/usr/bin/desktop-file-validate", {(out / "usr/share/applications/tavix.desktop").string()});
    EXPECT_TRUE(valid.succeeded() && valid.output.empty() && valid.error.empty()) << describe(valid);

    const std::string policy = ReadFile(out / "usr/share/polkit-1/actions/com.tavixfocus.guard.policy");
    EXPECT_NE(policy.find(">/opt/tavix/bin/tavix_guard</annotate>"), std::string::npos);
    EXPECT_NE(policy.find("key=\"org.freedesktop.policykit.exec.argv1\">install<"), std::string::npos);
    EXPECT_NE(policy.find(">/opt/tavix/bin/enterprise/Apply-TavixEnterprise.ps1</annotate>"),
              std::string::npos);

    const std::string info = ReadFile(out / "opt/tavix/bin/install-info");
    EXPECT_EQ(install_info::ValueOf(info, "DisplayVersion"), version::ShortVersionOf(TAVIX_VERSION));
    EXPECT_EQ(install_info::ValueOf(info, "DisplayName"),
              "Tavix " + std::string(version::ShortVersionOf(TAVIX_VERSION)));
    EXPECT_EQ(install_info::ValueOf(info, "InstallLocation"), "/opt/tavix/bin");

    // The version of each program is read from the file, as the updater reads it.
    for (const char* program :
         {"opt/tavix/bin/tavix", "opt/tavix/bin/tavix_guard", "opt/tavix/bin/data/libapp.so"})
        EXPECT_EQ(version::ReadVersionNote(out / program), std::optional<std::string>(TAVIX_VERSION))
            << program;
}

// The package's copyright file and changelog, programs without symbols or debug sections, and
// maintainer scripts that find systemctl through the PATH.
TEST_F(PackageTest, DocumentationStrippedProgramsAndSystemctlThroughThePath) {
    TempDir out;
    auto r = run("/usr/bin/dpkg-deb", {"--raw-extract", deb_.string(), out.path().string()});
    ASSERT_TRUE(r.succeeded()) << describe(r);
    const std::string copyright = ReadFile(out / "usr/share/doc/tavix/copyright");
    EXPECT_EQ(
        copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
    auto changelog = run("/bin/gzip", {"-d", "-c", (out / "usr/share/doc/tavix/changelog.gz").string()});
    ASSERT_TRUE(changelog.succeeded()) << describe(changelog);
    EXPECT_EQ(
        changelog.output.rfind("tavix (" + std::string(TAVIX_VERSION) + ") stable; urgency=medium\n", 0), 0u)
        << changelog.output;
    EXPECT_NE(changelog.output.find("\n -- " + field("Maintainer") + "  "), std::string::npos)
        << changelog.output;

    for (const char* program : {"opt/tavix/bin/tavix", "opt/tavix/bin/tavix_guard",
                                "opt/tavix/bin/tavix_server", "opt/tavix/bin/data/libapp.so"}) {
        if (!fs::exists(out / program)) continue;  // a tree without the server
        auto sections = run("/usr/bin/readelf", {"--section-headers", "--wide", (out / program).string()});
        ASSERT_TRUE(sections.succeeded()) << describe(sections);
        EXPECT_EQ(sections.output.find(" .symtab "), std::string::npos) << program << " keeps its symbols";
        EXPECT_EQ(sections.output.find(" .debug_"), std::string::npos) << program << " keeps debug sections";
    }
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const std::string text = ReadFile(out / "DEBIAN" / script);
        EXPECT_EQ(text.find("/systemctl"), std::string::npos) << script << " names systemctl by its path";
    }
    EXPECT_NE(ReadFile(out / "DEBIAN/postinst").find("systemctl try-restart TavixGuard.service"),
              std::string::npos);
}

// lintian finds no errors but the one the layout chooses: the programs live under /opt.
TEST_F(PackageTest, LintianReportsNoErrorButTheOptFolder) {
    if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed";
    auto r = run("/usr/bin/lintian", {"--no-tag-display-limit", deb_.string()}, std::chrono::seconds(600));
    ASSERT_FALSE(r.timedOut) << describe(r);
    std::map<char, int> counts;
    std::vector<std::string> errors;
    for (const std::string& line : splitLines(r.output)) {
        if (line.size() < 3 || line[1] != ':') continue;
        ++counts[line[0]];
        if (line[0] == 'E' && line.find(": dir-or-file-in-opt") == std::string::npos) errors.push_back(line);
    }
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << r.error;
    std::cout << "[ figures  ] lintian: " << counts['E'] << " errors (dir-or-file-in-opt included), "
              << counts['W'] << " warnings, " << counts['I'] << " info\n";
}

TEST_F(PackageTest, EnterpriseScriptClearRemovesTheGuardServiceAndOtherArgumentsAreRefused) {
    TempDir out;
    auto r = run("/usr/bin/dpkg-deb", {"--extract", deb_.string(), out.path().string()});
    ASSERT_TRUE(r.succeeded()) << describe(r);
    const fs::path script = out / "opt/tavix/bin/enterprise/Apply-TavixEnterprise.ps1";
    // Beside the script, a guard that would record being run.
    const fs::path marker = out / "guard-ran";
    WriteFile(out / "opt/tavix/bin/tavix_guard", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
    ::chmod((out / "opt/tavix/bin/tavix_guard").c_str(), 0755);

    for (const char* clear : {"-Clear", "-clear", "-CLEAR"}) {
        auto c = run(script.string(), {clear});
        if (::geteuid() == 0) {
            EXPECT_TRUE(c.succeeded()) << clear << ": " << describe(c);
            EXPECT_EQ(ReadFile(marker), "uninstall\n") << clear;
            fs::remove(marker);
        } else {
            EXPECT_EQ(c.exitCode, 1) << clear << ": " << describe(c);
            EXPECT_FALSE(fs::exists(marker)) << clear;
        }
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-Apply"}, {"install"}, {"-Clear", "x"}, {""}}) {
        auto c = run(script.string(), args);
        EXPECT_EQ(c.exitCode, 2) << describe(c);
        EXPECT_NE(c.error.find("usage:"), std::string::npos) << describe(c);
        EXPECT_FALSE(fs::exists(marker));
    }
    auto apply = run(script.string(), {});
    if (::geteuid() == 0) {
        EXPECT_TRUE(apply.succeeded()) << describe(apply);
        EXPECT_EQ(ReadFile(marker), "install\n");
    } else {
        EXPECT_EQ(apply.exitCode, 1) << describe(apply);
        EXPECT_FALSE(fs::exists(marker));
    }
}

// ---- Installed into the system (root only) ----

// Serialises the installing tests of every build tree on this machine (dpkg allows one at a time).
class MachineLock {
  public:
    MachineLock() {
        fd_ = ::open("/run/lock/tavix-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~MachineLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_ = -1;
};

bool packageInstalled() {
    auto r = run("/usr/bin/dpkg-query", {"--show", "--showformat=${Status}", "tavix"});
    return r.succeeded() && r.output.find("installed") != std::string::npos &&
           r.output.find("not-installed") == std::string::npos;
}

// dpkg knows the package: installed, or removed with its configuration kept.
bool packageKnown() {
    auto r = run("/usr/bin/dpkg-query", {"--show", "--showformat=${Status}", "tavix"});
    return r.succeeded() && !r.output.empty() && r.output.find("not-installed") == std::string::npos;
}

// Where the installing test keeps its private hosts file: outside /tmp, so that a service that
// has a /tmp of its own can be given it too.
const fs::path kPrivateHostsDir = "/run/tavix-package-test";

// The command line that runs a program in a mount namespace of its own in which /etc/hosts is the
// given file (bound over it): what the program and its children do to the hosts file goes there.
std::vector<std::string> withPrivateHosts(const fs::path& hosts, const std::string& program,
                                          std::vector<std::string> args) {
    std::vector<std::string> out = {"--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                    hosts.string(),
                                    program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

platform::ProcessResult runWithPrivateHosts(const fs::path& hosts, const std::string& program,
                                            std::vector<std::string> args,
                                            std::chrono::seconds timeout = std::chrono::seconds(300)) {
    return run("/usr/bin/unshare", withPrivateHosts(hosts, program, std::move(args)), timeout);
}

// dpkg and apt refuse at once while another of them holds the lock: try again for a while.
platform::ProcessResult packageTool(const fs::path& hosts, const std::string& tool,
                                    std::vector<std::string> args) {
    platform::ProcessResult r;
    for (int attempt = 0; attempt < 60; ++attempt) {
        r = runWithPrivateHosts(hosts, tool, args);
        if (r.succeeded() || (r.error.find("lock") == std::string::npos)) break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return r;
}

platform::ProcessResult dpkg(const fs::path& hosts, std::vector<std::string> args) {
    return packageTool(hosts, "/usr/bin/dpkg", std::move(args));
}

class NoService final : public platform::ServiceControl {
  public:
    platform::ServiceState query(std::string_view) override { return platform::ServiceState::NotInstalled; }
};

// The guard's install verb up to the service manager, with systemd's tools replaced by a recorder:
// the output, and the unit file written.
std::pair<int, std::string> guardInstallWithoutSystemd(const fs::path& guard, const TempDir& tmp) {
    fs::create_directories(tmp / "units");
    fs::create_directories(tmp / "systemd-run");
    WriteFile(tmp / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + (tmp / "systemctl.log").string() + "'\n");
    ::chmod((tmp / "systemctl").c_str(), 0755);
    NoService none;
    guard::ServiceSetup setup;
    setup.control = &none;
    setup.unitDir = tmp / "units";
    setup.systemctl = tmp / "systemctl";
    setup.systemdRunDir = tmp / "systemd-run";
    std::FILE* out = std::tmpfile();
    const int code = guard::InstallService(setup, guard, out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return {code, text};
}

TEST_F(PackageTest, InstalledIntoTheSystemAndPurgedWithoutATrace) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the package needs root";
    MachineLock lock;
    if (packageInstalled() || fs::exists(kPrefix))
        GTEST_SKIP() << "Tavix is installed on this machine already; it is left alone";

    // The machine's hosts file is only read, at the start and at the end: everything the package
    // and its guards do to the hosts file goes to a private copy of it.
    const std::string machineHosts = ReadFile("/etc/hosts");
    std::error_code ec;
    fs::remove_all(kPrivateHostsDir, ec);
    fs::create_directories(kPrivateHostsDir);
    ::chmod(kPrivateHostsDir.c_str(), 0755);
    const fs::path hostsPath = kPrivateHostsDir / "hosts";
    // The copy starts without the section of a guard that runs on this machine.
    const std::string hostsBefore = guard::BuildHostsText(machineHosts, {}).value_or(machineHosts);
    WriteFile(hostsPath, hostsBefore, 0644);
    {
        auto probe = runWithPrivateHosts(hostsPath, "/bin/cat", {"/etc/hosts"});
        WriteFile(hostsPath, "# private\n");
        auto seen = runWithPrivateHosts(hostsPath, "/bin/cat", {"/etc/hosts"});
        WriteFile(hostsPath, hostsBefore);
        if (!probe.succeeded() || seen.output != "# private\n")
            GTEST_SKIP()
                << "no mount namespace with a private /etc/hosts here, and the install would touch the "
                   "machine's own: "
                << describe(seen);
    }
    const bool systemd = fs::is_directory("/run/systemd/system");
    // A guard service started by the test gets the private copy too.
    const fs::path dropIn = "/etc/systemd/system/TavixGuard.service.d/tavix-package-test.conf";
    if (systemd) {
        WriteFile(dropIn, "[Service]\nBindPaths=" + hostsPath.string() + ":/etc/hosts\n");
        run("/usr/bin/systemctl", {"daemon-reload"});
    }
    // Whatever happens below, the machine is left as it was found.
    struct Restore {
        fs::path hosts, dropIn;
        ~Restore() {
            if (packageKnown()) dpkg(hosts, {"--purge", "tavix"});
            std::error_code ec;
            if (fs::exists(dropIn, ec)) {
                fs::remove_all(dropIn.parent_path(), ec);
                run("/usr/bin/systemctl", {"daemon-reload"});
            }
            fs::remove_all(kPrivateHostsDir, ec);
        }
    } restore{hostsPath, dropIn};

    // What the package brings, and which of its folders the machine had before.
    std::vector<Entry> entries = contents();
    std::set<std::string> existedBefore;
    for (const Entry& e : entries)
        if (fs::exists(e.path)) existedBefore.insert(e.path);
    for (const Entry& e : entries)
        if (e.mode[0] == '-') {
            ASSERT_EQ(existedBefore.count(e.path), 0u) << e.path << " exists before the install";
        }

    auto installed = dpkg(hostsPath, {"--install", deb_.string()});
    ASSERT_TRUE(installed.succeeded()) << describe(installed);

    // Every installed file and folder of the package: root's, writable by root alone.
    auto listed = run("/usr/bin/dpkg-query", {"--listfiles", "tavix"});
    ASSERT_TRUE(listed.succeeded()) << describe(listed);
    for (const std::string& path : splitLines(listed.output)) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 0u) << path;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path;
        if (kPrograms.count(path)) {
            EXPECT_EQ(st.st_mode & 0777, 0755u) << path;
        }
    }

    // The installed programs' version is read from the files, without running them.
    for (const char* program : {"tavix", "tavix_guard", "data/libapp.so"})
        EXPECT_EQ(version::ReadVersionNote(kInstallFolder / program),
                  std::optional<std::string>(TAVIX_VERSION))
            << program;

    auto valid = run("/usr/bin/desktop-file-validate", {"/usr/share/applications/tavix.desktop"});
    EXPECT_TRUE(valid.succeeded() && valid.output.empty() && valid.error.empty()) << describe(valid);

    // The guard accepts its installed program as the service's: root's, in folders only root writes.
    {
        TempDir tmp;
        auto [code, text] = guardInstallWithoutSystemd(kInstallFolder / "tavix_guard", tmp);
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(text, "TavixGuard installed and started.\n");
        const fs::path unitFile = tmp / "units/TavixGuard.service";
        const std::string unit = ReadFile(unitFile);
        EXPECT_NE(unit.find("ExecStart=\"/opt/tavix/bin/tavix_guard\"\n"), std::string::npos);
        // The service's sandbox: it writes only the hosts file, its state and run folders and the
        // install folder, and keeps only the rights to read, end and follow every user's programs.
        for (const char* line : {"ProtectSystem=strict\n",
                                 "ReadWritePaths=-/etc/hosts \"/opt/tavix/bin\"\n",
                                 "StateDirectory=Tavix\n",
                                 "ProtectHome=yes\n",
                                 "PrivateTmp=yes\n",
                                 "PrivateDevices=yes\n",
                                 "ProtectKernelTunables=yes\n",
                                 "ProtectKernelModules=yes\n",
                                 "ProtectKernelLogs=yes\n",
                                 "ProtectControlGroups=yes\n",
                                 "ProtectClock=yes\n",
                                 "ProtectHostname=yes\n",
                                 "ProcSubset=pid\n",
                                 "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n",
                                 "RestrictNamespaces=yes\n",
                                 "RestrictRealtime=yes\n",
                                 "RestrictSUIDSGID=yes\n",
                                 "LockPersonality=yes\n",
                                 "MemoryDenyWriteExecute=yes\n",
                                 "NoNewPrivileges=yes\n",
                                 "SystemCallArchitectures=native\n",
                                 "SystemCallFilter=@system-service\n",
                                 "SystemCallFilter=~@privileged @resources\n",
                                 "CapabilityBoundingSet=CAP_KILL CAP_SYS_PTRACE CAP_NET_ADMIN CAP_DAC_READ_SEARCH\n"})
            EXPECT_NE(unit.find(line), std::string::npos) << line << " is not in the unit:\n" << unit;
        // systemd's own rating of it.
        if (fs::exists("/usr/bin/systemd-analyze")) {
            auto rated = run("/usr/bin/systemd-analyze",
                             {"security", "--offline=true", "--no-pager", unitFile.string()},
                             std::chrono::seconds(120));
            const std::string marker = "Overall exposure level for TavixGuard.service: ";
            const std::size_t at = rated.output.find(marker);
            ASSERT_NE(at, std::string::npos) << describe(rated);
            const double exposure = std::strtod(rated.output.c_str() + at + marker.size(), nullptr);
            EXPECT_LE(exposure, 3.0) << describe(rated);
            std::cout << "[ figures  ] systemd-analyze security: exposure " << exposure << "\n";
        }
        // The same program copied into a folder everyone may write is refused.
        TempDir loose("tavix-loose", 0777);
        fs::copy_file(kInstallFolder / "tavix_guard", loose / "tavix_guard");
        TempDir tmp2;
        auto [looseCode, looseText] = guardInstallWithoutSystemd(loose / "tavix_guard", tmp2);
        EXPECT_EQ(looseCode, 1);
        EXPECT_EQ(looseText, "CreateService failed (1).\n");
        EXPECT_FALSE(fs::exists(tmp2 / "units/TavixGuard.service"));
    }

    // The app elevates both through pkexec only when they pass its own check.
    for (const char* program : {"tavix_guard", "enterprise/Apply-TavixEnterprise.ps1"}) {
        ElevationTarget target = checkElevationTarget(kInstallFolder / program);
        EXPECT_TRUE(target.ok()) << program << ": " << target.problem;
        EXPECT_EQ(target.path, kInstallFolder / program);
    }

    // The enterprise script's set-up is the guard's install verb; without systemd that stops at the
    // service manager.
    auto applied =
        runWithPrivateHosts(hostsPath, (kInstallFolder / "enterprise/Apply-TavixEnterprise.ps1").string(), {},
                            std::chrono::seconds(120));
    if (systemd) {
        EXPECT_TRUE(applied.succeeded()) << describe(applied);
        auto active = run("/usr/bin/systemctl", {"is-active", "TavixGuard.service"});
        EXPECT_EQ(splitLines(active.output), std::vector<std::string>{"active"}) << describe(active);
    } else {
        EXPECT_EQ(applied.exitCode, 1) << describe(applied);
        EXPECT_EQ(applied.output,
                  "TavixGuard: systemd is not running on this computer, so the guard cannot run as a service.\n"
                  "Run it in a terminal instead: sudo /opt/tavix/bin/tavix_guard console\n")
            << describe(applied);
    }

    // What the guard and its updater leave while in use: state, a blocked site in the hosts file, a
    // working copy in the install folder.
    fs::create_directories("/var/lib/Tavix/update");
    WriteFile("/var/lib/Tavix/policy.txt", "blocked=false\n");
    WriteFile(kInstallFolder / "tavix.tavix-old", "old");
    auto blocked = guard::BuildHostsText(hostsBefore, {"tavix-package-test.example"});
    ASSERT_TRUE(blocked.has_value());
    WriteFile(hostsPath, *blocked);

    // An upgrade (here: the same package again) keeps the blocking, the state and the install folder.
    auto upgraded = dpkg(hostsPath, {"--install", deb_.string()});
    ASSERT_TRUE(upgraded.succeeded()) << describe(upgraded);
    EXPECT_EQ(ReadFile(hostsPath), *blocked);
    EXPECT_TRUE(fs::exists("/var/lib/Tavix/policy.txt"));
    EXPECT_EQ(version::ReadVersionNote(kInstallFolder / "tavix"), std::optional<std::string>(TAVIX_VERSION));

    // A guard started by hand from the install folder, as the message without systemd tells root to
    // do, blocking a site (its socket and state in folders of the test's own).
    TempDir consoleState;
    const fs::path consoleSocket = consoleState / "run" / "TavixGuard.sock";
    testing_util::ChildProcess console(
        "/usr/bin/unshare",
        withPrivateHosts(hostsPath, (kInstallFolder / "tavix_guard").string(), {"console"}),
        testing_util::EnvironmentWith({{"TAVIX_RUN_DIR", (consoleState / "run").string()},
                                       {"ProgramData", (consoleState / "pd").string()},
                                       {"TAVIX_HOSTS_FILE", ""}}));
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(testing_util::WaitUntil(
        [&] { return platform::GuardAnswersPing(std::chrono::milliseconds(500), consoleSocket); },
        std::chrono::seconds(30)))
        << "the console guard never answered: " << console.Output();
    const platform::GuardAnswer answer = platform::SendGuardMessage(
        "enabled=0\nblocked=\nrules_suspended_until=0\nsites=tavix-console.example\n"
        "block_adult=0\n",
        std::chrono::seconds(2), std::chrono::seconds(10), consoleSocket);
    EXPECT_TRUE(answer.accepted()) << answer.reason;
    EXPECT_NE(ReadFile(hostsPath).find("0.0.0.0 tavix-console.example\n"), std::string::npos)
        << ReadFile(hostsPath);
    EXPECT_FALSE(console.WaitExit(std::chrono::milliseconds(0))) << "the console guard ended by itself";

    // Removal, as apt does it, stops that guard too (it takes its sites with it).
    auto removed = packageTool(hostsPath, "/usr/bin/apt-get", {"remove", "--yes", "tavix"});
    ASSERT_TRUE(removed.succeeded()) << describe(removed);
    const std::optional<int> consoleEnd = console.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(consoleEnd.has_value()) << "a guard started from the install folder outlived the package";
    EXPECT_TRUE(WIFEXITED(*consoleEnd) && WEXITSTATUS(*consoleEnd) == 0)
        << "the console guard was not stopped cleanly: status " << *consoleEnd << "\n"
        << console.Output();
    EXPECT_EQ(ReadFile(hostsPath), hostsBefore) << "the hosts file was not restored";
    EXPECT_FALSE(fs::exists(kPrefix));
    EXPECT_TRUE(fs::exists("/var/lib/Tavix/policy.txt")) << "removal without purge keeps the state";
    EXPECT_FALSE(fs::exists("/etc/systemd/system/TavixGuard.service"));

    auto purged = dpkg(hostsPath, {"--purge", "tavix"});
    ASSERT_TRUE(purged.succeeded()) << describe(purged);
    EXPECT_FALSE(packageInstalled());
    EXPECT_FALSE(fs::exists("/var/lib/Tavix"));
    for (const Entry& e : entries)
        if (!existedBefore.count(e.path)) {
            EXPECT_FALSE(fs::exists(e.path)) << e.path << " is left behind";
        }
    EXPECT_EQ(ReadFile(hostsPath), hostsBefore);
    EXPECT_EQ(ReadFile("/etc/hosts"), machineHosts) << "the machine's own hosts file was changed";
}

}  // namespace
}  // namespace tavix
