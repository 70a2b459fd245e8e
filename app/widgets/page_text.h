#pragma once
// The text pieces of the pages, each a word-wrapped KitText restyled with the theme: titles,
// paragraphs, eyebrows and field labels, and a text in one style of the theme's text scale.
#include <QColor>
#include <QString>

#include "app/theme/app_theme.h"
#include "app/widgets/kit_base.h"

namespace tavix {

// A plain paragraph in the secondary colour.
KitText* shieldText(const QString& text, double size = 14);
// A title in the display family.
KitText* shieldTitle(const QString& text, double size = 20, int weight = 800);

// The sign-in and onboarding pages' texts: a spaced capital line in a colour, a title, a
// paragraph in the secondary colour and a field's label.
KitText* authEyebrow(const QString& text, const QColor& color);
KitText* authTitle(const QString& text, double size = 28);
KitText* authBody(const QString& text, double size = 14);
KitText* authLabel(const QString& text);

// A text in a style of the theme's text scale, with a weight (0 keeps the style's), the secondary
// colour when variant, and a size (0 keeps the style's).
KitText* themeText(const QString& text, TextStyle TextTheme::*member, int weight, bool variant,
                   double size = 0);

}  // namespace tavix
