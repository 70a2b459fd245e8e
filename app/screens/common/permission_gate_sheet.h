#pragma once
// The permission gate: lists the enforcement permissions that are missing, lets the user grant each
// from its row (on this desktop: install and start the guard service with administrator rights),
// re-checks after a grant and on every return to the foreground, and closes by itself once nothing
// is missing. Its answer tells the caller whether blocking can go ahead.
#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <vector>

#include "app/services/enforcement/device_protection.h"
#include "app/widgets/kit_base.h"

class QVBoxLayout;

namespace tavix {

class PrimaryPillButton;

class PermissionGateSheet : public KitWidget {
    Q_OBJECT
  public:
    // decline: the foot button's label while a critical permission is missing; it says what the
    // caller does with the false answer ("Don't start the session" where nothing starts).
    PermissionGateSheet(std::vector<EnforcementPermission> missing, bool asDialog, QWidget* parent = nullptr,
                        QString decline = defaultDecline());
    ~PermissionGateSheet() override;

    // "Continue without blocking": for callers that go on without blocking.
    static QString defaultDecline() { return QStringLiteral("Continue without blocking"); }

    // True at once for an empty list; otherwise the gate's answer (dismissed = false). A window at
    // least 720 wide shows it as a dialog, a narrower one as a bottom sheet.
    static QCoro::Task<bool> show(QWidget* context, std::vector<EnforcementPermission> missing,
                                  QString decline = defaultDecline());

    const std::vector<EnforcementPermission>& missing() const { return missing_; }
    bool asDialog() const { return asDialog_; }
    bool anyCritical() const;
    QCoro::Task<> recheck();
    QCoro::Task<> request(EnforcementPermission permission);
    // The row's button of a permission (tests).
    QAbstractButton* buttonFor(EnforcementPermission permission) const;
    QAbstractButton* footButton() const { return foot_; }
    QAbstractButton* closeButton() const { return close_; }
    QString titleText() const;

    static QString label(EnforcementPermission p);
    static QString description(EnforcementPermission p);
    static bool isCritical(EnforcementPermission p);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();
    void finish(bool result);
    bool shown() const;
    QColor headerColour() const;

    std::vector<EnforcementPermission> missing_;
    bool asDialog_;
    bool closed_ = false;
    QString decline_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* rowsCard_ = nullptr;
    class KitText* title_ = nullptr;
    class KitText* bodyText_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QAbstractButton* foot_ = nullptr;
    QWidget* headerIcon_ = nullptr;
    std::vector<std::pair<EnforcementPermission, QAbstractButton*>> buttons_;
};

}  // namespace tavix
