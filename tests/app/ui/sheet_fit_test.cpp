// Every step of the rule flow as a sheet, at 1280x720, 1366x768 and 640x844 in both themes, at the
// text scale the app sets for the width: the sheet keeps clear of the window's edges (its corners
// and shadow are seen whole), its primary action lies wholly in view, a body taller than the sheet
// scrolls under the mouse wheel, and each control Tab reaches is scrolled into view. Pictures of
// each step go to $TAVIX_TEST_OUT/sheets/.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>

#include "app/models/block_challenge.h"
#include "app/providers/focus_provider.h"
#include "app/screens/common/challenge_sheet.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/focus/timer_sheets.h"
#include "app/screens/pools/focus_pool_screen.h"
#include "app/screens/rules/rule_detail_sheet.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/theme/palette.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/kit_base.h"
#include "primary_in_view.h"
#include "rule_flow_support.h"
#include "tests/support/mouse_input.h"
#include "tests/support/screen_window.h"

namespace tavix::ruletest {
namespace {

using shelltest::inView;
using shelltest::notInView;

// The least room a sheet leaves to each edge of the window.
constexpr int kClearance = 16;

QString box(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

class SheetFit : public testsupport::ShotTest {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        ui::MediaInfo::instance().setTextScale(appTextScale(1.0, GetParam().size.width()));
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 9, 8, 0));
        channel_ = std::make_unique<AppsChannel>();
        channel_->installed = {{{"packageName", "code.exe"}, {"name", "Visual Studio Code"}},
                               {{"packageName", "firefox.exe"}, {"name", "Firefox"}},
                               {{"packageName", "steam.exe"}, {"name", "Steam"}},
                               {{"packageName", "discord.exe"}, {"name", "Discord"}},
                               {{"packageName", "obs.exe"}, {"name", "OBS Studio"}},
                               {{"packageName", "spotify.exe"}, {"name", "Spotify"}}};
        channel_->usageJson =
            R"({"code.exe":{"opens":2,"seconds":5400},"firefox.exe":{"opens":4,"seconds":720},)"
            R"("steam.exe":{"opens":1,"seconds":600},"discord.exe":{"opens":3,"seconds":300},)"
            R"("obs.exe":{"opens":1,"seconds":200}})";
        rules_ = std::make_unique<FocusRulesProvider>();
        testsupport::runSync(rules_->init());
        RuleFlow::setEnvironmentForTests(rules_.get(), [] { return std::string("balanced"); });
        win_ = std::make_unique<RuleWindow>(GetParam().size, QLatin1String(GetParam().theme) == "light");
    }
    void TearDown() override {
        win_.reset();
        settle([this] { return rules_->backgroundWork() == 0; });
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        rules_.reset();
        channel_.reset();
        env_.reset();
        ui::MediaInfo::instance().setTextScale(1.0);
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    template <typename T>
    T* waitSheet() {
        T* sheet = win_->waitTop<T>();
        EXPECT_NE(sheet, nullptr) << "the sheet did not open";
        if (sheet) settle([&] { return !win_->overlays()->animating(); });
        return sheet;
    }

    // The checks every overlay meets, with its picture: it keeps clear of the window's edges, its
    // primary action lies wholly in view, the keyboard is in it and each control Tab reaches on its
    // way round is seen whole.
    void checkFits(const char* what, QWidget* content, QWidget* primary) {
        SCOPED_TRACE(what);
        ASSERT_NE(content, nullptr);
        saveSettled(QStringLiteral("sheets"), &win_->window, what);
        const QRect area = win_->window.rect();
        const QRect r = win_->overlays()->contentGeometry(content);
        EXPECT_TRUE(area.adjusted(kClearance, kClearance, -kClearance, -kClearance).contains(r))
            << "the sheet lies at " << box(r).toStdString() << " in a window of " << box(area).toStdString();
        EXPECT_TRUE(inView(primary)) << "primary action";

        // Tab round the sheet: every control it reaches is seen whole, the last one too.
        QWidget* first = QApplication::focusWidget();
        ASSERT_TRUE(first && content->isAncestorOf(first)) << "the keyboard is not in the sheet";
        int steps = 0;
        QWidget* last = nullptr;
        for (QWidget* now = first; steps < 60; ++steps) {
            QTest::keyClick(now, Qt::Key_Tab);
            QWidget* next = QApplication::focusWidget();
            ASSERT_TRUE(next && content->isAncestorOf(next)) << "Tab left the sheet after " << steps << " steps";
            if (next == first) break;
            EXPECT_TRUE(inView(next)) << "Tab reached " << next->metaObject()->className() << " \""
                                      << next->accessibleName().toStdString() << "\" at step " << steps + 1;
            last = next;
            now = next;
        }
        EXPECT_LT(steps, 60) << "Tab never came back to the first control";
        if (last) {
            EXPECT_EQ(notInView(last), QString()) << "the last control";
        }
        first->setFocus(Qt::OtherFocusReason);
        settle();
    }

    // The checks of one step of the rule flow. primary is the sheet's main action. Sets scrolled
    // when the sheet's body was taller than its view.
    void checkStep(const char* what, SheetShell* sheet, QWidget* primary, bool* scrolled = nullptr) {
        SCOPED_TRACE(what);
        ASSERT_NE(sheet, nullptr);
        QScrollArea* scroll = sheet->scrollArea();
        QScrollBar* bar = scroll->verticalScrollBar();
        if (scrolled) *scrolled = bar->maximum() > 0;
        if (bar->maximum() > 0) {
            // The wheel over the body (at its top, beside its controls) scrolls it.
            bar->setValue(0);
            const QPoint at(scroll->viewport()->mapTo(&win_->window, QPoint(4, 4)));
            testsupport::wheelWindowAt(win_->window, at);
            EXPECT_GT(bar->value(), 0) << "the wheel left a body of " << sheet->body()->height()
                                       << " px in a view of " << scroll->viewport()->height() << " px";
            bar->setValue(0);
        }
        checkFits(what, sheet, primary);
    }

    // The detail sheet of a new rule of the type named on its card.
    RuleDetailSheet* newRule(const QString& type) {
        win_->overlays()->dismissAll();
        settle();
        fireAndForget(RuleFlow::start(win_->page), "sheet fit flow");
        auto* picker = waitSheet<TypePickerSheet>();
        if (!picker) return nullptr;
        click(buttonNamed(picker, type));
        return waitSheet<RuleDetailSheet>();
    }

    // The sheet's main action: the button of its bottom row, else the filled one of its header.
    static QAbstractButton* primaryAction(SheetShell* sheet) {
        if (!sheet) return nullptr;
        if (QWidget* row = sheet->bottom()) {
            if (auto* b = qobject_cast<QAbstractButton*>(row)) return b;
            for (QAbstractButton* b : row->findChildren<QAbstractButton*>())
                if (b->isVisible()) return b;
        }
        for (RoundAction* a : sheet->findChildren<RoundAction*>(Qt::FindDirectChildrenOnly))
            if (a->filled()) return a;
        return nullptr;
    }

    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<AppsChannel> channel_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<RuleWindow> win_;
};

TEST_P(SheetFit, EveryStepOfTheRuleFlowFitsTheWindowAndFollowsTheKeyboard) {
    fireAndForget(RuleFlow::start(win_->page), "sheet fit flow");
    auto* picker = waitSheet<TypePickerSheet>();
    ASSERT_NE(picker, nullptr);
    checkStep("new_rule", picker, buttonNamed(picker, QStringLiteral("Open limit")));

    // Schedule: the rule, its times, its websites and its programs.
    click(buttonNamed(picker, QStringLiteral("Schedule")));
    auto* detail = waitSheet<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr);
    checkStep("schedule_rule", detail, detail->commitButton());
    click(detail->findChild<TimeRow*>(QStringLiteral("From"))->pill());
    auto* from = waitSheet<TimePickerSheet>();
    checkStep("schedule_from", from, primaryAction(from));
    click(primaryAction(from));
    ASSERT_EQ(win_->top<RuleDetailSheet>(), detail);
    click(detail->findChild<ValueRow*>(QStringLiteral("Websites")));
    auto* sites = waitSheet<SiteEditorSheet>();
    checkStep("websites", sites, primaryAction(sites));
    sites->confirm();
    settle();
    click(detail->findChild<ValueRow*>(QStringLiteral("Selected Apps")));
    auto* apps = waitSheet<AppPickerSheet>();
    ASSERT_NE(apps, nullptr);
    settle([apps] { return !apps->loading(); });
    checkStep("programs", apps, primaryAction(apps));
    apps->done();
    settle();
    click(buttonNamed(detail, QStringLiteral("Rename")));
    auto* name = waitSheet<NameSheet>();
    checkStep("rule_name", name, primaryAction(name));

