#pragma once
// Starting a program as a logged-in user, inside that user's graphical session.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.h"

namespace tavix::platform {

struct UserLaunchRequest {
    std::string program;            // absolute path
    std::vector<std::string> args;  // argv[1..]; passed as they are, no shell
    // The user to run as; none means the user of the active session on seat0.
    std::optional<uid_t> user;
};

class UserSessionLauncher {
  public:
    virtual ~UserSessionLauncher() = default;
    // True when the program was started (it is never waited for).
    virtual bool Launch(const UserLaunchRequest& request) = 0;
};

// The session variables a program needs to reach the user's display and bus.
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",  "XAUTHORITY",          "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "LANG",
    "LANGUAGE",
};

// The graphical session environment of a user, taken from the environment of one of that user's
// processes that has a DISPLAY or WAYLAND_DISPLAY (only kSessionVariables are kept); with a display
// given, a process on that display is taken first. None when the user has no such process.
// A read of another process's environment reads its memory, which its owner can make wait for
// ever (a FUSE file mapped over it whose daemon never answers): each read is made on a thread of
// its own and given up after kEnvironReadLimit, that process skipped; all the reads of one lookup
// end after kEnvironLookupLimit. A read given up ends on its own whenever it is answered; an
// account with kUnansweredReadsPerAccount reads unanswered gets no more read until one is.
std::optional<std::map<std::string, std::string>> FindSessionEnvironment(uid_t user,
                                                                         std::string_view display = {});
inline constexpr std::chrono::milliseconds kEnvironReadLimit{1000};
inline constexpr std::chrono::milliseconds kEnvironLookupLimit{3000};
inline constexpr int kUnansweredReadsPerAccount = 2;

// Where the environments come from: reads the NUL-separated "NAME=value" items of a process
// (procFd: a descriptor of /proc); false when it cannot be read. The system's source reads
// /proc/PID/environ.
using EnvironSource = bool (*)(int procFd, pid_t pid, std::string& out);
// Puts a stand-in in place of the system's source (tests); null: the system's again.
void SetEnvironSource(EnvironSource source);
// The system's source.
bool ReadProcEnviron(int procFd, pid_t pid, std::string& out);
// The account's reads given up and not answered yet.
int UnansweredEnvironReads(uid_t user);

// What logind (on the system bus) says of a user's desktop session: the user's graphical session
// (active first, then the one logind names the user's display session) with its X display and
// type, the user's runtime folder and the session bus in it. answered is false when logind could
// not be asked; session is none when it has no graphical session for the user.
struct LogindSessionLookup {
    bool answered = false;
    std::optional<std::map<std::string, std::string>> session;
};
LogindSessionLookup FindLogindSession(uid_t user);

// The user's desktop session: from logind where it knows one, the user's processes filling in what
// logind does not hold (the X authority, the desktop's name, the language) from a process on that
// display; from the user's processes alone otherwise.
std::optional<std::map<std::string, std::string>> DesktopSessionEnvironment(uid_t user);

// Where the launcher says that it found no desktop session for a user (once per user until one is
// found again); null: a debug line.
void SetLaunchWarningOutput(void (*warn)(std::string_view text));

// The environment block for the program: the session variables, then HOME, USER, LOGNAME and SHELL
// from the account and a fixed PATH.
std::vector<std::string> BuildUserEnvironment(const std::map<std::string, std::string>& session,
                                              const std::string& home, const std::string& name,
                                              const std::string& shell);

// The user of the active session on seat0 (logind), when there is one.
std::optional<uid_t> ActiveSessionUser();

// Linux: the program must be a regular executable file owned by root or by us and not writable by
// group or others. The child drops to the user fully (supplementary groups of the account, then
// setresgid and setresuid), starts a new session with its standard streams on /dev/null, works in
// the program's folder and is exec'd with argv only. Refuses system accounts' targets only through
// the caller; a user without an account entry or without a desktop session (DesktopSessionEnvironment)
// gets nothing started.
// When we run as systemd's service (LaunchesThroughServiceManager), the service manager starts the
// program instead, as a unit of its own: it then runs outside our sandbox and our unit, as any
// program of the user's does.
UserSessionLauncher& systemUserSessionLauncher();

// True when systemd runs us as its service (its notify socket is ours) and systemd-run is there.
bool LaunchesThroughServiceManager();

// The systemd-run arguments that start program with args as the user, in workDir, with exactly
// the environment env ("NAME=value" items); argv only, nothing is read by a shell.
std::vector<std::string> ServiceManagerLaunchArgs(uid_t user, const std::string& workDir,
                                                  const std::vector<std::string>& env,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args);

// A launcher that starts programs through systemd-run run by runner (throughManager true) or as
// our own child (false); none: as systemUserSessionLauncher decides.
std::unique_ptr<UserSessionLauncher> MakeUserSessionLauncher(ProcessRunner& runner,
                                                             std::optional<bool> throughManager);

}  // namespace tavix::platform
