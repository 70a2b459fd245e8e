#pragma once
// One app category (distracting, friction delayed, always allowed, never allowed): its apps and
// web sites, with add and remove, and on the never-allowed page the adult-sites switch. Every
// change goes through the user state's update operations, which store, upload and push the lists.
#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/common/program_picker.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/picker_kit.h"
#include "engine/ui/icon.h"

namespace tavix {

class ObsidianScaffold;
class TavixTextField;
class UserProvider;
class AccentSwitch;

enum class AppCategoryKind { distracting, friction, alwaysAllowed, neverAllowed };

struct AppCategoryMeta {
    QString title;
    QString description;
    ui::IconGlyph icon;
    QColor colour;
    QString route;
};
const AppCategoryMeta& appCategoryMeta(AppCategoryKind kind);
// The kind a route opens ("/apps/distracting", ...), none for any other path.
std::optional<AppCategoryKind> appCategoryForRoute(const QString& path);
// "AppCategoryKind.distracting", ...
QString appCategoryKindName(AppCategoryKind kind);

// A value over its caption (the desktop summary's two counts).
class CategoryFact : public KitWidget {
    Q_OBJECT
  public:
    CategoryFact(const QString& value, const QString& caption, QWidget* parent = nullptr);
    QString value() const;
};

// "Add website": one field and "Add", enabled while the text normalises to a domain; closes with
// the normalised domain (a QString).
class AddWebsiteSheet : public KitWidget {
    Q_OBJECT
  public:
    static constexpr const char* kExampleDomain = "youtube.com";
    explicit AddWebsiteSheet(const QColor& accent, QWidget* parent = nullptr);
    TavixTextField* field() const { return field_; }
    PrimaryPillButton* addButton() const { return add_; }
    void submit();

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    void refresh();
    QColor accent_;
    TavixTextField* field_;
    PrimaryPillButton* add_;
};

// "Add apps & websites": the program picker on the Apps tab (the ticked apps added together on
// commit) and sites typed one by one on the Websites tab (each written at once).
class AddCategorySheet : public AppSheetShell {
    Q_OBJECT
  public:
    using AddApps = std::function<QCoro::Task<>(std::vector<std::pair<std::string, std::string>>)>;
    using AddSite = std::function<QCoro::Task<>(std::string)>;
    // The inventory's apps but the excluded ones are offered; byName lets a search name a program.
    AddCategorySheet(const QColor& accent, InstalledAppsToday inventory, std::set<std::string> excluded, bool byName,
                     AddApps onAddApps, AddSite onAddSite);

    bool websitesTab() const { return websites_; }
    void setWebsitesTab(bool on);
    void setQuery(const QString& q);
    void toggle(const std::string& id);
    // The identifiers of the rows shown now.
    std::vector<std::string> shownApps() const;
    const std::vector<std::string>& addedSites() const { return added_; }
    PrimaryPillButton* commitButton() const;
    TavixTextField* search() const;
    QAbstractButton* rowFor(const std::string& id) const;
    QAbstractButton* addManuallyTile() const { return manual_; }
    ProgramPicker* picker() const { return picker_; }
    QCoro::Task<> commit();
    QCoro::Task<> addWebsite();

  private:
    AddCategorySheet(const QColor& accent, ProgramPicker* picker, AddSite onAddSite);
    void rebuild();
    QColor accent_;
    ProgramPicker* picker_;
    AddSite onAddSite_;
    bool websites_ = false;
    std::vector<std::string> added_;
    AppSegmented* tabs_;
    QWidget* sites_;
    QAbstractButton* manual_ = nullptr;
};

class AppCategoryScreen : public KitWidget {
    Q_OBJECT
  public:
    struct Member {
        std::string id;
        QString name;
        std::string icon;
        std::string site;
        bool isSite = false;
    };

    // Without a user state the process-wide one is used.
    explicit AppCategoryScreen(AppCategoryKind kind, UserProvider* user = nullptr, QWidget* parent = nullptr);
    ~AppCategoryScreen() override;

    AppCategoryKind kind() const { return kind_; }
    bool loaded() const { return loaded_; }
    std::vector<Member> members() const;
    QString usageLabel(const std::string& id) const;
    ObsidianScaffold* page() const { return page_; }
    // The add tile and (desktop) the summary's button; the adult switch (never allowed only).
    QAbstractButton* addTile() const { return addTile_; }
    QAbstractButton* summaryAddButton() const { return summaryAdd_; }
    AccentSwitch* adultSwitch() const { return adult_; }
    QAbstractButton* removeButtonFor(const QString& memberName) const;

    QCoro::Task<> addApps(std::vector<std::pair<std::string, std::string>> pairs);
    QCoro::Task<> addSites(std::vector<std::string> texts);
    QCoro::Task<> removeApp(std::string id);
    QCoro::Task<> removeSite(std::string site);
    QCoro::Task<bool> confirmAllowAdult();
    QCoro::Task<> openAddSheet();
    QCoro::Task<> setAdult(bool on);
    void rebuild();

  protected:
    void restyle() override;

  private:
    QCoro::Task<> load();
    UserProvider& user() const;
    QString nameFor(const std::string& id) const;
    QWidget* membersCard(const std::vector<Member>& members);
    QWidget* summaryCard(const std::vector<Member>& members);

    AppCategoryKind kind_;
    UserProvider* user_;
    ObsidianScaffold* page_;
    std::vector<InstalledApp> installed_;
    std::map<std::string, AppUsage> usage_;
    bool loaded_ = false;
    bool wasDesktop_ = false;
    bool wasRail_ = false;
    QAbstractButton* addTile_ = nullptr;
    QAbstractButton* summaryAdd_ = nullptr;
    AccentSwitch* adult_ = nullptr;
    std::vector<std::pair<QString, QAbstractButton*>> removes_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
