/*
 * Paints the frame around an edit that a subclass supplies, and keeps that edit's accessible name
 * and description in step with the field's name and hint. The subclass hands the edit over with
 * watchEdit before a field name is set, because setFieldName passes the name straight to the edit
 * and keeps only whether there was one.
 */
#include "app/widgets/input_box.h"

#include <QEvent>
#include <QPainter>

#include "app/theme/colors.h"

namespace tavix {

InputBox::InputBox(QWidget* parent) : KitWidget(parent), focusColor_(colors::accent()) {}

void InputBox::setFocusColor(const QColor& color) {
    focusColor_ = color;
    update();
}

QColor InputBox::hintColor() const {
    const QColor fill = TavixPalette::tavixSurfaceLow(this);
    // The faded colour is first made readable at 4.5:1 on the box, then flattened onto it.
    return colors::composite(
        colors::readableShade(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.62), fill, 4.5),
        fill);
}

// An empty name makes the hint the edit's name again and clears the description, so the hint is
// not read twice.
void InputBox::setFieldName(const QString& name) {
    named_ = !name.isEmpty();
    if (!edit_) return;
    edit_->setAccessibleName(named_ ? name : hint_);
    edit_->setAccessibleDescription(named_ ? hint_ : QString());
}

void InputBox::hintChanged(const QString& hint) {
    hint_ = hint;
    if (!edit_) return;
    // A named field says its hint after its name.
    if (named_)
        edit_->setAccessibleDescription(hint);
    else
        edit_->setAccessibleName(hint);
}

void InputBox::watchEdit(QWidget* edit) {
    edit_ = edit;
    edit_->installEventFilter(this);
}

QPalette InputBox::editPalette(QPalette p) const {
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Window, Qt::transparent);
    p.setColor(QPalette::Text, TavixPalette::tavixOnSurface(this));
    // The hint is dimmer than typed text, so an empty input never reads as filled in, and still
    // readable (4.5:1) on the box.
    p.setColor(QPalette::PlaceholderText, hintColor());
    // Taken from the focus colour at the time of the call; setFocusColor alone does not renew a
    // palette already handed out.
    p.setColor(QPalette::Highlight, colors::withAlpha(focusColor_, 0.45));
    p.setColor(QPalette::HighlightedText, TavixPalette::tavixOnSurface(this));
    return p;
}

bool InputBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    // Only observes: returning false lets the edit handle its focus event as usual.
    return false;
}

void InputBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = edit_ && edit_->hasFocus();
    // 0.75 is half the focused border's 1.5, which keeps that border inside the widget. Both
    // borders use the same box, so it does not shift on focus.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setBrush(TavixPalette::tavixSurfaceLow(this));
    p.setPen(focused ? QPen(focusColor_, 1.5) : QPen(TavixPalette::tavixOutline(this), 1));
    p.drawRoundedRect(box, 2, 2);
}

}  // namespace tavix
