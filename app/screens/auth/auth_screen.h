#pragma once
// The page of "/auth": sign-up (first), sign-in with "Remember me", Google sign-in and password
// recovery; after a sign-in it covers itself with the account-sync overlay and runs the router's
// after-sign-in work.
#include <qcoro/qcorotask.h>
#include <QPointer>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/services/auth/auth_service.h"
#include "app/widgets/kit_base.h"
#include "engine/async.h"

class QCheckBox;
class QStackedLayout;
class QVBoxLayout;
class QScrollArea;

namespace tavix {

class AuthBanner;
class BusyButton;
class TavixButton;
class TavixCheckBox;
class TavixSyncOverlay;
class TavixTextField;

class AuthScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit AuthScreen(std::function<QCoro::Task<>()> onAuthenticated, QWidget* parent = nullptr);
    ~AuthScreen() override;

    static bool isValidEmail(const QString& text);

    bool isSignUp() const { return isSignUp_; }
    bool completing() const { return completing_; }
    bool showSyncOverlay() const { return showSyncOverlay_; }
    bool rememberEmail() const { return rememberEmail_; }
    std::optional<QString> localError() const { return localError_; }
    std::optional<QString> localSuccess() const { return localSuccess_; }
    QString onboardingName() const { return onboardingName_; }
    // The error banner's text as shown (the page's own, else the provider's).
    QString errorBannerText() const;
    QString headingText() const;

    QCoro::Task<> submitSignUp();
    QCoro::Task<> signInWithPassword();
    QCoro::Task<> signInWithGoogle();
    // The after-sign-in work and the way on; true once it has handed over (the router went on),
    // also when it joined a completion already running that did.
    QCoro::Task<bool> completeAuth();
    QCoro::Task<> openPasswordReset();
    void switchMode(bool toSignUp);

  signals:
    // A request of the page has ended (tests wait for it).
    void settled();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    // At the start a returning user's page turns to the sign-in form.
    QCoro::Task<> loadRememberedEmail(bool atStart = false);
    QCoro::Task<> saveRememberedEmail();
    QCoro::Task<> openEmailCode(QString email, QString message);
    void restoreOnboardingName();
    void setLocalError(const QString& text);
    void setLocalSuccess(const QString& text);
    void showAuthMessage(const QString& text, bool success = false);
    void onAuthEvent(const AuthState& state);
    void refresh();
    void arrange();
    void fitHeight();

    std::function<QCoro::Task<>()> onAuthenticated_;
    bool isSignUp_ = true;
    bool touched_ = false;  // the user has picked a form
    bool completing_ = false;
    bool showSyncOverlay_ = false;
    bool rememberEmail_ = true;
    QString onboardingName_;
    std::optional<QString> localError_;
    std::optional<QString> localSuccess_;
    std::optional<std::string> unverifiedEmail_;
    std::optional<AsyncResult<bool>> running_;
    bool handedOver_ = false;
    AuthStateStream::Subscription subscription_;

    QWidget* brandPanel_ = nullptr;
    QWidget* card_ = nullptr;
    QWidget* cardBody_ = nullptr;
    QWidget* form_ = nullptr;
    QWidget* cardDivider_ = nullptr;
    QWidget* row_ = nullptr;
    QWidget* narrowColumn_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* strip_ = nullptr;
    TavixButton* signUpTab_ = nullptr;
    TavixButton* signInTab_ = nullptr;
    KitText* heading_ = nullptr;
    KitText* subheading_ = nullptr;
    TavixButton* google_ = nullptr;
    AuthBanner* success_ = nullptr;
    AuthBanner* error_ = nullptr;
    TavixTextField* email_ = nullptr;
    TavixTextField* password_ = nullptr;
    QWidget* rememberRow_ = nullptr;
    TavixCheckBox* remember_ = nullptr;
    TavixButton* forgot_ = nullptr;
    BusyButton* primary_ = nullptr;
    TavixSyncOverlay* overlay_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    bool wide_ = false;
    QVBoxLayout* inner_ = nullptr;
    std::vector<std::pair<class QSpacerItem*, int>> gaps_;
    std::optional<bool> short_;  // whether the gaps are those of a short window (none before the first fit)
};

}  // namespace tavix
