// The colour pairs of the accent-filled controls, computed from the palette as each control paints
// them, in both themes and for every mode's accent: labels on fills at 4.5:1, the accent as text on
// the surface at 4.5:1, and the focus ring at 3:1 on the page and, through its band, on the fill.
#include <gtest/gtest.h>

#include <QVBoxLayout>

#include "app/screens/common/sheet_kit.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/picker_kit.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

std::string named(const QColor& c) { return c.name().toStdString(); }

class ContrastPairs : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        window_ = testsupport::themedWindow({640, 480}, testsupport::themeNamed(GetParam()));
        window_->show();
    }
    QWidget* add(QWidget* w) {
        testsupport::pageLayout(window_.get())->addWidget(w);
        return w;
    }
    std::unique_ptr<QWidget> window_;
};

// The mode accents a filled control takes: balanced's orange, strict's blue, beast's red, gentle's
// green.
const char* const kModes[] = {"balanced", "strict", "beast", "gentle"};

TEST_P(ContrastPairs, TheFocusRingReadsOnThePageAndOnARoundActionsFill) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        auto* action = new RoundSheetAction(nullptr, icons::globe, true);
        action->setAccent(modeAccent(QString::fromLatin1(mode)));
        add(action);
        const QColor around = backgroundBehind(window_.get());
        const QColor fill = controlFill(action);
        EXPECT_EQ(named(fill), named(modeAccent(QString::fromLatin1(mode))));
        const FocusRing::Colors ring = FocusRing::colorsFor(action);
        EXPECT_GE(colors::contrast(ring.outer, around), 3.0) << named(ring.outer) << " on " << named(around);
        if (ring.inner) {
            EXPECT_GE(colors::contrast(ring.outer, *ring.inner), 3.0) << named(ring.outer) << " on " << named(*ring.inner);
            EXPECT_GE(colors::contrast(*ring.inner, fill), 3.0) << named(*ring.inner) << " on " << named(fill);
        } else {
            EXPECT_GE(colors::contrast(ring.outer, fill), 3.0) << named(ring.outer) << " on " << named(fill);
        }
    }
    // On the beast mode's red the band between the ring and the fill is the page's own colour.
    auto* red = new RoundSheetAction(nullptr, icons::globe, true);
    red->setAccent(QColor::fromRgba(0xFFE74C3C));
    add(red);
    const FocusRing::Colors ring = FocusRing::colorsFor(red);
    ASSERT_TRUE(ring.inner.has_value());
    EXPECT_EQ(named(*ring.inner), named(backgroundBehind(window_.get())));
}

TEST_P(ContrastPairs, LabelsOnAccentFillsRead) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        const QColor accent = modeAccent(QString::fromLatin1(mode));
        // "Hold to Commit" / "Hold to Update": the label on both ends of the face's gradient.
        auto* hold = new HoldToCommit(QStringLiteral("Hold to Commit"), [] {});
        hold->setAccent(accent);
        add(hold);
        for (const QColor& face : {accent, hold->gradientEnd()}) {
            EXPECT_GE(colors::contrast(hold->labelColour(), face), 4.5)
                << named(hold->labelColour()) << " on " << named(face);
        }
        // "Add 1 app", "BACK TO THE SESSION": a pill's label on its fill.
        auto* pill = new PrimaryPillButton(QStringLiteral("Add 1 app"), accent, [] {});
        add(pill);
        EXPECT_GE(colors::contrast(pill->labelColour(), accent), 4.5) << named(pill->labelColour()) << " on " << named(accent);
        // A round action's mark on its fill (3:1 for a graphic; it reaches text contrast).
        EXPECT_GE(colors::contrast(readableOn(accent), accent), 4.5);
    }
}

TEST_P(ContrastPairs, TheAccentAsTextReadsOnTheSurfaceAndThePage) {
    // "Add app" on a sheet's card: the accent as 15 px bold text.
    for (const QColor& under : {TavixPalette::tavixSurface(window_.get()), TavixPalette::tavixPageBackground(window_.get())}) {
        auto* card = new QWidget();
        setKitFill(card, under);
        auto* text = new QWidget(card);
        add(card);
        const QColor shade = readableTextColor(text, sheetAccent(), 15, 700);
        EXPECT_GE(colors::contrast(shade, under), 4.5) << named(shade) << " on " << named(under);
    }
    // The code page's wait ("RESEND IN 0:28") reads in the secondary text colour.
    for (const QColor& under : {TavixPalette::tavixSurface(window_.get()), TavixPalette::tavixPageBackground(window_.get())}) {
        EXPECT_GE(colors::contrast(TavixPalette::tavixOnSurfaceVariant(window_.get()), under), 4.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, ContrastPairs, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavix
