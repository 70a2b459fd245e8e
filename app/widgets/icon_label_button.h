#pragma once
// A button with a pictogram before its label, filled or outlined, for the wrap and pool pages.
#include <QAbstractButton>
#include <functional>
#include <optional>

#include "app/theme/app_theme.h"
#include "engine/ui/icon.h"

namespace tavix {

class IconLabelButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Kind { Filled, Outlined, Text };
    IconLabelButton(Kind kind, ui::IconGlyph icon, const QString& label, QWidget* parent = nullptr);

    QString label() const { return label_; }
    void setLabel(const QString& label);
    // Fill (filled) or border and text (outlined, text) colour; the accent when unset.
    void setColor(const QColor& color);
    // Label and icon colour on a fill; black when unset.
    void setForeground(const QColor& color);
    void setRadius(double r);
    void setPadding(double horizontal, double vertical);
    void setLetterSpacing(double spacing);
    void setFullWidth(bool on);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QFont labelFont() const;
    double iconSize() const;
    QColor textColor() const;
    Kind kind_;
    ui::IconGlyph icon_;
    QString label_;
    std::optional<QColor> color_, foreground_;
    double radius_ = 12;
    double padH_ = 18, padV_ = 12;
    double spacing_ = 0.8;
};

}  // namespace tavix
