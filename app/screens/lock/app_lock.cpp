/*
 * Collects a 4-digit PIN, has AppLockService check or store it, and keeps the app's content hidden
 * until the lock is decided. Pad and keyboard digits meet in onDigit, whose fourth digit starts
 * submit; that coroutine ends in finish, an error line or a timed wait. finish runs the callback
 * given by the gate, or pops the page that the card pushed, after which the card reads the stored
 * state again. Widgets can die while a coroutine is suspended, so each coroutine holds a QPointer
 * to its widget and tests it before touching members after an await.
 */
#include "app/screens/lock/app_lock.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/providers/app_state.h"
#include "app/services/app_lock/app_lock_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "common/clock.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/icon.h"
#include "engine/ui/navigator.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kBackspace{0xe14a};

QColor errorRed() {
    return QColor::fromRgba(0xFFE74C3C);
}

// Rounds up to whole seconds, so the text never promises less time than is left: 1 ms gives 1 s,
// 1001 ms gives 2 s and 30000 ms gives 30 s. The lower bound of 1 keeps a zero or negative rest
// from showing as "0 s".
QString waitText(std::int64_t millis) {
    const std::int64_t seconds = std::max<std::int64_t>(1, (millis + 999) / 1000);
    return QStringLiteral("Too many wrong PINs. Try again in %1 s.").arg(seconds);
}

}  // namespace

// ---- Dots ----

PinDots::PinDots(QWidget* parent) : KitWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PinDots::setState(int filled, bool error, const QColor& accent) {
    filled_ = filled;
    error_ = error;
    accent_ = accent;
    update();
}

// Each dot takes 34 units, its 16 plus a 9 gap on both sides, so the width matches the total that
// paintEvent centres. Change the three numbers together.
QSize PinDots::sizeHint() const {
    const R r = R::of(this);
    return QSize(static_cast<int>(4 * r.dp(34)), static_cast<int>(r.dp(24)));
}

void PinDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double d = r.dp(16), gap = r.dp(9);
    const double total = 4 * d + 8 * gap;
    // Centres the row and skips the first dot's left gap. At scale 1 in a 300 px wide widget the
    // total is 136, so the first dot starts at 82 + 9 = 91 and the next at 125.
    double x = (width() - total) / 2 + gap;
    const double y = (height() - d) / 2;
    QColor ring = error_ ? errorRed() : colors::withAlpha(accent_, 0.6);
    for (int i = 0; i < 4; ++i) {
        QRectF box(x, y, d, d);
        p.setPen(QPen(ring, 1.6));
        p.setBrush(i < filled_ ? QBrush(accent_) : Qt::NoBrush);
        // The inset is half the 1.6 pen width, which keeps the stroke inside the dot's box.
        p.drawEllipse(box.adjusted(0.8, 0.8, -0.8, -0.8));
        x += d + 2 * gap;
    }
}

// ---- PIN screen ----

