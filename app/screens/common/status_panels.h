#pragma once
// Ready-made panels that show one piece of the user's state each: the account sync strip, the
// enforcement permissions with a switch for each missing one, today's most-used apps as bars, and
// the level card.
#include <QAbstractButton>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/user_model.h"
#include "app/services/enforcement/device_protection.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class ObsidianProgressBar;
class UserProvider;
class ObsidianSurface;
class TavixButton;
namespace ui {
class IconView;
}

// What the account sync card reads of the user state.
struct AccountSyncState {
    enum class Status { idle, syncing, synced, needsAttention };
    Status status = Status::idle;
    std::optional<QString> message;
    bool pending = false;
    QString lastSyncLabel = QStringLiteral("Account synced.");
    bool signedIn = false;
};

class AccountSyncStatusCard : public KitWidget {
    Q_OBJECT
  public:
    explicit AccountSyncStatusCard(bool compact, QWidget* parent = nullptr);
    void setState(const AccountSyncState& state);
    // The "RETRY" action (the user state's retry of the pending sync).
    void setOnRetry(std::function<void()> retry) { onRetry_ = std::move(retry); }
    // Shows the user state's account sync and retries through it; follows its changes.
    void follow(UserProvider& user);

    bool showsStrip() const { return shown_; }
    QString text() const;
    QColor color() const { return color_; }
    ui::IconView* icon() const { return icon_; }
    TavixButton* retryButton() const { return retry_; }

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();
    bool compact_;
    AccountSyncState state_;
    bool shown_ = false;
    QColor color_;
    ui::IconView* icon_;
    KitText* text_;
    TavixButton* retry_;
    std::function<void()> onRetry_;
};

// The switch of a permission row.
class PermissionSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit PermissionSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 26}; }

  protected:
    void paintEvent(QPaintEvent*) override;
};

QString permissionLabel(EnforcementPermission p);
QString permissionDescription(EnforcementPermission p);
bool permissionCritical(EnforcementPermission p);

class PermissionStatusPanel : public KitWidget {
    Q_OBJECT
  public:
    using StatusSource = std::function<QCoro::Task<std::vector<PermissionStatus>>()>;
    using Requester = std::function<QCoro::Task<std::optional<std::string>>(EnforcementPermission)>;
    // Sources default to EnforcementReadiness.
    explicit PermissionStatusPanel(StatusSource statuses = {}, Requester request = {},
                                   QWidget* parent = nullptr);
    QCoro::Task<> refresh();

    bool loaded() const { return loaded_; }
    const std::vector<PermissionStatus>& statuses() const { return statuses_; }
    KitText* summary() const { return summary_; }
    // Shown when the guard spares this account's programs (TAVIX runs as root).
    KitText* shieldOnlyNote() const { return shieldOnly_; }
    QWidget* rowAt(int i) const;

  private:
    void rebuild();
    QCoro::Task<> switchOn(EnforcementPermission p);

    StatusSource source_;
    Requester request_;
    std::vector<PermissionStatus> statuses_;
    bool loaded_ = false;
    ObsidianSurface* surface_;
    KitText* summary_;
    KitText* shieldOnly_ = nullptr;
    QWidget* rows_;
};

struct AppUsageEntry {
    QString name;
    std::optional<QString> iconBase64;
    std::int64_t seconds = 0;
    bool isDistracting = false;
    QString shortLabel() const;
};

class AppUsageList : public KitWidget {
    Q_OBJECT
  public:
    AppUsageList(std::vector<AppUsageEntry> entries, int limit, QWidget* parent = nullptr);
    // The rows shown, in order.
    const std::vector<AppUsageEntry>& shown() const { return shown_; }
    bool showsEmptyText() const { return shown_.empty(); }
    // Bar fill of row i (0..1), and its colour.
    double barValue(int i) const;
    QColor barColor(int i) const;
    QString initialOf(int i) const;

  private:
    std::vector<AppUsageEntry> shown_;
    std::vector<ObsidianProgressBar*> bars_;
};

class XpLevelCard : public KitWidget {
    Q_OBJECT
  public:
    XpLevelCard(const UserModel& user, std::function<void()> onTap, QWidget* parent = nullptr);
    KitText* levelLine() const { return levelLine_; }
    KitText* xpLine() const { return xpLine_; }
    KitText* nextLine() const { return nextLine_; }
    ObsidianProgressBar* bar() const { return bar_; }

  protected:
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    std::function<void()> onTap_;
    KitText* levelLine_;
    KitText* xpLine_;
    KitText* nextLine_;
    ObsidianProgressBar* bar_;
};

}  // namespace tavix
