// The rhythm and mode sheets, the get-ready countdown, the set-up dialog and guide, and the break
// friction and challenge used when no other screen provides them.
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/screens/focus/focus_views.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {

// Dialog contents sit on the kit's surface.
QWidget* wrapDialog(QWidget* box) {
    // The dialogs that use this set their own 22/20/22/16 margins on the box, so the surface adds
    // no padding. They return the surface, not the box, as the overlay's content.
    auto* surface = new ObsidianSurface(box);
    surface->setPaddingPx(QMarginsF(0, 0, 0, 0));
    return surface;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Builds a wrapping label whose style is worked out by a callback from the widget it is given, so
// theme and scale are read there and not frozen here. Weight 0 and size 0 mean "keep what the
// theme style has"; a positive size goes through the sp scaling. With variant set the text takes
// the quieter on-surface-variant colour.
KitText* text(const QString& s, TextStyle TextTheme::*member, int weight, bool variant, double size = 0) {
    auto* t = new KitText(s, [member, weight, variant, size](const QWidget* w) {
        TextStyle st = Theme::of(w).textTheme.*member;
        if (weight) st = st.withWeight(weight);
        if (size > 0) st = st.withSize(R::of(w).sp(size));
        return st.withColor(variant ? TavixPalette::tavixOnSurfaceVariant(w) : TavixPalette::tavixOnSurface(w));
    });
    t->setWordWrap(true);
    return t;
}

// The sheets' frame: page background, grab handle, title on a soft accent gradient, body, footer.
class TimerSheetShell : public KitWidget {
  public:
    // Adding body and footer to the layout makes them children of the shell, so callers pass them
    // in without a parent and must not delete them.
    TimerSheetShell(const QString& title, QWidget* body, QWidget* footer) {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(20, 10, 20, 16);
        col->setSpacing(14);
        // The handle is an empty widget that only reserves 40 by 4 pixels in the layout. Its look
        // comes from paintEvent, which reads its geometry.
        auto* handle = new QWidget();
        handle->setFixedSize(40, 4);
        handle->setObjectName(QStringLiteral("grabHandle"));
        col->addWidget(handle, 0, Qt::AlignHCenter);
        handle_ = handle;
        col->addWidget(text(title, &TextTheme::titleLarge, 800, false, 19));
        col->addWidget(body);
        col->addWidget(footer);
        setMinimumWidth(300);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The outline runs 20 pixels past the bottom edge, as much as the corner radius, so the
        // lower corners are cut off and only the top ones look round. At a height of 400 the path
        // ends at 420 and its lower curves start at 400. The half-pixel inset puts the one-pixel
        // border on pixel centres.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, 20), 20, 20);
        p.fillPath(path, TavixPalette::tavixPageBackground(this));
        // The accent is 16% at the top and gone at 80 pixels. Below that the gradient keeps its
        // last, fully transparent stop, so filling the whole path tints only the title area.
        QLinearGradient g(0, 0, 0, 80);
        g.setColorAt(0, colors::withAlpha(colors::accent(), 0.16));
        g.setColorAt(1, colors::withAlpha(colors::accent(), 0.0));
        p.fillPath(path, g);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
        p.drawPath(path);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
        // The handle is a direct child of the shell, so its geometry is already in the coordinates
        // this painter uses.
        p.drawRoundedRect(handle_->geometry(), 2, 2);
    }

  private:
    QWidget* handle_;
};

// The button closes the overlay without a result, since the sheets pass on changes as they are
// made and Done has nothing to commit. The fill is left unset here, so a sheet has to call
// paintDoneColors after creating the button.
TavixButton* doneButton(QWidget* sheetContent) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Done"));
    b->setFullWidth(true);
    b->setRadius(27);
    b->setHeightFn([](const QWidget* w) { return R::of(w).dp(54); });
    b->setFillColor(std::nullopt);
    QObject::connect(b, &QAbstractButton::clicked, sheetContent, [b] { closeTavixOverlay(b); });
    // The fill follows the theme: on-surface with page-background text.
    b->setLabelStyle([](const QWidget* w) {
        return Theme::of(w).textTheme.labelLarge.withFamily(TextStyle::Family::SpaceGrotesk).withWeight(800).withSize(
            R::of(w).sp(16));
    });
    return b;
}

// These colours are plain values read from the theme at the time of the call, unlike the label
// style, which is a callback. Both sheets therefore call this again from restyle; without that the
// button would keep the old theme's colours.
void paintDoneColors(TavixButton* b) {
    b->setFillColor(TavixPalette::tavixOnSurface(b));
    b->setTextColor(TavixPalette::tavixPageBackground(b));
}

// A value between - and + buttons.
class StepperControl : public KitWidget {
  public:
    // A press does not change the number here. It hands the stepped value to onChange, and the
    // display moves only when the owner calls set() with the value it now holds. The owner must
    // call set() once before use, because value and maximum start at 0.
    StepperControl(QColor color, std::function<void(std::int64_t)> onChange) : color_(color), onChange_(std::move(onChange)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        minus_ = new StepButton(false, color, 56);
        plus_ = new StepButton(true, color, 56);
        value_ = new KitText(QString(), [](const QWidget* w) {
            return Theme::of(w).textTheme.displaySmall.withFamily(TextStyle::Family::SpaceGrotesk).withWeight(800).withSize(
                R::of(w).sp(28)).withColor(TavixPalette::tavixOnSurface(w));
        });
        value_->setAlignment(Qt::AlignCenter);
        row->addWidget(minus_);
        row->addWidget(value_, 1);
        row->addWidget(plus_);
        // Value and maximum are read at the moment of the click, so a press steps from what the
        // last set() stored, not from what was known when the buttons were connected.
        connect(minus_, &StepButton::clicked, this, [this] { onChange_(focus_ui::stepperMinus(value, maximum)); });
        connect(plus_, &StepButton::clicked, this, [this] { onChange_(focus_ui::stepperPlus(value, maximum)); });
    }
    // Stores the value and its limit for the next press and updates label and buttons to match, so
    // 25 shows as "25m". The value is not clamped here; the caller passes one that is in range.
    void set(std::int64_t v, std::int64_t max) {
        value = v;
        maximum = max;
        const QString s = QStringLiteral("%1m").arg(v);
        if (value_->text() != s) value_->setText(s);
        // Minus stops at 5 and plus at the maximum. With a maximum of 30, a value of 5 leaves only
        // plus active and 30 leaves only minus. With a maximum of 5 and a value of 5, both are
        // off.
        minus_->setEnabledStep(v > 5);
        plus_->setEnabledStep(v < max);
    }
    std::int64_t value = 0, maximum = 0;
    StepButton* minus_;
    StepButton* plus_;
    KitText* value_;

  private:
    QColor color_;
    std::function<void(std::int64_t)> onChange_;
};

// Keeps no rhythm values of its own. A press goes to a FocusProvider setter, and the provider's
// changed signal leads back to refresh(), which reads everything again. Changes take effect at
// once, and closing the sheet does not take them back.
class RhythmSheet : public KitWidget {
  public:
    // The provider is held by reference and must outlive the sheet.
    explicit RhythmSheet(FocusProvider& focus) : focus_(focus) {
        auto* body = new QWidget();
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        col->addWidget(text(QStringLiteral("Focus block"), &TextTheme::titleSmall, 700, false));
        // The stepper writes the focus block setting, while refresh() shows the effective block.
        // The number on screen is therefore the provider's answer and may differ from the value
        // sent.
        block_ = new StepperControl(colors::accent(), [this](std::int64_t v) { focus_.setFocusBlockMinutes(v); });
        block_->setObjectName(QStringLiteral("blockStepper"));
        col->addWidget(block_);
        col->addWidget(text(QStringLiteral("Short break"), &TextTheme::titleSmall, 700, false));
        brk_ = new StepperControl(colors::successGreen(), [this](std::int64_t v) { focus_.setShortBreakMinutes(v); });
        brk_->setObjectName(QStringLiteral("breakStepper"));
        col->addWidget(brk_);
        hints_ = text(QString(), &TextTheme::bodySmall, 0, true);
        hints_->setObjectName(QStringLiteral("rhythmHints"));
        col->addWidget(hints_);
        auto* footer = doneButton(this);
        done_ = footer;
        auto* shell = new TimerSheetShell(QStringLiteral("Rhythm"), body, footer);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(shell);
        // The sheet is the connection's context, so the link ends when the sheet is destroyed and
        // a later change cannot reach its deleted steppers.
        connect(&focus_, &FocusProvider::changed, this, [this] { refresh(); });
        // This has to come last, because refresh() uses both steppers, the hint label and the done
        // button.
        refresh();
    }
    void refresh() {
        const auto len = focus_.focusDurationMinutes();
        // The session length is the upper limit for a block, so with a 45-minute session plus goes
        // off at 45. The break limit is a fixed 30, whatever the session length.
        block_->set(focus_.effectiveBlockMinutes(), len);
        brk_->set(focus_.shortBreakMinutes(), 30);
        QStringList lines;
        for (const auto& h : focus_ui::rhythmHints(len, focus_.effectiveBlockMinutes(), focus_.shortBreakMinutes(),
                                                   focus_.totalRoundsPlanned()))
            lines << q(h);
        // All hints share one label, one per line. With no hints the joined text is empty and the
        // label is blank.
        const QString s = lines.join(QLatin1Char('\n'));
        if (hints_->text() != s) hints_->setText(s);
        paintDoneColors(done_);
    }

  protected:
    void restyle() override { paintDoneColors(done_); }

  private:
    FocusProvider& focus_;
    StepperControl* block_;
    StepperControl* brk_;
    KitText* hints_;
    TavixButton* done_;
};

// The one choice in the mode sheet. It has no selected state: border, tint and check mark are
// always drawn as chosen. A second mode would need such a state added here.
class ModeOption : public KitWidget {
  public:
    ModeOption(std::function<void()> onTap) : onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Blocking"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(12);
        // The badge only holds a 42 by 42 place in the row; paintEvent draws the circle and shield
        // over its geometry.
        badge_ = new QWidget();
        badge_->setFixedSize(42, 42);
        row->addWidget(badge_);
        auto* col = new QVBoxLayout();
        col->setSpacing(2);
        col->addWidget(text(QStringLiteral("Blocking"), &TextTheme::titleMedium, 800, false, 15));
        col->addWidget(text(QStringLiteral("Blocks the apps you choose while the session runs."), &TextTheme::bodySmall, 0, true));
        row->addLayout(col, 1);
        auto* check = new ui::IconView(icons::checkCircle, 18);
        check->setColor(colors::accent());
        row->addWidget(check);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor a = colors::accent();
        p.setPen(QPen(a, 1.5));
        p.setBrush(TavixPalette::tavixTint(this, a, 0.16, 0.22));
        // A 1.5-pixel pen reaches 0.75 pixels outside the path, so the one-pixel inset keeps the
        // border from being clipped at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
        const QRectF b = QRectF(badge_->geometry());
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(a, 0.2));
        p.drawEllipse(b);
        ui::paintIcon(p, b, icons::shield, 16, a);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (onTap_) onTap_();
    }

  private:
    std::function<void()> onTap_;
    QWidget* badge_;
};

