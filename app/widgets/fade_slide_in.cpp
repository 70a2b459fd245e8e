/*
 * Animates a still picture of the child instead of the child itself. The first show starts the
 * delay, then the clock; each tick stores the eased value and repaints, and at 1 the picture is
 * dropped and the live child shown. Size questions go to the child throughout, so the layout
 * reserves its place while it is hidden.
 */
#include "app/widgets/fade_slide_in.h"

#include <QCoreApplication>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <atomic>
#include <cmath>

#include "engine/ui/curves.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {
std::atomic<int> g_started{0};
}

// The child must not be null; it becomes owned by this widget. A negative delay counts as 0.
TavixFadeSlideIn::TavixFadeSlideIn(QWidget* child, int delayMs, int durationMs, double offset,
                                   QWidget* parent)
    : QWidget(parent), child_(child), delay_(std::max(0, delayMs)), duration_(durationMs), offset_(offset) {
    child_->setParent(this);
    setSizePolicy(child_->sizePolicy());
    // Until its clock runs the child is not shown; while it runs a picture of it moves in.
    child_->hide();
}

int TavixFadeSlideIn::clocksStarted() {
    return g_started.load();
}

bool TavixFadeSlideIn::hasHeightForWidth() const {
    return child_->hasHeightForWidth();
}
int TavixFadeSlideIn::heightForWidth(int w) const {
    return child_->heightForWidth(w);
}
QSize TavixFadeSlideIn::sizeHint() const {
    return child_->sizeHint();
}
QSize TavixFadeSlideIn::minimumSizeHint() const {
    return child_->minimumSizeHint();
}

void TavixFadeSlideIn::resizeEvent(QResizeEvent*) {
    child_->setGeometry(rect());
    // Compared in device-independent units, since on a screen of ratio 2 a 300 x 80 picture holds
    // 600 x 160 pixels.
    if (!picture_.isNull() && picture_.deviceIndependentSize().toSize() != size() && clock_) {
        // The picture no longer fits: end the entrance.
        clock_->stop();
        // stop() does not emit finished, so the end state is set by hand.
        value_ = 1;
        apply();
    }
}

void TavixFadeSlideIn::paintEvent(QPaintEvent*) {
    if (picture_.isNull() || finished_ || value_ <= 0) return;
    QPainter p(this);
    p.setOpacity(value_);
    // At value 0.25 with offset 14 the picture is drawn 10.5 below its place, at a quarter
    // opacity.
    p.drawPixmap(QPointF(0, (1 - value_) * offset_), picture_);
}

bool TavixFadeSlideIn::event(QEvent* e) {
    // This widget has no layout of its own, so a child's changed size hint is passed on to the
    // parent here.
    if (e->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(e);
}

void TavixFadeSlideIn::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (shownOnce_) return;
    shownOnce_ = true;
    if (delay_ == 0) {
        startClock();
    } else {
        // Tied to this widget: deleting it cancels the start.
        QTimer::singleShot(ui::MediaInfo::instance().timerMs(delay_), this, [this] { startClock(); });
    }
}

void TavixFadeSlideIn::startClock() {
    if (started_) return;
    started_ = true;
    ++g_started;
    const int ms = ui::MediaInfo::instance().animationMs(duration_);
    if (ms <= 0) {
        value_ = 1;
        apply();
        return;
    }
    // Take the child's picture once, laid out at our size.
    child_->setGeometry(rect());
    child_->show();
    // Pending layout requests are delivered first, or the picture could show the child's contents
    // at stale positions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    picture_ = child_->grab();
    child_->hide();
    clock_ = new QVariantAnimation(this);
    clock_->setStartValue(0.0);
    clock_->setEndValue(1.0);
    clock_->setDuration(ms);
    clock_->setEasingCurve(ui::curves::easeOutCubic());
    connect(clock_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        value_ = v.toDouble();
        apply();
    });
    connect(clock_, &QVariantAnimation::finished, this, [this] {
        value_ = 1;
        apply();
    });
    clock_->start();
}

void TavixFadeSlideIn::apply() {
    if (value_ >= 1) {
        finished_ = true;
        picture_ = QPixmap();
        child_->setGeometry(rect());
        child_->show();
        child_->update();
    }
    update();
}

// The wrappers take over the children but have no parent themselves; the caller must place them.
QList<QWidget*> tavixStaggered(const QList<QWidget*>& children) {
    QList<QWidget*> out;
    for (int i = 0; i < children.size(); ++i) out << new TavixFadeSlideIn(children[i], i * 55, 420, 14);
    return out;
}

}  // namespace tavix
