/*
 * Shows one timed challenge as an overlay sheet, or just a refusal while a cooldown runs, and
 * hands the earned minutes to the awaiting caller. show() reads the cooldown, opens the sheet and
 * waits for it to close. The session holds the rules and the outcome; build() recreates the whole
 * content from it at the start, after each replaced challenge and at the end. A 250 ms ticker
 * drives the countdown, and both tick() and submit() lead to finishWith(), which shows the result
 * and starts the cooldown. Coroutines check alive_ after waiting, because the sheet may be gone by
 * then.
 */
#include "app/screens/common/challenge_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/services/block_messages/block_message_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/buttons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/text_field.h"
#include "common/clock.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/announce.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {

// Shared by the last seconds of the countdown, the "Blocked" title and the wrong-answer line; it
// does not follow the mode's accent.
const QColor kAlarm = QColor::fromRgba(0xFFE74C3C);

// Empty until a test sets it, and an empty source makes the session use its default generator.
RandomSource& testRandom() {
    static RandomSource r;
    return r;
}

QColor accentFor(const OnboardingProfile& p) {
    return modeAccent(QString::fromStdString(AppConstants::migrateMode(p.disciplineMode)));
}

// The targets come first and are taken as they stand; the three optional answers follow, skipped
// when unset or empty.
std::vector<std::string> phrasesOf(const OnboardingProfile& p) {
    std::vector<std::string> out = p.targets;
    for (const auto& s : {p.q2Answer, p.q1Answer, p.occupation})
        if (s && !s->empty()) out.push_back(*s);
    return out;
}

}  // namespace

// Below 60 whole seconds the seconds rounded up ("45s", and "60s" at 59.5 s); else "m:ss".
QString BlockChallengeSheet::timeLabel(std::chrono::milliseconds left) {
    const long long ms = std::max<long long>(0, left.count());
    const long long whole = ms / 1000;
    if (whole < 60) return QStringLiteral("%1s").arg((ms + 999) / 1000);
    // From a minute up the seconds are cut, not rounded: 89,750 ms gives 89 whole seconds and
    // reads "1:29".
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

bool BlockChallengeSheet::almostUp(std::chrono::milliseconds left) {
    return left <= std::chrono::seconds(10);
}

namespace {

// The thin countdown bar.
// The countdown bar; a reader finds the progress bar "Time left" with the time as its value.
class Bar : public QWidget, public ui::AccessibleControl {
  public:
    // The bar stores no progress itself and asks these callbacks each time. fraction and colour
    // must be set before the first paint, since paintEvent() calls them unchecked; the
    // accessibility methods accept unset ones.
    std::function<double()> fraction;
    std::function<QColor()> colour;
    std::function<QString()> spoken;
    Bar() {
        setFixedHeight(5);
        setAccessibleName(QStringLiteral("Time left"));
    }
    QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
    QString accessibleValueText() const override { return spoken ? spoken() : QString(); }
    std::optional<Range> accessibleRange() const override {
        return Range{fraction ? std::clamp(fraction(), 0.0, 1.0) : 0.0, 0, 1};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QColor c = colour();
        // The full-width track is the same colour at 18 percent, with the remaining part drawn
        // over it. With 9 of 45 seconds left the fraction is 0.2, so a 300-pixel bar fills 60
        // pixels.
        p.setBrush(colors::withAlpha(c, 0.18));
        p.drawRoundedRect(rect(), 2.5, 2.5);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(0, 0, width() * std::clamp(fraction(), 0.0, 1.0), height()), 2.5, 2.5);
    }
};

// The box of a challenge's display text: its fill is the theme's low surface as the sheet is
// painted, so the text on it reads in either theme.
class DisplayBox : public KitWidget, public KitFill {
  public:
    explicit DisplayBox(KitText* text) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(14, 12, 14, 12);
        l->addWidget(text);
    }
    QColor kitFill() const override { return TavixPalette::tavixSurfaceLow(this); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kitFill());
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

}  // namespace

// The source stays in force for later sheets built without one of their own, because the
// constructor copies it. Passing an empty source brings the default generator back.
void BlockChallengeSheet::setRandomForTests(RandomSource random) {
    testRandom() = std::move(random);
}

