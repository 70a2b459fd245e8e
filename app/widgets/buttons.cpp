#include "app/widgets/buttons.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/media.h"

namespace tavix {

TavixButton::TavixButton(Kind kind, const QString& label, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), label_(label) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    useKeyboardFocusRing(this);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TavixButton::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void TavixButton::setFillColor(std::optional<QColor> c) {
    fill_ = c, update();
}
void TavixButton::setTextColor(std::optional<QColor> c) {
    text_ = c, update();
}
void TavixButton::setBorderColor(std::optional<QColor> c) {
    border_ = c, update();
}
void TavixButton::setDisabledColors(std::optional<QColor> fill, std::optional<QColor> text) {
    disabledFill_ = fill;
    disabledText_ = text;
    update();
}
void TavixButton::setRadius(double r) {
    radius_ = r, update();
}
void TavixButton::setLabelStyle(std::function<TextStyle(const QWidget*)> fn) {
    styleFn_ = std::move(fn);
    updateGeometry();
    update();
}
void TavixButton::setHeightFn(std::function<double(const QWidget*)> fn) {
    heightFn_ = std::move(fn);
    updateGeometry();
}
void TavixButton::setPadding(double h, double v) {
    padH_ = h;
    padV_ = v;
    updateGeometry();
}
void TavixButton::setFullWidth(bool on) {
    setSizePolicy(on ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

TextStyle TavixButton::labelStyle() const {
    if (styleFn_) return styleFn_(this);
    const ThemeData& t = Theme::of(this);
    switch (kind_) {
        case Kind::Filled:
            return t.elevatedButton.textStyle;
        case Kind::Outlined:
            return t.outlinedButton.textStyle;
        case Kind::Text:
            return t.textButton.textStyle;
    }
    return t.elevatedButton.textStyle;
}

QColor TavixButton::currentFill() const {
    if (!isEnabled()) {
        if (disabledFill_) return *disabledFill_;
        return kind_ == Kind::Filled ? TavixPalette::tavixSurfaceHigh(this) : QColor(Qt::transparent);
    }
    if (fill_) return *fill_;
    return kind_ == Kind::Filled ? Theme::of(this).colorScheme.primary : QColor(Qt::transparent);
}

QColor TavixButton::currentText() const {
    if (!isEnabled()) {
        if (disabledText_) return *disabledText_;
        return TavixPalette::tavixOnSurfaceVariant(this);
    }
    if (text_) return *text_;
    const ThemeData& t = Theme::of(this);
    switch (kind_) {
        case Kind::Filled:
            return t.elevatedButton.foreground;
        case Kind::Outlined:
            return t.outlinedButton.foreground;
        case Kind::Text:
            return t.textButton.foreground;
    }
    return t.colorScheme.onSurface;
}

QSize TavixButton::sizeHint() const {
    const TextStyle st = labelStyle();
    QFontMetricsF fm(st.font(ui::MediaInfo::instance().textScale()));
    const QMargins pad = Theme::of(this).elevatedButton.padding;
    const double ph = padH_ >= 0 ? padH_ : (kind_ == Kind::Text ? 12 : pad.left());
    const double pv = padV_ >= 0 ? padV_ : (kind_ == Kind::Text ? 10 : pad.top());
    const double w = fm.horizontalAdvance(label_) + 2 * ph;
    const double h = heightFn_ ? heightFn_(this) : fm.height() + 2 * pv;
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::round(h)));
}

QSize TavixButton::minimumSizeHint() const {
    const QSize s = sizeHint();
    return sizePolicy().horizontalPolicy() == QSizePolicy::Expanding ? QSize(48, s.height()) : s;
}

bool TavixButton::event(QEvent* e) {
    const auto t = e->type();
    if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
        t == QEvent::PaletteChange) {
        updateGeometry();
        update();
    }
    return QAbstractButton::event(e);
}

void TavixButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor fill = currentFill();
    QColor border = Qt::transparent;
    if (kind_ == Kind::Outlined)
        border = border_ ? *border_ : Theme::of(this).outlinedButton.side.color;
    else if (border_)
        border = *border_;
    p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, radius_, radius_);
    const QColor fg = currentText();
    if (isEnabled()) {
        if (isDown())
            p.fillRect(box, colors::withAlpha(fg, 0.14));
        else if (underMouse())
            p.fillRect(box, colors::withAlpha(fg, 0.07));
    }
    if (showsFocusRing(this)) {
        p.setPen(QPen(colors::withAlpha(kind_ == Kind::Filled ? fg : colors::accent(), 0.9), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), radius_, radius_);
    }
    const TextStyle st = labelStyle();
    const QFont f = st.font(ui::MediaInfo::instance().textScale());
    p.setFont(f);
    p.setPen(fg);
    QFontMetricsF fm(f);
    const QString shown = fm.elidedText(label_, Qt::ElideRight, std::max(0.0, box.width() - 8));
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

}  // namespace tavix