// Reports the choice through the callback and not as the overlay's result. Done closes the sheet
// without a value, whether or not the option was tapped.
class ModeSheet : public KitWidget {
  public:
    explicit ModeSheet(std::function<void(SessionMode)> onMode) {
        auto* body = new QWidget();
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);
        col->addWidget(text(QStringLiteral("How hard should TAVIX fight back?"), &TextTheme::bodyMedium, 0, true));
        // The callback may be empty, in which case a tap does nothing. The tap itself does not
        // close the sheet.
        auto* opt = new ModeOption([onMode] {
            if (onMode) onMode(SessionMode::blocking);
        });
        opt->setObjectName(QStringLiteral("modeBlocking"));
        col->addWidget(opt);
        done_ = doneButton(this);
        auto* shell = new TimerSheetShell(QStringLiteral("Focus mode"), body, done_);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(shell);
        paintDoneColors(done_);
    }

  protected:
    void restyle() override { paintDoneColors(done_); }

  private:
    TavixButton* done_;
};

// A full page over the screen (barrier-less), closed by itself or by back.
ui::Future<QVariant> showPage(QWidget* context, QWidget* page) {
    // Without an overlay host nothing would take over the page, which its creator made without a
    // parent, so it is deleted here. The caller then gets a default-constructed future and has to
    // allow for that.
    ui::OverlayHost* host = ui::OverlayHost::of(context);
    if (!host) {
        delete page;
        return {};
    }
    ui::OverlayOptions o;
    o.kind = ui::OverlayOptions::Kind::FullScreen;
    // The page paints its whole area itself, so the barrier needs no colour. A tap on the barrier
    // must not close the page, or a countdown could be ended by accident.
    o.barrierColor = Qt::transparent;
    o.barrierDismissible = false;
    return host->show(page, o);
}

