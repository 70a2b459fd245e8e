#pragma once
// The organisation admin console: one panel per organisation with its seat usage and two sections,
// Overview (analytics of the last 7 days, the sessions, the recent enforcement events) and Devices
// (enrolment hint, enrolled devices with their online and permission state, the optional AppLocker
// reinforcement and the deletion of the organisation). Everything is read through
// ManagedModeService; nothing is kept locally.
#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/services/managed/managed_mode_service.h"
#include "app/widgets/kit_base.h"

class QAbstractButton;
class QBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace tavix {

class EventsSection;
class KitText;
class ManagedModeProvider;
class ObsidianIconButton;
class TavixButton;
class TavixTextField;

// The weekday letter under bar `index` of a window of `days` days ending today (local time):
// "S", "M", "T", "W", "T", "F", "S" for Sunday to Saturday.
QString orgDayLabel(int index, int days, const DateTime& now = DateTime::now());

// The analytics bar chart: one red bar per day (rounded top, 12 units wide) in front of a muted bar
// that reaches the top of the scale (1.25 x the peak; a peak of 0 counts as 1), a weekday letter
// under each bar, no axes, grid or border. A new series animates over 150 ms; hovering a bar shows
// its value.
class OrgBarChart : public KitWidget {
    Q_OBJECT
  public:
    explicit OrgBarChart(QWidget* parent = nullptr);
    void setData(std::vector<std::int64_t> values, std::vector<QString> letters);
    const std::vector<std::int64_t>& values() const { return values_; }
    const std::vector<QString>& letters() const { return letters_; }
    double scaleMax() const;
    // The full-height track of bar i and the value bar inside it at the end of the animation.
    QRectF trackRect(int i) const;
    QRectF barRect(int i) const;
    // The bar under a point, or -1.
    int barAt(const QPointF& p) const;
    // The value tooltip of the bar under a point ("" off the bars).
    QString valueTipAt(const QPointF& p) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

  private:
    QRectF plotRect() const;
    double slot() const;
    std::vector<std::int64_t> values_;
    std::vector<double> from_;
    std::vector<QString> letters_;
    double progress_ = 1.0;
    QVariantAnimation* anim_;
};

class OrgAnalyticsCard : public KitWidget {
    Q_OBJECT
  public:
    explicit OrgAnalyticsCard(std::string orgId, QWidget* parent = nullptr);

    // "Compliant": devices without counted events over all devices, or "—" without devices.
    static QString compliantText(const OrgAnalytics& analytics, const std::vector<OrgDevice>& devices);

    QCoro::Task<> load();
    bool loading() const { return loading_; }
    const std::optional<OrgAnalytics>& analytics() const { return analytics_; }
    const std::vector<OrgDevice>& devices() const { return devices_; }
    ObsidianIconButton* refreshButton() const { return refresh_; }
    OrgBarChart* chart() const { return chart_; }
    // The figure of a stat tile by its label ("Violations", "Compliant", "Peak/day"); "" when absent.
    QString tileValue(const QString& label) const;
    // The names of the "MOST BLOCKED" rows, in order.
    QStringList topAppNames() const;

  signals:
    void loaded();

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void rebuild();
    QWidget* statTiles();
    QWidget* chartBlock();
    QWidget* topApps();

    std::string orgId_;
    std::optional<OrgAnalytics> analytics_;
    std::vector<OrgDevice> devices_;
    bool loading_ = true;
    bool started_ = false;
    KitText* window_;
    ObsidianIconButton* refresh_;
    QVBoxLayout* body_;
    QWidget* content_ = nullptr;
    OrgBarChart* chart_ = nullptr;
};

class DeviceList : public KitWidget {
    Q_OBJECT
  public:
    explicit DeviceList(std::string orgId, QWidget* parent = nullptr);

    // Online: a last check-in less than 180 seconds before now.
    static bool isOnline(const std::optional<DateTime>& lastSeen, const DateTime& now = DateTime::now());
    // "Never checked in", "Online now", "Seen 5m ago", "Seen 3h ago", "Seen 2d ago".
    static QString lastSeenLabel(const std::optional<DateTime>& lastSeen,
                                 const DateTime& now = DateTime::now());
    // "<k> device(s) can't block yet — permission not granted on the device."
    static QString permissionText(int devicesWithoutPermission);

    // Starts a new load of the devices.
    void reload();
    QCoro::Task<> confirmRemove(OrgDevice device);
    bool loading() const { return loading_; }
    const std::vector<OrgDevice>& devices() const { return devices_; }
    // The remove button of a device's row.
    QAbstractButton* removeButton(const std::string& deviceId) const;
    QWidget* permissionStrip() const { return strip_; }
    QString onlineText() const;

  signals:
    void loaded();

  private:
    QCoro::Task<> load();
    void rebuild();
    QWidget* deviceRow(const OrgDevice& device);

    std::string orgId_;
    std::vector<OrgDevice> devices_;
    bool loading_ = true;
    int generation_ = 0;
    KitText* heading_;
    QWidget* online_ = nullptr;
    QWidget* headRow_;
    QWidget* strip_ = nullptr;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
};

class EventList : public KitWidget {
    Q_OBJECT
  public:
    explicit EventList(std::string orgId, QWidget* parent = nullptr);

