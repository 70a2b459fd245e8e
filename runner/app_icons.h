#pragma once
// App icons as base64 PNG for the installed-app list. Safe to use from any thread (QImage only).
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_entries.h"
#include "runner/installed_apps.h"

namespace tavix::runner {

inline constexpr int kAppIconSize = 64;

class AppIconRenderer {
  public:
    // The icon file scaled to fit kAppIconSize, as base64 PNG; empty when it cannot be read.
    // Results are remembered per file, size and modification time.
    std::string Base64Png(const std::filesystem::path& file);

    static AppIconRenderer& instance();

  private:
    struct Entry {
        std::filesystem::file_time_type mtime;
        std::uintmax_t size = 0;
        std::string base64;
    };
    std::mutex mutex_;
    std::map<std::filesystem::path, Entry> memo_;
};

// Fills iconBase64 of every entry whose icon can be found in the themes (then hicolor, then the
// pixmaps folders) or at its absolute path. Stops early once stop reads true.
void FillAppIcons(std::vector<InstalledApp>& apps, const platform::DesktopEntrySearch& search,
                  const std::vector<std::string>& themes,
                  AppIconRenderer& renderer = AppIconRenderer::instance(),
                  const std::atomic<bool>* stop = nullptr);

}  // namespace tavix::runner