class PageBackground : public KitWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        const QColor bg = TavixPalette::tavixPageBackground(this);
        // The accent is mixed onto the page background first. A bare 10% accent would be
        // see-through and let the screen below show at the top of the page.
        g.setColorAt(0, colors::composite(colors::withAlpha(colors::accent(), 0.10), bg));
        g.setColorAt(1, bg);
        p.fillRect(rect(), g);
    }
};

// Counts 3, 2, 1 and then closes with true. The timer starts in the constructor, so the page
// should be shown as soon as it is made.
class CountdownPage : public PageBackground {
  public:
    CountdownPage(std::int64_t minutes, const QString& label) {
        setObjectName(QStringLiteral("getReadyCountdown"));
        auto* col = new QVBoxLayout(this);
        col->addStretch(1);
        auto* ready = new KitText(QStringLiteral("GET READY"), [](const QWidget* w) {
            return Theme::of(w).textTheme.labelLarge.withSize(R::of(w).sp(13)).withSpacing(1.4).withWeight(800).withColor(colors::accent());
        });
        ready->setAlignment(Qt::AlignHCenter);
        count_ = new KitText(QStringLiteral("3"), [](const QWidget* w) {
            return Theme::of(w).textTheme.displayLarge.withSize(R::of(w).sp(96)).withWeight(900).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        count_->setAlignment(Qt::AlignHCenter);
        // With 25 minutes and the label "Blocking" this reads "25m focus - Blocking".
        auto* what = text(QStringLiteral("%1m focus - %2").arg(minutes).arg(label), &TextTheme::titleMedium, 700, false);
        what->setAlignment(Qt::AlignHCenter);
        auto* note = text(QStringLiteral("Put the phone down. TAVIX is about to take over."), &TextTheme::bodyMedium, 0, true);
        note->setAlignment(Qt::AlignHCenter);
        for (QWidget* w : {static_cast<QWidget*>(ready), static_cast<QWidget*>(count_), static_cast<QWidget*>(what),
                           static_cast<QWidget*>(note)})
            col->addWidget(w);
        col->addStretch(1);
        // The timer is a child of the page, so leaving early by back ends the ticks along with the
        // page.
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] {
            // The first tick turns 3 into 2, the second 2 into 1, and the third finds 1 and
            // closes. Each number thus stays for one full interval, and 0 is never shown.
            if (remaining_ > 1) {
                --remaining_;
                count_->setText(QString::number(remaining_));
                return;
            }
            // Stopped before closing, so that no further tick asks for a second close while the
            // overlay is going away.
            timer_->stop();
            closeTavixOverlay(this, QVariant(true));
        });
        timer_->start(ui::MediaInfo::instance().timerMs(1000));
    }
    // Has to match the "3" the label is created with, since the label is rewritten only on a tick.
    int remaining_ = 3;
    KitText* count_;
    QTimer* timer_;
};

