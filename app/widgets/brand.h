#pragma once
// The app icon and the word mark "TAVIX".
#include <QPixmap>
#include <QWidget>
#include <memory>

#include "app/widgets/kit_base.h"

class QSvgRenderer;

namespace tavix {

class TavixBrandMark : public QWidget {
    Q_OBJECT
  public:
    // size in logical pixels (not scaled). The image (a bitmap or an SVG) comes from the app's assets unless
    // given.
    explicit TavixBrandMark(double size = 48, QWidget* parent = nullptr);
    void setImagePath(const QString& path);
    bool usesImage() const { return !image_.isNull() || vector_; }
    QSize sizeHint() const override;
    // Where the app icon is looked for.
    static QString defaultImagePath();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double size_;
    QPixmap image_;
    std::shared_ptr<QSvgRenderer> vector_;
};

class TavixBrandLockup : public KitText {
    Q_OBJECT
  public:
    explicit TavixBrandLockup(double size = 20, QWidget* parent = nullptr);
};

}  // namespace tavix
