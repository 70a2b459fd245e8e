// The managed-session wizard page: the 12-hour labels as a table, a new wizard's defaults, the name
// check, the draft it closes with (trimmed name, sorted days, bare sorted sites, apps from the
// program picker, times from the time picker, dates from the range picker), its wide and narrow
// layouts, and screenshots of every step at 1280x720 and 390x844 in both themes.
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QDir>
#include <QTest>

#include "app/screens/common/exe_picker.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/managed/managed_session_builder.h"
#include "app/theme/app_theme.h"
#include "app/widgets/buttons.h"
#include "app/widgets/date_range_picker.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/text_field.h"
#include "engine/ui/notice_host.h"
#include "tests/app/ui/a11y_support.h"
#include "tests/app/ui/shell_world.h"
#include "tests/support/screen_window.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using providertest::settle;
using shelltest::ShellWorld;

// Drives the managed-session wizard with clicks in a shell window, from its opening defaults to
// the draft it hands back. WizardWorld pushes the page over the dashboard and records its closing
// value in result, which the tests wait for. click() requires a visible widget, presses its centre
// and lets pending work settle, so the next line sees the page after the change; its asserts end
// only click() itself, not the calling test. Sheets and pickers are separate widgets in the same
// window, so they are fetched with waitForWidget after the click that opens them.
void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    settle();
}

// Looks under root for up to 10 seconds and gives null when no visible T turned up, so check the
// result before using it. If several are visible, the last one found wins.
template <typename T>
T* waitForWidget(QWidget* root) {
    T* found = nullptr;
    testsupport::runUntil(
        [&] {
            for (T* t : root->findChildren<T*>())
                if (t->isVisible()) found = t;
            return found != nullptr;
        },
        10s);
    return found;
}

// An empty string covers a page without a notice host, a host showing nothing and a notice of
// another kind.
QString snack(ManagedSessionBuilder* page) {
    auto* host = ui::NoticeHost::of(page);
    auto* bar = host ? qobject_cast<TavixSnackBar*>(host->current()) : nullptr;
    return bar ? bar->message() : QString();
}

