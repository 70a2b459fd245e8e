/*
 * Pins the numbers behind the app's look: window scales and breakpoints, theme colours, type
 * sizes, mode colours, timer labels and the text scale. Most tests walk a table of inputs and
 * expected results, and the longer ones add a trace naming the row that failed. The layout values
 * come from an R built from a bare size, so no window is needed, while the theme lookups go
 * through real widgets and their parents. The platform brightness is shared by the whole process,
 * so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <cmath>
#include <set>

#include "app/theme/colors.h"
#include "app/theme/app_theme.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/mode_accent.h"

namespace tavix {
namespace {

// Rows are filled by position, so a new field must be added to every row in the same place. dp10
// and sp14 are the results for the inputs 10 and 14, and the last four are the header heights for
// each pairing of appBarHeight's two flags.
struct MetricsCase {
    double w, h;
    double widthScale, heightScale, fontScale;
    double dp10, sp14;
    double hPad;
    double appBar, appBarToolbar, appBarSubtitle, appBarBoth;
};

TEST(ResponsiveMetrics, ScalesAndHeaderHeightsAcrossWindows) {
    // The rows agree with dp scaling by 0.8 of the width scale plus 0.2 of the height scale: at
    // 430 x 932 that is 0.864 + 0.212 = 1.076, so dp(10) is 10.76. At 320 x 568 the plain header
    // is 100, although 118 x 0.78 is only 92.04, so scaling alone does not give the smallest
    // heights.
    const MetricsCase cases[] = {
        {390, 844, 1, 1, 1, 10, 14.78, 20, 118, 118, 172, 172},
        {320, 568, 320.0 / 390, 0.78, 0.94, 8.1241, 13.8932, 14, 100, 104.52, 140, 146.64},
        {430, 932, 1.08, 1.06, 1.09, 10.76, 14.78 * 1.09, 10.76 * 2, 118 * 1.06, 118 * 1.06, 172 * 1.06,
         172 * 1.06},
        {600, 960, 0.94, 0.94, 0.95, 9.4, 14.78 * 0.95, 26.32, 110.92, 110.92, 161.68, 161.68},
        {834, 1112, 1, 1, 1.06, 10, 15.6668, 28, 118, 118, 172, 172},
        {1280, 720, 1, 1, 1, 10, 14.78, 32, 118, 118, 172, 172},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        R r(QSizeF(c.w, c.h));
        EXPECT_NEAR(r.widthScale(), c.widthScale, 1e-4);
        EXPECT_NEAR(r.heightScale(), c.heightScale, 1e-4);
        EXPECT_NEAR(r.fontScale(), c.fontScale, 1e-4);
        // Expected values such as 8.1241 are rounded to four decimals, hence the wider tolerance
        // than for the scales.
        EXPECT_NEAR(r.dp(10), c.dp10, 1e-3);
        EXPECT_NEAR(r.sp(14), c.sp14, 1e-3);
        EXPECT_NEAR(r.hPad(), c.hPad, 1e-3);
        EXPECT_NEAR(r.appBarHeight(false, false), c.appBar, 1e-3);
        EXPECT_NEAR(r.appBarHeight(true, false), c.appBarToolbar, 1e-3);
        EXPECT_NEAR(r.appBarHeight(false, true), c.appBarSubtitle, 1e-3);
        EXPECT_NEAR(r.appBarHeight(true, true), c.appBarBoth, 1e-3);
    }
    // Small text is enlarged before scaling and large text is not: 11 gains 1.56, 14 gains 0.78
    // and 22 gains nothing.
    EXPECT_NEAR(R(QSizeF(390, 844)).sp(22), 22, 1e-9);
    EXPECT_NEAR(R(QSizeF(1280, 720)).sp(11), 12.56, 1e-9);
}

// The flags are not exclusive: a desktop row is also a tablet row, and a compact one can be a
// desktop too.
struct BreakpointCase {
    double w, h;
    bool desktop, tablet, compact, rail, railExpanded;
    int columns;
    double maxWidth;  // < 0 for unbounded
    double bottomNav, actionSize;
};

TEST(ResponsiveMetrics, BreakpointsAreInclusive) {
    // The pairs 599 and 600, 819 and 820, 899 and 900, 1499 and 1500 sit on both sides of an edge,
    // and the edge itself belongs to the wider layout. The 1280 x 650 row is compact through its
    // height alone, which brings the bar down from 86 to 72 and the action from 56 to 48.
    const BreakpointCase cases[] = {
        {899, 800, false, true, false, true, false, 1, 680, 90.3301, 58.8196},
        {900, 800, true, true, false, true, false, 2, 1320, 86, 56},
        {600, 960, false, true, false, false, false, 1, 680, 86 * 0.94, 56 * 0.94},
        {599, 960, false, false, false, false, false, 1, -1, 92.536, 60.256},
        {819, 900, false, true, false, false, false, 1, 680, 83.7306, 54.5222},
        {820, 900, false, true, false, true, false, 1, 680, 83.8131, 54.5760},
        {1100, 800, true, true, false, true, true, 2, 1320, 86, 56},
        {1499, 900, true, true, false, true, true, 2, 1320, 86, 56},
        {1500, 900, true, true, false, true, true, 3, 1320, 86, 56},
        {1280, 650, true, true, true, true, true, 2, 1320, 72, 48},
        {359, 800, false, false, true, false, false, 1, -1, 66.6708, 44.4472},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        R r(QSizeF(c.w, c.h));
        EXPECT_EQ(r.isDesktop(), c.desktop);
        EXPECT_EQ(r.isTablet(), c.tablet);
        EXPECT_EQ(r.isCompactPhone(), c.compact);
        EXPECT_EQ(r.useNavRail(), c.rail);
        EXPECT_EQ(r.navRailExpanded(), c.railExpanded);
        EXPECT_EQ(r.gridColumns(), c.columns);
        // An unbounded width is infinity in the code and a negative number in the table, so it
        // needs its own check.
        if (c.maxWidth < 0)
            EXPECT_TRUE(std::isinf(r.contentMaxWidth()));
        else
            EXPECT_EQ(r.contentMaxWidth(), c.maxWidth);
        EXPECT_NEAR(r.bottomNavHeight(), c.bottomNav, 1e-3);
        EXPECT_NEAR(r.appBarActionSize(), c.actionSize, 1e-3);
    }
    // The page padding's own steps below 390.
    EXPECT_EQ(R(QSizeF(339.9, 800)).hPad(), 14);
    // 340 already belongs to the wider step, while 339.9 still gets 14.
    EXPECT_EQ(R(QSizeF(340, 800)).hPad(), 16);
    // Compared with dp(20) and not with 20, because a height of 800 pulls dp slightly below its
    // full size.
    EXPECT_NEAR(R(QSizeF(390, 800)).hPad(), R(QSizeF(390, 800)).dp(20), 1e-9);
    // Bottom padding clears the navigation and the system inset.
    EXPECT_NEAR(R(QSizeF(390, 844), 34).pageBottomPadding(), 86 + 34 + 32, 1e-9);
}

// fn is a plain function pointer, so only static accessors that take a brightness fit in the
// table. The colours are written as alpha, red, green, blue.
struct PaletteCase {
    const char* name;
    QColor (*fn)(ui::Brightness);
    quint32 light, dark;
};

TEST(TavixPalette, AccessorsPickTheirPairByBrightness) {
    const PaletteCase cases[] = {
        {"pageBackground", &TavixPalette::pageBackground, 0xFFFEFAF5, 0xFF0B0F14},
        {"surface", &TavixPalette::surface, 0xFFFFFFFF, 0xFF1A2230},
        {"surfaceLow", &TavixPalette::surfaceLow, 0xFFF4EFE8, 0xFF121821},
        {"surfaceHigh", &TavixPalette::surfaceHigh, 0xFFE8E1D8, 0xFF2A3442},
        {"outline", &TavixPalette::outline, 0xFFBAC3CF, 0xFF2A3442},
        {"divider", &TavixPalette::divider, 0xFFE0D8CE, 0xFF2A3442},
        {"onSurface", &TavixPalette::onSurface, 0xFF101820, 0xFFE6EDF3},
        {"onSurfaceVariant", &TavixPalette::onSurfaceVariant, 0xFF344252, 0xFFD9E2EF},
    };
    // surfaceHigh, outline and divider share one dark colour, so only their light values would
    // show a mix-up between them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(ui::Brightness::Light).rgba(), c.light);
        EXPECT_EQ(c.fn(ui::Brightness::Dark).rgba(), c.dark);
    }
    // These ends of the two gradients equal surfaceLow of the same brightness.
    EXPECT_EQ(TavixPalette::pageGradient(ui::Brightness::Light).bottom.rgba(), 0xFFF4EFE8u);
    EXPECT_EQ(TavixPalette::pageGradient(ui::Brightness::Dark).top.rgba(), 0xFF121821u);
}

TEST(TavixPalette, FollowsTheThemeInForceNotThePlatform) {
    // The platform is set against the root's light theme, so a lookup that asked the platform
    // would give the dark colours.
    ui::MediaInfo::instance().setPlatformBrightness(ui::Brightness::Dark);
    QWidget root;
    Theme::apply(&root, AppTheme::lightTheme());
    auto* child = new QWidget(&root);
    EXPECT_TRUE(TavixPalette::isTavixLight(child));
    EXPECT_EQ(TavixPalette::tavixSurface(child).rgba(), 0xFFFFFFFFu);
    // The child is never given a theme itself. It must find the root's new one on the next lookup.
    Theme::apply(&root, AppTheme::darkTheme());
    EXPECT_FALSE(TavixPalette::isTavixLight(child));
    EXPECT_EQ(TavixPalette::tavixSurface(child).rgba(), 0xFF1A2230u);
    // The setting lives in a singleton and would otherwise leak into later tests.
    ui::MediaInfo::instance().clearPlatformBrightness();
    // A fixed choice wins over the platform, while "device" passes on the brightness given as the
    // second argument.
    EXPECT_EQ(AppTheme::brightnessFor(QStringLiteral("light"), ui::Brightness::Dark), ui::Brightness::Light);
    EXPECT_EQ(AppTheme::brightnessFor(QStringLiteral("device"), ui::Brightness::Dark), ui::Brightness::Dark);
}

TEST(TavixPalette, TintsReplaceTheAlpha) {
    const QColor accent = QColor::fromRgba(0xFFFF6A3D);
    const QColor halfRed(255, 0, 0, 128);
    EXPECT_NEAR(TavixPalette::tint(ui::Brightness::Light, accent, 0.14, 0.08).alphaF(), 0.14, 0.003);
    EXPECT_NEAR(TavixPalette::tint(ui::Brightness::Dark, accent, 0.14, 0.08).alphaF(), 0.08, 0.003);
    // The colour starts half transparent. Multiplying would give about 0.04, so 0.08 shows that
    // the old alpha is dropped. The tolerance leaves room for an alpha rounded to 8 bits.
    EXPECT_NEAR(TavixPalette::tint(ui::Brightness::Dark, halfRed, 0.14, 0.08).alphaF(), 0.08, 0.003);
    QWidget light, dark;
    Theme::apply(&light, AppTheme::lightTheme());
    Theme::apply(&dark, AppTheme::darkTheme());
    EXPECT_NEAR(TavixPalette::tavixTint(&light, accent, 0.1, 0.07).alphaF(), 0.1, 0.003);
    EXPECT_NEAR(TavixPalette::tavixTint(&dark, accent, 0.1, 0.07).alphaF(), 0.07, 0.003);
    // No alphas are passed here, so these two lines fix the border's defaults.
    EXPECT_NEAR(TavixPalette::tavixTintBorder(&light, accent).alphaF(), 0.28, 0.003);
    EXPECT_NEAR(TavixPalette::tavixTintBorder(&dark, accent).alphaF(), 0.12, 0.003);
    // rgb() leaves the alpha out, so this compares the hue alone.
    EXPECT_EQ(TavixPalette::tavixTint(&dark, accent).rgb(), accent.rgb());
}

TEST(AppTheme, TextColoursAndComponentsByBrightness) {
    const ThemeData dark = AppTheme::darkTheme();
    const ThemeData light = AppTheme::lightTheme();
    EXPECT_EQ(dark.textTheme.bodySmall.color.rgba(), 0xFFD9E2EFu);
    EXPECT_EQ(light.textTheme.bodySmall.color.rgba(), 0xFF0D1620u);
    EXPECT_EQ(dark.textTheme.headlineSmall.color.rgba(), 0xFFE6EDF3u);
    EXPECT_EQ(light.textTheme.headlineSmall.color.rgba(), 0xFF17202Au);
    EXPECT_EQ(light.textTheme.displayLarge.color.rgba(), 0xFF0D1620u);
    EXPECT_EQ(light.textTheme.labelSmall.color.rgba(), 0xFF17202Au);
    // Sizes, weights and families stay in the light theme.
    EXPECT_EQ(light.textTheme.displayLarge.size, 62);
    EXPECT_EQ(light.textTheme.displayLarge.weight, 900);
    EXPECT_EQ(light.textTheme.bodyLarge.family, TextStyle::Family::Manrope);
    EXPECT_EQ(dark.textTheme.titleLarge.letterSpacing, 0.4);
    // Dividers draw nothing in either theme; the snack bar is dark in both.
    EXPECT_EQ(dark.divider.color.alpha(), 0);
    // The dark theme's divider is checked by its transparent colour, the light one's by its zero
    // thickness.
    EXPECT_EQ(light.divider.thickness, 0);
    EXPECT_EQ(light.snackBar.background.rgba(), 0xFF2A3442u);
    EXPECT_EQ(light.appBar.iconColor.rgba(), 0xFFE6EDF3u);
    EXPECT_EQ(light.appBar.titleStyle.color.rgba(), 0xFF17202Au);
    EXPECT_EQ(light.input.fillColor.rgba(), 0xFFF4EFE8u);
    EXPECT_EQ(dark.colorScheme.onPrimary.rgba(), 0xFF0B0F14u);
    EXPECT_EQ(light.colorScheme.onError.rgba(), 0xFFFFFFFFu);
}

TEST(AppTheme, TypeScaleIsOrdered) {
    using G = TextTheme::Group;
    using Rk = TextTheme::Rank;
    const TextTheme dark = AppTheme::darkTheme().textTheme;
    // Addresses are compared, so style() must return the member itself and not a copy. The count
    // of distinct styles further down relies on this too.
    EXPECT_EQ(&dark.style(G::Display, Rk::Large), &dark.displayLarge);
    EXPECT_EQ(&dark.style(G::Title, Rk::Medium), &dark.titleMedium);
    EXPECT_EQ(&dark.style(G::Body, Rk::Large), &dark.bodyLarge);
    EXPECT_EQ(&dark.style(G::Label, Rk::Small), &dark.labelSmall);
    for (const TextTheme& tt : {dark, AppTheme::lightTheme().textTheme}) {
        // In whole pixels, as drawn.
        const auto px = [&tt](int g, int r) { return tt.style(G(g), Rk(r)).font().pixelSize(); };
        std::set<const TextStyle*> seen;
        for (int g = 0; g < TextTheme::kGroups; ++g) {
            for (int r = 0; r < TextTheme::kRanks; ++r) {
                SCOPED_TRACE(testing::Message() << "group " << g << " rank " << r);
                seen.insert(&tt.style(G(g), Rk(r)));
                // The last group has no next one and the last rank no smaller one, so both
                // comparisons are guarded.
                if (g + 1 < TextTheme::kGroups) {
                    EXPECT_GT(px(g, r), px(g + 1, r)) << "the next group's style of this rank";
                }
                if (r + 1 < TextTheme::kRanks) {
                    EXPECT_GT(px(g, r), px(g, r + 1)) << "the smaller rank of this group";
                }
            }
        }
        // Fifteen different addresses mean that no two pairs of group and rank share a style.
        EXPECT_EQ(seen.size(), 15u);
        // A title stands above every body text of its rank or a smaller one; display, headline and
        // title do not overlap at all.
        EXPECT_GT(px(2, 1), px(3, 0)) << "title medium over body large";
        // Ranks already fall within each group, so comparing one group's smallest with the next
        // one's largest keeps the groups apart.
        EXPECT_GT(px(0, 2), px(1, 0)) << "the smallest display over the largest headline";
        EXPECT_GT(px(1, 2), px(2, 0)) << "the smallest headline over the largest title";
    }
}

TEST(ModeAccent, ColoursOfTheDisciplineModes) {
    // Names match by exact case: "Strict" and the empty string both fall back to the balanced
    // colour.
    const std::pair<const char*, quint32> cases[] = {
        {"gentle", 0xFF2ECC71}, {"lenient", 0xFF2ECC71},  {"strict", 0xFF3A7BFF}, {"restrictive", 0xFF3A7BFF},
        {"beast", 0xFFE74C3C},  {"balanced", 0xFFFF6A3D}, {"Strict", 0xFFFF6A3D}, {"", 0xFFFF6A3D},
    };
    for (const auto& [mode, argb] : cases) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(modeAccent(QString::fromLatin1(mode)).rgba(), argb);
    }
}

TEST(ModeAccent, ReadableTextOnFills) {
    // The flag is true where white text is expected and false where ink is. The greys narrow down
    // the switch: 5A5A5A still takes white, 808080 already takes ink.
    const std::pair<quint32, bool> cases[] = {
        {0xFF000000, true},  {0xFFFFFFFF, false}, {0xFF0B0F14, true},  {0xFFFF6A3D, false}, {0xFF3A7BFF, false},
        {0xFF2ECC71, false}, {0xFFE74C3C, false}, {0xFF808080, false}, {0xFFB0B0B0, false}, {0xFF1A2230, true},
        {0xFF5A5A5A, true},
    };
    for (const auto& [argb, white] : cases) {
        SCOPED_TRACE(QString::number(argb, 16).toStdString());
        const QColor fill = QColor::fromRgba(argb);
        EXPECT_EQ(readableOn(fill), white ? QColor(Qt::white) : colors::ink());
        // The one chosen reads at least as well as the other.
        EXPECT_GE(colors::contrast(readableOn(fill), fill), colors::contrast(white ? colors::ink() : QColor(Qt::white), fill));
    }
}

TEST(ModeAccent, CompactTimerAndBreakLabels) {
    EXPECT_TRUE(timerCompact(379.9));
    EXPECT_FALSE(timerCompact(380));
    // Seconds round up to whole minutes before hours are split off: 61 gives 2m, and 3541 becomes
    // 60 minutes and so 1h. Zero stays 0m, and a full hour drops its minutes.
    const std::pair<long long, const char*> cases[] = {
        {1, "1m"},    {59, "1m"},   {60, "1m"},       {61, "2m"},   {3540, "59m"},
        {3541, "1h"}, {3600, "1h"}, {5400, "1h 30m"}, {7200, "2h"}, {0, "0m"},
    };
    for (const auto& [seconds, label] : cases)
        EXPECT_EQ(timerBreakDuration(seconds), QString::fromLatin1(label)) << seconds;
}

TEST(AppTextScale, WidthFactorsAndClamp) {
    // Each row is the user's scale, the width and the result. The product is clamped: 1.2 at 1280
    // would be 1.2 x 1.14 = 1.368 and stops at 1.18, while 0.5 at 300 is raised to 0.92. A scale
    // of 0 acts like 1.0 and does not fall to the lower limit.
    const std::tuple<double, double, double> cases[] = {
        {1.0, 339, 0.92}, {1.0, 340, 0.97},  {1.0, 390, 1.0},  {1.0, 600, 1.08},
        {1.0, 900, 1.14}, {1.2, 1280, 1.18}, {0.5, 300, 0.92}, {0, 390, 1.0},
    };
    for (const auto& [p, w, expect] : cases) EXPECT_NEAR(appTextScale(p, w), expect, 1e-9) << p << " " << w;
}

}  // namespace
}  // namespace tavix
