#pragma once
// The box the kit's text inputs share: filled, radius 2, outlined, with a coloured border while the
// edit inside has the focus, and the palette that makes the hint dimmer than typed text.
#include <QColor>
#include <QPalette>

#include "app/widgets/kit_base.h"

namespace tavix {

class InputBox : public KitWidget {
    Q_OBJECT
  public:
    // Colour of the border while focused.
    void setFocusColor(const QColor& color);
    // The colour of the hint shown while the input is empty.
    QColor hintColor() const;
    // What a reader calls the field: its visible label ("Email"), the hint then its description.
    // Without one, its hint.
    void setFieldName(const QString& name);

  protected:
    explicit InputBox(QWidget* parent = nullptr);
    // The edit inside: its focus changes repaint the border.
    void watchEdit(QWidget* edit);
    // The hint changed: a field without a name of its own is called by it.
    void hintChanged(const QString& hint);
    // The edit's palette in the kit's colours: transparent base, typed text, hint and selection.
    QPalette editPalette(QPalette p) const;
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* edit_ = nullptr;
    QColor focusColor_;
    QString hint_;
    bool named_ = false;
};

}  // namespace tavix
