// The set-up view's rhythm and focus-mode sheets.
#include "app/screens/focus/timer_sheets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "app/providers/focus_provider.h"
#include "app/screens/focus/focus_labels.h"
#include "app/screens/focus/focus_widgets.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "engine/ui/icon.h"
#include "engine/ui/announce.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

using namespace focusview;

namespace {

// The sheets' frame: page background, grab handle, title on a soft accent gradient, body, footer.
class TimerSheetShell : public KitWidget {
  public:
    // Adding the handle, title, body and footer to the column makes them children of the shell, so
    // callers pass body and footer without a parent and leave them to it. The handle is a bare
    // widget that only holds a 40 by 4 place in the layout; paintEvent draws the visible pill at
    // its geometry.
    TimerSheetShell(const QString& title, QWidget* body, QWidget* footer) {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(20, 10, 20, 16);
        col->setSpacing(14);
        auto* handle = new QWidget();
        handle->setFixedSize(40, 4);
        handle->setObjectName(QStringLiteral("grabHandle"));
        col->addWidget(handle, 0, Qt::AlignHCenter);
        handle_ = handle;
        col->addWidget(sheetText(title, &TextTheme::titleLarge, 800, false, 19));
        col->addWidget(body);
        col->addWidget(footer);
        setMinimumWidth(300);
    }

  protected:
    // The order of painting matters: background, accent tint, outline, then the handle on top. The
    // half-pixel inset puts the 1-pixel outline inside the widget instead of across its edge. The
    // tint fades from 16% to nothing at y = 80, so it stays behind the title area however tall the
    // sheet grows.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
        p.fillPath(path, TavixPalette::tavixPageBackground(this));
        QLinearGradient g(0, 0, 0, 80);
        g.setColorAt(0, colors::withAlpha(colors::accent(), 0.16));
        g.setColorAt(1, colors::withAlpha(colors::accent(), 0.0));
        p.fillPath(path, g);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.6), 1));
        p.drawPath(path);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5));
        // A radius of 2 on a bar 4 high gives fully round ends. The handle is a direct child, so
        // its geometry is already in this widget's coordinates.
        p.drawRoundedRect(handle_->geometry(), 2, 2);
    }

  private:
    QWidget* handle_;
};

// Makes the closing button but leaves its fill unset, so a caller has to run paintDoneColors on
// it, once when building and again in restyle(). The click is tied to sheetContent, which ends the
// connection when that widget goes. A radius of 27 is half of the height of 54, which makes a pill
// at scale 1.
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

// Reads both colours from the palette at the moment of the call and stores them on the button.
// They don't follow a later theme change by themselves, which is why the sheets call this again
// from restyle().
void paintDoneColors(TavixButton* b) {
    b->setFillColor(TavixPalette::tavixOnSurface(b));
    b->setTextColor(TavixPalette::tavixPageBackground(b));
}

// A value between - and + buttons; `what` names it for a reader ("focus block").
class StepperControl : public KitWidget {
  public:
    // The buttons work out their target from value and maximum at click time, not from copies
    // taken here, so set() is enough to keep them right. Until the first set() both are 0 and the
    // label is empty, so the owner must call it before the control is shown.
    StepperControl(QColor color, const QString& what, std::function<void(std::int64_t)> onChange)
        : color_(color), what_(what), onChange_(std::move(onChange)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        minus_ = new StepButton(false, color, 56);
        plus_ = new StepButton(true, color, 56);
        minus_->setChanges(what);
        plus_->setChanges(what);
        value_ = new KitText(QString(), [](const QWidget* w) {
            return Theme::of(w).textTheme.displaySmall.withFamily(TextStyle::Family::SpaceGrotesk).withWeight(800).withSize(
                R::of(w).sp(28)).withColor(TavixPalette::tavixOnSurface(w));
        });
        value_->setAlignment(Qt::AlignCenter);
        row->addWidget(minus_);
        row->addWidget(value_, 1);
        row->addWidget(plus_);
        connect(minus_, &StepButton::clicked, this, [this] { step(focus_ui::stepperMinus(value, maximum)); });
        connect(plus_, &StepButton::clicked, this, [this] { step(focus_ui::stepperPlus(value, maximum)); });
    }
    // Shows v and limits the buttons; it doesn't call onChange_, so a refresh from the provider
    // can't loop back into it. Minus works above 5 and plus below max: with v = 25 and max = 25
    // only minus is live, and with v = 5 and max = 30 only plus is.
    void set(std::int64_t v, std::int64_t max) {
        value = v;
        maximum = max;
        const QString s = QStringLiteral("%1m").arg(v);
        if (value_->text() != s) value_->setText(s);
        minus_->setEnabledStep(v > 5);
        plus_->setEnabledStep(v < max);
        const QString spoken = q(focus_ui::spokenMinutes(v));
        minus_->setSpokenValue(spoken);
        plus_->setSpokenValue(spoken);
    }
    std::int64_t value = 0, maximum = 0;
    StepButton* minus_;
    StepButton* plus_;
    KitText* value_;

  private:
    // A step says the value it leads to.
    void step(std::int64_t to) {
        // The change goes out before the announcement because the text below reads value, not the
        // requested number. In RhythmSheet the provider's changed signal leads back to set(),
        // which stores the new value; speaking first would read out the old one.
        onChange_(to);
        QString what = what_;
        // The empty check guards the index, since there is no first character to change in an
        // empty name. "focus block" is spoken as "Focus block" followed by the minutes.
        if (!what.isEmpty()) what[0] = what[0].toUpper();
        ui::announce(this, what + QLatin1Char(' ') + q(focus_ui::spokenMinutes(value)));
    }
    QColor color_;
    QString what_;
    std::function<void(std::int64_t)> onChange_;
};

// Edits the block and break lengths directly in the provider, with no pending copy to confirm, so
// Done merely closes the sheet. The steppers write to the provider, its changed signal calls
// refresh(), and refresh() writes the resulting values back into the steppers and hints. The
// provider is held by reference and must outlive the sheet.
class RhythmSheet : public KitWidget {
  public:
    explicit RhythmSheet(FocusProvider& focus) : focus_(focus) {
        auto* body = new QWidget();
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(10);
        col->addWidget(sheetText(QStringLiteral("Focus block"), &TextTheme::titleSmall, 700, false));
        block_ = new StepperControl(colors::accent(), QStringLiteral("focus block"), [this](std::int64_t v) { focus_.setFocusBlockMinutes(v); });
        block_->setObjectName(QStringLiteral("blockStepper"));
        col->addWidget(block_);
        col->addWidget(sheetText(QStringLiteral("Short break"), &TextTheme::titleSmall, 700, false));
        brk_ = new StepperControl(colors::successGreen(), QStringLiteral("short break"), [this](std::int64_t v) { focus_.setShortBreakMinutes(v); });
        brk_->setObjectName(QStringLiteral("breakStepper"));
        col->addWidget(brk_);
        hints_ = sheetText(QString(), &TextTheme::bodySmall, 0, true);
        hints_->setObjectName(QStringLiteral("rhythmHints"));
        col->addWidget(hints_);
        auto* footer = doneButton(this);
        done_ = footer;
        auto* shell = new TimerSheetShell(QStringLiteral("Rhythm"), body, footer);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(shell);
        // Connected with the sheet as context, so the link ends when the sheet is destroyed. The
        // refresh() that follows gives the steppers their first values and needs the steppers, the
        // hints and done_ to exist already.
        connect(&focus_, &FocusProvider::changed, this, [this] { refresh(); });
        refresh();
    }
    // The block can grow up to the whole session length, so a 50-minute session stops the block
    // stepper at 50, while the break stops at 30 whatever the length. The hints are worked out
    // from the same provider values and joined one per line.
    void refresh() {
        const auto len = focus_.focusDurationMinutes();
        block_->set(focus_.effectiveBlockMinutes(), len);
        brk_->set(focus_.shortBreakMinutes(), 30);
        QStringList lines;
        for (const auto& h : focus_ui::rhythmHints(len, focus_.effectiveBlockMinutes(), focus_.shortBreakMinutes(),
                                                   focus_.totalRoundsPlanned()))
            lines << q(h);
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

class ModeOption : public KitWidget {
  public:
    ModeOption(std::function<void()> onTap) : onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Blocking"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(12);
        // An empty widget that keeps a 42 by 42 place at the left; paintEvent draws the circle and
        // the shield into its geometry.
        badge_ = new QWidget();
        badge_->setFixedSize(42, 42);
        row->addWidget(badge_);
        auto* col = new QVBoxLayout();
        col->setSpacing(2);
        col->addWidget(sheetText(QStringLiteral("Blocking"), &TextTheme::titleMedium, 800, false, 15));
        col->addWidget(sheetText(QStringLiteral("Blocks the apps you choose while the session runs."), &TextTheme::bodySmall, 0, true));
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
        // The inset of 1 leaves room for the outer half of the 1.5-wide outline, 0.75, so the
        // widget's edge doesn't clip it.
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

class ModeSheet : public KitWidget {
  public:
    explicit ModeSheet(std::function<void(SessionMode)> onMode) {
        auto* body = new QWidget();
        auto* col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);
        col->addWidget(sheetText(QStringLiteral("How hard should TAVIX fight back?"), &TextTheme::bodyMedium, 0, true));
        // A tap reports the mode through onMode and does nothing else here; closing is left to the
        // Done button. An empty onMode is allowed, and the tap then has no effect.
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

}  // namespace

namespace TimerFlow {
// The factory holds the provider by reference and passes it on to the sheet, so it must stay alive
// until the sheet is gone.
ui::Future<QVariant> rhythm(QWidget* context, FocusProvider& focus) {
    return showTavixSheet(context, [&focus] { return new RhythmSheet(focus); });
}
// onMode is copied into the factory and from there into the sheet, so the caller's own function
// object may go out of scope once this returns.
ui::Future<QVariant> mode(QWidget* context, FocusProvider&, std::function<void(SessionMode)> onMode) {
    return showTavixSheet(context, [onMode] { return new ModeSheet(onMode); });
}
}  // namespace TimerFlow

}  // namespace tavix