// A wait before a break, with two results of its own: true when the countdown runs out, false when
// the user chooses to stay focused. A caller should grant the break only on true.
class FrictionPage : public PageBackground {
  public:
    // With 5 seconds the page shows 5 down to 1 and closes on the fifth tick. A value of 0 or
    // below is shown as it is and closes on the first tick, so the wait is never shorter than one
    // interval.
    explicit FrictionPage(int seconds) : remaining_(seconds) {
        setObjectName(QStringLiteral("breakFriction"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(24, 24, 24, 24);
        col->addStretch(1);
        auto* t = text(QStringLiteral("Take a breath first."), &TextTheme::headlineSmall, 800, false);
        t->setAlignment(Qt::AlignHCenter);
        count_ = new KitText(QString::number(seconds), [](const QWidget* w) {
            return Theme::of(w).textTheme.displayLarge.withSize(R::of(w).sp(72)).withWeight(900).withColor(colors::accent());
        });
        count_->setAlignment(Qt::AlignHCenter);
        auto* note = text(QStringLiteral("Your focus break unlocks when the countdown ends."), &TextTheme::bodyMedium, 0, true);
        note->setAlignment(Qt::AlignHCenter);
        auto* stay = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("STAY FOCUSED"));
        stay->setObjectName(QStringLiteral("stayFocused"));
        // An explicit false, so that giving up the break can be told from a finished countdown.
        connect(stay, &QAbstractButton::clicked, this, [this] { closeTavixOverlay(this, QVariant(false)); });
        col->addWidget(t);
        col->addWidget(count_);
        col->addWidget(note);
        col->addSpacing(16);
        col->addWidget(stay, 0, Qt::AlignHCenter);
        col->addStretch(1);
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] {
            if (remaining_ > 1) {
                --remaining_;
                count_->setText(QString::number(remaining_));
                return;
            }
            timer_->stop();
            closeTavixOverlay(this, QVariant(true));
        });
        timer_->start(ui::MediaInfo::instance().timerMs(1000));
    }
    int remaining_;
    KitText* count_;
    QTimer* timer_;
};

}  // namespace