BlockChallengeSheet::BlockChallengeSheet(std::string key, ChallengeDifficulty difficulty,
                                         OnboardingProfile profile,
                                         std::optional<std::chrono::milliseconds> cooldown,
                                         RandomSource random, QWidget* parent,
                                         std::optional<std::chrono::minutes> sessionBreak)
    : KitWidget(parent),
      key_(std::move(key)),
      difficulty_(difficulty),
      profile_(std::move(profile)),
      cooldown_(cooldown),
      sessionBreak_(sessionBreak) {
    setObjectName(QStringLiteral("BlockChallengeSheet"));
    setAttribute(Qt::WA_StyledBackground, false);
    // In the cooldown case session_ stays null and the ticker never starts, so the other methods
    // must test for a session before using it.
    cooldownOnly_ = cooldown.has_value();
    if (!cooldownOnly_) {
        // The time limit starts running here, before the sheet is on screen.
        session_ = std::make_unique<ChallengeSession>(key_, difficulty_, phrasesOf(profile_),
                                                      random ? std::move(random) : testRandom());
        ticker_.setInterval(250);
        connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
        ticker_.start();
        // This starts before build() has made the attempt line. A count that arrives early is just
        // stored in attempt_, which build() then shows; a later one is written into the existing
        // line. A refusal during a cooldown is not counted as an attempt.
        fireAndForget(loadIntro(), "[Challenge] intro");
    } else {
        message_ = QString::fromStdString(challenge::cooldownRefusal(*cooldown));
        // Opened only to refuse: a reader hears the refusal as the sheet's title and message.
        ui::setDialogTexts(this, QStringLiteral("Blocked"), message_);
    }
    // The layout must exist before build(), which fetches it with layout() and casts it without a
    // check.
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(22, 22, 22, 22);
    build();
}

// Coroutines still waiting hold their own copy of the flag and read false from now on.
BlockChallengeSheet::~BlockChallengeSheet() {
    *alive_ = false;
}

QString BlockChallengeSheet::messageText() const {
    return message_;
}
QString BlockChallengeSheet::attemptText() const {
    return attempt_;
}

QCoro::Task<> BlockChallengeSheet::loadIntro() {
    // The copy keeps the flag readable after the sheet is destroyed; no member may be touched
    // after the wait until it has been checked.
    auto alive = alive_;
    const int n = co_await ChallengeSession::bumpAttempts(StorageService::preferences(), key_);
    if (!*alive) co_return;
    attempt_ = QString::fromStdString(BlockMessageService::forAttempt(n).text);
    if (attemptLine_) attemptLine_->setText(attempt_);
}

