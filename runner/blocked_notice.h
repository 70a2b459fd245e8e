#pragma once
// The notice the guard starts after it ended a blocked program ("--blocked=<exe name>"): a desktop
// notification "<Name> is blocked" and the shield of kind "guard" in the user's discipline mode.
// It never touches the normal copy of the program; one notice runs at a time per session.
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QSystemTrayIcon;

namespace tavix::runner {

class ForegroundEnforcer;

inline constexpr std::chrono::milliseconds kBlockedNoticeLimit{30000};
// The notification stays this long after the shield has gone.
inline constexpr std::chrono::milliseconds kBlockedNotificationLinger{5000};
inline constexpr char kBlockedNoticeText[] =
    "An active TAVIX rule blocks this app. It will be available again when the rule ends.";

// The notification's text for what blocks the program: "rule", "focus", "managed", or anything
// else when that is not known.
QString BlockedNoticeText(const QString& source);

// What the running copy answers a blocked-notice start: the source, the display name, and whether
// it shows the notice itself (then the blocked-notice start shows nothing).
struct BlockedAnswer {
    std::string source;
    std::string name;
    bool shown = false;
};
std::string FormatBlockedAnswer(std::string_view source, std::string_view name, bool shown = false);
// The running copy's side: records the guard kill with the enforcer, shows its notice in the
// enforcer's shield when it can, and gives the answer line (empty for a name that is not a
// program's, or without an enforcer). A program the app sent no name for is named from the app's
// remembered program names.
std::string AnswerGuardKill(ForegroundEnforcer* enforcer, const std::string& exeName);
std::optional<BlockedAnswer> ParseBlockedAnswer(std::string_view line);

// What the notice says, from the running copy's answer (none: no copy runs), the app's
// preferences file and the exe name: the name (the answer's, else the remembered one, else the exe
// name without ".exe") and the source that words it ("guard" when nothing tells what blocks it).
struct BlockedNoticeContent {
    QString name;
    QString source;
    QString title;  // the notification's
    QString text;
};
BlockedNoticeContent ComposeBlockedNotice(const std::string& exeName,
                                          const std::optional<BlockedAnswer>& answer,
                                          const std::filesystem::path& preferencesFile);

// The name the user knows the program by, from the app's remembered program names in its
// preferences file; empty when the file or the name is missing.
std::string ReadRememberedAppName(const std::filesystem::path& preferencesFile, std::string_view exeName);

// One freedesktop notification (org.freedesktop.Notifications on the session bus), with the tray
// icon's balloon as the fallback when no notification service answers.
class BlockedNotification {
  public:
    BlockedNotification() = default;
    ~BlockedNotification();
    BlockedNotification(const BlockedNotification&) = delete;
    BlockedNotification& operator=(const BlockedNotification&) = delete;

    // False when neither a notification service nor a tray is there.
    bool Show(const QString& title, const QString& text);
    // Withdraws the notification (also done by the destructor).
    void Withdraw();
    bool Shown() const { return id_.has_value() || tray_ != nullptr; }

  private:
    std::optional<std::uint32_t> id_;
    QSystemTrayIcon* tray_ = nullptr;
};

struct BlockedNoticeOptions {
    std::chrono::milliseconds limit = kBlockedNoticeLimit;
    std::chrono::milliseconds linger = kBlockedNotificationLinger;
    std::chrono::milliseconds askRunningCopy{3000};  // how long the running copy may take to answer
};

// Tells the running copy first: it records the violation and, on a desktop it can show windows on,
// shows the notice in its own shield; then this start returns 0 at once, without a window.
// Otherwise (without a running copy the notice reads the program's name from the app's preferences
// and keeps a neutral wording) it takes the notice's own lock and shows the notification and the
// shield until the shield is closed or the limit has passed, then withdraws the notification after
// the linger time. One notice runs at a time: a start while one runs hands its program to it over
// the notice's socket and returns 0 at once; that notice then names the newest program (its
// notification replaced) and runs its limit again. Needs the QApplication. Always returns 0.
int RunBlockedNotice(const std::string& exeName, BlockedNoticeOptions options = {});

}  // namespace tavix::runner