// A wizard pushed over the dashboard; `result` is set when the page closes.
struct WizardWorld {
    explicit WizardWorld(QSize size = {1280, 720}, bool light = false) : world(size) {
        Theme::setAppTheme(light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        Theme::apply(world.window.get(), light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        world.go(QStringLiteral("/dashboard"));
        page = new ManagedSessionBuilder();
        // The callback keeps this, so a WizardWorld must stay where it was built and not be copied
        // or moved while the page is open.
        appRouter().pushPage(page).then([this](const std::optional<QVariant>& r) { result = r; });
        settle();
    }
    // The app theme outlives the test, so a light run puts the dark one back for the tests that
    // follow.
    ~WizardWorld() { Theme::setAppTheme(AppTheme::darkTheme()); }

    // The text "<missing>" sets a line that isn't there apart from a line whose value is empty.
    std::string reviewValue(const char* label) const {
        for (ReviewLine* line : page->reviewLines())
            if (line->label() == QLatin1String(label)) return line->value().toStdString();
        return "<missing>";
    }
    // Works from the first step only: three presses lead from step 0 to the review at step 3. A
    // blank name would be refused at the first press and leave the page at 0.
    void toReview(const QString& name) {
        page->nameField()->setText(name);
        for (int i = 0; i < 3; ++i) click(page->footer()->nextButton());
    }
    // Picks a time in the picker sheet the button opens.
    void pickTime(QAbstractButton* button, int hour, int minute) {
        click(button);
        auto* sheet = waitForWidget<TimePickerSheet>(world.window.get());
        ASSERT_NE(sheet, nullptr);
        // Positions in the two lists are the hour and minute themselves, so 13 and 45 give
        // "13:45".
        sheet->hours()->setSelected(hour);
        sheet->minutes()->setSelected(minute);
        sheet->done();
        settle();
    }

    ShellWorld world;
    // Not cleared when the page closes, so the tests stop using it once result is set.
    ManagedSessionBuilder* page = nullptr;
    // Two levels tell three cases apart: the outer one is empty while the page is open, the inner
    // one is empty when it closed without a draft, and otherwise the value holds the draft.
    std::optional<std::optional<QVariant>> result;
};

TEST(ManagedWizardTime, TwelveHourLabels) {
    // No value means all day, but an empty string doesn't: it reads as 00:00 and shows 12:00 AM. A
    // part that isn't a number counts as 0, so "xx:30" gives 12:30 AM and "14:xx" gives 2:00 PM,
    // and "9:5" is padded to 9:05.
    const std::vector<std::pair<std::optional<std::string>, const char*>> cases = {
        {"09:00", "9:00 AM"},  {"17:30", "5:30 PM"},      {"00:05", "12:05 AM"}, {"12:00", "12:00 PM"},
        {"23:59", "11:59 PM"}, {std::nullopt, "All day"}, {"7", "7:00 AM"},      {"xx:30", "12:30 AM"},
        {"14:xx", "2:00 PM"},  {"", "12:00 AM"},          {"9:5", "9:05 AM"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ManagedSessionBuilder::timeLabel(in).toStdString(), out) << in.value_or("<none>");
}

TEST(ManagedWizardTime, DateRangeLabelAndPickerBounds) {
    EXPECT_EQ(ManagedSessionBuilder::dateRangeLabel(std::nullopt), "No end date");
    EXPECT_EQ(ManagedSessionBuilder::dateRangeLabel(std::make_pair(QDate(2026, 3, 11), QDate(2026, 4, 2))),
              QStringLiteral("Wed, Mar 11 \u2013 Thu, Apr 2"));
    // The bounds run from 1 January of the year before the given day to 1 January five years after
    // its year: 2026 gives 2025 and 2031.
    const auto [first, last] = ManagedSessionBuilder::rangeBounds(QDate(2026, 3, 11));
    EXPECT_EQ(first, QDate(2025, 1, 1));
    EXPECT_EQ(last, QDate(2031, 1, 1));
}

TEST(ManagedWizard, ANewWizardShowsItsDefaults) {
    WizardWorld w;
    ManagedSessionBuilder* page = w.page;
    EXPECT_EQ(page->step(), 0);
    EXPECT_EQ(page->footer()->backButton()->label(), "Cancel");
    EXPECT_EQ(page->footer()->nextButton()->label(), "Continue");
    EXPECT_EQ(QApplication::focusWidget(), page->nameField()->edit());
    w.toReview(QStringLiteral("Exam"));
    EXPECT_EQ(page->step(), 3);
    EXPECT_EQ(page->footer()->backButton()->label(), "Back");
    EXPECT_EQ(page->footer()->nextButton()->label(), "Create session");
    EXPECT_EQ(w.reviewValue("Name"), "Exam");
    EXPECT_EQ(w.reviewValue("Date range"), "No end date");
    EXPECT_EQ(w.reviewValue("Time"), "9:00 AM \u2013 5:00 PM");
    EXPECT_EQ(w.reviewValue("Apps"), "0 selected");
    EXPECT_EQ(w.reviewValue("Websites"), "0 selected");
    EXPECT_EQ(page->days(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // Chip 0 is Sunday, so Monday to Friday are chips 1 to 5.
    for (int d = 0; d < 7; ++d) EXPECT_EQ(page->dayChip(d)->isChecked(), d >= 1 && d <= 5) << d;
    EXPECT_EQ(page->fromButton()->label(), "From 9:00 AM");
    EXPECT_EQ(page->toButton()->label(), "To 5:00 PM");
    // Reaching the review doesn't close the page; that takes one more press of the next button.
    EXPECT_FALSE(w.result.has_value());
}

// A reader calls the fields by the labels above them; their examples stay hints.
TEST(ManagedWizard, TheFieldsAreNamedByTheirLabels) {
    WizardWorld w;
    ManagedSessionBuilder* page = w.page;
    EXPECT_EQ(a11ytest::readerName(page->nameField()->edit()).toStdString(), "Session name");
    EXPECT_EQ(a11ytest::readerName(page->siteField()->edit()).toStdString(), "Website domain");
    EXPECT_EQ(page->siteField()->edit()->placeholderText().toStdString(), "e.g. youtube.com");
}

TEST(ManagedWizard, ABlankNameShowsTheMessageAndStays) {
    WizardWorld w;
    w.page->nameField()->setText(QStringLiteral("   "));
    click(w.page->footer()->nextButton());
    EXPECT_EQ(w.page->step(), 0);
    EXPECT_EQ(snack(w.page), "Give this session a name.");
    // Spaces around a real name don't stop the step, and the field keeps them: trimming shows in
    // the review and the draft.
    w.page->nameField()->setText(QStringLiteral(" Exam "));
    click(w.page->footer()->nextButton());
    EXPECT_EQ(w.page->step(), 1);
    // Back returns, and Cancel on the first step closes without a draft.
    click(w.page->footer()->backButton());
    EXPECT_EQ(w.page->step(), 0);
    EXPECT_EQ(w.page->nameField()->text(), " Exam ");
    click(w.page->footer()->backButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return w.result.has_value(); }, 10s));
    // The outer value is set and the inner one is empty, which is how a cancelled wizard differs
    // from one still open.
    EXPECT_FALSE(w.result->has_value());
}

TEST(ManagedWizard, TheCloseButtonGivesNoDraft) {
    WizardWorld w;
    w.page->nameField()->setText(QStringLiteral("Exam"));
    // Goes one step on first, so the close button is tried past the first step, where Back
    // wouldn't close the wizard.
    click(w.page->footer()->nextButton());
    click(w.page->closeButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return w.result.has_value(); }, 10s));
    EXPECT_FALSE(w.result->has_value());
}

TEST(ManagedWizard, TheDraftCarriesTrimmedSortedValues) {
    WizardWorld w;
    ManagedSessionBuilder* page = w.page;
    page->nameField()->setText(QStringLiteral("   Final exam \u2014 Hall B  "));
    click(page->footer()->nextButton());
    ASSERT_EQ(page->step(), 1);

    // Days: any order of taps leaves the list sorted; a chip tapped twice changes nothing.
    for (int d : {1, 6, 0, 6, 6, 3}) click(page->dayChip(d));
    // Starting from {1,2,3,4,5}: 1 goes, 6 and 0 come, 6 goes and comes again, 3 goes, which
    // leaves {0,2,4,5,6}.
    EXPECT_EQ(page->days(), (std::vector<std::int64_t>{0, 2, 4, 5, 6}));
    EXPECT_FALSE(page->dayChip(3)->isChecked());
    EXPECT_TRUE(page->dayChip(0)->isChecked());

    // All day, then only a start time.
    click(page->allDayButton());
    EXPECT_EQ(page->fromButton()->label(), "From All day");
    EXPECT_EQ(page->toButton()->label(), "To All day");
    w.pickTime(page->fromButton(), 13, 45);
    EXPECT_EQ(page->startTime(), std::optional<std::string>("13:45"));
    // Picking a start leaves the end empty, so the review further down reads 1:45 PM to All day.
    EXPECT_EQ(page->endTime(), std::nullopt);
    EXPECT_EQ(page->fromButton()->label(), "From 1:45 PM");

    // A one-day range from the picker.
    click(page->rangeRow());
    auto* picker = waitForWidget<DateRangePicker>(w.world.window.get());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->calendar()->minimumDate(), QDate(2025, 1, 1));
    EXPECT_EQ(picker->calendar()->maximumDate(), QDate(2031, 1, 1));
    // The first pick sets the start and the second the end, so a one-day range takes the same date
    // twice.
    picker->pick(QDate(2026, 3, 12));
    picker->pick(QDate(2026, 3, 12));
    click(picker->saveButton());
    EXPECT_EQ(page->dateRange(), std::make_optional(std::make_pair(QDate(2026, 3, 12), QDate(2026, 3, 12))));

