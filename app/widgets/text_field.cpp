/*
 * Wraps a frameless QLineEdit in the shared input box and adds a show/hide eye on demand. The
 * editor's echo mode is the single record of whether text is hidden: setObscure() and
 * toggleObscured() change it, and the eye reads it back through obscured() for its icon and
 * accessible name. The eye is created the first time hiding is switched on and afterwards only
 * shown or hidden.
 */
#include "app/widgets/text_field.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QProxyStyle>

#include "app/theme/colors.h"
#include "app/widgets/icons.h"

namespace tavix {

namespace {
// Draws hidden characters as "•".
class BulletStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        // U+2022 is the bullet; other hints keep the base style's answer.
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};
}  // namespace

class EyeButton : public QAbstractButton {
  public:
    // syncName() asks the field for its echo mode, so the field's editor must exist before an eye
    // is built.
    explicit EyeButton(TavixTextField* field) : QAbstractButton(field), field_(field) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        syncName();
    }
    // Announced by what a press does next.
    void syncName() {
        setAccessibleName(field_->obscured() ? QStringLiteral("Show text") : QStringLiteral("Hide text"));
    }
    QSize sizeHint() const override {
        const int e = qRound(R::of(this).dp(24));
        return QSize(e, e);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Hidden shows the crossed eye; shown shows the open eye.
        ui::paintIcon(p, rect(), field_->obscured() ? icons::visibilityOff : icons::visibility,
                      R::of(this).dp(20), TavixPalette::tavixOnSurfaceVariant(this));
    }

  private:
    TavixTextField* field_;
};

TavixTextField::TavixTextField(QWidget* parent) : InputBox(parent) {
    auto* row = new QHBoxLayout(this);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    auto* style = new BulletStyle();
    // QWidget::setStyle() does not take ownership, so the parent is what frees the style along
    // with the editor.
    style->setParent(edit_);
    edit_->setStyle(style);
    watchEdit(edit_);
    row->addWidget(edit_, 1);
    setFocusProxy(edit_);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(edit_, &QLineEdit::textChanged, this, &TavixTextField::textChanged);
    connect(edit_, &QLineEdit::returnPressed, this, &TavixTextField::submitted);
    // Comes last because restyle() uses both the layout and the editor.
    restyle();
}

void TavixTextField::setHint(const QString& hint) {
    edit_->setPlaceholderText(hint);
    hintChanged(hint);
}

void TavixTextField::setObscure(bool on) {
    // Set before the eye is touched: its constructor and syncName() both derive the name from this
    // mode.
    edit_->setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
    // Created once, so repeated calls neither stack up buttons nor connect the click twice; a
    // field that is never hidden has no eye at all.
    if (on && !toggle_) {
        toggle_ = new EyeButton(this);
        static_cast<QHBoxLayout*>(layout())->addWidget(toggle_);
        connect(toggle_, &QAbstractButton::clicked, this, [this] { toggleObscured(); });
    }
    if (toggle_) {
        toggle_->setVisible(on);
        toggle_->syncName();
    }
    const Qt::InputMethodHints secret = Qt::ImhSensitiveData | Qt::ImhHiddenText;
    edit_->setInputMethodHints(on ? edit_->inputMethodHints() | secret : edit_->inputMethodHints() & ~secret);
    update();
}

// Flips only between Normal and Password and leaves the eye in place, so the text can be hidden
// again. Without an eye the mode still changes.
void TavixTextField::toggleObscured() {
    edit_->setEchoMode(obscured() ? QLineEdit::Normal : QLineEdit::Password);
    if (toggle_) {
        toggle_->syncName();
        toggle_->update();
    }
}

QWidget* TavixTextField::toggleButton() const {
    return toggle_;
}

bool TavixTextField::hasToggle() const {
    // isHidden() reports the widget's own explicit state, so this is already true before the
    // window is shown, when isVisible() would still be false.
    return toggle_ && !toggle_->isHidden();
}

void TavixTextField::restyle() {
    const R m = r();
    const int pad = qRound(m.dp(16));
    layout()->setContentsMargins(pad, pad, pad, pad);
    layout()->setSpacing(qRound(m.dp(8)));
    const TextStyle st =
        theme().textTheme.bodyMedium.withColor(TavixPalette::tavixOnSurface(this)).withSize(m.sp(16));
    edit_->setFont(st.font(ui::MediaInfo::instance().textScale()));
    edit_->setPalette(editPalette(edit_->palette()));
    edit_->setAutoFillBackground(false);
    // New margins and font can change the preferred height, so the parent layout is told to ask
    // again.
    updateGeometry();
    update();
}

}  // namespace tavix