PinGateScreen::PinGateScreen(PinGateMode mode, const QString& title, std::function<void()> onUnlocked,
                             QWidget* parent)
    : KitWidget(parent), mode_(mode), onUnlocked_(std::move(onUnlocked)) {
    setObjectName(QStringLiteral("PinGateScreen"));
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    column_ = new QWidget();
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(14);
    icon_ = new ui::IconView(icons::lock, 38);
    col->addWidget(icon_, 0, Qt::AlignHCenter);
    title_ = new KitText(title, [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(20)).withWeight(700).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    title_->setObjectName(QStringLiteral("PinTitle"));
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    col->addWidget(title_);
    dots_ = new PinDots();
    col->addWidget(dots_);
    errorLine_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(R::of(w).sp(13)).withWeight(600).withColor(errorRed());
    });
    errorLine_->setObjectName(QStringLiteral("PinError"));
    errorLine_->setAlignment(Qt::AlignHCenter);
    // A fixed height keeps the keypad from moving when an error appears or goes away.
    errorLine_->setFixedHeight(20);
    col->addWidget(errorLine_);
    auto* keypad = new QWidget();
    keypad->setObjectName(QStringLiteral("Keypad"));
    auto* grid = new QGridLayout(keypad);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(12);
    const QString digits = QStringLiteral("123456789");
    auto addDigit = [this, grid](const QString& d, int row, int colIndex) {
        auto* key = new TavixButton(TavixButton::Kind::Outlined, d);
        key->setObjectName(QStringLiteral("PinKey_") + d);
        key->setFullWidth(true);
        // The keys refuse focus so that a click leaves it on the screen itself, where
        // keyPressEvent reads the hardware keyboard.
        key->setFocusPolicy(Qt::NoFocus);
        key->setLabelStyle([](const QWidget* w) {
            return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(22)).withWeight(700).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        connect(key, &QAbstractButton::clicked, this, [this, d] { onDigit(d); });
        grid->addWidget(key, row, colIndex);
    };
    // Fills three rows of three in reading order: i = 5 is the digit 6, in row 1, column 2. The
    // zero goes below the 8, with the delete key to its right.
    for (int i = 0; i < 9; ++i) addDigit(digits.mid(i, 1), i / 3, i % 3);
    addDigit(QStringLiteral("0"), 3, 1);
    auto* del = new ObsidianIconButton(kBackspace);
    del->setObjectName(QStringLiteral("PinKeyDelete"));
    del->setFocusPolicy(Qt::NoFocus);
    connect(del, &QAbstractButton::clicked, this, [this] { onDelete(); });
    grid->addWidget(del, 3, 2, Qt::AlignCenter);
    col->addWidget(keypad);
    outer->addWidget(column_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    waitTimer_ = new QTimer(this);
    waitTimer_->setInterval(1000);
    connect(waitTimer_, &QTimer::timeout, this, [this] { tickWait(); });
    if (mode_ == PinGateMode::unlock) {
        // Nothing leaves the unlock page but the right PIN.
        ui::BackInterceptor::install(this, [] { return true; });
    }
    // Needs the icon, dots, error line and delete key built above, since it writes to each of
    // them.
    refresh();
    // The biometric question waits for the next turn of the event loop, so it starts only after
    // the constructor has returned. It does nothing outside unlock mode.
    QPointer<PinGateScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) fireAndForget(self->tryBiometric(), "[AppLock] biometric");
    });
}

PinGateScreen::~PinGateScreen() = default;

// Read from the user's current discipline mode at each call, so a refresh picks up a changed mode.
// The app state must exist before a screen is built, because the constructor already gets here
// through refresh.
QColor PinGateScreen::accent() const {
    return modeAccent(QString::fromStdString(AppStateScope::instance().user().user().disciplineMode));
}

// Takes the focus whenever the page is shown, so digits can be typed without clicking first.
void PinGateScreen::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    setFocus(Qt::OtherFocusReason);
}

void PinGateScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    const R r = R::of(this);
    // The column is at most 380 px wide and keeps 20 units free on each side; below 200 px it
    // stops shrinking.
    const int w = static_cast<int>(std::min<double>(380, width() - 2 * r.dp(20)));
    column_->setFixedWidth(std::max(200, w));
    // The 24 is the two 12 px gaps between three columns. A 360 px column gives keys 112 px wide
    // and, at the 1.6 ratio, 70 px high. In a window 400 px high the second limit is (400 - 220) /
    // 4 - 12 = 33, so the floor of 36 applies.
    const int keyW = (column_->width() - 24) / 3;
    // Keys 1.6 times as wide as high, and never taller than the window allows.
    const int keyH = std::max(36, std::min(static_cast<int>(keyW / 1.6), (height() - 220) / 4 - 12));
    for (auto* key : column_->findChildren<TavixButton*>()) key->setFixedHeight(keyH);
    if (auto* del = column_->findChild<ObsidianIconButton*>(QStringLiteral("PinKeyDelete"))) del->setFitBox(keyH);
    refresh();
}

// The one place that copies the entry, error and accent into the child widgets. Code that changes
// entered_ or error_ has to call it, directly or through setError, or the page goes on showing the
// old state.
void PinGateScreen::refresh() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TavixPalette::tavixPageBackground(this));
    setPalette(pal);
    const QColor a = accent();
    icon_->setColor(a);
    dots_->setState(static_cast<int>(entered_.size()), error_.has_value(), a);
    errorLine_->setText(error_.value_or(QString()));
    if (auto* del = column_->findChild<ObsidianIconButton*>(QStringLiteral("PinKeyDelete")))
        del->setIconColor(TavixPalette::tavixOnSurface(this));
}