    click(page->footer()->nextButton());
    ASSERT_EQ(page->step(), 2);
    EXPECT_TRUE(page->siteChips().isEmpty());

    // Sites: a full address becomes its bare domain, a repeat is held once, non-domains are ignored.
    for (const char* typed :
         {"https://www.YouTube.com:443/watch?v=1", "reddit.com", "youtube.com", "not a site", "localhost"}) {
        // Five entries leave two sites: the first loses its scheme, www, port and path and becomes
        // youtube.com, which makes the third a repeat.
        page->siteField()->setText(QString::fromUtf8(typed));
        click(page->addSiteButton());
    }
    EXPECT_EQ(page->siteField()->text(), "localhost");  // not accepted: left as typed
    page->siteField()->setText(QStringLiteral("news.ycombinator.com"));
    QTest::keyClick(page->siteField()->edit(), Qt::Key_Return);
    settle();
    EXPECT_EQ(page->sites(), (std::set<std::string>{"news.ycombinator.com", "reddit.com", "youtube.com"}));
    ASSERT_EQ(page->siteChips().size(), 3);
    // The chips follow the order of the sorted set, so index 0 is the alphabetically first site.
    click(page->siteChips()[0]);  // removes news.ycombinator.com
    settle();
    EXPECT_EQ(page->sites(), (std::set<std::string>{"reddit.com", "youtube.com"}));

