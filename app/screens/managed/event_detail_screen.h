#pragma once
// An administrator's page for one managed session: overview, the policy editor (switch, days, daily
// window, blocked programs and sites), and enrolment (code, QR card, flier, this computer) with the
// session's devices and blocked attempts of the last 30 days.
#include <QPointer>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/org_models.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/widgets/obsidian_scaffold.h"

class QVBoxLayout;

namespace tavix {

class ManagedModeProvider;
class TavixTextField;

// A typed program as a lower-case file name: trimmed, lower-cased, the last piece after any slash
// or backslash ("C:\Games\Game.EXE" -> "game.exe"); empty stays empty.
std::string normExe(const std::string& text);
// "9:05 AM" for "09:05"; "--:--" for none or empty.
std::string fmtManagedTime(const std::optional<std::string>& time);
// Hour and minute a time picker opens at for a held "HH:MM" time: 09:00 when none is held, the
// hour 9 when unreadable, the minute 0 when missing or unreadable.
std::pair<int, int> managedPickerStart(const std::optional<std::string>& time);
// "Permission required", "Readiness not reported", "Online and ready" or "Ready · Offline".
std::string managedDeviceStatus(const OrgDevice& device, const DateTime& now);

class EventDetailScreen final : public ObsidianScaffold {
    Q_OBJECT
  public:
    EventDetailScreen(const OrgEvent& event, const std::string& orgName, const std::string& orgCode,
                      ManagedModeProvider& state, QWidget* parent = nullptr);
    ~EventDetailScreen() override;

    // 0 Overview, 1 Policy, 2 Participants & devices.
    int tab() const { return tab_; }
    void setTab(int tab);
    bool loading() const { return loading_; }
    bool saving() const { return saving_; }
    const OrgEvent& event() const { return event_; }
    const std::set<std::string>& blocked() const { return blocked_; }
    const std::set<std::string>& blockedSites() const { return sites_; }
    const std::vector<std::int64_t>& days() const { return days_; }
    const std::optional<std::string>& startTime() const { return start_; }
    const std::optional<std::string>& endTime() const { return end_; }
    bool policyEnabled() const { return enabled_; }
    const std::vector<OrgDevice>& devices() const { return devices_; }
    const std::optional<OrgAnalytics>& analytics() const { return analytics_; }
    // The session's own enrolment code, else the organisation's.
    std::string sessionCode() const;
    int onlineCount() const;
    TavixTextField* appField() const { return appField_; }
    TavixTextField* siteField() const { return siteField_; }
    // The body of the tab shown now (replaced when the tab or the editor changes).
    QWidget* tabContent() const { return content_; }

    QCoro::Task<> reload();
    QCoro::Task<> savePolicy();
    QCoro::Task<> enrollThisDevice();
    QCoro::Task<> printSessionFlier();
    QCoro::Task<> deleteSession();
    QCoro::Task<> pickBlockedApps();
    QCoro::Task<> pickTime(bool isStart);
    void toggleDay(std::int64_t day);
    void setPolicyEnabled(bool on);
    void setTimes(std::optional<std::string> start, std::optional<std::string> end);
    void addManualExe();
    void addWebsite();

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void toast(const QString& text, std::function<void()> retry = nullptr);
    void scheduleRebuild();
    void rebuild();
    void buildFrame();
    void keepFields();
    void updateSubtitle();
    QWidget* overviewTab();
    QWidget* policyTab();
    QWidget* devicesTab();

    OrgEvent event_;
    std::string orgName_, orgCode_;
    ManagedModeProvider& state_;
    bool loading_ = true;
    std::vector<OrgDevice> devices_;
    std::optional<OrgAnalytics> analytics_;
    int tab_ = 0;
    bool enabled_ = true;
    std::vector<std::int64_t> days_;
    std::optional<std::string> start_, end_;
    std::set<std::string> blocked_, sites_;
    bool saving_ = false;
    bool started_ = false;
    bool rebuildQueued_ = false;
    bool tabChanged_ = false;
    TavixTextField* appField_;
    TavixTextField* siteField_;
    QWidget* frame_ = nullptr;
    QWidget* tabs_ = nullptr;
    QVBoxLayout* holder_ = nullptr;
    QPointer<QWidget> content_;
};

}  // namespace tavix
