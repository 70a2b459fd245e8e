#pragma once
// A single-line text field in the kit's look: filled, radius 2, outlined, with a coloured border
// while focused, an optional hidden mode with a show/hide control.
#include <QLineEdit>
#include <functional>

#include "app/widgets/kit_base.h"

namespace tavix {

class TavixTextField : public KitWidget {
    Q_OBJECT
  public:
    explicit TavixTextField(QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    // The colour of the hint shown while the field is empty.
    QColor hintColor() const;
    QString text() const { return edit_->text(); }
    void setText(const QString& text) { edit_->setText(text); }
    void setHint(const QString& hint);
    // Colour of the border while focused.
    void setFocusColor(const QColor& color);
    // Hidden text ("•" per character) with an eye control that shows it.
    void setObscure(bool on);
    bool obscured() const { return edit_->echoMode() == QLineEdit::Password; }
    bool hasToggle() const;
    // Shows or hides the text, as the eye control does.
    void toggleObscured();
    QWidget* toggleButton() const;

  signals:
    void textChanged(const QString& text);
    void submitted();

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* edit_;
    class EyeButton* toggle_ = nullptr;
    QColor focusColor_;
};

}  // namespace tavix
