/*
 * Draws a row of thin bars, each with its own brightness from 0 to 1 in lit_. setCurrent copies
 * the brightness now showing to from_ and starts the animation, which blends each bar towards its
 * target; without animation the targets apply at once.
 */
#pragma once
#include <QList>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

#include "app/screens/wrap/wrap_style.h"
#include "engine/ui/media.h"

namespace tavix {

// Nine segments: lit up to and including the current slide.
class StoryProgress : public QWidget {
  public:
    explicit StoryProgress(int count, QWidget* parent = nullptr) : QWidget(parent), lit_(count, 0.0) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        anim_ = new QVariantAnimation(this);
        anim_->setStartValue(0.0);
        anim_->setEndValue(1.0);
        connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const double t = v.toDouble();
            // from_ is empty until setCurrent fills it, so the animation may only be started from
            // there.
            for (int i = 0; i < lit_.size(); ++i) lit_[i] = from_[i] + (target(i) - from_[i]) * t;
            update();
        });
    }
    void setCurrent(int index, bool animate) {
        current_ = index;
        // Taken from what shows now, so a change during a fade goes on from there: a bar at 0.4
        // fades from 0.4.
        from_ = lit_;
        anim_->stop();
        const int ms = animate ? ui::MediaInfo::instance().animationMs(280) : 0;
        if (ms <= 0) {
            for (int i = 0; i < lit_.size(); ++i) lit_[i] = target(i);
            update();
            return;
        }
        anim_->setDuration(ms);
        anim_->start();
    }
    QList<bool> litStates() const {
        QList<bool> out;
        for (int i = 0; i < lit_.size(); ++i) out << (i <= current_);
        return out;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int n = lit_.size();
        const double gap = 2;
        // Gaps lie only between bars: nine bars in 376 px share 376 - 16 = 360, so each is 40
        // wide.
        const double w = (width() - gap * (n - 1)) / n;
        p.setPen(Qt::NoPen);
        for (int i = 0; i < n; ++i) {
            p.setBrush(wrap::white(0.25 + 0.75 * lit_[i]));
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 3), 2, 2);
        }
    }

  private:
    double target(int i) const { return i <= current_ ? 1.0 : 0.0; }
    QList<double> lit_, from_;
    int current_ = 0;
    QVariantAnimation* anim_;
};

}  // namespace tavix
