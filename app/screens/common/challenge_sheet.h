#pragma once
// The price of a break in the strict modes: one generated challenge against the clock. A right
// answer in time earns a short break for that one app; a time-out (and a wrong answer at the easier
// difficulties) refuses it. While the app's cooldown runs no challenge starts: the sheet shows the
// refusal with the time left and grants nothing.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/models/block_challenge.h"
#include "app/models/user_model.h"
#include "app/screens/common/challenge_session.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/fade_effect.h"

class QVariantAnimation;

namespace tavix {

class TavixTextField;
class TavixButton;

class BlockChallengeSheet : public KitWidget {
    Q_OBJECT
  public:
    // cooldown: time left of a running cooldown (the sheet then only refuses). sessionBreak: the
    // sheet is the price of a focus session's break of that length (the whole session's blocking
    // lifts), not of one app's unblock, and says so.
    BlockChallengeSheet(std::string key, ChallengeDifficulty difficulty, OnboardingProfile profile,
                        std::optional<std::chrono::milliseconds> cooldown = std::nullopt,
                        RandomSource random = {}, QWidget* parent = nullptr,
                        std::optional<std::chrono::minutes> sessionBreak = std::nullopt);
    ~BlockChallengeSheet() override;

    // Shows the sheet (a tap outside does not close it); the earned break, or none.
    static QCoro::Task<std::optional<std::chrono::minutes>> show(
        QWidget* context, std::string key, ChallengeDifficulty difficulty, OnboardingProfile profile,
        std::optional<std::chrono::minutes> sessionBreak = std::nullopt);
    // What a win gives, as the sheet promises it.
    QString promiseText() const;
    // Tests give the challenges a fixed random source.
    static void setRandomForTests(RandomSource random);

    const ChallengeSession* session() const { return session_.get(); }
    bool refusedByCooldown() const { return cooldownOnly_; }
    QString messageText() const;
    QString attemptText() const;
    TavixTextField* answerField() const { return field_; }
    // The "Submit" button and the Enter key.
    void submit();
    void tick();
    // The countdown's caption ("TIME LEFT", "TIME ALMOST UP") and time as shown.
    QString timeCaptionText() const;
    QString timeText() const;
    QColor countdownColour() const;
    // Whether the challenge's display text is meant to be seen, and the opacity of its box now.
    bool codeVisible() const { return codeVisible_; }
    double codeOpacity() const;
    QWidget* codeBox() const { return codeBox_; }

    static QString timeLabel(std::chrono::milliseconds left);
    static bool almostUp(std::chrono::milliseconds left);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void build();
    void finishWith(bool startCooldown);
    QCoro::Task<> finishTask(bool won);
    QCoro::Task<> loadIntro();
    void close(std::optional<QVariant> result);
    void restyleCountdown();
    void setCodeVisible(bool visible);

    std::string key_;
    ChallengeDifficulty difficulty_;
    OnboardingProfile profile_;
    std::unique_ptr<ChallengeSession> session_;
    bool cooldownOnly_ = false;
    std::optional<std::chrono::milliseconds> cooldown_;
    std::optional<std::chrono::minutes> sessionBreak_;
    QString attempt_;
    QString message_;
    QTimer ticker_;
    QWidget* content_ = nullptr;
    TavixTextField* field_ = nullptr;
    class KitText* timeText_ = nullptr;
    class KitText* timeCaption_ = nullptr;
    class KitText* attemptLine_ = nullptr;
    QWidget* bar_ = nullptr;
    bool almostUp_ = false;
    QWidget* codeBox_ = nullptr;
    QPointer<ui::FadeEffect> codeEffect_;
    QPointer<QVariantAnimation> codeFade_;
    bool codeVisible_ = true;
    int generation_ = -1;
    std::int64_t codeShownAtNanos_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