    // Apps from the program picker; a picker closed without Done changes nothing.
    EXPECT_EQ(page->appsButton()->accessibleName(), "Choose apps");
    click(page->appsButton());
    auto* exe = waitForWidget<ProgramPicker>(w.world.window.get());
    ASSERT_NE(exe, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return !exe->loading(); }, 10s));
    for (const char* typed : {"Zoom", "C:\\Games\\Discord.EXE"}) {
        exe->search()->setText(QString::fromUtf8(typed));
        settle();
        // The row is looked up under the name typedExeName makes of the typed text, not under the
        // text itself. A choice made under one search stays when the search changes, so both
        // programs are added together.
        click(exe->rowFor(BlockedExePicker::typedExeName(QString::fromUtf8(typed))));
    }
    click(exe->addButton());
    settle();
    EXPECT_EQ(page->apps(), (std::set<std::string>{"discord.exe", "zoom.exe"}));
    EXPECT_EQ(page->appsButton()->accessibleName(), "Edit 2 selected apps");
    click(page->appsButton());
    exe = waitForWidget<ProgramPicker>(w.world.window.get());
    ASSERT_NE(exe, nullptr);
    ui::OverlayHost::of(exe)->dismissAll();
    settle();
    EXPECT_EQ(page->apps().size(), 2u);

    click(page->footer()->nextButton());
    ASSERT_EQ(page->step(), 3);
    EXPECT_EQ(w.reviewValue("Name"), "Final exam \u2014 Hall B");
    EXPECT_EQ(w.reviewValue("Date range"), "Thu, Mar 12 \u2013 Thu, Mar 12");
    EXPECT_EQ(w.reviewValue("Time"), "1:45 PM \u2013 All day");
    EXPECT_EQ(w.reviewValue("Apps"), "2 selected");
    EXPECT_EQ(w.reviewValue("Websites"), "2 selected");

    click(page->footer()->nextButton());
    ASSERT_TRUE(testsupport::runUntil([&] { return w.result.has_value(); }, 10s));
    ASSERT_TRUE(w.result->has_value());
    // Checks the type first, because value() on a variant of another type gives a default draft,
    // and the checks below would then fail without showing why.
    ASSERT_TRUE((*w.result)->canConvert<ManagedSessionDraft>());
    const auto draft = (*w.result)->value<ManagedSessionDraft>();
    EXPECT_EQ(draft.name, "Final exam \u2014 Hall B");
    EXPECT_EQ(draft.dateRange, std::make_optional(std::make_pair(QDate(2026, 3, 12), QDate(2026, 3, 12))));
    EXPECT_EQ(draft.days, (std::vector<std::int64_t>{0, 2, 4, 5, 6}));
    EXPECT_EQ(draft.startTime, std::optional<std::string>("13:45"));
    EXPECT_EQ(draft.endTime, std::nullopt);
    EXPECT_EQ(draft.blockedApps, (std::vector<std::string>{"discord.exe", "zoom.exe"}));
    EXPECT_EQ(draft.blockedSites, (std::vector<std::string>{"reddit.com", "youtube.com"}));
}

