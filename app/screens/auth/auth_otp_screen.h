#pragma once
// The screen on which the user types the 8-digit code the backend e-mailed: it confirms a new
// account (and then hands over to the sign-in page's completion) or sets a new password.
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QStackedLayout>

#include <functional>
#include <memory>
#include <optional>

#include "app/widgets/kit_base.h"

namespace tavix {

class AuthBanner;
class BusyButton;
class ObsidianIconButton;
class PeriodicTimer;
class TavixButton;
class TavixSyncOverlay;
class TavixTextField;

enum class AuthOtpMode { verifyEmail, resetPassword };

class AuthOtpScreen : public KitWidget {
    Q_OBJECT
  public:
    // onVerified: the hand-over after a verification, true when it went on (the router leaves this
    // screen behind), false when it failed.
    AuthOtpScreen(AuthOtpMode mode, const QString& email, std::function<QCoro::Task<bool>()> onVerified = {},
                  std::optional<QString> initialMessage = std::nullopt, QWidget* parent = nullptr);
    ~AuthOtpScreen() override;

    AuthOtpMode mode() const { return mode_; }
    QString code() const;
    int resendSeconds() const { return resendSeconds_; }
    bool verified() const { return verified_; }
    std::optional<QString> statusMessage() const { return status_; }
    bool statusIsSuccess() const { return statusIsSuccess_; }
    QString resendLabel() const;

    QCoro::Task<> submit();
    QCoro::Task<> resend();

  signals:
    void settled();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void onTokenChanged(const QString& text);
    void submitIfReady();
    void startResendCooldown();
    void setMessage(const QString& text, bool success = false);
    void refresh();
    void followSync();

    AuthOtpMode mode_;
    QString email_;
    std::function<QCoro::Task<bool>()> onVerified_;
    bool autoSubmitting_ = false;
    QString lastCode_;
    bool verified_ = false;
    std::optional<QString> status_;
    bool statusIsSuccess_ = true;
    int resendSeconds_ = 0;
    std::unique_ptr<PeriodicTimer> resendTimer_;

    QWidget* panel_ = nullptr;
    QWidget* card_ = nullptr;
    QWidget* row_ = nullptr;
    ObsidianIconButton* back_ = nullptr;
    TavixTextField* codeField_ = nullptr;
    TavixTextField* passwordField_ = nullptr;
    AuthBanner* statusBox_ = nullptr;
    BusyButton* primary_ = nullptr;
    TavixButton* resendButton_ = nullptr;
    TavixSyncOverlay* overlay_ = nullptr;
    QStackedLayout* stack_ = nullptr;
};

// The current step of a sync overlay for the user state's account-sync status.
int syncStepFor(int status);

}  // namespace tavix
