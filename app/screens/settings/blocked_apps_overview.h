#pragma once
// Every app the user has set up to be blocked, whatever the time: the user's own list ("Default")
// and the apps of the enabled blocking rules ("Rule"), as pucks led by "Manage apps"; a warning
// when app blocking cannot work.
#include <QAbstractButton>
#include <QColor>
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

class BlockedAppsOverviewSection : public KitWidget {
    Q_OBJECT
  public:
    struct Options {
        std::vector<std::string> defaultApps;
        std::set<std::string> ruleApps;
        QColor accent;
        std::function<void()> onManage;
        bool showHeader = false;
        // The line under the header (or the warning) without the header row.
        bool showLine = false;
        bool blockingOff = false;
        bool wrap = false;
    };

    explicit BlockedAppsOverviewSection(Options options, QWidget* parent = nullptr);
    ~BlockedAppsOverviewSection() override;

    struct Listed {
        std::string id;
        QString label;
        QString tag;  // "Default", "Rule", "Default + rule", or the time left of a live unblock grant
        bool onBreak = false;
        bool operator==(const Listed&) const = default;
    };
    // The listed apps in display order with their tags.
    std::vector<Listed> listed() const;
    // New lists, rules or blocking state: the pucks are made again only when what they show
    // changes; the names and icons already read are kept.
    void setOptions(Options options);
    const Options& options() const { return o_; }
    // How many times the pucks were made (tests).
    int builds() const { return builds_; }
    // The installed programs' names and icons were asked for and their answer applied.
    bool namesRead() const { return namesRead_; }
    QString label(const std::string& id) const;
    QString headerLine() const { return headerLine_; }
    bool showsWarning() const { return warning_; }
    QString countText() const { return count_; }
    bool showsNoneYet() const { return noneYet_; }
    void applyMeta(const std::vector<std::map<std::string, std::string>>& entries);
    QAbstractButton* manageButton() const { return manage_; }
    // A live unblock grant (read from the desktop program): its seconds left and its program (none:
    // every program); counted down every second and read again when it runs out.
    void setBreak(std::int64_t seconds, std::optional<std::string> app);
    QCoro::Task<> loadBreak();

  private:
    void rebuild();
    QCoro::Task<> loadMeta();

    Options o_;
    // Of the installed programs only what the pucks show: by id the name and icon, by name (trimmed,
    // lower case) the name.
    struct Meta {
        std::string name, icon;
    };
    std::map<std::string, Meta> byId_;
    std::map<std::string, std::string> byName_;
    QString headerLine_;
    QString count_;
    bool warning_ = false;
    bool noneYet_ = false;
    QWidget* content_ = nullptr;
    QAbstractButton* manage_ = nullptr;
    std::int64_t breakSeconds_ = 0;
    std::optional<std::string> breakApp_;
    class QTimer* breakTicker_ = nullptr;
    // What the pucks and the line show: the listing, the blocking state and the accent.
    struct Shown {
        std::vector<Listed> apps;
        bool blockingOff = false;
        QRgb accent = 0;
        bool operator==(const Shown&) const = default;
    };
    Shown shown_;
    bool built_ = false;
    int builds_ = 0;
    bool namesRead_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The inputs from the user's blocked list and rules: default apps of this platform, the apps of
// enabled rules that are not allow-only.
BlockedAppsOverviewSection::Options blockedAppsOverviewOptions(const std::vector<std::string>& blockedApps,
                                                               const std::vector<struct FocusRule>& rules);

}  // namespace tavix
