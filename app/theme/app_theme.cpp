/*
 * Builds the dark and light themes as sets of values, turns them into fonts and a Qt palette, and
 * decides which theme a widget sees. Theme::apply() ties a theme to a widget through a child
 * object listed in a process-wide map. Theme::of() looks up the widget and its parents in that map
 * and falls back to the app theme, which is dark until setAppTheme() replaces it.
 */
#include "app/theme/app_theme.h"

#include <QHash>
#include <QWidget>
#include <memory>

#include "app/theme/colors.h"
#include "engine/ui/fonts.h"

namespace tavix {

namespace {

// Takes 0xAARRGGBB and keeps the alpha, which the QColor constructor for a QRgb would ignore:
// 0x33FF6A3D has alpha 51 of 255, or 20 percent.
QColor c(quint32 argb) {
    return QColor::fromRgba(argb);
}

TextStyle sg(double size, int weight, double ls, double height, QColor color) {
    return TextStyle{TextStyle::Family::SpaceGrotesk, size, weight, ls, height, color};
}
TextStyle mr(double size, int weight, double ls, double height, QColor color) {
    return TextStyle{TextStyle::Family::Manrope, size, weight, ls, height, color};
}

// Colour of every style in the light theme: the display colour or the body colour.
void recolour(TextTheme& t, const QColor& body, const QColor& display) {
    // The split does not follow the group names: headlineSmall takes the body colour and bodySmall
    // the display colour. The two lists together cover the 15 styles of the scale; a style left
    // out would keep its dark-theme colour on the light ground.
    for (TextStyle* s : {&t.displayLarge, &t.displayMedium, &t.displaySmall, &t.headlineLarge,
                         &t.headlineMedium, &t.bodySmall})
        s->color = display;
    for (TextStyle* s : {&t.headlineSmall, &t.titleLarge, &t.titleMedium, &t.titleSmall, &t.bodyLarge,
                         &t.bodyMedium, &t.labelLarge, &t.labelMedium, &t.labelSmall})
        s->color = body;
}

struct ScopeData;
// The widgets a theme was applied to, for Theme::of (a hash lookup per ancestor, where a property
// lookup by name cost far more on every restyle of every text).
QHash<const QWidget*, ScopeData*>& scopes() {
    static QHash<const QWidget*, ScopeData*> map;
    return map;
}

// Owned by the widget as its QObject child, so it dies with the widget and its destructor takes
// the entry out of the map. Otherwise Theme::of() could follow a pointer to freed data once
// another widget got the same address.
struct ScopeData : QObject {
    explicit ScopeData(QWidget* owner) : QObject(owner), owner(owner) { scopes().insert(owner, this); }
    ~ScopeData() override { scopes().remove(owner); }
    const QWidget* owner;
    ThemeData data;
};

ThemeData& appThemeStore() {
    static ThemeData t = AppTheme::darkTheme();
    return t;
}

}  // namespace

QFont TextStyle::font(double scale) const {
    // A scale of zero or less counts as 1. Size 20 at scale 1.5 gives 30 pixels; the letter
    // spacing is passed on unscaled.
    const double px = size * (scale > 0 ? scale : 1.0);
    return family == Family::SpaceGrotesk ? ui::FontSet::spaceGrotesk(px, weight, letterSpacing)
                                          : ui::FontSet::manrope(px, weight, letterSpacing);
}

// The text scale is read at the call, so a style made earlier keeps the old scale and has to be
// made again after a change.
ui::PlainText::Style TextStyle::plain() const {
    return ui::PlainText::Style{font(ui::MediaInfo::instance().textScale()), color, height};
}

const TextStyle& TextTheme::style(Group group, Rank rank) const {
    using M = TextStyle TextTheme::*;
    // Member pointers let one static table serve each TextTheme. The enum values are the indexes,
    // so rows and columns must stay in the order of Group and Rank.
    static constexpr M kScale[kGroups][kRanks] = {
        {&TextTheme::displayLarge, &TextTheme::displayMedium, &TextTheme::displaySmall},
        {&TextTheme::headlineLarge, &TextTheme::headlineMedium, &TextTheme::headlineSmall},
        {&TextTheme::titleLarge, &TextTheme::titleMedium, &TextTheme::titleSmall},
        {&TextTheme::bodyLarge, &TextTheme::bodyMedium, &TextTheme::bodySmall},
        {&TextTheme::labelLarge, &TextTheme::labelMedium, &TextTheme::labelSmall},
    };
    return this->*kScale[static_cast<int>(group)][static_cast<int>(rank)];
}

// lightTheme() starts from this result, so a value set here reaches the light theme too and needs
// an override there if it only suits a dark ground.
ThemeData AppTheme::darkTheme() {
    ThemeData t;
    t.brightness = Brightness::Dark;
    t.fontFamily = QStringLiteral("Manrope");
    t.scaffoldBackground = c(0xFF0B0F14);

    auto& cs = t.colorScheme;
    cs.brightness = Brightness::Dark;
    cs.primary = colors::accent();
    cs.onPrimary = c(0xFF0B0F14);
    cs.secondary = colors::secondaryBlue();
    cs.onSecondary = c(0xFFFFFFFF);
    cs.tertiary = colors::successGreen();
    cs.error = colors::dangerRed();
    cs.onError = c(0xFF000000);
    cs.surface = c(0xFF1A2230);
    cs.onSurface = c(0xFFE6EDF3);
    cs.background = c(0xFF121212);
    cs.onBackground = c(0xFFFFFFFF);

    const QColor hi = c(0xFFE6EDF3), mid = c(0xFFD9E2EF);
    auto& tt = t.textTheme;
    // Where a value is not fixed by the identity the toolkit's design defaults stand. The scale is
    // ordered (see TextTheme): display small sits above headline large, title medium above body large.
    tt.displayLarge = sg(62, 900, 0, 1.12, hi);
    tt.displayMedium = sg(42, 800, 0, 1.16, hi);
    tt.displaySmall = mr(40, 400, 0, 1.2, hi);
    tt.headlineLarge = sg(36, 800, 0, 1.25, hi);
    tt.headlineMedium = sg(28, 700, 0, 1.29, hi);
    tt.headlineSmall = sg(24, 700, 0, 1.33, hi);
    tt.titleLarge = sg(21, 700, 0.4, 1.27, hi);
    tt.titleMedium = sg(20, 700, 0.15, 1.4, hi);
    tt.titleSmall = sg(17, 700, 0.1, 1.43, hi);
    tt.bodyLarge = mr(19, 500, 0.5, 1.55, hi);
    tt.bodyMedium = mr(18, 500, 0.25, 1.55, mid);
    tt.bodySmall = mr(16, 600, 0.4, 1.45, mid);
    tt.labelLarge = sg(17, 800, 0.8, 1.43, hi);
    tt.labelMedium = sg(16, 800, 0.7, 1.33, hi);
    tt.labelSmall = sg(14, 800, 0.8, 1.45, mid);
    // Copied once the scale is complete; an earlier copy would miss the styles set after it.
    t.primaryTextTheme = tt;

    t.appBar.background = Qt::transparent;
    t.appBar.elevation = 0;
    t.appBar.iconColor = hi;
    t.appBar.actionsIconColor = hi;
    t.appBar.actionsIconSize = 24;
    t.appBar.titleStyle = sg(23, 700, 0, 0, hi);

    t.card.color = c(0xFF1A2230);
    t.card.elevation = 0;
    t.card.radius = 2;

    t.bottomSheet.background = Qt::transparent;
    t.bottomSheet.elevation = 0;
    t.bottomSheet.maxWidth = 620;

    t.snackBar.background = c(0xFF2A3442);
    t.snackBar.actionTextColor = colors::accent();
    t.snackBar.contentStyle = mr(15, 600, 0, 1.4, hi);
    t.snackBar.radius = 2;
    t.snackBar.floating = true;

    t.input.filled = true;
    t.input.fillColor = c(0xFF2A3442);
    t.input.labelColor = mid;
    t.input.hintColor = mid;
    t.input.contentPadding = QMargins(18, 16, 18, 16);
    t.input.radius = 2;
    t.input.enabledBorder = {Qt::transparent, 1};
    t.input.focusedBorder = {colors::accent(), 1.2};
    t.input.underline = true;

    t.elevatedButton.background = colors::accent();
    t.elevatedButton.foreground = c(0xFF0B0F14);
    t.elevatedButton.elevation = 0;
    t.elevatedButton.padding = QMargins(24, 16, 24, 16);
    t.elevatedButton.radius = 2;
    t.elevatedButton.textStyle = sg(16, 800, 0.8, 0, c(0xFF0B0F14));

    t.outlinedButton.foreground = hi;
    t.outlinedButton.side = {c(0x26A98A81), 1};
    t.outlinedButton.radius = 2;
    // Secondary actions share the primary's label size, so buttons side by side read as one row.
    t.outlinedButton.textStyle = sg(16, 800, 0.8, 0, hi);

    t.textButton.foreground = colors::accent();
    t.textButton.textStyle = sg(14, 700, 0.4, 0, colors::accent());

    t.slider.activeTrack = colors::accent();
    t.slider.thumb = colors::accent();
    t.slider.inactiveTrack = c(0xFF2A3442);
    t.slider.overlay = c(0x33FF6A3D);

    t.switchTheme.thumbOn = colors::accent();
    t.switchTheme.thumbOff = mid;
    // withAlpha takes a fraction, so the 8-bit alpha 70 is divided by 255, which gives about 0.27.
    t.switchTheme.trackOn = colors::withAlpha(colors::accent(), 70 / 255.0);
    t.switchTheme.trackOff = c(0xFF2A3442);

    t.divider.color = Qt::transparent;
    t.divider.space = 0;
    t.divider.thickness = 0;
    return t;
}

// Only what differs from the dark theme is set; sizes, paddings and radii carry over, and so does
// the dark snack bar with its light text.
ThemeData AppTheme::lightTheme() {
    ThemeData t = darkTheme();
    t.brightness = Brightness::Light;
    t.scaffoldBackground = c(0xFFFEFAF5);

    auto& cs = t.colorScheme;
    cs.brightness = Brightness::Light;
    cs.primary = colors::accent();
    cs.onPrimary = c(0xFFFFFFFF);
    cs.secondary = colors::secondaryBlue();
    cs.onSecondary = c(0xFFFFFFFF);
    cs.tertiary = colors::successGreen();
    cs.error = colors::dangerRed();
    cs.onError = c(0xFFFFFFFF);
    cs.surface = c(0xFFFFFFFF);
    cs.onSurface = c(0xFF17202A);
    cs.background = c(0xFFFFFFFF);
    cs.onBackground = c(0xFF000000);

    recolour(t.textTheme, c(0xFF17202A), c(0xFF0D1620));
    // darkTheme() filled this copy with light text, so it has to be copied again after recolour().
    t.primaryTextTheme = t.textTheme;

    t.appBar.titleStyle.color = c(0xFF17202A);
    t.card.color = c(0xFFFFFFFF);

    t.input.fillColor = c(0xFFF4EFE8);
    t.input.labelColor = c(0xFF52606F);
    t.input.hintColor = c(0xFF6B7786);

    t.outlinedButton.foreground = c(0xFF17202A);
    t.outlinedButton.side = {c(0x3352606F), 1};
    // The label colour is held in foreground and in the text style, so both need the light value.
    t.outlinedButton.textStyle.color = c(0xFF17202A);

    t.slider.inactiveTrack = c(0xFFD9DEE6);

    t.switchTheme.thumbOn = colors::accent();
    t.switchTheme.thumbOff = c(0xFF6B7786);
    t.switchTheme.trackOn = colors::withAlpha(colors::accent(), 90 / 255.0);
    t.switchTheme.trackOff = c(0xFFD9DEE6);
    return t;
}

// The match is exact and case-sensitive; another value, such as an empty one or "Dark", follows
// the platform.
Brightness AppTheme::brightnessFor(const QString& themeMode, Brightness platform) {
    if (themeMode == QLatin1String("light")) return Brightness::Light;
    if (themeMode == QLatin1String("dark")) return Brightness::Dark;
    return platform;
}

QPalette ThemeData::toPalette() const {
    QPalette p;
    const QColor text = colorScheme.onSurface;
    const QColor secondary = isLight() ? c(0xFF344252) : c(0xFFD9E2EF);
    p.setColor(QPalette::Window, scaffoldBackground);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, input.fillColor);
    p.setColor(QPalette::AlternateBase, colorScheme.surface);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, input.hintColor);
    p.setColor(QPalette::Button, colorScheme.surface);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, colorScheme.onPrimary);
    p.setColor(QPalette::Highlight, colorScheme.primary);
    p.setColor(QPalette::HighlightedText, colorScheme.onPrimary);
    p.setColor(QPalette::ToolTipBase, snackBar.background);
    // One fixed light colour serves both themes because lightTheme() keeps the dark snack bar
    // background that the tooltip uses.
    p.setColor(QPalette::ToolTipText, c(0xFFE6EDF3));
    p.setColor(QPalette::Link, colorScheme.primary);
    p.setColor(QPalette::Mid, secondary);
    p.setColor(QPalette::Light, isLight() ? c(0xFFE8E1D8) : c(0xFF2A3442));
    p.setColor(QPalette::Dark, isLight() ? c(0xFFBAC3CF) : c(0xFF121821));
    // setColor without a group writes all the colour groups, so these dimmed colours must come
    // after the calls above or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, colors::withAlpha(text, 0.45));
    p.setColor(QPalette::Disabled, QPalette::WindowText, colors::withAlpha(text, 0.45));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, colors::withAlpha(text, 0.45));
    return p;
}

