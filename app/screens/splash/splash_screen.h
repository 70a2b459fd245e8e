#pragma once
// The page at "/": a short intro while the profile and today's sessions load, at least 1.7 s in
// all, then the one route that fits: sign-in, profile completion, the focus screen after a session
// that just completed, or the dashboard.
#include <qcoro/qcorotask.h>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

#include "app/widgets/kit_base.h"

class QGraphicsEffect;
class QVariantAnimation;

namespace tavix {

class SplashScreen : public KitWidget {
    Q_OBJECT
  public:
    explicit SplashScreen(QWidget* parent = nullptr);
    ~SplashScreen() override;

    // The first match: nobody signed in "/auth"; profile not finished "/complete-profile"; a completed
    // session "/focus"; a launch link's route; else "/dashboard".
    static QString chooseRoute(bool signedIn, bool onboardingComplete, bool focusCompleted,
                               const std::optional<QString>& launchRoute);

    // The minimum wait; a test replaces it (a manual delay on a fake clock). Empty restores it.
    using Delay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;
    static void setDelay(Delay delay);

    // Where the splash went (empty until it routed), for tests.
    QString routedTo() const { return routedTo_; }
    static constexpr int kIntroMs = 1400;
    static constexpr int kMinimumMs = 1700;

  protected:
    void paintEvent(QPaintEvent*) override;
    void restyle() override;

  private:
    QCoro::Task<> bootstrap();
    static QCoro::Task<> requestNotificationPermissionOnce();

    QWidget* mark_ = nullptr;
    QWidget* markBox_ = nullptr;
    KitText* tagline_ = nullptr;
    QWidget* spinner_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* bottomGap_ = nullptr;
    QPointer<QGraphicsEffect> fade_;  // the intro effect, until the intro ends
    QVariantAnimation* intro_ = nullptr;
    QString routedTo_;
};

}  // namespace tavix
