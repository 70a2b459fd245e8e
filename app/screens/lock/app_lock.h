/*
 * Divides the lock among widgets that keep separate state and meet only at their edges. The screen
 * reports success through a callback or by closing its page, the gate swaps what its stack shows,
 * and the card reloads the setting after a page closes. Slow steps are coroutines, private in the
 * screen and the gate but public in the card, where a caller can await them. Signals tell
 * listeners when a check, a decision or a reload has ended.
 */
#pragma once
// The PIN lock's screens: the full-page 4-digit PIN entry (unlock, create, confirm removal), the
// gate that shows it instead of the app at start while a PIN is set, and the profile card that
// sets, changes and removes the PIN.
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/widgets/kit_base.h"

class QGridLayout;
class QStackedLayout;
class QTimer;

namespace tavix {

class TavixButton;
class TavixSkeleton;
namespace ui {
class IconView;
}

// Picks what a full entry does: check it, store it after a matching repeat, or check it and clear
// the stored PIN.
enum class PinGateMode { unlock, create, confirmToRemove };

class PinDots : public KitWidget {
    Q_OBJECT
  public:
    explicit PinDots(QWidget* parent = nullptr);
    // Replaces all three values and repaints. The first filled dots are solid; a count of 4 or
    // more fills the row.
    void setState(int filled, bool error, const QColor& accent);
    int filled() const { return filled_; }
    bool error() const { return error_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int filled_ = 0;
    bool error_ = false;
    QColor accent_;
};

class PinGateScreen : public KitWidget {
    Q_OBJECT
  public:
    PinGateScreen(PinGateMode mode, const QString& title, std::function<void()> onUnlocked = {},
                  QWidget* parent = nullptr);
    ~PinGateScreen() override;

    PinGateMode mode() const { return mode_; }
    bool isCreating() const { return mode_ == PinGateMode::create; }
    QString entered() const { return entered_; }
    std::optional<QString> errorText() const { return error_; }
    bool busy() const { return busy_; }

    void onDigit(const QString& digit);
    void onDelete();
    QColor accent() const;

  signals:
    // Emitted when a check or store has ended (tests wait for it).
    void settled();

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    QCoro::Task<> submit();
    QCoro::Task<> tryBiometric();
    void finish();
    void setError(std::optional<QString> text);
    void refresh();
    void tickWait();

    PinGateMode mode_;
    // Empty when the screen is a pushed page, which then closes itself on success.
    std::function<void()> onUnlocked_;
    QString entered_;
    // Set only in create mode between the two rounds; having a value means that the next entry is
    // the repeat.
    std::optional<QString> firstEntry_;
    std::optional<QString> error_;
    bool busy_ = false;
    // End of the wait in clock milliseconds, or 0 when none is running.
    std::int64_t waitUntilMs_ = 0;
    QTimer* waitTimer_ = nullptr;
    ui::IconView* icon_ = nullptr;
    KitText* title_ = nullptr;
    PinDots* dots_ = nullptr;
    KitText* errorLine_ = nullptr;
    QWidget* column_ = nullptr;
};

// Placed around the router's pages: decides once, at creation, whether the app is locked.
class AppLockGate : public QWidget {
    Q_OBJECT
  public:
    // Stays undecided until the first check has ended, so it must not be read as unlocked.
    enum class Locked { undecided, yes, no };
    explicit AppLockGate(QWidget* child, QWidget* parent = nullptr);
    Locked locked() const { return locked_; }
    PinGateScreen* pinScreen() const { return pin_; }

  signals:
    void lockedChanged();

  private:
    QCoro::Task<> evaluate();
    void setLocked(Locked value);

    QWidget* child_;
    QWidget* blank_;
    // Guarded because the screen is deleted after unlocking, while the gate lives on; pinScreen()
    // is then null.
    QPointer<PinGateScreen> pin_;
    QStackedLayout* stack_;
    Locked locked_ = Locked::undecided;
};

class AppLockCard : public KitWidget {
    Q_OBJECT
  public:
    explicit AppLockCard(QWidget* parent = nullptr);
    bool loading() const { return loading_; }
    bool pinSet() const { return pinSet_; }
    bool biometricShown() const;

    QCoro::Task<> refresh();
    QCoro::Task<> setPin();
    QCoro::Task<> removePin();

  signals:
    void refreshed();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void rebuild();

    // True until the first refresh completes. Until then pinSet_ holds only its default, not an
    // answer.
    bool loading_ = true;
    bool pinSet_ = false;
    bool biometricEnabled_ = false;
    bool biometricAvailable_ = false;
    ui::IconView* icon_ = nullptr;
    KitText* line_ = nullptr;
    TavixSkeleton* skeleton_ = nullptr;
    QWidget* switchRow_ = nullptr;
    TavixButton* setButton_ = nullptr;
    TavixButton* changeButton_ = nullptr;
    TavixButton* removeButton_ = nullptr;
};

}  // namespace tavix