void PinGateScreen::setError(std::optional<QString> text) {
    error_ = std::move(text);
    refresh();
}

void PinGateScreen::onDigit(const QString& digit) {
    // Digits are dropped while a PIN is being checked, once four are in, and until tickWait has
    // set waitUntilMs_ back to 0. Without the busy test, typing during an await could start a
    // second submit.
    if (busy_ || entered_.size() >= 4 || waitUntilMs_ > 0) return;
    entered_ += digit;
    // The first digit of a new try clears the message left by the last one.
    error_.reset();
    refresh();
    if (entered_.size() == 4) fireAndForget(submit(), "[AppLock] submit");
}

void PinGateScreen::onDelete() {
    // No test for the wait is needed: submit empties the entry before a wait begins, and onDigit
    // adds nothing until it is over.
    if (busy_ || entered_.isEmpty()) return;
    entered_.chop(1);
    refresh();
}

void PinGateScreen::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete) {
        onDelete();
        return;
    }
    const QString t = e->text();
    // The length test matters because contains() is true for an empty string, which is the text of
    // keys such as Shift. Other keys go on to the base class.
    if (t.size() == 1 && QStringLiteral("0123456789").contains(t)) {
        onDigit(t);
        return;
    }
    KitWidget::keyPressEvent(e);
}

void PinGateScreen::tickWait() {
    // The rest is worked out from the stored end time rather than counted down, so a late or
    // skipped tick does not lengthen the wait.
    const std::int64_t left = waitUntilMs_ - Clock::instance().nowMillis();
    if (left <= 0) {
        // Zero means that no wait is running, and this is what lets onDigit accept digits again.
        waitUntilMs_ = 0;
        waitTimer_->stop();
        setError(std::nullopt);
        emit settled();
        return;
    }
    setError(waitText(left));
}

// Handles a full entry in each of the three modes. Create mode needs two equal entries, while the
// other two modes ask the service once. Paths that stay on the page clear the entry and reset
// busy_ before they refresh; the paths that succeed leave busy_ set, so no more digits get in
// while the page closes.
QCoro::Task<> PinGateScreen::submit() {
    QPointer<PinGateScreen> self(this);
    busy_ = true;
    const QString entry = entered_;
    try {
        if (mode_ == PinGateMode::create) {
            // The first round only remembers the entry and empties the dots. For example, 1234 is
            // kept in firstEntry_, and the next four digits are compared with it in the branch
            // below.
            if (!firstEntry_) {
                firstEntry_ = entry;
                entered_.clear();
                busy_ = false;
                refresh();
                emit settled();
                co_return;
            }
            if (*firstEntry_ == entry) {
                auto storing = AppLockService::setPin(entry.toStdString());
                co_await storing;
                if (!self) co_return;
                // Emitted before finish, which may lead to this page being removed; members must
                // not be used after that call.
                emit settled();
                finish();
                co_return;
            }
            // A mismatch drops both entries, so the user starts over with a new first PIN instead
            // of repeating one that may have been mistyped.
            firstEntry_.reset();
            entered_.clear();
            busy_ = false;
            setError(QStringLiteral("Those did not match. Start again."));
            emit settled();
            co_return;
        }
        PinCheck check;
        if (mode_ == PinGateMode::unlock) {
            auto checking = AppLockService::checkPin(entry.toStdString());
            check = co_await checking;
        } else {
            // The service checks and clears in one call, so the card that opened this page has
            // nothing left to delete.
            auto clearing = AppLockService::clearPinChecked(entry.toStdString());
            check = co_await clearing;
        }
        if (!self) co_return;
        if (check.ok()) {
            emit settled();
            finish();
            co_return;
        }
        entered_.clear();
        busy_ = false;
        if (check.outcome == PinCheck::Outcome::waiting) {
            // Turns the length of the wait into an end time for tickWait and shows the first text
            // at once, as the timer does not fire until a second later.
            waitUntilMs_ = Clock::instance().nowMillis() + check.waitMillis;
            waitTimer_->start();
            setError(waitText(check.waitMillis));
        } else {
            setError(QStringLiteral("Wrong PIN."));
        }
        emit settled();
    } catch (const std::exception& ex) {
        // A store that fails must not leave the page stuck: show it and let the user try again.
        log::debug(std::string("[AppLock] store error: ") + ex.what());
        // The exception may arrive after the page is gone, so the pointer is tested here too.
        if (!self) co_return;
        entered_.clear();
        firstEntry_.reset();
        busy_ = false;
        setError(QStringLiteral("Could not save your PIN: %1").arg(QString::fromUtf8(ex.what())));
        emit settled();
    }
}

