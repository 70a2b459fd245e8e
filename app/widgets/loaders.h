#pragma once
// Loaders and placeholders: the indeterminate spinner, the pulsing ring loader, the loading block
// with caption and message, and the pulsing skeleton of a list or a row of tiles.
#include <QColor>
#include <optional>

#include "app/widgets/kit_base.h"

namespace tavix {

class RepeatingClock;

// An indeterminate circular spinner (an arc that turns and breathes).
class TavixSpinner : public QWidget {
    Q_OBJECT
  public:
    explicit TavixSpinner(QWidget* parent = nullptr);
    void setColor(const QColor& c) { color_ = c, update(); }
    void setStroke(double w) { stroke_ = w, update(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor color_;
    double stroke_ = 2;
    RepeatingClock* clock_;
};

// Paints the spinner's arc at a point of its cycle (ms since it started; < 0 draws a still arc).
void paintSpinnerArc(QPainter& p, const QRectF& square, double stroke, const QColor& color, double ms);

// Paints the ring, spinner and dot of a loader in a square (used by TavixLoader and the sync overlay).
void paintPulseRing(QPainter& p, const QWidget* context, const QRectF& square, double dotDiameter,
                    double dotBlur);

class TavixLoader : public KitWidget {
    Q_OBJECT
  public:
    explicit TavixLoader(double size = 48, std::optional<QString> message = std::nullopt,
                         QWidget* parent = nullptr);
    // The loader's diameter in logical pixels: dp(size).
    double diameter() const;
    double dotDiameter() const { return diameter() * 0.15; }
    double pulseScale() const;
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    QRectF square() const;
    double size_;
    KitText* message_ = nullptr;
    RepeatingClock* pulse_;
};

class TavixLoadingView : public KitWidget {
    Q_OBJECT
  public:
    TavixLoadingView(const QString& caption, const QString& message, bool compact = false,
                     QWidget* parent = nullptr);
    TavixLoader* loader() const { return loader_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;

  private:
    int layoutAt(int width, int height, bool apply) const;
    bool compact_;
    TavixLoader* loader_;
    KitText* caption_;
    KitText* message_;
};

class TavixSkeleton : public KitWidget {
    Q_OBJECT
  public:
    TavixSkeleton(int itemCount = 3, double itemHeight = 72, bool tiles = false, QWidget* parent = nullptr);
    // The block rectangles at the current size.
    QList<QRectF> blocks() const;
    double currentOpacity() const;
    bool clockRunning() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    QList<QRectF> blocksAt(double width) const;
    int count_;
    double itemHeight_;
    bool tiles_;
    RepeatingClock* clock_;
};

}  // namespace tavix
