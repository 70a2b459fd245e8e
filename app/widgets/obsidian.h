#pragma once
// The small building blocks of a page: the card surface, the square icon button, the section
// heading, the metric tile, the chip and the progress bar.
#include <QAbstractButton>
#include <QGradient>
#include <QMarginsF>
#include <QPointer>
#include <optional>

#include "app/widgets/kit_base.h"
#include "engine/ui/icon.h"

class QVBoxLayout;

namespace tavix {

namespace ui {
class BoxShadowEffect;
}

// A card: full width, radius 14 on desktop and 2 elsewhere, a 1-pixel border, a shadow on desktop.
class ObsidianSurface : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    explicit ObsidianSurface(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return child_; }
    // Padding in design units (scaled by dp); the default is 18 on every side.
    void setPaddingDp(const QMarginsF& padding);
    // Padding in logical pixels, not scaled.
    void setPaddingPx(const QMarginsF& padding);
    void setColor(const QColor& color);
    // A gradient in object-bounding coordinates (0..1); it wins over the colour.
    void setGradient(const QGradient& gradient);
    void setBorderColor(const QColor& color);

    QColor effectiveColor() const;
    QColor kitFill() const override { return effectiveColor(); }
    QColor effectiveBorderColor() const;
    double radius() const;
    bool hasShadow() const;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    QPointer<QWidget> child_;
    QVBoxLayout* layout_ = nullptr;
    std::optional<QMarginsF> paddingDp_;
    std::optional<QMarginsF> paddingPx_;
    std::optional<QColor> color_;
    std::optional<QGradient> gradient_;
    std::optional<QColor> border_;
    ui::BoxShadowEffect* shadow_ = nullptr;
};

// The square header and back button: dp(44), radius 2, surface fill, outline border, icon dp(20).
class ObsidianIconButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ObsidianIconButton(ui::IconGlyph icon, QWidget* parent = nullptr);
    void setIcon(ui::IconGlyph icon);
    void setIconColor(const QColor& color);
    // Scales the button to fit a square box of this edge (only down unless scaleUp); 0 = no box.
    void setFitBox(double edge, bool scaleUp = false);
    double edge() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    ui::IconGlyph icon_;
    std::optional<QColor> color_;
    double fit_ = 0;
    bool scaleUp_ = false;
};

// Label over title, left-aligned, full width.
class ObsidianSectionHeading : public KitWidget {
    Q_OBJECT
  public:
    ObsidianSectionHeading(const QString& label, const QString& title, QWidget* parent = nullptr);
    KitText* labelText() const { return label_; }
    KitText* titleText() const { return title_; }

  protected:
    void restyle() override;

  private:
    KitText* label_;
    KitText* title_;
    QVBoxLayout* layout_;
};

// A figure and its caption on a recessed surface.
class ObsidianMetricTile : public ObsidianSurface {
    Q_OBJECT
  public:
    ObsidianMetricTile(const QString& value, const QString& label, const QColor& color,
                       QWidget* parent = nullptr);
    void setValue(const QString& value);
    void setLabel(const QString& label);
    void setValueColor(const QColor& color);
    QColor kitFill() const override { return TavixPalette::tavixSurfaceLow(this); }
    // Value and caption, for tests.
    KitText* valueText() const { return value_; }
    KitText* labelText() const { return label_; }

  protected:
    void restyle() override;

  private:
    QColor valueColor_;
    KitText* value_;
    KitText* label_;
    QVBoxLayout* inner_;
};

// The label in upper case on a coloured fill.
class ObsidianChip : public KitWidget, public KitFill {
    Q_OBJECT
  public:
    ObsidianChip(const QString& label, const QColor& background, const QColor& foreground,
                 QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setColors(const QColor& background, const QColor& foreground);
    QString shownText() const;
    QColor kitFill() const override { return bg_; }
    QSize sizeHint() const override;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QColor bg_, fg_;
    KitText* text_;
};

// A track of dp(height) with a fill of clamp(value, 0, 1) of its width.
class ObsidianProgressBar : public KitWidget {
    Q_OBJECT
  public:
    explicit ObsidianProgressBar(double value = 0, std::optional<QColor> color = std::nullopt,
                                 double height = 4, QWidget* parent = nullptr);
    void setValue(double value);
    double value() const { return value_; }
    double fillFraction() const;
    void setColor(std::optional<QColor> color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    QRectF fillRect() const;
    double value_;
    std::optional<QColor> color_;
    double height_;
    ui::BoxShadowEffect* glow_ = nullptr;
};

}  // namespace tavix
