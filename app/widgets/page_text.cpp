/*
 * Builds text widgets whose style is given as a function of the widget, not as a fixed value. The
 * functions capture their arguments by value, so they can run again after the builder has returned
 * and read scale and colours afresh. shieldText and shieldTitle spell out a whole TextStyle; the
 * other builders start from one of the theme's styles and override parts of it.
 */
#include "app/widgets/page_text.h"

#include "app/theme/palette.h"
#include "app/theme/responsive.h"

namespace tavix {

KitText* shieldText(const QString& text, double size) {
    auto* t = new KitText(text, [size](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(size),
                         500,
                         0,
                         1.35,
                         TavixPalette::tavixOnSurfaceVariant(w)};
    });
    t->setWordWrap(true);
    return t;
}

KitText* shieldTitle(const QString& text, double size, int weight) {
    auto* t = new KitText(text, [size, weight](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(size), weight, 0, 1.2,
                         TavixPalette::tavixOnSurface(w)};
    });
    t->setWordWrap(true);
    return t;
}

KitText* authEyebrow(const QString& text, const QColor& color) {
    auto* t = new KitText(text, [color](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelMedium.withSize(R::of(w).sp(12))
            .withWeight(800)
            .withSpacing(1.6)
            .withColor(color);
    });
    t->setWordWrap(true);
    return t;
}

KitText* authTitle(const QString& text, double size) {
    // Family, size, weight and colour are replaced here; the rest stays as headlineMedium has it.
    auto* t = new KitText(text, [size](const QWidget* w) {
        return Theme::of(w)
            .textTheme.headlineMedium.withFamily(TextStyle::Family::SpaceGrotesk)
            .withSize(R::of(w).sp(size))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurface(w));
    });
    t->setWordWrap(true);
    return t;
}

KitText* authBody(const QString& text, double size) {
    auto* t = new KitText(text, [size](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodyMedium.withSize(R::of(w).sp(size))
            .withHeight(1.4)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    t->setWordWrap(true);
    return t;
}

KitText* authLabel(const QString& text) {
    auto* t = new KitText(text, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelMedium.withSize(R::of(w).sp(12))
            .withWeight(800)
            .withSpacing(1.2)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    t->setWordWrap(true);
    return t;
}

KitText* themeText(const QString& t, TextStyle TextTheme::*member, int weight, bool variant, double size) {
    auto* k = new KitText(t, [member, weight, variant, size](const QWidget* w) {
        // The member pointer picks the theme's style when the function runs. st is a copy, so the
        // overrides below leave the theme unchanged.
        TextStyle st = Theme::of(w).textTheme.*member;
        if (weight) st = st.withWeight(weight);
        // A given size goes through sp() as in the other builders, while a kept one is used as the
        // theme has it.
        if (size > 0) st = st.withSize(R::of(w).sp(size));
        return st.withColor(variant ? TavixPalette::tavixOnSurfaceVariant(w)
                                    : TavixPalette::tavixOnSurface(w));
    });
    k->setWordWrap(true);
    return k;
}

}  // namespace tavix
