#pragma once
// The sheets the rule editor opens for one part of a draft: the name, the web sites, the apps (with
// the block / allow-only choice for schedule rules; apps are added through the program picker).
// Each works on a copy and closes with the whole new value, or with none when backed out of.
#include <QCoro/QCoroTask>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/rules/rule_draft.h"
#include "app/screens/common/sheet_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"

class QVBoxLayout;

namespace tavix {

class TavixTextField;
class AppSegmented;

// Closes with the trimmed text (QString, may be empty).
class NameSheet : public SheetShell {
    Q_OBJECT
  public:
    explicit NameSheet(const QString& text);
    TavixTextField* field() const { return field_; }
    void submit();

  protected:
    void showEvent(QShowEvent*) override;

  private:
    TavixTextField* field_;
};

// Closes with the edited sites (QStringList, in the order of adding).
class SiteEditorSheet : public SheetShell {
    Q_OBJECT
  public:
    static constexpr const char* kExampleDomain = "youtube.com";
    explicit SiteEditorSheet(const std::vector<std::string>& sites);
    TavixTextField* field() const { return field_; }
    // Adds the field's text when it normalises to a domain; false (and the text kept) when not.
    bool addTyped();
    void confirm();
    const OrderedSet& sites() const { return sites_; }
    // The chips' texts as shown (sorted).
    QStringList shownChips() const;

  private:
    void rebuildChips();
    OrderedSet sites_;
    TavixTextField* field_;
    QWidget* chips_;
};

struct AppSelection {
    std::vector<std::string> apps;
    bool allowOnly = false;
    QVariant toVariant() const;
    static std::optional<AppSelection> fromVariant(const std::optional<QVariant>& v);
};

class AppPickerSheet : public SheetShell {
    Q_OBJECT
  public:
    AppPickerSheet(const std::vector<std::string>& apps, bool allowOnly, bool showTabs);
    QString usageLabel(const std::string& id) const;
    const InstalledApp* meta(const std::string& id) const;
    QString titleFor(const std::string& id) const;
    QCoro::Task<> load();
    QCoro::Task<> addApps();
    void done();
    void setAllowOnly(bool on);
    void removeApp(const std::string& id);
    bool loading() const { return loading_; }
    const OrderedSet& apps() const { return apps_; }
    bool allowOnly() const { return allowOnly_; }
    QAbstractButton* addRow() const { return addRow_; }
    AppSegmented* tabs() const { return tabs_; }

  private:
    void rebuild();
    OrderedSet apps_;
    bool allowOnly_;
    bool showTabs_;
    bool loading_ = true;
    std::vector<InstalledApp> installed_;
    std::map<std::string, AppUsage> usage_;
    AppSegmented* tabs_ = nullptr;
    class KitText* caption_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QAbstractButton* addRow_ = nullptr;
};

}  // namespace tavix
