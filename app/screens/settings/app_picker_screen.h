#pragma once
// The user's own blocked programs, blocked sites and friction programs (each with its delay).
#include <QPointer>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian_scaffold.h"

class QLineEdit;

namespace tavix {

// The picker's own enforcement request (enforcement off, this platform's blocked apps), followed
// at once by the coordinator's merged request so that running blocking stays.
void sendPickerEnforcement(std::vector<std::string> blockedAppsHere);

class AppPickerScreen final : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit AppPickerScreen(QWidget* parent = nullptr);
    bool loading() const { return loading_; }
    bool frictionMode() const { return friction_; }
    void setFrictionMode(bool on);
    const std::vector<InstalledApp>& installed() const { return installed_; }

    QCoro::Task<> addBlocked(std::vector<InstalledApp> entries);
    QCoro::Task<> removeBlocked(std::string id);
    QCoro::Task<> addFriction(std::vector<InstalledApp> entries);
    QCoro::Task<> removeFriction(std::string id);
    QCoro::Task<> saveDelay(DistractingApp entry, std::int64_t seconds);
    // Adds a typed site when it is a valid host; true when one was added or already listed.
    QCoro::Task<bool> addSite(QString typed);
    QCoro::Task<> removeSite(std::string site);
    void openAddSheet();
    void promptAddSite();
    void showDelayPicker(const DistractingApp& entry);
    QString usageFor(const std::string& id) const;
    void rebuild();

  protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QCoro::Task<> load();
    const InstalledApp* metaFor(const std::string& id) const;
    QWidget* listCard();
    std::vector<InstalledApp> installed_;
    std::map<std::string, AppUsage> usage_;
    bool loading_ = true;
    bool friction_ = false;
    bool built_ = false;
    bool wide_ = false;
};

// The add-apps sheet's body: search, choices that survive a new search, and the add button.
class AddToListSheet : public KitWidget {
    Q_OBJECT
  public:
    AddToListSheet(bool friction, QColor accent, std::vector<InstalledApp> installed,
                   std::function<QString(const std::string&)> usage, std::set<std::string> already,
                   std::function<QCoro::Task<>(std::vector<InstalledApp>)> onAdd, QWidget* parent = nullptr);
    QLineEdit* search() const { return search_; }
    // The entries listed for the current search.
    std::vector<std::string> listed() const;
    const std::set<std::string>& chosen() const { return chosen_; }
    void toggle(const std::string& id);
    // Adds the chosen entries (all of them, listed or not).
    void add();
    QWidget* addButton() const { return addButton_; }

    // The program named by the search text when no installed app matches it.
    std::optional<InstalledApp> typedProgram() const;

  private:
    void refill();
    std::vector<InstalledApp> typed_;
    bool friction_;
    QColor accent_;
    std::vector<InstalledApp> installed_;
    std::function<QString(const std::string&)> usage_;
    std::set<std::string> already_;
    std::function<QCoro::Task<>(std::vector<InstalledApp>)> onAdd_;
    std::set<std::string> chosen_;
    QLineEdit* search_;
    QWidget* list_;
    QWidget* addButton_ = nullptr;
    class QVBoxLayout* bottom_;
};

}  // namespace tavix
