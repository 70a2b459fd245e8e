#pragma once
// Small pieces the focus screen's views, sheets and pages share: text styles, a tappable row, the
// filled full-width button and the dialog surface.
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"

namespace tavix::focusview {

using Style = std::function<TextStyle(const QWidget*)>;

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A theme text style with an optional weight and size, in the text colour (or the secondary one).
inline Style styleOf(TextStyle TextTheme::*member, int weight = 0, std::optional<double> size = std::nullopt,
                     bool variant = false) {
    return [member, weight, size, variant](const QWidget* w) {
        TextStyle t = Theme::of(w).textTheme.*member;
        if (weight) t = t.withWeight(weight);
        if (size) t = t.withSize(R::of(w).sp(*size));
        t = t.withColor(variant ? TavixPalette::tavixOnSurfaceVariant(w) : TavixPalette::tavixOnSurface(w));
        return t;
    };
}

inline Style colored(Style base, QColor c) {
    return [base, c](const QWidget* w) { return base(w).withColor(c); };
}

inline void setTextIfChanged(KitText* t, const QString& s) {
    if (t->text() != s) t->setText(s);
}

// A wrapping text of the sheets and pages.
inline KitText* sheetText(const QString& s, TextStyle TextTheme::*member, int weight, bool variant,
                          double size = 0) {
    auto* t = new KitText(s, styleOf(member, weight, size > 0 ? std::optional<double>(size) : std::nullopt, variant));
    t->setWordWrap(true);
    return t;
}

// Dialog contents sit on the kit's surface.
inline QWidget* wrapDialog(QWidget* box) {
    auto* surface = new ObsidianSurface(box);
    surface->setPaddingPx(QMarginsF(0, 0, 0, 0));
    return surface;
}

// A row of texts that acts as a button: on a click, or on Space or Enter while focused. It paints
// nothing itself; its children show it. Named by setAccessibleName.
class Tappable : public QAbstractButton {
  public:
    explicit Tappable(std::function<void()> onTap, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

// A full-width filled button with rounded corners, its text readable on the fill.
inline TavixButton* filledButton(const QString& label, QColor fill) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, label);
    b->setFillColor(fill);
    b->setTextColor(readableOn(fill));
    b->setFullWidth(true);
    b->setRadius(14);
    return b;
}

}  // namespace tavix::focusview