TEST(ManagedWizard, AHeldTimeReopensThePickerThere) {
    WizardWorld w;
    w.page->nameField()->setText(QStringLiteral("Shift"));
    click(w.page->footer()->nextButton());
    click(w.page->toButton());
    auto* sheet = waitForWidget<TimePickerSheet>(w.world.window.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->hours()->selected(), 17);
    EXPECT_EQ(sheet->minutes()->selected(), 0);
    ui::OverlayHost::of(sheet)->dismissAll();
    settle();
    EXPECT_EQ(w.page->endTime(), std::optional<std::string>("17:00"));  // cancelling keeps it
    click(w.page->allDayButton());
    click(w.page->fromButton());
    sheet = waitForWidget<TimePickerSheet>(w.world.window.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->hours()->selected(), 9);  // no time held: the start opens at 09:00
    ui::OverlayHost::of(sheet)->dismissAll();
    settle();
    click(w.page->toButton());
    sheet = waitForWidget<TimePickerSheet>(w.world.window.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->hours()->selected(), 17);  // and the end at 17:00
    sheet->minutes()->setSelected(5);
    sheet->done();
    settle();
    // Only the minutes were changed, so 17 stays from the opening position and 5 is padded to 05.
    EXPECT_EQ(w.page->endTime(), std::optional<std::string>("17:05"));
    // The start picker was opened at 09:00 and dismissed, so that suggestion must not have been
    // stored.
    EXPECT_EQ(w.page->startTime(), std::nullopt);
}

TEST(ManagedWizard, WideLayoutHasAStepListThatJumps) {
    WizardWorld w({1280, 720});
    ManagedSessionBuilder* page = w.page;
    EXPECT_TRUE(page->wide());
    EXPECT_TRUE(page->stepList()->isVisible());
    EXPECT_FALSE(page->stepLine()->isVisible());
    EXPECT_GE(page->stepList()->width(), 280);
    EXPECT_TRUE(page->stepEntry(0)->isCurrentStep());
    // No name has been typed, yet the jump works: the step list doesn't ask for one as Continue
    // does.
    click(page->stepEntry(2));
    EXPECT_EQ(page->step(), 2);
    EXPECT_TRUE(page->stepEntry(2)->isCurrentStep());
    EXPECT_TRUE(page->appsButton()->isVisible());
    EXPECT_FALSE(page->nameField()->isVisible());
    click(page->stepEntry(0));
    EXPECT_EQ(page->step(), 0);
}

TEST(ManagedWizard, NarrowLayoutShowsTheStepLineAndProgress) {
    WizardWorld w({390, 844});
    ManagedSessionBuilder* page = w.page;
    EXPECT_FALSE(page->wide());
    EXPECT_FALSE(page->stepList()->isVisible());
    EXPECT_TRUE(page->stepLine()->isVisible());
    // Steps count from 0 but the line counts from 1, and the bar shows (step + 1) / 4: 0.25 at
    // step 0, 0.5 at step 1 and 1.0 at step 3.
    EXPECT_EQ(page->stepLine()->text(), "STEP 1 OF 4");
    EXPECT_DOUBLE_EQ(page->progress()->value(), 0.25);
    page->nameField()->setText(QStringLiteral("Exam"));
    click(page->footer()->nextButton());
    EXPECT_EQ(page->stepLine()->text(), "STEP 2 OF 4");
    EXPECT_DOUBLE_EQ(page->progress()->value(), 0.5);
    click(page->footer()->nextButton());
    click(page->footer()->nextButton());
    EXPECT_EQ(page->stepLine()->text(), "STEP 4 OF 4");
    EXPECT_DOUBLE_EQ(page->progress()->value(), 1.0);
    // Resizing to a desktop width switches to the step list.
    w.world.resize(1280, 720);
    EXPECT_TRUE(page->wide());
    EXPECT_TRUE(page->stepList()->isVisible());
    // The change of layout keeps the place in the wizard: the review is still the current step.
    EXPECT_TRUE(page->stepEntry(3)->isCurrentStep());
}