void BlockChallengeSheet::tick() {
    if (!session_ || session_->finished()) return;
    const auto left = session_->remaining();
    if (left > std::chrono::milliseconds(0)) {
        if (timeText_) timeText_->setText(timeLabel(left));
        // The caption and colours are redone only when the ten-second mark is crossed, not on
        // every tick.
        if (almostUp(left) != almostUp_) {
            almostUp_ = almostUp(left);
            if (timeCaption_)
                timeCaption_->setText(almostUp_ ? QStringLiteral("TIME ALMOST UP")
                                                : QStringLiteral("TIME LEFT"));
            restyleCountdown();
        }
        if (bar_) bar_->update();
        // A recall code shows for 5 s from the moment its challenge was loaded.
        if (codeVisible_ && session_->challenge().kind == ChallengeKind::recall &&
            Clock::instance().monotonicNanos() - codeShownAtNanos_ >= 5'000'000'000LL)
            setCodeVisible(false);
        return;
    }
    // expire() returns true only for the call that ends the session, so the finish runs once even
    // if an answer got there first.
    if (session_->expire()) finishWith(true);
}

void BlockChallengeSheet::restyleCountdown() {
    // The colour is captured by value in the style functions, so this must run again whenever
    // almostUp_ changes or the texts are rebuilt.
    const QColor c = countdownColour();
    auto style = [c](TextStyle base) { return base.withWeight(900).withColor(c); };
    if (timeCaption_)
        timeCaption_->setStyleFn(
            [style](const QWidget* w) { return style(Theme::of(w).textTheme.labelMedium.withSpacing(1.5)); });
    if (timeText_)
        timeText_->setStyleFn([style](const QWidget* w) { return style(Theme::of(w).textTheme.labelLarge); });
    if (bar_) bar_->update();
}

QColor BlockChallengeSheet::countdownColour() const {
    return almostUp_ ? kAlarm : accentFor(profile_);
}

QString BlockChallengeSheet::timeCaptionText() const {
    return timeCaption_ ? timeCaption_->text() : QString();
}
QString BlockChallengeSheet::timeText() const {
    return timeText_ ? timeText_->text() : QString();
}

void BlockChallengeSheet::setCodeVisible(bool visible) {
    if (codeVisible_ == visible) return;
    // The wish is recorded even when no box exists, while the opacity follows only if there is an
    // effect to change.
    codeVisible_ = visible;
    if (!codeEffect_) return;
    // A fade still running would keep writing its own opacity against the new one. stop() does not
    // emit finished, so the old animation has to be deleted here.
    if (codeFade_) {
        codeFade_->stop();
        codeFade_->deleteLater();
    }
    const double target = visible ? 1.0 : 0.0;
    const auto& media = ui::MediaInfo::instance();
    const int ms = media.reducedMotion() ? 0 : media.animationMs(420);
    // With reduced motion or a zero duration the opacity jumps straight to its target and no
    // animation is created.
    if (ms <= 0) {
        codeEffect_->setOpacity(target);
        return;
    }
    auto* a = new QVariantAnimation(this);
    a->setObjectName(QStringLiteral("codeFade"));
    codeFade_ = a;
    // Starting from the current opacity avoids a jump when an earlier fade was cut short.
    a->setStartValue(codeEffect_->opacity());
    a->setEndValue(target);
    a->setDuration(ms);
    // The effect is the receiver, so the connection ends with it if build() discards the box
    // during a fade.
    connect(a, &QVariantAnimation::valueChanged, codeEffect_, [e = codeEffect_](const QVariant& v) {
        if (e) e->setOpacity(v.toDouble());
    });
    connect(a, &QVariantAnimation::finished, a, &QObject::deleteLater);
    a->start();
}

double BlockChallengeSheet::codeOpacity() const {
    // During a fade this is the value in between, and it is 0 when the challenge has no display
    // box.
    return codeEffect_ ? codeEffect_->opacity() : 0.0;
}

void BlockChallengeSheet::submit() {
    // field_ is null once the result is shown, so a late Enter does nothing.
    if (!session_ || session_->finished() || !field_) return;
    // A false result alone does not tell whether the challenge changed. Only a higher generation,
    // after a wrong answer at hard or brutal, calls for new content.
    const int generation = session_->generation();
    if (session_->submit(field_->text().toStdString())) {
        finishWith(true);
        return;
    }
    if (session_->generation() != generation) build();
}

void BlockChallengeSheet::finishWith(bool) {
    // The outcome is already fixed in the session; the ticker stops before anything is awaited.
    ticker_.stop();
    const bool won = session_->outcome() == ChallengeSession::Outcome::won;
    if (!won)
        message_ = QString::fromStdString(session_->refusalText());
    else if (sessionBreak_)
        message_ = QStringLiteral("Correct. Your %1-minute break starts now.").arg(sessionBreak_->count());
    else
        message_ = QStringLiteral("Correct. You have %1 minutes.").arg(session_->reward().count());
    // message_ must be set by now, because build() sees the finished session and puts that text
    // under the title.
    build();
    ui::announce(this, (won ? QStringLiteral("Break granted. ") : QStringLiteral("Blocked. ")) + message_);
    fireAndForget(finishTask(won), "[Challenge] finish");
}

QCoro::Task<> BlockChallengeSheet::finishTask(bool won) {
    auto alive = alive_;
    // Wins and losses both start the cooldown. It is awaited before the closing timer is set, so a
    // winning caller gets its minutes only after this step is done.
    co_await ChallengeSession::startCooldown(StorageService::preferences(), key_, difficulty_);
    if (!*alive || !won) co_return;
    QPointer<BlockChallengeSheet> self(this);
    // The win message stays for 1.2 seconds before the sheet closes itself; a refusal returns
    // above and waits for its button.
    QTimer::singleShot(1200, this, [self] {
        if (self) self->close(QVariant::fromValue(static_cast<qlonglong>(self->session_->reward().count())));
    });
}

QString BlockChallengeSheet::promiseText() const {
    // A focus break lifts the session's blocking for the session's break length, whatever the
    // challenge's own reward.
    if (sessionBreak_)
        return QStringLiteral(
                   "Answer before the clock runs out. Win and your %1-minute break starts: the "
                   "session's blocked apps open until it ends.")
            .arg(sessionBreak_->count());
    return QStringLiteral("Answer before the clock runs out. Win and the app opens for %1 minutes.")
        .arg(breakRewardFor(difficulty_).count());
}

void BlockChallengeSheet::close(std::optional<QVariant> result) {
    ui::OverlayHost::close(this, std::move(result));
}

void BlockChallengeSheet::build() {
    auto* l = static_cast<QVBoxLayout*>(layout());
    if (content_) {
        // submit() may be running inside a signal from a field or button in this old content, so
        // deletion is left to the event loop. Hiding it at once keeps old and new content from
        // showing together.
        content_->hide();
        content_->deleteLater();
    }
    // These point into the content being discarded. The finished branch below returns without
    // setting them again, so they must be null for tick(), submit() and the accessors.
    field_ = nullptr;
    timeText_ = nullptr;
    timeCaption_ = nullptr;
    bar_ = nullptr;
    codeBox_ = nullptr;
    codeEffect_ = nullptr;
    // The fade belongs to the sheet, not to the content, and would outlive the rebuild if it were
    // not stopped here.
    if (codeFade_) {
        codeFade_->stop();
        codeFade_->deleteLater();
    }
    content_ = new QWidget();
    l->addWidget(content_);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    const QColor accent = accentFor(profile_);
    auto add = [col](KitText* t, bool wrap = true) {
        t->setWordWrap(wrap);
        col->addWidget(t);
        return t;
    };
    add(new KitText(QStringLiteral("EARN A BREAK"), [accent](const QWidget* w) {
        return Theme::of(w).textTheme.labelMedium.withWeight(900).withSpacing(2).withColor(accent);
    }));
    attemptLine_ = nullptr;
    if (!cooldownOnly_)
        attemptLine_ = add(new KitText(attempt_, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withHeight(1.35).withColor(
                TavixPalette::tavixOnSurfaceVariant(w));
        }));
    if (auto line = BlockMessageService::personalisedIntro(profile_))
        add(new KitText(QString::fromStdString(*line), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withHeight(1.35).withColor(
                TavixPalette::tavixOnSurface(w));
        }));
    // cooldownOnly_ is tested first because session_ is null in that case.
    const bool finished = cooldownOnly_ || session_->finished();
    if (finished) {
        const bool won = session_ && session_->outcome() == ChallengeSession::Outcome::won;
        add(new KitText(won ? QStringLiteral("Break granted") : QStringLiteral("Blocked"),
                        [won, accent](const QWidget* w) {
                            return Theme::of(w).textTheme.titleLarge.withWeight(900).withColor(won ? accent
                                                                                                   : kAlarm);
                        }));
        auto* m = add(new KitText(message_, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withHeight(1.4).withColor(
                TavixPalette::tavixOnSurface(w));
        }));
        m->setObjectName(QStringLiteral("challengeMessage"));
        // A refusal needs a button to leave, and it closes with no result. A win gets none, since
        // finishTask() closes the sheet.
        if (!won) {
            auto* closeApp = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Close the app"));
            closeApp->setFillColor(accent);
            closeApp->setTextColor(readableOn(accent));
            closeApp->setFullWidth(true);
            closeApp->setRadius(26);
            connect(closeApp, &QAbstractButton::clicked, this, [this] { close(std::nullopt); });
            col->addWidget(closeApp);
        }
        return;
    }
    // The countdown bar: "TIME ALMOST UP" in the alarm red while at most 10 s remain.
    almostUp_ = almostUp(session_->remaining());
    auto* row = new QHBoxLayout();
    // A placeholder style: restyleCountdown() below replaces it once both texts and the bar exist.
    auto plain = [](const QWidget* w) { return Theme::of(w).textTheme.labelMedium; };
    timeCaption_ =
        new KitText(almostUp_ ? QStringLiteral("TIME ALMOST UP") : QStringLiteral("TIME LEFT"), plain);
    timeCaption_->setObjectName(QStringLiteral("challengeTimeCaption"));
    timeText_ = new KitText(timeLabel(session_->remaining()), plain);
    timeText_->setObjectName(QStringLiteral("challengeTime"));
    row->addWidget(timeCaption_);
    row->addStretch(1);
    row->addWidget(timeText_);
    col->addLayout(row);
    auto* bar = new Bar();
    bar->colour = [this] { return countdownColour(); };
    // The session is read at every paint, so tick() only has to ask for a repaint to move the bar.
    bar->fraction = [this] {
        const auto limit = session_->timeLimit().count();
        return limit <= 0 ? 0.0 : double(session_->remaining().count()) / double(limit);
    };
    bar->spoken = [this] { return timeLabel(session_->remaining()); };
    bar_ = bar;
    col->addWidget(bar);
    restyleCountdown();
    const BlockChallenge& c = session_->challenge();
    add(new KitText(QString::fromStdString(c.prompt), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(900).withColor(TavixPalette::tavixOnSurface(w));
    }));
    // Set by the first wrong answer at hard or brutal, and it stays above the challenges that
    // follow.
    if (session_->errorText())
        add(new KitText(QString::fromStdString(*session_->errorText()), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withWeight(700).withColor(kAlarm);
        }));
    if (c.display) {
        // A recall code is spaced wider than other display text, 4 against 0.5.
        const bool recall = c.kind == ChallengeKind::recall;
        auto* text = new KitText(QString::fromStdString(*c.display), [recall](const QWidget* w) {
            return Theme::of(w)
                .textTheme.titleMedium.withWeight(800)
                .withSpacing(recall ? 4 : 0.5)
                .withColor(TavixPalette::tavixOnSurface(w));
        });
        text->setWordWrap(true);
        auto* shown = new DisplayBox(text);
        shown->setObjectName(QStringLiteral("challengeDisplay"));
        col->addWidget(shown);
        // The box fades out and in; a hidden code keeps its place.
        codeBox_ = shown;
        // Every new challenge shows its display text afresh (a recall code for 5 s).
        if (generation_ != session_->generation()) {
            // generation_ starts at -1 and the session's first is 1, so the first build always
            // enters here. Rebuilding the same challenge would skip this and leave a recall code's
            // 5 seconds running.
            generation_ = session_->generation();
            codeVisible_ = true;
            codeShownAtNanos_ = Clock::instance().monotonicNanos();
        }
        // A fresh effect takes its opacity directly, without a fade. The box owns it once it is
        // set, and the guarded codeEffect_ turns null when the box is deleted.
        codeEffect_ = new ui::FadeEffect(shown);
        codeEffect_->setOpacity(codeVisible_ ? 1.0 : 0.0);
        shown->setGraphicsEffect(codeEffect_);
    }
    field_ = new TavixTextField();
    field_->setHint(c.textInput ? QStringLiteral("Type it out") : QStringLiteral("Your answer"));
    field_->setFocusColor(accent);
    // The answer field says what it answers.
    field_->edit()->setAccessibleDescription(
        c.display && c.kind != ChallengeKind::recall
            ? QString::fromStdString(c.prompt) + QLatin1Char(' ') + QString::fromStdString(*c.display)
            : QString::fromStdString(c.prompt));
    connect(field_, &TavixTextField::submitted, this, [this] { submit(); });
    col->addWidget(field_);
    // The first build() runs in the constructor, before the sheet is shown, so the focus waits for
    // the event loop. The guard covers a field that is replaced before then.
    QTimer::singleShot(0, field_, [f = QPointer<TavixTextField>(field_)] {
        if (f) f->edit()->setFocus();
    });
    auto* promise = add(new KitText(promiseText(), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withHeight(1.35).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    }));
    promise->setObjectName(QStringLiteral("challengePromise"));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    auto* never = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Never mind"));
    never->setBorderColor(accent);
    never->setTextColor(accent);
    never->setFullWidth(true);
    never->setRadius(24);
    auto* go = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Submit"));
    go->setFillColor(accent);
    go->setTextColor(readableOn(accent));
    go->setFullWidth(true);
    go->setRadius(24);
    buttons->addWidget(never, 1);
    buttons->addWidget(go, 1);
    col->addLayout(buttons);
    // Stopping the ticker first keeps a tick from expiring the session while the sheet closes.
    // Leaving this way writes no cooldown, though the opening has already been counted as an
    // attempt.
    connect(never, &QAbstractButton::clicked, this, [this] {
        ticker_.stop();
        close(std::nullopt);
    });
    connect(go, &QAbstractButton::clicked, this, [this] { submit(); });
}

void BlockChallengeSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-pixel outline inside the widget, so its outer half is not
    // clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5), 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(r, 24, 24);
}

QCoro::Task<std::optional<std::chrono::minutes>> BlockChallengeSheet::show(
    QWidget* context, std::string key, ChallengeDifficulty difficulty, OnboardingProfile profile,
    std::optional<std::chrono::minutes> sessionBreak) {
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    // Without a host nothing is built, so no attempt is counted and no time starts to run.
    if (!host) co_return std::nullopt;
    // The cooldown must be read before the next statement moves key away.
    const auto cooldown = ChallengeSession::cooldownLeft(StorageService::preferences(), key, DateTime::now());
    auto* sheet = new BlockChallengeSheet(std::move(key), difficulty, std::move(profile), cooldown, {},
                                          nullptr, sessionBreak);
    ui::OverlayOptions o = ui::OverlayOptions::sheet();
    // With both dismissals off, a stray tap or drag cannot end a running challenge.
    o.barrierDismissible = false;
    o.dragDismissible = false;
    o.barrierColor = QColor(0, 0, 0, 153);
    o.shadowRadius = 24;
    ui::Future<QVariant> closed = host->show(sheet, o);
    std::optional<QVariant> result = co_await closed;
    // "Never mind", a refusal and any closing without a positive number of minutes all come back
    // as no break. The sheet itself is not touched after the wait.
    if (!result || !result->isValid() || result->toLongLong() <= 0) co_return std::nullopt;
    co_return std::chrono::minutes(result->toLongLong());
}

}  // namespace tavix