namespace TimerFlow {
// The builder captures the provider by reference, so it must live for as long as the sheet can be
// open.
ui::Future<QVariant> rhythm(QWidget* context, FocusProvider& focus) {
    return showTavixSheet(context, [&focus] { return new RhythmSheet(focus); });
}
// The chosen mode arrives through onMode; the future only tells that the sheet has closed.
ui::Future<QVariant> mode(QWidget* context, FocusProvider&, std::function<void(SessionMode)> onMode) {
    return showTavixSheet(context, [onMode] { return new ModeSheet(onMode); });
}
}  // namespace TimerFlow

namespace FocusSetupFlow {
ui::Future<QVariant> showGetReadyCountdown(QWidget* context, std::int64_t minutes, const QString& label) {
    return showPage(context, new CountdownPage(minutes, label));
}

// The message comes before the title. Both are QString, so swapped arguments still compile.
// CONTINUE closes without a value, so the future serves only to wait for the user.
ui::Future<QVariant> showSetupComplete(QWidget* context, const QString& message, const QString& title) {
    return showTavixDialog(context, [message, title] {
        auto* box = new KitWidget();
        box->setObjectName(QStringLiteral("setupComplete"));
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(22, 20, 22, 16);
        col->setSpacing(12);
        auto* head = new QHBoxLayout();
        auto* icon = new ui::IconView(icons::checkCircle, 18);
        icon->setColor(colors::successGreen());
        head->addWidget(icon);
        head->addWidget(text(title, &TextTheme::titleMedium, 700, false), 1);
        col->addLayout(head);
        auto* msg = text(message, &TextTheme::bodyMedium, 0, true);
        col->addWidget(msg);
        auto* ok = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CONTINUE"));
        QObject::connect(ok, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box); });
        col->addWidget(ok, 0, Qt::AlignRight);
        return wrapDialog(box);
    });
}

// Back, MAYBE LATER and OPEN HOME SETTINGS all close the page without a value, so the future does
// not tell which was pressed. Whether TAVIX became the Home app has to be checked separately.
ui::Future<QVariant> showSetupGuide(QWidget* context) {
    auto* body = new QWidget();
    auto* col = new QVBoxLayout(body);
    col->setSpacing(14);
    col->addWidget(text(QStringLiteral("HOW TO ENABLE IT"), &TextTheme::labelMedium, 800, false, 11));
    const QStringList steps = {QStringLiteral("On the Default Home Apps page, choose TAVIX."),
                               QStringLiteral("If Android asks for confirmation, select TAVIX again."),
                               QStringLiteral("Return to TAVIX and press Start again.")};
    // Numbers come from the position in the list, so steps can be added or reordered without
    // renumbering. The fixed width of 24 keeps the step texts aligned.
    for (int i = 0; i < steps.size(); ++i) {
        auto* row = new QHBoxLayout();
        auto* num = text(QString::number(i + 1), &TextTheme::labelLarge, 800, false);
        num->setFixedWidth(24);
        row->addWidget(num);
        row->addWidget(text(steps[i], &TextTheme::bodyMedium, 0, false, 14), 1);
        col->addLayout(row);
    }
    col->addWidget(text(QStringLiteral("After Android opens the settings page, finish the step there, then return to TAVIX and press "
                                       "Start again."),
                        &TextTheme::bodySmall, 0, true, 13));
    col->addStretch(1);
    auto* page = new ObsidianScaffold(QStringLiteral("SETUP REQUIRED"), QStringLiteral("Set TAVIX as Home"), body);
    page->setSubtitle(QStringLiteral("Minimalist mode works by making TAVIX the phone Home app during focus."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    QObject::connect(back, &QAbstractButton::clicked, page, [page] { closeTavixOverlay(page); });
    page->setLeading(back);
    auto* footer = new QWidget();
    auto* fl = new QVBoxLayout(footer);
    auto* open = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("OPEN HOME SETTINGS"));
    open->setFillColor(colors::accent());
    open->setFullWidth(true);
    QObject::connect(open, &QAbstractButton::clicked, page, [page] {
        // The page closes first, so a user coming back from the settings finds the screen below,
        // where the last step asks for Start again. The settings call is static and uses nothing
        // of the page, so it can go on after the page is gone.
        closeTavixOverlay(page);
        fireAndForget(TavixDeviceControlService::openDefaultHomeSettings(), "[Focus] home settings");
    });
    auto* later = new TavixButton(TavixButton::Kind::Text, QStringLiteral("MAYBE LATER"));
    QObject::connect(later, &QAbstractButton::clicked, page, [page] { closeTavixOverlay(page); });
    fl->addWidget(open);
    fl->addWidget(later, 0, Qt::AlignHCenter);
    page->setBottomBar(footer);
    return showPage(context, page);
}
}  // namespace FocusSetupFlow