QCoro::Task<> PinGateScreen::tryBiometric() {
    if (mode_ != PinGateMode::unlock) co_return;
    QPointer<PinGateScreen> self(this);
    const bool enabled = co_await AppLockService::biometricEnabled();
    // The page may close during either await: a PIN typed meanwhile can finish it first. A refused
    // or failed biometric check changes nothing, and the PIN pad stays usable.
    if (!enabled || !self) co_return;
    const bool ok = co_await AppLockService::authenticateBiometric();
    if (ok && self) finish();
}

// With a callback the owner decides what happens to the screen, as the gate does, whose PIN screen
// is not a pushed page. Without one, the page pops itself with true as its result.
void PinGateScreen::finish() {
    if (onUnlocked_) {
        onUnlocked_();
        return;
    }
    ui::Navigator::popPage(this, QVariant(true));
}

// ---- Gate ----

AppLockGate::AppLockGate(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    setObjectName(QStringLiteral("AppLockGateView"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    blank_ = new QWidget();
    blank_->setObjectName(QStringLiteral("AppLockBlank"));
    blank_->setAutoFillBackground(true);
    stack_->addWidget(blank_);
    stack_->addWidget(child_);
    // The blank page stands in until evaluate has decided, so the app's content is not shown
    // before the answer is known.
    stack_->setCurrentWidget(blank_);
    // Comes last because a QCoro task starts running at once and may reach setLocked, which needs
    // the stack and its pages.
    fireAndForget(evaluate(), "[AppLock] evaluate");
}

void AppLockGate::setLocked(Locked value) {
    locked_ = value;
    if (value == Locked::no) {
        stack_->setCurrentWidget(child_);
        // Deletion is deferred because this call can come from the PIN screen's own finish, with
        // its submit coroutine still on the call stack.
        if (pin_) pin_->deleteLater();
    } else if (value == Locked::yes && !pin_) {
        // The test on pin_ above prevents a second PIN screen. The callback holds a guarded
        // pointer, so it does nothing once the gate is gone.
        QPointer<AppLockGate> self(this);
        pin_ = new PinGateScreen(PinGateMode::unlock, QStringLiteral("Enter your PIN"), [self] {
            if (self) self->setLocked(Locked::no);
        });
        stack_->addWidget(pin_);
        stack_->setCurrentWidget(pin_);
        pin_->setFocus();
    }
    emit lockedChanged();
}

QCoro::Task<> AppLockGate::evaluate() {
    QPointer<AppLockGate> self(this);
    bool enabled = false;
    try {
        enabled = co_await AppLockService::isEnabled();
    } catch (const std::exception& ex) {
        log::debug(std::string("[AppLock] evaluate failed: ") + ex.what());
    }
    if (!self) co_return;
    if (!enabled) {
        setLocked(Locked::no);
        co_return;
    }
    bool passed = false;
    const bool bio = co_await AppLockService::biometricEnabled();
    // A passed biometric check opens the app without building the PIN screen; a refusal, or
    // biometrics being off, leads to the PIN.
    if (bio) passed = co_await AppLockService::authenticateBiometric();
    if (!self) co_return;
    setLocked(passed ? Locked::no : Locked::yes);
}

// ---- Card ----

AppLockCard::AppLockCard(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("AppLockCard"));
    auto* surfaceBody = new QWidget();
    auto* col = new QVBoxLayout(surfaceBody);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto* head = new QHBoxLayout();
    head->setSpacing(12);
    icon_ = new ui::IconView(icons::lock, 22);
    head->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title = new KitText(QStringLiteral("App lock"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withSize(R::of(w).sp(16)).withWeight(700).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    texts->addWidget(title);
    line_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(R::of(w).sp(13)).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    line_->setObjectName(QStringLiteral("AppLockLine"));
    line_->setWordWrap(true);
    texts->addWidget(line_);
    head->addLayout(texts, 1);
    col->addLayout(head);
    skeleton_ = new TavixSkeleton(2, 40);
    col->addWidget(skeleton_);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    setButton_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Set a PIN"));
    setButton_->setObjectName(QStringLiteral("AppLockSet"));
    changeButton_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Change PIN"));
    changeButton_->setObjectName(QStringLiteral("AppLockChange"));
    removeButton_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("Remove"));
    removeButton_->setObjectName(QStringLiteral("AppLockRemove"));
    removeButton_->setTextColor(QColor::fromRgba(0xFFE74C3C));
    for (auto* b : {setButton_, changeButton_, removeButton_}) buttons->addWidget(b);
    buttons->addStretch(1);
    col->addLayout(buttons);
    connect(setButton_, &QAbstractButton::clicked, this, [this] { fireAndForget(setPin(), "[AppLock] set"); });
    connect(changeButton_, &QAbstractButton::clicked, this, [this] { fireAndForget(setPin(), "[AppLock] change"); });
    connect(removeButton_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(removePin(), "[AppLock] remove"); });
    auto* surface = new ObsidianSurface(surfaceBody);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(surface);
    // Shows the loading state, with the skeleton and no buttons, until the refresh started on the
    // next line has its answers.
    rebuild();
    fireAndForget(refresh(), "[AppLock] refresh");
}

bool AppLockCard::biometricShown() const {
    return !loading_ && pinSet_ && biometricAvailable_;
}

void AppLockCard::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    rebuild();
}

