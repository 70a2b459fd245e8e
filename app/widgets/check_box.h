#pragma once
// The kit's check box: a rounded box in the accent when ticked, an outline that reads on the
// background when not, and the label in the theme's body style. Clicking the label flips it too.
#include <QCheckBox>
#include <optional>

namespace tavix {

class TavixCheckBox : public QCheckBox {
    Q_OBJECT
  public:
    explicit TavixCheckBox(const QString& label, QWidget* parent = nullptr);

    // The ticked box's fill; unset uses the theme's primary colour.
    void setAccent(std::optional<QColor> c);
    QColor boxFill() const;
    QColor labelColor() const;
    QColor outlineColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    bool event(QEvent* e) override;

  private:
    double boxSide() const;
    std::optional<QColor> accent_;
};

}  // namespace tavix
