#pragma once
// The managed-mode page: the organisation summary for a user with organisations, the enrolled-device
// view, or the entry view (a chooser between joining a session and setting up an organisation).
#include <QPointer>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/screens/managed/admin_panel.h"
#include "app/screens/managed/events_section.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/widgets/obsidian_scaffold.h"

class QComboBox;

namespace tavix {

class ManagedModeProvider;
class TavixButton;
class TavixTextField;

// A scanned or pasted text: (code, session id) for a session payload
// "TAVIX:SESSION:<id>:<code>", else (the enrolment code rule's code, none).
std::pair<std::string, std::optional<std::string>> parseManagedQr(const std::string& text);
// Drops an optional "TAVIX:ENROLL:" and gives the code in upper case.
std::string parseScannedEnrollCode(const std::string& text);
// Upper case by the locale-independent Unicode mapping.
QString managedUpper(const QString& text);

class ManagedModeScreen final : public ObsidianScaffold {
    Q_OBJECT
  public:
    explicit ManagedModeScreen(ManagedModeProvider& state, QWidget* parent = nullptr);
    ~ManagedModeScreen() override;

    enum class View { loading, admin, entry, enrolled };
    View view() const;
    const std::optional<std::string>& intent() const { return intent_; }
    const std::vector<Organization>& orgs() const { return orgs_; }
    const std::optional<std::string>& selectedOrgId() const { return selectedOrgId_; }
    const std::optional<std::string>& pendingSessionId() const { return pendingSessionId_; }
    void setPendingSessionId(std::optional<std::string> id) { pendingSessionId_ = std::move(id); }

    TavixTextField* codeField() const { return code_; }
    TavixTextField* deviceNameField() const { return deviceName_; }
    TavixTextField* orgNameField() const { return orgName_; }

    QCoro::Task<> loadOrgs();
    // The selected organisation's sessions (admin view only).
    EventsSection* sessionsSection() const { return panel_ ? panel_->eventsSection() : nullptr; }
    // The admin console of the selected organisation (admin view only).
    AdminPanel* adminPanel() const { return panel_; }
    QCoro::Task<> createOrg();
    QCoro::Task<> enroll();
    QCoro::Task<> grantEnforcementPermissions();
    // The enrolled card's Refresh: refreshes the policy and says what came of it.
    QCoro::Task<> refreshFromCard();
    QCoro::Task<> prefillDeviceName();
    void setIntent(std::optional<std::string> intent);
    void rebuild();

  protected:
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void toast(const QString& text);
    void scheduleRebuild();
    QWidget* entryView();
    QWidget* enrolledView();
    QWidget* adminView();
    QWidget* joinCard();
    QWidget* createCard();
    QWidget* appLockerCard();
    QWidget* enrolledCard();
    QWidget* backBar(const QString& label);
    void keepFields();
    // The admin console fills the page's height (a wide desktop window): the page itself does not scroll.
    bool adminFillsHeight() const;

    ManagedModeProvider& state_;
    TavixTextField* code_;
    TavixTextField* deviceName_;
    TavixTextField* orgName_;
    std::vector<Organization> orgs_;
    std::optional<std::string> selectedOrgId_;
    bool fill_ = false;
    // Kept across rebuilds while the same organisation is selected.
    QPointer<AdminPanel> panel_;
    bool loading_ = true;
    std::optional<std::string> pendingSessionId_;
    std::optional<std::string> intent_;
    bool started_ = false;
    bool rebuildQueued_ = false;
    bool refreshing_ = false;
    int width_ = -1;
};

}  // namespace tavix
