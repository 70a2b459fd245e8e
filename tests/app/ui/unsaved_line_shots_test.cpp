// The line a screen shows while a change made on it is not saved yet: on the rules, focus and
// settings screens, in both themes at 1280x720, 1366x768 and 640x844, written to
// $TAVIX_TEST_OUT/unsaved_line/ for a person to look at.
#include <gtest/gtest.h>

#include "app/screens/common/unsaved_line.h"
#include "app/screens/rules/rule_flow.h"
#include "app/theme/app_theme.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/fonts.h"
#include "shell_world.h"
#include "tests/support/screen_window.h"

namespace tavix {
namespace {

using namespace shelltest;
using testsupport::ShotCase;

// Each case gets its own world and window, and the one test walks all three screens in it.
// RuleFlow and UnsavedChanges keep their state for the whole process, so what SetUp puts there has
// to be taken out again in TearDown, or the next size would start with it.
class UnsavedLineShots : public testsupport::ShotTest {
  protected:
    void SetUp() override {
        ui::FontSet::ensureLoaded();
        world_ = std::make_unique<ShellWorld>(GetParam().size, true);
        Theme::setAppTheme(theme());
        Theme::apply(world_->window.get(), theme());
        ui::MediaInfo::instance().watchWindow(world_->window.get());
        RuleFlow::setEnvironmentForTests(world_->rules.get(), [] { return std::string("balanced"); });
        runSync(world_->rules->init());
        FocusRule rule;
        rule.id = "a";
        rule.name = "Evening";
        // Times are minutes from midnight: 18 * 60 = 1080 is 18:00 and 20 * 60 = 1200 is 20:00.
        rule.startMinutes = 18 * 60;
        rule.endMinutes = 20 * 60;
        rule.apps = {"game.exe"};
        runSync(world_->rules->addRule(rule));
        // A source that stays failing, with a change made on each screen.
        UnsavedChanges& changes = UnsavedChanges::instance();
        // The callback answers false however often it is run, so a retry cannot end the failure
        // before the pictures are taken. The three notes below use the same "shots" key, which
        // ties them to this diskFull fault; each supplies the opening words of its own screen's
        // line.
        changes.failed("shots", WriteFault::diskFull, []() -> QCoro::Task<bool> { co_return false; });
        changes.noteChange(ChangePlace::rules, "shots", u"Your rule change");
        changes.noteChange(ChangePlace::focus, "shots", u"This session");
        changes.noteChange(ChangePlace::settings, "shots", u"Your change");
    }
    void TearDown() override {
        // The world goes first, taking its window with it. RuleFlow still holds a plain pointer to
        // the world's rules at that moment, and the next line drops it.
        world_.reset();
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        UnsavedChanges::instance().resetForTests();
    }
    // The line on the page on top, checked to sit under the header and clear of everything else.
    void shot(const char* what, const QString& expected) {
        settle();
        UnsavedLine* line = nullptr;
        // The search covers the whole window, and isVisible() is false below a hidden ancestor, so
        // a line on a hidden page is passed over.
        for (auto* l : world_->window->findChildren<UnsavedLine*>())
            if (l->isVisible()) line = l;
        // A failed ASSERT leaves only this helper, so the test still goes on to the next screen;
        // the name in the message tells which one failed.
        ASSERT_NE(line, nullptr) << what;
        EXPECT_EQ(line->text(), expected);
        ObsidianScaffold* page = nullptr;
        for (QWidget* w = line->parentWidget(); w && !page; w = w->parentWidget())
            page = qobject_cast<ObsidianScaffold*>(w);
        ASSERT_NE(page, nullptr) << what;
        {
            const QRect header = page->header()->geometry();
            // The line may be nested several widgets deep, so its corner is mapped into the page
            // before it is compared with the header. QRect::bottom() is top + height - 1: a header
            // of height 56 at 0 ends at 55, and a line starting at 56 passes.
            const QRect at(line->mapTo(page, QPoint(0, 0)), line->size());
            EXPECT_GE(at.top(), header.bottom()) << what;
            EXPECT_LE(at.right(), page->width()) << what;
        }
        EXPECT_TRUE(saveSettled(QStringLiteral("unsaved_line"), world_->window.get(), what)) << what;
    }
    std::unique_ptr<ShellWorld> world_;
};

TEST_P(UnsavedLineShots, RulesFocusAndSettings) {
    world_->go("/rules");
    shot("rules", QStringLiteral("Your rule change is not saved yet: the disk is full. Retrying."));
    world_->go("/focus");
    shot("focus", QStringLiteral("This session is not saved yet: the disk is full. Retrying."));
    world_->go("/settings");
    shot("settings", QStringLiteral("Your change is not saved yet: the disk is full. Retrying."));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnsavedLineShots,
                         ::testing::Values(ShotCase{"dark", {1280, 720}}, ShotCase{"light", {1280, 720}},
                                           ShotCase{"dark", {1366, 768}}, ShotCase{"light", {1366, 768}},
                                           ShotCase{"dark", {640, 844}}, ShotCase{"light", {640, 844}}),
                         [](const auto& info) {
                             // Gives names such as "dark_1280". The height is left out, so two
                             // sizes of one width and theme would clash, and gtest needs unique
                             // names.
                             return std::string(info.param.theme) + "_" +
                                    std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix
