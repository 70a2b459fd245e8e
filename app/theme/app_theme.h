#pragma once
// The app's two themes (dark is the reference, light is derived from it) and the lookup of the
// theme in force for a widget.
#include <QColor>
#include <QFont>
#include <QMargins>
#include <QPalette>
#include <QString>
#include <QStringList>

#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"

class QWidget;

namespace tavix {

using ui::Brightness;

struct TextStyle {
    enum class Family { SpaceGrotesk, Manrope };
    Family family = Family::Manrope;
    double size = 14;
    int weight = 400;
    double letterSpacing = 0;
    double height = 0;  // line height as a multiple of the size; 0 = the font's own
    QColor color{};     // invalid until set

    // The font at size x scale (text scale of the app), weight and letter spacing.
    QFont font(double scale = 1.0) const;
    // Font, colour and line height for a PlainText, with the app's text scale applied.
    ui::PlainText::Style plain() const;

    TextStyle withSize(double s) const {
        auto t = *this;
        t.size = s;
        return t;
    }
    TextStyle withWeight(int w) const {
        auto t = *this;
        t.weight = w;
        return t;
    }
    TextStyle withColor(const QColor& c) const {
        auto t = *this;
        t.color = c;
        return t;
    }
    TextStyle withSpacing(double ls) const {
        auto t = *this;
        t.letterSpacing = ls;
        return t;
    }
    TextStyle withHeight(double h) const {
        auto t = *this;
        t.height = h;
        return t;
    }
    TextStyle withFamily(Family f) const {
        auto t = *this;
        t.family = f;
        return t;
    }
};

struct ColorScheme {
    Brightness brightness = Brightness::Dark;
    QColor primary, onPrimary, secondary, onSecondary, tertiary, error, onError, surface, onSurface;
    QColor background, onBackground;  // legacy members
};

// The type scale: five groups from the largest down, each in three ranks. A style is larger than
// the next group's style of its rank and than the smaller ranks of its own group, and display,
// headline and title do not overlap. So a heading stands above the body text of its rank or a
// smaller one: title small over body small only, title medium and title large over any body text.
struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;

    enum class Group { Display, Headline, Title, Body, Label };
    enum class Rank { Large, Medium, Small };
    static constexpr int kGroups = 5, kRanks = 3;
    const TextStyle& style(Group group, Rank rank) const;
};

struct BorderSide {
    QColor color;
    double width = 1;
};

struct ThemeData {
    Brightness brightness = Brightness::Dark;
    QString fontFamily = QStringLiteral("Manrope");
    QColor scaffoldBackground;
    ColorScheme colorScheme;
    TextTheme textTheme;
    TextTheme primaryTextTheme;

    struct {
        QColor background;
        double elevation = 0;
        QColor iconColor, actionsIconColor;
        double actionsIconSize = 24;
        TextStyle titleStyle;
    } appBar;
    struct {
        QColor color;
        double elevation = 0;
        double radius = 2;
    } card;
    struct {
        QColor background;
        double elevation = 0;
        int maxWidth = 620;
    } bottomSheet;
    struct {
        QColor background;
        QColor actionTextColor;
        TextStyle contentStyle;
        double radius = 2;
        bool floating = true;
    } snackBar;
    struct {
        bool filled = true;
        QColor fillColor;
        QColor labelColor, hintColor;
        QMargins contentPadding{18, 16, 18, 16};
        double radius = 2;
        BorderSide enabledBorder, focusedBorder;
        bool underline = true;
    } input;
    struct {
        QColor background, foreground;
        double elevation = 0;
        QMargins padding{24, 16, 24, 16};
        double radius = 2;
        TextStyle textStyle;
    } elevatedButton;
    struct {
        QColor foreground;
        BorderSide side;
        double radius = 2;
        TextStyle textStyle;
    } outlinedButton;
    struct {
        QColor foreground;
        TextStyle textStyle;
    } textButton;
    struct {
        QColor activeTrack, inactiveTrack, thumb, overlay;
    } slider;
    struct {
        QColor thumbOn, thumbOff, trackOn, trackOff;
    } switchTheme;
    struct {
        QColor color;
        double space = 0;
        double thickness = 0;
    } divider;

    bool isLight() const { return brightness == Brightness::Light; }
    // The Qt palette that carries this theme to plain Qt widgets (fields, scroll bars).
    QPalette toPalette() const;
};

class AppTheme {
  public:
    static ThemeData darkTheme();
    static ThemeData lightTheme();
    // "light" gives light, "dark" gives dark, anything else follows the platform.
    static Brightness brightnessFor(const QString& themeMode, Brightness platform);
};

// The theme in force for a widget: the nearest scope above it, else the app's theme.
class Theme {
  public:
    static const ThemeData& of(const QWidget* w);
    // Makes widget the root of a theme scope; its subtree is re-styled.
    static void apply(QWidget* widget, const ThemeData& theme);
    // The app-wide theme used where no scope is set (dark until set).
    static void setAppTheme(const ThemeData& theme);
    static const ThemeData& appTheme();
};

}  // namespace tavix
