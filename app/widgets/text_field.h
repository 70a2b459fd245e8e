#pragma once
// A single-line text field in the kit's look: filled, radius 2, outlined, with a coloured border
// while focused, an optional hidden mode with a show/hide control.
#include <QLineEdit>
#include <functional>

#include "app/widgets/input_box.h"

namespace tavix {

class TavixTextField : public InputBox {
    Q_OBJECT
  public:
    explicit TavixTextField(QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QString text() const { return edit_->text(); }
    void setText(const QString& text) { edit_->setText(text); }
    void setHint(const QString& hint);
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

  private:
    QLineEdit* edit_;
    class EyeButton* toggle_ = nullptr;
};

}  // namespace tavix
