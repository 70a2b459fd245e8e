#pragma once
// A multi-line text field in the kit's look (the single-line field's fill, radius and borders),
// as tall as a given number of lines; longer text scrolls inside it.
#include <QPlainTextEdit>

#include "app/widgets/input_box.h"

namespace tavix {

class TavixTextArea : public InputBox {
    Q_OBJECT
  public:
    explicit TavixTextArea(int visibleLines = 2, QWidget* parent = nullptr);

    QPlainTextEdit* edit() const { return edit_; }
    QString text() const { return edit_->toPlainText(); }
    void setText(const QString& text) { edit_->setPlainText(text); }
    void setHint(const QString& hint) {
        edit_->setPlaceholderText(hint);
        hintChanged(hint);
    }

  signals:
    void textChanged();

  protected:
    void restyle() override;

  private:
    QPlainTextEdit* edit_;
    int lines_;
};

}  // namespace tavix
