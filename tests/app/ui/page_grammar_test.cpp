// The app's pages as a designer reads them: at most one primary (filled) button in view, the
// labels of a page's buttons written in one case, and a heading never smaller than the text under
// it. Saves each page to $TAVIX_TEST_OUT/grammar/ at 1280x720 and 640x844, light and dark.
#include <gtest/gtest.h>

#include <QTest>

#include "app/screens/pools/focus_pool_screen.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/media.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/fake_backend.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/temp_dir.h"

namespace tavix::shelltest {
namespace {

// The labels census() gathers from one page and expectOneGrammar() judges. They are kept as lists,
// not counts, so that a failure can name the buttons at fault. One button may stand in primaries
// and in a case list at once.
struct Census {
    QStringList primaries;        // labels of the filled buttons shown
    QStringList capitals, mixed;  // the shown labels by case
};

// The shown buttons that are actions: with words or a pictogram on them (a digit or a day number
// is a choice, not an action).
Census census(const QWidget* root) {
    // isVisible() is also false for a button inside a hidden parent, so pages or panels that are
    // built but not shown don't count. A button scrolled out of its viewport still counts.
    Census c;
    for (const TavixButton* b : root->findChildren<TavixButton*>()) {
        if (!b->isVisible()) continue;
        const QString label = b->label();
        bool upper = false, lower = false;
        for (const QChar ch : label) {
            upper = upper || ch.isUpper();
            lower = lower || ch.isLower();
        }
        // A label "15" has no letter and is skipped, even on a filled button. An empty label
        // passes only when the button has an icon.
        if (!upper && !lower && !(label.isEmpty() && b->icon())) continue;
        // An icon-only button is listed under its accessible name. It counts towards the limit of
        // one even if that name is empty.
        if (b->kind() == TavixButton::Kind::Filled)
            c.primaries << (label.isEmpty() ? b->accessibleName() : label);
        // One lower-case letter is enough for the mixed list: "Start" and "start" go there, "START
        // 25" goes to capitals. Icon-only buttons have no case and go to neither.
        if (upper || lower) (lower ? c.mixed : c.capitals) << label;
    }
    return c;
}

// Both checks are EXPECTs, so a page that breaks one still gets the other, and the caller goes on
// to save its picture.
void expectOneGrammar(const QWidget* root, const QString& where) {
    SCOPED_TRACE(where.toStdString());
    const Census c = census(root);
    EXPECT_LE(c.primaries.size(), 1) << "primary buttons: "
                                     << c.primaries.join(QStringLiteral(", ")).toStdString();
    // Only a page with labels in both lists fails; a page without lettered buttons passes.
    EXPECT_TRUE(c.capitals.isEmpty() || c.mixed.isEmpty())
        << "capitals: " << c.capitals.join(QStringLiteral(", ")).toStdString()
        << "; mixed case: " << c.mixed.join(QStringLiteral(", ")).toStdString();
}

// The text must match exactly and be shown, so a hidden copy of the same words is passed over.
// Returns null when there is no such text.
const KitText* textNamed(const QWidget* root, const QString& text) {
    for (const KitText* t : root->findChildren<KitText*>())
        if (t->isVisible() && t->text() == text) return t;
    return nullptr;
}

// The heading's font is larger than the text's under it.
void expectHeadingAbove(const QWidget* root, const QString& heading, const QString& text) {
    SCOPED_TRACE(heading.toStdString());
    const KitText* h = textNamed(root, heading);
    const KitText* t = textNamed(root, text);
    // The assert keeps the lines below from dereferencing null. It leaves only this function, so
    // the calling test carries on.
    ASSERT_TRUE(h && t);
    // Equal sizes fail too. pixelSize() is -1 for a font set in points, so the comparison relies
    // on both fonts being set in pixels.
    EXPECT_GT(h->textFont().pixelSize(), t->textFont().pixelSize());
}

// One run of the suite. The theme is compared with "light" and anything else gives the dark theme;
// the same word goes into the test name and the picture's file name.
struct PageCase {
    const char* theme;
    QSize size;
};

class PageGrammar : public ::testing::TestWithParam<PageCase> {
  protected:
    bool light() const { return QLatin1String(GetParam().theme) == QLatin1String("light"); }
    // Page "focus" in the light case at 1280x720 gives "focus_light_1280x720". It serves as
    // failure trace and file name, so pictures from different cases don't overwrite each other.
    QString tag(const QString& page) const {
        return QStringLiteral("%1_%2_%3x%4")
            .arg(page, QLatin1String(GetParam().theme))
            .arg(GetParam().size.width())
            .arg(GetParam().size.height());
    }
    // Themes the window, then sends out the media info and lets the window settle. Both tests call
    // it before they open a page.
    void show(ShellWorld& world) const {
        Theme::apply(world.window.get(), light() ? AppTheme::lightTheme() : AppTheme::darkTheme());
        ui::MediaInfo::broadcast(world.window.get());
        settle();
    }
    void save(ShellWorld& world, const QString& page) const {
        const QString path = testsupport::screenshotDir(QStringLiteral("grammar")) + QLatin1Char('/') +
                             tag(page) + QStringLiteral(".png");
        // save() returns false when the file can't be written; that fails the test but doesn't
        // stop the remaining routes.
        EXPECT_TRUE(world.window->grab().save(path)) << path.toStdString();
    }
};

TEST_P(PageGrammar, TabPages) {
    for (const char* route :
         {"/dashboard", "/focus", "/rules", "/insights", "/analytics", "/settings", "/profile",
          "/managed-mode", "/streak-history", "/scheduled-sessions", "/privacy", "/app-picker",
          "/settings/emergency-pass", "/settings/vacation-pass", "/shield/mode", "/shield/widget",
          "/shield/launcher", "/shield/blocked-apps", "/shield/permissions"}) {
        // Each route gets a fresh world that ends with the loop body, so no page starts from what
        // the one before it left behind.
        ShellWorld world(GetParam().size);
        show(world);
        world.go(QLatin1String(route));
        settle();
        // Skips the leading slash and turns the others into underscores:
        // "/settings/emergency-pass" becomes "settings_emergency-pass", a plain file name with no
        // subfolder.
        QString page = QLatin1String(route + 1);
        page.replace(QLatin1Char('/'), QLatin1Char('_'));
        expectOneGrammar(world.window.get(), tag(page));
        if (page == QLatin1String("focus"))
            expectHeadingAbove(world.window.get(), QStringLiteral("Session plan"), QStringLiteral("Rhythm"));
        if (page == QLatin1String("rules"))
            expectHeadingAbove(
                world.window.get(), QStringLiteral("No rules yet"),
                QStringLiteral(
                    "A rule blocks the apps you pick on a repeating schedule, with nothing to start "
                    "each day. Create your first one to begin."));
        save(world, page);
    }
}

TEST_P(PageGrammar, EmptyPools) {
    testsupport::TempDir runtime{"grammar-runtime"};
    testsupport::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path().string()};
    test::FakeBackend backend;
    backend.user = "me";
    {
        // The inner block ends the world, and its pages with it, while the backend they use still
        // exists.
        ShellWorld world(GetParam().size);
        show(world);
        BackendService::setInstance(&backend);  // the world's set-up put the offline backend back
        world.go(QStringLiteral("/dashboard"));
        appRouter().push(QStringLiteral("/focus-pools"));
        FocusPoolScreen* screen = nullptr;
        // The page on top is read anew at each poll: the cast gives null until the pools page is
        // there, and loading() must then turn false.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                screen = qobject_cast<FocusPoolScreen*>(appRouter().topPage());
                return screen && !screen->loading();
            },
            10000));
        // Sent again because the broadcast in show() ran before this page was opened.
        ui::MediaInfo::broadcast(world.window.get());
        settle();
        expectOneGrammar(world.window.get(), tag(QStringLiteral("pools_empty")));
        // The wide and the narrow layout word their empty state differently, so the page itself
        // decides which pair of texts to look for.
        if (screen->wide()) {
            expectHeadingAbove(
                world.window.get(), QStringLiteral("Build your accountability circle"),
                QStringLiteral("Create a pool for your team or join one using an invite code."));
        } else {
            expectHeadingAbove(world.window.get(), QStringLiteral("No pools yet"),
                               QStringLiteral("Create a pool or join one with an invite code."));
        }
        save(world, QStringLiteral("pools_empty"));
    }
    // The service holds a plain pointer to the local backend, so it is cleared before the backend
    // goes out of scope.
    BackendService::setInstance(nullptr);
}

// Three sizes in two themes make six cases.
INSTANTIATE_TEST_SUITE_P(LightAndDark, PageGrammar,
                         ::testing::Values(PageCase{"light", {1280, 720}}, PageCase{"dark", {1280, 720}},
                                           PageCase{"light", {1366, 768}}, PageCase{"dark", {1366, 768}},
                                           PageCase{"light", {640, 844}}, PageCase{"dark", {640, 844}}),
                         [](const auto& info) {
                             // Names come out as "light_1280". gtest needs them unique and made of
                             // letters, digits and underscores; the width alone is enough to tell
                             // the sizes apart.
                             return std::string(info.param.theme) + "_" +
                                    std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace tavix::shelltest
