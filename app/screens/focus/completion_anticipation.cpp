/*
 * Plays a short timed overlay above a CompletedView that is built first and already works while
 * hidden. One animation fills the progress bar and, on ending, calls finish(), while a repeating
 * timer rotates the status line. finish() reveals the view beneath and fades the overlay out,
 * after which the overlay is deleted and hidden_ is set.
 */
#include "app/screens/focus/completion_anticipation.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/providers/focus_provider.h"
#include "app/screens/focus/completed_view.h"
#include "app/screens/focus/focus_screen.h"
#include "app/screens/focus/focus_view_kit.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "engine/async.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/icon.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace focusview;

CompletionAnticipation::CompletionAnticipation(FocusScreen& screen, FocusProvider& focus, QWidget* parent)
    : KitWidget(parent) {
    completed_ = new CompletedView(screen, focus, this);
    completed_->hide();  // laid out and working underneath, shown when the overlay is done
    // Created after completed_, so it stacks above it as the later sibling.
    overlay_ = new QWidget(this);
    overlay_->setAutoFillBackground(false);
    auto* col = new QVBoxLayout(overlay_);
    col->setSpacing(16);
    col->addStretch(1);
    auto* circle = new QWidget();
    circle->setFixedSize(90, 90);
    class Check : public QWidget {
      public:
        // Written by the pop animation below; it stays 1 when animations are off or motion is
        // reduced, so the mark then appears at full size.
        double scale = 1;
        using QWidget::QWidget;

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
            p.setPen(QPen(colors::accent(), 2.5));
            p.setBrush(colors::withAlpha(colors::accent(), 0.15));
            p.drawEllipse(r);
            // Moving the origin to the centre before scaling makes the tick grow from its middle.
            // The icon box runs from -45 to 45 for the same reason, and the ring, drawn earlier,
            // keeps its size.
            p.translate(r.center());
            p.scale(scale, scale);
            ui::paintIcon(p, QRectF(-45, -45, 90, 90), icons::check, 48, colors::accent());
        }
    };
    auto* check = new Check(overlay_);
    check->setFixedSize(90, 90);
    delete circle;
    col->addWidget(check, 0, Qt::AlignHCenter);
    auto* title = new KitText(QStringLiteral("Session Complete"), [](const QWidget* w) {
        return Theme::of(w).textTheme.headlineMedium.withSize(28).withWeight(900).withColor(TavixPalette::tavixOnSurface(w));
    });
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);
    line_ = new KitText(QStringLiteral("Locking in your session..."), styleOf(&TextTheme::bodyMedium, 600, std::nullopt, true));
    line_->setAlignment(Qt::AlignHCenter);
    col->addWidget(line_);
    progress_ = new ObsidianProgressBar(0, colors::accent(), 3);
    progress_->setFixedWidth(220);
    col->addWidget(progress_, 0, Qt::AlignHCenter);
    col->addStretch(1);

    ui::haptics::mediumImpact();
    auto& media = ui::MediaInfo::instance();
    // Before timerMs() adjusts them, 2400 ms in total and 800 ms per line give each of the three
    // lines one turn: the first at 0, the second at 800 and the third at 1600.
    const int total = media.timerMs(2400);
    if (media.animationsEnabled() && !media.reducedMotion()) {
        auto* pop = new QVariantAnimation(this);
        pop->setStartValue(0.6);
        pop->setEndValue(1.0);
        pop->setDuration(motionMs(600));
        pop->setEasingCurve(QEasingCurve::OutElastic);
        // With check as the context, the connection is dropped when the overlay and its children
        // are deleted.
        connect(pop, &QVariantAnimation::valueChanged, check, [check](const QVariant& v) {
            check->scale = v.toDouble();
            check->update();
        });
        pop->start(QAbstractAnimation::DeleteWhenStopped);
    }
    auto* prog = new QVariantAnimation(this);
    prog->setStartValue(0.0);
    prog->setEndValue(1.0);
    prog->setDuration(total);
    connect(prog, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { progress_->setValue(v.toDouble()); });
    // The end of the bar is what ends the overlay, so this animation is started even with reduced
    // motion.
    connect(prog, &QVariantAnimation::finished, this, [this] { finish(); });
    prog->start(QAbstractAnimation::DeleteWhenStopped);
    ticker_ = new QTimer(this);
    connect(ticker_, &QTimer::timeout, this, [this] {
        if (done_) return;
        static const char* lines[] = {"Locking in your session...", "Calculating XP earned...", "Updating your streak..."};
        lineIndex_ = (lineIndex_ + 1) % 3;
        line_->setText(QString::fromLatin1(lines[lineIndex_]));
    });
    ticker_->start(media.timerMs(800));
}

QString CompletionAnticipation::lineText() const {
    return line_->text();
}

void CompletionAnticipation::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    completed_->setGeometry(rect());
    // The overlay is null once its fade has ended, while the view below still has to follow
    // resizes.
    if (overlay_) overlay_->setGeometry(rect());
}

// Runs the handover once; done_ turns a repeated call into a no-op.
void CompletionAnticipation::finish() {
    if (done_) return;
    done_ = true;
    // Stopped before the overlay goes away, because the tick handler writes to a label inside it.
    ticker_->stop();
    completed_->show();
    completed_->lower();
    // Clicks pass through during the fade, so the revealed view can be used at once.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* effect = new ui::FadeEffect(overlay_);
    overlay_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(motionMs(420));
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        hidden_ = true;
        // Deletion is deferred to the event loop, since the fade's effect belongs to the overlay
        // and its animation is still emitting finished. Clearing the pointer keeps resizeEvent()
        // off it.
        if (overlay_) overlay_->deleteLater();
        overlay_ = nullptr;
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tavix
