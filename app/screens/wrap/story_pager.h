#pragma once
#include "engine/ui/accessibility.h"
#include <QList>
#include <QPointF>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

namespace tavix {

// A horizontally paging view: one page in view, dragged with the mouse, moved by keys and wheel.
// A reader finds the story as a group that says which page shows; where the chapters list is the
// way through, the story is no Tab stop.
class StoryPager : public QWidget, public ui::AccessibleControl {
    Q_OBJECT
  public:
    explicit StoryPager(QWidget* parent = nullptr);
    // Left and Right turn the pages of a story that is a Tab stop.
    void setKeyboardStop(bool on);
    QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }
    QString accessibleDescriptionText() const override;
    void setPages(const QList<QWidget*>& pages);
    int count() const { return pages_.size(); }
    QWidget* page(int i) const { return pages_.value(i); }
    int currentIndex() const { return index_; }
    double offset() const { return offset_; }
    // Moves to a page (280 ms, ease-out cubic; at once when animations are off).
    void animateTo(int index);
    void jumpTo(int index);

  signals:
    void currentChanged(int index);

  protected:
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void wheelEvent(QWheelEvent*) override;

  private:
    void setOffset(double offset);
    void place();
    QList<QWidget*> pages_;
    double offset_ = 0;
    int index_ = 0;
    QVariantAnimation* anim_;
    std::optional<QPointF> pressAt_;
    double pressOffset_ = 0;
    double wheelAccum_ = 0;
};

}  // namespace tavix