    // "MM/dd HH:mm" in local time.
    static QString fmtTime(const DateTime& instant);
    // The app name, or the event type when there is none.
    static QString titleOf(const EnforcementEvent& event);
    // The event type, "Deleted member" for an event of a member who deleted her account, and the time.
    static QString subtitleOf(const EnforcementEvent& event);

    // Queries the events again.
    void reload();
    bool loading() const { return loading_; }
    const std::vector<EnforcementEvent>& events() const { return events_; }
    // Title and subtitle of each shown row.
    QList<QPair<QString, QString>> rows() const;

  signals:
    void loaded();

  private:
    QCoro::Task<> load();
    void rebuild();

    std::string orgId_;
    std::vector<EnforcementEvent> events_;
    bool loading_ = true;
    bool answered_ = false;
    int generation_ = 0;
    KitText* heading_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
};

// The guard service for every user of this computer (the Windows build's AppLocker card): install and
// start it, or stop and remove it, each after the administrator prompt. The console's card, or
// (screen) the managed-mode screen's own card with its texts.
class AdvancedProtectionCard : public KitWidget {
    Q_OBJECT
  public:
    enum class Variant { console, screen };
    explicit AdvancedProtectionCard(Variant variant = Variant::console, QWidget* parent = nullptr);
    QCoro::Task<> run(bool apply);
    TavixButton* enableButton() const { return enable_; }
    TavixButton* disableButton() const { return disable_; }

  private:
    Variant variant_;
    bool running_ = false;
    TavixButton* enable_;
    TavixButton* disable_;
};

class AdminPanel : public KitWidget {
    Q_OBJECT
  public:
    // With the managed-mode state the Overview holds the organisation's sessions.
    AdminPanel(Organization org, std::function<QCoro::Task<>()> reload, ManagedModeProvider* state = nullptr,
               QWidget* parent = nullptr);

    // The seat pill's text ("4/10 devices"), none without a device limit.
    static std::optional<QString> seatText(const Organization& org);
    // The count has reached the limit (both known).
    static bool atSeatLimit(const Organization& org);

    const Organization& organization() const { return org_; }
    // A newer row of the same organisation (counts, name); the recent activity is queried again.
    void setOrganization(const Organization& org);
    int tab() const { return tab_; }
    void setTab(int tab);
    bool deleting() const { return deleting_; }
    // The side navigation (wide window) or the segmented control (narrow).
    bool wideConsole() const { return wide_; }
    // Wide: the section's controls scroll on their own and the panel fills the height it is given.
    void setFillHeight(bool on);
    QCoro::Task<> confirmDelete();

    QWidget* seatPill() const { return pill_; }
    QWidget* limitLine() const { return limitLine_; }
    // Entries of the side navigation or segments: [Overview, Devices].
    QList<QAbstractButton*> sectionButtons() const { return sectionButtons_; }
    OrgAnalyticsCard* analyticsCard() const { return analytics_; }
    EventsSection* eventsSection() const { return sessions_; }
    DeviceList* deviceList() const { return devices_; }
    EventList* eventList() const { return events_; }
    AdvancedProtectionCard* protectionCard() const { return protection_; }
    TavixButton* deleteButton() const { return delete_; }
    TavixButton* openSessionButton() const { return openSession_; }
    // "This device is enrolled in ..." with Leave, shown while this computer is enrolled.
    QWidget* thisDeviceRow() const { return thisDevice_; }
    TavixButton* leaveButton() const { return leave_; }
    QCoro::Task<> leaveThisDevice();
    QWidget* overviewSection() const { return overview_; }
    QWidget* devicesSection() const { return devicesPage_; }
    // The open delete dialog's field (tests), null when none is open.
    TavixTextField* deleteField() const { return deleteField_; }

  protected:
    void restyle() override;

  private:
    void refreshHeading();
    void arrangeConsole();
    QWidget* consoleContent();
    QWidget* buildOverview();
    QWidget* buildDevices();
    // The sessions block of the Overview section (none without the managed-mode state).
    QWidget* sessionsSection();
    void showTab();
    void refreshDeleteButton();
    QWidget* buildThisDevice();
    void refreshThisDevice();
    bool windowIsWide() const;

    Organization org_;
    std::function<QCoro::Task<>()> reload_;
    ManagedModeProvider* state_;
    bool deleting_ = false;
    int tab_ = 0;
    bool wide_ = false;
    bool fill_ = false;
    bool arranged_ = false;
    KitText* title_;
    QWidget* headRow_;
    QWidget* pill_ = nullptr;
    KitText* limitLine_;
    QWidget* console_;
    QWidget* overview_ = nullptr;
    QWidget* devicesPage_ = nullptr;
    QWidget* sections_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<QAbstractButton*> sectionButtons_;
    OrgAnalyticsCard* analytics_ = nullptr;
    EventsSection* sessions_ = nullptr;
    DeviceList* devices_ = nullptr;
    EventList* events_ = nullptr;
    AdvancedProtectionCard* protection_ = nullptr;
    TavixButton* delete_ = nullptr;
    TavixButton* openSession_ = nullptr;
    QBoxLayout* hintRow_ = nullptr;
    QPointer<TavixTextField> deleteField_;
    QWidget* thisDevice_ = nullptr;
    KitText* thisDeviceText_ = nullptr;
    TavixButton* leave_ = nullptr;
    bool leaving_ = false;
};

}  // namespace tavix