// The nearest themed widget wins, starting with w itself: a button in a dark panel inside a light
// window gets the dark theme. A null w gives the app theme. The result refers to live data, so a
// later apply() or setAppTheme() can show through it.
const ThemeData& Theme::of(const QWidget* w) {
    const auto& map = scopes();
    if (!map.isEmpty())
        for (const QWidget* p = w; p; p = p->parentWidget())
            if (ScopeData* scope = map.value(p)) return scope->data;
    return appThemeStore();
}

void Theme::apply(QWidget* widget, const ThemeData& theme) {
    if (!widget) return;
    // A second call for the same widget reuses its entry, so a widget has at most one ScopeData.
    ScopeData* scope = scopes().value(widget);
    if (!scope) scope = new ScopeData(widget);
    // Stored before setPalette(), which can send a palette change event at once; a handler that
    // asks Theme::of() must already find the new theme.
    scope->data = theme;
    widget->setPalette(theme.toPalette());
    // Everything below re-reads its colours, also where the Qt palette happened not to change.
    ui::MediaInfo::broadcast(widget);
}

// Changes only the fallback: widgets under a theme of their own keep it, and no widget is notified
// here.
void Theme::setAppTheme(const ThemeData& theme) {
    appThemeStore() = theme;
}

const ThemeData& Theme::appTheme() {
    return appThemeStore();
}

}  // namespace tavix