// Derives what is visible from loading_ and pinSet_: the skeleton alone while loading, then either
// Set, or Change with Remove.
void AppLockCard::rebuild() {
    icon_->setColor(modeAccent(QString::fromStdString(AppStateScope::instance().user().user().disciplineMode)));
    line_->setText(pinSet_ ? QStringLiteral("Tavix asks for your PIN on launch.")
                           : QStringLiteral("Require a PIN before Tavix opens, so nobody else can turn your "
                                            "blocking off."));
    skeleton_->setVisible(loading_);
    setButton_->setVisible(!loading_ && !pinSet_);
    changeButton_->setVisible(!loading_ && pinSet_);
    removeButton_->setVisible(!loading_ && pinSet_);
}

QCoro::Task<> AppLockCard::refresh() {
    QPointer<AppLockCard> self(this);
    const bool enabled = co_await AppLockService::isEnabled();
    const bool bio = co_await AppLockService::biometricEnabled();
    const bool available = co_await AppLockService::biometricAvailable();
    // One test after three awaits is enough, because the answers are kept in locals and no member
    // is touched before this point.
    if (!self) co_return;
    pinSet_ = enabled;
    biometricEnabled_ = bio;
    biometricAvailable_ = available;
    loading_ = false;
    rebuild();
    emit refreshed();
}

QCoro::Task<> AppLockCard::setPin() {
    QPointer<AppLockCard> self(this);
    auto* nav = ui::Navigator::of(this);
    if (!nav) co_return;
    const QString title = QStringLiteral("Set an unlock PIN");
    ui::Future<QVariant> closed = nav->push(new PinGateScreen(PinGateMode::create, title));
    // Resumes when the page closes, whatever its result. The result is not read: refresh asks the
    // service again, so a cancelled page and a stored PIN are handled alike.
    co_await closed;
    if (!self) co_return;
    auto again = refresh();
    co_await again;
}

QCoro::Task<> AppLockCard::removePin() {
    QPointer<AppLockCard> self(this);
    auto* nav = ui::Navigator::of(this);
    if (!nav) co_return;
    const QString title = QStringLiteral("Enter your PIN to remove it");
    ui::Future<QVariant> closed = nav->push(new PinGateScreen(PinGateMode::confirmToRemove, title));
    // The pushed page checks the PIN and removes it itself, so only the card's view has to be
    // brought up to date here.
    co_await closed;
    if (!self) co_return;
    auto again = refresh();
    co_await again;
}

}  // namespace tavix
