#pragma once
// The notice the guard starts after it ended a blocked program ("--blocked=<exe name>"). It never
// touches the normal copy of the program; one notice runs at a time per session.
#include <QWidget>

#include <string>
#include <string_view>

namespace tavix::runner {

inline constexpr int kBlockedNoticeMillis = 30000;
inline constexpr char kBlockedNoticeText[] =
    "An active TAVIX rule blocks this app. It will be available again when the rule ends.";

// "Discord.EXE" -> "Discord", "steam" -> "Steam"; a name of four characters or fewer keeps its ending.
std::string BlockedAppDisplayName(std::string_view exeName);

// A small window on top: "<name> is blocked", the notice text and a Close button. It closes itself
// after kBlockedNoticeMillis, on Esc or on Close.
class BlockedNoticeWindow : public QWidget {
    Q_OBJECT
  public:
    explicit BlockedNoticeWindow(const QString& displayName, int closeAfterMillis = kBlockedNoticeMillis);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Takes the notice's own lock (another notice running: returns 0 at once), shows the window and
// runs the event loop until it closes. Needs the QApplication. Always returns 0.
int RunBlockedNotice(const std::string& exeName);

}  // namespace tavix::runner