ui::Future<QVariant> showBreakFriction(QWidget* context, int seconds) {
    return showPage(context, new FrictionPage(seconds));
}

// Closes with true on an accepted answer and with false on CANCEL. A wrong answer keeps the dialog
// open for another try, with no limit on attempts. The accepts function must be set, because it is
// called without a check.
ui::Future<QVariant> showBreakChallenge(QWidget* context, const std::string& prompt, const std::optional<std::string>& display,
                                        std::function<bool(const std::string&)> accepts) {
    // Prompt and display come in by reference, so they are turned into QString copies that the
    // builder captures by value. It then does not depend on the caller's strings.
    const QString p = q(prompt);
    // A missing display and an empty one both give an empty string here, and the builder then adds
    // no display line.
    const QString d = display ? q(*display) : QString();
    return showTavixDialog(context, [p, d, accepts] {
        auto* box = new KitWidget();
        box->setObjectName(QStringLiteral("breakChallenge"));
        auto* col = new QVBoxLayout(box);
        col->setContentsMargins(22, 20, 22, 16);
        col->setSpacing(12);
        col->addWidget(text(QStringLiteral("Earn your break"), &TextTheme::titleMedium, 800, false));
        col->addWidget(text(p, &TextTheme::bodyMedium, 0, true));
        if (!d.isEmpty()) {
            auto* shown = text(d, &TextTheme::titleLarge, 800, false);
            shown->setObjectName(QStringLiteral("challengeDisplay"));
            col->addWidget(shown);
        }
        auto* field = new TavixTextField();
        field->setObjectName(QStringLiteral("challengeAnswer"));
        field->setHint(QStringLiteral("Your answer"));
        col->addWidget(field);
        auto* error = text(QString(), &TextTheme::bodySmall, 700, false);
        // Sets the colour directly in place of the theme colour that text() chose. The label stays
        // empty until the first wrong answer.
        error->setColor(colors::dangerRed());
        col->addWidget(error);
        auto* row = new QHBoxLayout();
        auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CANCEL"));
        auto* submit = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("SUBMIT"));
        submit->setObjectName(QStringLiteral("challengeSubmit"));
        submit->setFillColor(colors::accent());
        row->addWidget(cancel);
        row->addStretch(1);
        row->addWidget(submit);
        col->addLayout(row);
        QObject::connect(cancel, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, QVariant(false)); });
        // The button and the field's submitted signal share this check, so both ways of answering
        // behave the same. Both connections use the box as context and end with it, which matters
        // because the lambda holds raw pointers to its widgets.
        auto trySubmit = [box, field, error, accepts] {
            // The answer is passed on as typed, in UTF-8. Trimming spaces or ignoring case is left
            // to the accepts function.
            if (accepts(field->text().toStdString())) {
                closeTavixOverlay(box, QVariant(true));
            } else {
                error->setText(QStringLiteral("Not quite. Try again."));
            }
        };
        QObject::connect(submit, &QAbstractButton::clicked, box, trySubmit);
        QObject::connect(field, &TavixTextField::submitted, box, trySubmit);
        return wrapDialog(box);
    });
}

}  // namespace tavix