    // Time limit: the limit and the cool-down editors.
    detail = newRule(QStringLiteral("Time limit"));
    ASSERT_NE(detail, nullptr);
    checkStep("time_limit_rule", detail, detail->commitButton());
    click(detail->findChild<ChipRow*>(QStringLiteral("For this long"))->pill());
    auto* limit = waitSheet<WheelSheet>();
    checkStep("time_limit_length", limit, primaryAction(limit));
    click(primaryAction(limit));
    click(detail->findChild<ChipRow*>(QStringLiteral("Until"))->pill());
    auto* until = waitSheet<WheelSheet>();
    checkStep("time_limit_until", until, primaryAction(until));
    click(primaryAction(until));

    // Open limit: its steppers.
    detail = newRule(QStringLiteral("Open limit"));
    ASSERT_NE(detail, nullptr);
    checkStep("open_limit_rule", detail, detail->commitButton());
}

// A button of the overlay by what it says.
QAbstractButton* actionLabelled(QWidget* root, const QString& label) {
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        if (!b->isVisible()) continue;
        auto* t = qobject_cast<TavixButton*>(b);
        if ((t && t->label() == label) || b->text() == label || b->accessibleName() == label) return b;
    }
    return nullptr;
}

// The other sheet kinds and the gate, each from its own opener: they fit the window as the rule
// flow's sheets do, their primary action in view and every control Tab reaches seen whole.
TEST_P(SheetFit, EveryOtherSheetKindFitsTheWindowAndFollowsTheKeyboard) {
    FocusProvider focus;
    struct Kind {
        const char* name;
        std::function<void(QWidget* page)> open;
        std::function<QWidget*(QWidget* content)> primary;
    };
    auto labelled = [](const char* label) {
        return [label](QWidget* c) -> QWidget* { return actionLabelled(c, QString::fromUtf8(label)); };
    };
    auto challenge = [](ChallengeKind kind) {
        return [kind](QWidget* page) {
            // The generator picks the kind by the first number it is given (hard offers all four).
            const int pick = static_cast<int>(kind);
            BlockChallengeSheet::setRandomForTests([pick](int) { return pick; });
            OnboardingProfile profile;
            profile.disciplineMode = "balanced";
            fireAndForget(BlockChallengeSheet::show(page, "sheet_fit", ChallengeDifficulty::hard, profile),
                          "sheet fit challenge");
        };
    };
    const std::vector<Kind> kinds = {
        {"confirm_sheet",
         [](QWidget* page) {
             ConfirmSheetOptions o;
             o.title = QStringLiteral("Delete account");
             o.message = QStringLiteral("This removes your account, your rules and your history. Type DELETE to confirm.");
             o.hint = QStringLiteral("DELETE");
             o.confirmLabel = QStringLiteral("DELETE");
             o.destructive = true;
             o.isValid = [](const QString& t) { return t == QLatin1String("DELETE"); };
             showTavixConfirmSheet(page, o);
         },
         labelled("DELETE")},
        {"rhythm", [&focus](QWidget* page) { TimerFlow::rhythm(page, focus); }, labelled("Done")},
        {"focus_mode", [&focus](QWidget* page) { TimerFlow::mode(page, focus, [](SessionMode) {}); },
         labelled("Done")},
        {"challenge_math", challenge(ChallengeKind::math), labelled("Submit")},
        {"challenge_sequence", challenge(ChallengeKind::sequence), labelled("Submit")},
        {"challenge_typing", challenge(ChallengeKind::typing), labelled("Submit")},
        {"challenge_recall", challenge(ChallengeKind::recall), labelled("Submit")},
        {"permission_gate",
         [](QWidget* page) {
             fireAndForget(PermissionGateSheet::show(page, {EnforcementPermission::notifications,
                                                            EnforcementPermission::desktopProtection},
                                                     QStringLiteral("Don't start the session")),
                           "sheet fit gate");
         },
         [](QWidget* c) -> QWidget* {
             auto* gate = qobject_cast<PermissionGateSheet*>(c);
             return gate ? gate->buttonFor(EnforcementPermission::desktopProtection) : nullptr;
         }},
        {"create_pool",
         [](QWidget* page) {
             showTavixSheet(page, [] {
                 return new CreatePoolSheet(QStringLiteral("Sam"),
                                            [](std::string, std::string, DateTime, DateTime,
                                               std::optional<std::string>, bool) -> QCoro::Task<bool> {
                                                co_return false;
                                            });
             });
         },
         [](QWidget* c) -> QWidget* {
             auto* sheet = qobject_cast<CreatePoolSheet*>(c);
             return sheet ? sheet->createButton() : nullptr;
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        win_->overlays()->dismissAll();
        settle([&] { return win_->overlays()->topContent() == nullptr && !win_->overlays()->animating(); });
        k.open(win_->page);
        QWidget* content = nullptr;
        settle([&] { return (content = win_->overlays()->topContent()) != nullptr; });
        ASSERT_NE(content, nullptr) << "nothing opened";
        settle([&] { return !win_->overlays()->animating(); });
        // A challenge's display text sits on the theme's low surface, also in the dark theme.
        if (auto* shown = content->findChild<QWidget*>(QStringLiteral("challengeDisplay"))) {
            const QImage img = win_->window.grab().toImage();
            const QPoint at = shown->mapTo(&win_->window, QPoint(6, shown->height() / 2));
            const QColor seen = img.pixelColor(at * img.devicePixelRatio());
            const QColor want = TavixPalette::tavixSurfaceLow(win_->page);
            EXPECT_LE(std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) +
                          std::abs(seen.blue() - want.blue()),
                      12)
                << "the display box is " << seen.name().toStdString() << ", the low surface "
                << want.name().toStdString();
        }
        checkFits(k.name, content, k.primary(content));
    }
    win_->overlays()->dismissAll();
    settle();
    BlockChallengeSheet::setRandomForTests({});
}

// The websites sheet keeps its height while its first sites are added and removed: its actions
// (back, the check, the field and its add button) stay where the pointer found them.
TEST_P(SheetFit, TheWebsitesSheetsActionsStayPutAsSitesAreAddedAndRemoved) {
    fireAndForget(RuleFlow::start(win_->page), "sheet fit flow");
    auto* picker = waitSheet<TypePickerSheet>();
    ASSERT_NE(picker, nullptr);
    click(buttonNamed(picker, QStringLiteral("Schedule")));
    auto* detail = waitSheet<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr);
    click(detail->findChild<ValueRow*>(QStringLiteral("Websites")));
    auto* sites = waitSheet<SiteEditorSheet>();
    ASSERT_NE(sites, nullptr);
    QAbstractButton* check = primaryAction(sites);
    QAbstractButton* addButton = buttonNamed(sites, QStringLiteral("Add"));
    ASSERT_NE(check, nullptr);
    ASSERT_NE(addButton, nullptr);
    auto placeOf = [this](QWidget* w) { return QRect(w->mapTo(&win_->window, QPoint()), w->size()); };
    const QRect checkAt = placeOf(check), addAt = placeOf(addButton);
    auto expectInPlace = [&](const char* after) {
        SCOPED_TRACE(after);
        settle([&] { return !win_->overlays()->animating(); });
        EXPECT_EQ(placeOf(check), checkAt) << "the check moved from " << box(checkAt).toStdString() << " to "
                                           << box(placeOf(check)).toStdString();
        EXPECT_EQ(placeOf(addButton), addAt) << "the add button moved";
    };
    int added = 0;
    for (const char* site : {"example.com", "news.example.org", "video.example.net"}) {
        QTest::keyClicks(sites->field()->edit(), QString::fromLatin1(site));
        // The second and later sites are added with a click where the add button was.
        testsupport::clickWindowAt(win_->window, addAt.center());
        settle();
        ++added;
        ASSERT_EQ(sites->shownChips().size(), added) << "the click at the add button's place missed";
        expectInPlace(site);
    }
    saveSettled(QStringLiteral("sheets"), &win_->window, "websites_three");
    // Removing them all brings the hint back in the same room.
    while (!sites->shownChips().isEmpty()) {
        QAbstractButton* chip = nullptr;
        for (auto* b : sites->findChildren<QAbstractButton*>(sites->shownChips().first()))
            if (b->isVisible()) chip = b;
        ASSERT_NE(chip, nullptr);
        const int before = static_cast<int>(sites->shownChips().size());
        click(chip);
        settle();
        ASSERT_EQ(sites->shownChips().size(), before - 1);
    }
    expectInPlace("all removed");
    // The check still answers a click at its first place: the sheet closes with the sites.
    testsupport::clickWindowAt(win_->window, checkAt.center());
    settle([&] { return win_->top<RuleDetailSheet>() == detail; });
    EXPECT_EQ(win_->top<RuleDetailSheet>(), detail);
}

