#pragma once
// The app's own back history over the shell routes, and the hook that gives it the back requests
// of shell pages: back walks the trail, does nothing on the focus screen while a session runs, and
// asks for a second press within 2 s before the app closes.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QWidget;

namespace tavix {

class AppBackTrail {
  public:
    static AppBackTrail& instance();

    // The text before the first "?".
    static QString normalize(const QString& location);
    void record(const QString& location, bool seed = false);
    // A back request from a shell page (context: the page).
    void handlePop(QWidget* context);
    // True when the prompt was shown and the app stays open; false for a second back within 2 s.
    bool promptExit(QWidget* context);

    const QStringList& entries() const { return entries_; }
    void resetForTests();

    static constexpr std::int64_t kExitWindowNanos = 2'000'000'000;

  private:
    AppBackTrail() = default;
    QStringList entries_;
    std::optional<std::int64_t> lastExitPromptAt_;  // monotonic nanoseconds
};

// Makes the page's back requests go to the trail (unless a page above it in its navigator can pop).
void installShellBackInterceptor(QWidget* page);

}  // namespace tavix
