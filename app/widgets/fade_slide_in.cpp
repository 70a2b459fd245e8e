#include "app/widgets/fade_slide_in.h"

#include <QGraphicsEffect>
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

// Draws its widget with an opacity and moved down by a distance; may draw below the widget's edge.
class FadeSlideEffect : public QGraphicsEffect {
  public:
    explicit FadeSlideEffect(double reach) : reach_(reach) {}
    void set(double opacity, double dy) {
        opacity_ = opacity;
        dy_ = dy;
        update();
    }
    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.adjusted(0, 0, 0, std::ceil(reach_));
    }

  protected:
    void draw(QPainter* painter) override {
        if (opacity_ <= 0) return;
        QPoint offset;
        const QPixmap pix = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        painter->save();
        painter->setOpacity(opacity_);
        painter->drawPixmap(QPointF(offset.x(), offset.y() + dy_), pix);
        painter->restore();
    }

  private:
    double reach_;
    double opacity_ = 0;
    double dy_ = 0;
};

TavixFadeSlideIn::TavixFadeSlideIn(QWidget* child, int delayMs, int durationMs, double offset,
                                   QWidget* parent)
    : QWidget(parent), child_(child), delay_(std::max(0, delayMs)), duration_(durationMs), offset_(offset) {
    child_->setParent(this);
    setSizePolicy(child_->sizePolicy());
    effect_ = new FadeSlideEffect(offset_);
    setGraphicsEffect(effect_);
    apply();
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
}

bool TavixFadeSlideIn::event(QEvent* e) {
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
        if (effect_) {
            setGraphicsEffect(nullptr);  // deletes it; the child draws as usual from now on
            effect_ = nullptr;
        }
        return;
    }
    if (effect_) effect_->set(value_, (1 - value_) * offset_);
}

QList<QWidget*> tavixStaggered(const QList<QWidget*>& children) {
    QList<QWidget*> out;
    for (int i = 0; i < children.size(); ++i) out << new TavixFadeSlideIn(children[i], i * 55, 420, 14);
    return out;
}

}  // namespace tavix