// A rule of many programs in the narrow window: the programs sheet is taller than the window, so
// its list scrolls while Done stays in view, and Tab brings each row below the fold into view.
TEST_P(SheetFit, ALongSheetScrollsItsBodyAndKeepsItsActionInView) {
    FocusRule rule;
    rule.id = "many";
    rule.name = "Deep work";
    for (int i = 0; i < 14; ++i) {
        const std::string id = "tool" + std::to_string(i) + ".exe";
        channel_->installed.push_back({{"packageName", id}, {"name", "Tool " + std::to_string(i)}});
        rule.apps.push_back(id);
    }
    testsupport::runSync(rules_->addRule(rule));
    fireAndForget(RuleFlow::start(win_->page, rules_->rules().front()), "sheet fit edit");
    auto* detail = waitSheet<RuleDetailSheet>();
    ASSERT_NE(detail, nullptr);
    checkStep("many_programs_rule", detail, detail->commitButton());
    click(detail->findChild<ValueRow*>(QStringLiteral("Selected Apps")));
    auto* apps = waitSheet<AppPickerSheet>();
    ASSERT_NE(apps, nullptr);
    settle([apps] { return !apps->loading(); });
    bool scrolled = false;
    checkStep("many_programs", apps, primaryAction(apps), &scrolled);
    EXPECT_TRUE(scrolled) << "14 programs fit a window of " << GetParam().size.height() << " px";
    // The last row, reached backwards from the first control, is in view too.
    apps->scrollArea()->verticalScrollBar()->setValue(0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(inView(QApplication::focusWidget())) << "scrolled to " << apps->scrollArea()->verticalScrollBar()->value();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SheetFit, testsupport::bothThemesAtThreeSizes(), testsupport::shotCaseName);

}  // namespace
}  // namespace tavix::ruletest
