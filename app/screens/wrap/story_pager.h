#pragma once
#include <QList>
#include <QPointF>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

namespace tavix {

// A horizontally paging view: one page in view, dragged with the mouse, moved by keys and wheel.
class StoryPager : public QWidget {
    Q_OBJECT
  public:
    explicit StoryPager(QWidget* parent = nullptr);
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