using testsupport::ShotCase;

class ManagedWizardGallery : public ::testing::TestWithParam<ShotCase> {};

TEST_P(ManagedWizardGallery, EveryStep) {
    const ShotCase c = GetParam();
    WizardWorld w(c.size, QLatin1String(c.theme) == QLatin1String("light"));
    ManagedSessionBuilder* page = w.page;
    // Pending work and a short wait come first, so the picture shows the page after its last
    // change.
    auto shot = [&](const char* what) {
        settle();
        QTest::qWait(30);
        EXPECT_TRUE(testsupport::saveShot(w.world.window.get(), QStringLiteral("managed"),
                                          testsupport::shotName(what, c.theme, c.size)));
    };
    page->nameField()->setText(QStringLiteral("Final exam \u2014 Hall B"));
    shot("wizard_1_name");
    click(page->footer()->nextButton());
    click(page->rangeRow());
    auto* picker = waitForWidget<DateRangePicker>(w.world.window.get());
    ASSERT_NE(picker, nullptr);
    picker->pick(QDate(2026, 3, 16));
    picker->pick(QDate(2026, 3, 20));
    shot("wizard_range_picker");
    click(picker->saveButton());
    click(page->dayChip(6));
    shot("wizard_2_schedule");
    click(page->fromButton());
    ASSERT_NE(waitForWidget<TimePickerSheet>(w.world.window.get()), nullptr);
    shot("wizard_time_picker");
    // Nothing was changed in the sheet, so done() leaves the start at its default of 9:00 AM.
    waitForWidget<TimePickerSheet>(w.world.window.get())->done();
    settle();
    click(page->footer()->nextButton());
    for (const char* site : {"youtube.com", "reddit.com", "news.ycombinator.com", "instagram.com"}) {
        page->siteField()->setText(QLatin1String(site));
        click(page->addSiteButton());
    }
    click(page->appsButton());
    auto* exe = waitForWidget<ProgramPicker>(w.world.window.get());
    ASSERT_NE(exe, nullptr);
    ASSERT_TRUE(testsupport::runUntil([&] { return !exe->loading(); }, 10s));
    for (const char* name : {"steam", "discord", "chrome"}) {
        exe->search()->setText(QLatin1String(name));
        settle();
        click(exe->rowFor(BlockedExePicker::typedExeName(QLatin1String(name))));
    }
    exe->search()->setText(QString());
    settle();
    click(exe->addButton());
    settle();
    shot("wizard_3_block");
    click(page->footer()->nextButton());
    shot("wizard_4_review");
    page->nameField()->setText(QString());
    // Wide windows jump back through the step list; narrow ones hide it, so Back is pressed here
    // once, from step 3 to 2.
    click(page->stepEntry(0)->isVisible() ? static_cast<QWidget*>(page->stepEntry(0))
                                          : static_cast<QWidget*>(page->footer()->backButton()));
    // Narrow windows are at step 2 now, and two more presses lead to step 0, where the blank name
    // is checked.
    if (page->step() != 0) {
        click(page->footer()->backButton());
        click(page->footer()->backButton());
    }
    // The name was emptied at the review, so Continue stays on the first step and brings up the
    // message for the last picture.
    click(page->footer()->nextButton());
    shot("wizard_name_missing");
}

INSTANTIATE_TEST_SUITE_P(Shots, ManagedWizardGallery, testsupport::bothThemesAtTwoSizes(),
                         testsupport::shotCaseName);

}  // namespace
}  // namespace tavix
