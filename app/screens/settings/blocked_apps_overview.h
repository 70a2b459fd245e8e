#pragma once
// Every app the user has set up to be blocked, whatever the time: the user's own list ("Default")
// and the apps of the enabled blocking rules ("Rule"), as pucks led by "Manage apps"; a warning
// when app blocking cannot work.
#include <QAbstractButton>
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

class AppLetterAvatar;

// An app's icon from Base64 text, else the first letter of its label in a colour of its own.
class AppLetterAvatar : public QWidget {
    Q_OBJECT
  public:
    AppLetterAvatar(const QString& label, const std::string& iconBase64, QWidget* parent = nullptr);
    static QColor letterColour(const QString& label);
    static QString letter(const QString& label);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QImage image_;
};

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
        QString tag;
    };
    // The listed apps in display order with their tags.
    std::vector<Listed> listed() const;
    QString label(const std::string& id) const;
    QString headerLine() const { return headerLine_; }
    bool showsWarning() const { return warning_; }
    QString countText() const { return count_; }
    bool showsNoneYet() const { return noneYet_; }
    void applyMeta(const std::vector<std::map<std::string, std::string>>& entries);
    QAbstractButton* manageButton() const { return manage_; }

  private:
    void rebuild();
    QCoro::Task<> loadMeta();

    Options o_;
    std::map<std::string, std::map<std::string, std::string>> byId_, byName_;
    QString headerLine_;
    QString count_;
    bool warning_ = false;
    bool noneYet_ = false;
    QWidget* content_ = nullptr;
    QAbstractButton* manage_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The inputs from the user's blocked list and rules: default apps of this platform, the apps of
// enabled rules that are not allow-only.
BlockedAppsOverviewSection::Options blockedAppsOverviewOptions(const std::vector<std::string>& blockedApps,
                                                               const std::vector<struct FocusRule>& rules);

}  // namespace tavix
