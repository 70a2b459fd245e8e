#pragma once
// Pictograms from the icon font (Material Icons, code points). When the font is missing an
// outlined circle stands in, so a missing font never breaks a screen.
#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace tavix::ui {

struct IconGlyph {
    char32_t codepoint = 0;
    bool isNull() const { return codepoint == 0; }
    bool operator==(const IconGlyph& o) const { return codepoint == o.codepoint; }
};

// Paints the glyph centred in rect at the given pixel size.
void paintIcon(QPainter& painter, const QRectF& rect, IconGlyph glyph, double size, const QColor& color);

// A fixed-size widget showing one glyph.
class IconView : public QWidget {
    Q_OBJECT
  public:
    explicit IconView(IconGlyph glyph = {}, double size = 24, QWidget* parent = nullptr);
    void setGlyph(IconGlyph glyph);
    IconGlyph glyph() const { return glyph_; }
    void setIconSize(double size);
    double iconSize() const { return size_; }
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    IconGlyph glyph_;
    double size_;
    QColor color_ = Qt::white;
};

}  // namespace tavix::ui
