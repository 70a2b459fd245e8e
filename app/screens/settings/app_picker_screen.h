#pragma once
// The user's own blocked programs, blocked sites and friction programs (each with its delay).
#include <QPointer>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/services/device_control/tavix_device_control_service.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian_scaffold.h"

namespace tavix {

// The picker's own enforcement request (enforcement off, this platform's blocked apps), followed
// at once by the coordinator's merged request so that running blocking stays.
void sendPickerEnforcement(std::vector<std::string> blockedAppsHere);

class AppPickerScreen final : public ObsidianScaffold {
    Q_OBJECT
  public:
    // focusSession: opened by a focus session that needs apps to block (route "/app-picker?for=focus"):
    // the page says how many are chosen for it and offers the way back to the session.
    enum class Purpose { settings, focusSession };
    explicit AppPickerScreen(Purpose purpose = Purpose::settings, QWidget* parent = nullptr);
    Purpose purpose() const { return purpose_; }
    // "BACK TO THE SESSION", shown once the session has an app to block.
    QWidget* backToSession() const { return back_; }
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
    void followSession();
    const InstalledApp* metaFor(const std::string& id) const;
    QWidget* listCard();
    std::vector<InstalledApp> installed_;
    std::map<std::string, AppUsage> usage_;
    bool loading_ = true;
    bool friction_ = false;
    bool built_ = false;
    bool wide_ = false;
    Purpose purpose_ = Purpose::settings;
    QWidget* back_ = nullptr;
};

}  // namespace tavix
