/*
 * Keeps the pages in a row at one fractional offset, where 1.5 is half way between pages 1 and 2.
 * Dragging, jumps and the animation all pass through setOffset, which clamps the offset, places
 * the pages and emits currentChanged when the nearest page differs. Keys, wheel and mouse release
 * pick a whole page and leave the movement to animateTo.
 */
#include "app/screens/wrap/story_pager.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/screens/wrap/wrap_style.h"
#include "engine/ui/curves.h"
#include "engine/ui/media.h"

namespace tavix {

using namespace wrap;

StoryPager::StoryPager(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Focus Wrap story"));
    anim_ = new QVariantAnimation(this);
    anim_->setEasingCurve(ui::curves::easeOutCubic());
    connect(anim_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setOffset(v.toDouble()); });
}

void StoryPager::setKeyboardStop(bool on) {
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
}

QString StoryPager::accessibleDescriptionText() const {
    if (count() == 0) return {};
    QString said = QStringLiteral("Page %1 of %2").arg(index_ + 1).arg(count());
    if (focusPolicy() != Qt::NoFocus) said += QStringLiteral(". Left and Right turn the page.");
    return said;
}

void StoryPager::setPages(const QList<QWidget*>& pages) {
    pages_ = pages;
    for (QWidget* p : pages_) p->setParent(this);
    place();
}

void StoryPager::jumpTo(int index) {
    // A running animation would overwrite the jump on its next step.
    anim_->stop();
    setOffset(std::clamp(index, 0, std::max(0, count() - 1)));
}

void StoryPager::animateTo(int index) {
    index = std::clamp(index, 0, std::max(0, count() - 1));
    const int ms = ui::MediaInfo::instance().animationMs(280);
    anim_->stop();
    if (ms <= 0 || std::abs(offset_ - index) < 1e-6) {
        setOffset(index);
        return;
    }
    anim_->setDuration(ms);
    // Starting from the present offset lets a turn that interrupts another go on from where the
    // pages stand.
    anim_->setStartValue(offset_);
    anim_->setEndValue(double(index));
    anim_->start();
}

void StoryPager::setOffset(double offset) {
    // The inner max keeps the upper bound at 0 when there are no pages; std::clamp needs bounds in
    // order.
    offset_ = std::clamp(offset, 0.0, double(std::max(0, count() - 1)));
    place();
    const int nearest = int(std::lround(offset_));
    if (nearest != index_) {
        index_ = nearest;
        emit currentChanged(index_);
    }
}

void StoryPager::place() {
    const int w = width();
    for (int i = 0; i < pages_.size(); ++i) {
        QWidget* p = pages_[i];
        const double d = i - offset_;
        // At offset 1.25 and width 400, page 1 sits at x -100 and page 2 at 300, while pages 0 and
        // 3 are hidden.
        const bool inView = std::abs(d) < 0.999;
        p->setGeometry(int(std::lround(d * w)), 0, w, height());
        // isVisibleTo answers as if the pager were shown, so the test also works before the pager
        // is on screen.
        if (p->isVisibleTo(this) != inView) p->setVisible(inView);
    }
}

void StoryPager::resizeEvent(QResizeEvent*) {
    place();
}

void StoryPager::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    anim_->stop();
    pressAt_ = e->position();
    pressOffset_ = offset_;
}

void StoryPager::mouseMoveEvent(QMouseEvent* e) {
    if (!pressAt_ || width() <= 0) return;
    // Measured from the press, not from the last move: 100 px to the left on a 400 px pager adds
    // 0.25 to the offset at the press.
    setOffset(pressOffset_ - (e->position().x() - pressAt_->x()) / width());
}

void StoryPager::mouseReleaseEvent(QMouseEvent* e) {
    if (!pressAt_) return;
    const double dx = e->position().x() - pressAt_->x();
    pressAt_.reset();
    // A swipe past half way turns the page.
    animateTo(int(std::lround(offset_)));
    Q_UNUSED(dx);
}

void StoryPager::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Right) {
        animateTo(index_ + 1);
    } else if (e->key() == Qt::Key_Left) {
        animateTo(index_ - 1);
    } else {
        QWidget::keyPressEvent(e);
    }
}

void StoryPager::wheelEvent(QWheelEvent* e) {
    const QPoint d = e->angleDelta();
    // Small wheel steps add up until they reach 120, then turn one page and start again from 0.
    // Only the stronger axis of each event counts.
    wheelAccum_ += std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
    if (wheelAccum_ <= -120) {
        wheelAccum_ = 0;
        animateTo(index_ + 1);
    } else if (wheelAccum_ >= 120) {
        wheelAccum_ = 0;
        animateTo(index_ - 1);
    }
    e->accept();
}

}  // namespace tavix
