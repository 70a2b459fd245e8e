// The program picker driven in an offscreen window over a scripted inventory with icons: the icons
// stay through ticks, the sheet and its rows keep their place while the inventory loads, and its
// screenshots in both themes at a desktop and a narrow size, written to $TAVIX_TEST_OUT/picker/.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>

#include "app/screens/common/program_picker.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/text_field.h"
#include "common/app_identity.h"
#include "engine/async.h"
#include "rule_flow_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/temp_dir.h"

namespace tavix::ruletest {
namespace {

namespace fs = std::filesystem;

// A PNG of one colour, as Base64 text.
std::string solidIcon(QColor c) {
    QImage img(48, 48, QImage::Format_ARGB32);
    img.fill(c);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toBase64().toStdString();
}

const std::map<std::string, QColor> kIconColours = {
    {"code.exe", QColor(0x1e88e5)}, {"firefox.exe", QColor(0xe65100)}, {"steam.exe", QColor(0x2e7d32)},
    {"discord.exe", QColor(0x5865f2)}, {"notes.exe", QColor(0xc2185b)}};

struct PickerCase {
    QSize size;
    bool light;
};
void PrintTo(const PickerCase& c, std::ostream* os) {
    *os << c.size.width() << "x" << c.size.height() << (c.light ? " light" : " dark");
}

class ProgramPickerTest : public ::testing::TestWithParam<PickerCase> {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>();
        channel_ = std::make_unique<AppsChannel>();
        channel_->installed = {{{"packageName", "code.exe"}, {"name", "Visual Studio Code"}},
                               {{"packageName", "firefox.exe"}, {"name", "Firefox"}},
                               {{"packageName", "steam.exe"}, {"name", "Steam"}},
                               {{"packageName", "discord.exe"}, {"name", "Discord"}},
                               {{"packageName", "notes.exe"}, {"name", "Notes"}}};
        for (auto& app : channel_->installed) app["iconBase64"] = solidIcon(kIconColours.at(app["packageName"]));
        channel_->usageJson = R"({"code.exe":{"opens":2,"seconds":5400}})";
        AppIconCache::clearForTests();
        win_ = std::make_unique<RuleWindow>(GetParam().size, GetParam().light);
    }
    void TearDown() override {
        win_.reset();
        channel_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }

    ProgramPickerSheet* openPicker(std::set<std::string> excluded = {}) {
        ProgramPickerOptions o;
        o.accent = QColor(0xFFE74C3Cu);
        o.excluded = std::move(excluded);
        ProgramPickerSheet::open(win_->page, o);
        settle();
        return win_->top<ProgramPickerSheet>();
    }
    QRect inWindow(const QWidget* w) const { return QRect(w->mapTo(&win_->window, QPoint(0, 0)), w->size()); }
    // Presses and releases at a point of the window, on whatever widget is there.
    void clickAt(QPoint p) {
        QWidget* target = win_->window.childAt(p);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&win_->window, p));
        settle();
    }
    // Every listed row shows its own icon: the avatar holds the image and the window shows the
    // icon's colour at the avatar's centre.
    void expectIcons(ProgramPicker* picker, const char* when) {
        QCoreApplication::processEvents();
        const QImage shot = win_->window.grab().toImage();
        const auto ids = picker->listed();
        ASSERT_FALSE(ids.empty()) << when;
        for (const auto& id : ids) {
            QAbstractButton* row = picker->rowFor(id);
            ASSERT_NE(row, nullptr) << when << " " << id;
            auto* avatar = row->findChild<AppAvatar*>();
            ASSERT_NE(avatar, nullptr) << when << " " << id;
            EXPECT_TRUE(avatar->isVisible() && avatar->hasImage()) << when << " " << id;
            const QPoint c = inWindow(avatar).center();
            if (!shot.rect().contains(c)) continue;  // scrolled out of sight
            const QColor seen = shot.pixelColor(c), want = kIconColours.at(id);
            const int distance =
                std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) + std::abs(seen.blue() - want.blue());
            EXPECT_LT(distance, 40) << when << " " << id << " shows " << seen.name().toStdString();
        }
    }

    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<AppsChannel> channel_;
    std::unique_ptr<RuleWindow> win_;
};

TEST_P(ProgramPickerTest, IconsStayThroughTicks) {
    ProgramPickerSheet* sheet = openPicker();
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    settle([picker] { return !picker->loading(); });
    expectIcons(picker, "loaded");
    QTest::mouseClick(picker->rowFor("firefox.exe"), Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"firefox.exe"});
    expectIcons(picker, "after the first tick");
    QTest::mouseClick(picker->rowFor("steam.exe"), Qt::LeftButton);
    QTest::mouseClick(picker->rowFor("firefox.exe"), Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"steam.exe"});
    expectIcons(picker, "after a tick and an untick");
}

// The rule editor's way in: its list has read the inventory, so "Add app" hands it to the picker,
// which is built before it sits in the window.
TEST_P(ProgramPickerTest, IconsStayThroughTicksFromTheRulesAppList) {
    showSheet(win_->page, [] { return new AppPickerSheet({"code.exe"}, false, true); });
    settle();
    auto* list = win_->top<AppPickerSheet>();
    ASSERT_NE(list, nullptr);
    settle([list] { return !list->loading(); });
    QTest::mouseClick(list->addRow(), Qt::LeftButton);
    settle();
    auto* sheet = win_->top<ProgramPickerSheet>();
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    ASSERT_FALSE(picker->loading());
    expectIcons(picker, "opened");
    QTest::mouseClick(picker->rowFor("steam.exe"), Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"steam.exe"});
    expectIcons(picker, "after the first tick");
}

// The sheet opens at its final size with placeholder rows where the rows will be; the loaded rows
// take their places, and a click where a row was picks the row that is there now.
TEST_P(ProgramPickerTest, RowsKeepTheirPlaceWhileTheInventoryLoads) {
    channel_->held = {"getInstalledApps"};
    ProgramPickerSheet* sheet = openPicker({"code.exe"});
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    ASSERT_TRUE(picker->loading());
    const QRect frame = inWindow(sheet);
    std::vector<QRect> before;
    for (QAbstractButton* row : picker->rows()) before.push_back(inWindow(row));
    ASSERT_EQ(before.size(), std::size_t(ProgramPicker::kPlaceholderRows));

    channel_->release();
    settle([picker] { return !picker->loading(); });
    ASSERT_FALSE(picker->loading());
    EXPECT_EQ(inWindow(sheet), frame);
    const auto rows = picker->rows();
    ASSERT_EQ(rows.size(), 4u);  // code.exe is excluded
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(inWindow(rows[i]), before[i]) << i;

    clickAt(before[1].center());
    ASSERT_EQ(picker->chosen().size(), 1u);
    EXPECT_EQ(picker->chosen()[0], picker->listed()[1]);
    // Ticking shows the add button below the list; the rows and the frame stay.
    EXPECT_TRUE(picker->addButton()->isVisible());
    EXPECT_EQ(inWindow(sheet), frame);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(inWindow(picker->rows()[i]), before[i]) << i;
    clickAt(before[2].center());
    EXPECT_EQ(picker->chosen().back(), picker->listed()[2]);
}

// The rule's selected-apps sheet lists its apps before the inventory arrives: its height and the
// "Add app" row do not move when names and icons fill in.
TEST_P(ProgramPickerTest, TheRulesAppListKeepsItsHeightWhileLoading) {
    channel_->held = {"getInstalledApps"};
    showSheet(win_->page, [] { return new AppPickerSheet({"code.exe", "firefox.exe", "gone.exe"}, false, true); });
    settle();
    auto* sheet = win_->top<AppPickerSheet>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->loading());
    const QRect frame = inWindow(sheet), add = inWindow(sheet->addRow());
    channel_->release();
    settle([sheet] { return !sheet->loading(); });
    ASSERT_FALSE(sheet->loading());
    EXPECT_EQ(sheet->titleFor("code.exe"), QStringLiteral("Visual Studio Code"));
    EXPECT_EQ(inWindow(sheet), frame);
    EXPECT_EQ(inWindow(sheet->addRow()), add);
    clickAt(add.center());
    EXPECT_NE(win_->top<ProgramPickerSheet>(), nullptr);
}

// One program, one name: a program found by the name it runs as is listed by its desktop entry's
// name; one without an entry is offered, ticked and listed by its exe name without ".exe", in the
// picker and in the rule's app list alike; its identity stays the lower-case ".exe" name.
TEST_P(ProgramPickerTest, AProgramIsShownByItsEntryNameElseItsExeName) {
    ProgramPickerSheet* sheet = openPicker();
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    settle([picker] { return !picker->loading(); });
    picker->search()->setText(QStringLiteral("notes"));
    settle();
    EXPECT_EQ(picker->listed(), std::vector<std::string>{"notes.exe"});
    ASSERT_NE(picker->rowFor("notes.exe"), nullptr);
    EXPECT_EQ(picker->rowFor("notes.exe")->accessibleName(), QStringLiteral("Notes"));

    picker->search()->setText(QStringLiteral("XCalc"));
    settle();
    QAbstractButton* byName = picker->rowFor("xcalc.exe");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->accessibleName(), QStringLiteral("Block \"xcalc\""));
    QTest::mouseClick(byName, Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"xcalc.exe"});
    ASSERT_NE(picker->rowFor("xcalc.exe"), nullptr);
    EXPECT_EQ(picker->rowFor("xcalc.exe")->accessibleName(), QStringLiteral("xcalc"));

    showSheet(win_->page, [] { return new AppPickerSheet({"xcalc.exe", "notes.exe"}, false, true); });
    settle();
    auto* list = win_->top<AppPickerSheet>();
    ASSERT_NE(list, nullptr);
    settle([list] { return !list->loading(); });
    EXPECT_EQ(list->titleFor("xcalc.exe"), QStringLiteral("xcalc"));
    EXPECT_EQ(list->titleFor("notes.exe"), QStringLiteral("Notes"));
}

// Screenshots: loading, loaded with a tick, and a search that names a program.
TEST_P(ProgramPickerTest, Gallery) {
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(GetParam().light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(GetParam().size.width())
                            .arg(GetParam().size.height());
    auto save = [&](const char* what) {
        QTest::qWait(60);
        settle();
        return win_->window.grab().save(testsupport::screenshotDir(QStringLiteral("picker")) + QLatin1Char('/') +
                                        QLatin1String(what) + QLatin1Char('_') + tag + QStringLiteral(".png"));
    };
    channel_->held = {"getInstalledApps"};
    ProgramPickerSheet* sheet = openPicker();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(save("picker_loading"));
    channel_->release();
    settle([sheet] { return !sheet->picker()->loading(); });
    sheet->picker()->toggle("steam.exe");
    EXPECT_TRUE(save("picker_ticked"));
    sheet->picker()->search()->setText(QStringLiteral("MyTool"));
    EXPECT_TRUE(save("picker_by_name"));
    sheet->picker()->search()->setText(QStringLiteral("sudo"));
    EXPECT_TRUE(save("picker_refused"));
}

// A name typed for a program the system runs under another name (an interpreter's "python3" is a
// link to "python3.11") is kept by the name the system runs, and the row says so; the rule's list
// gets that name. A program of its own name stays as typed.
TEST_P(ProgramPickerTest, ATypedNameIsKeptByTheNameTheSystemRuns) {
    testsupport::TempDir bin;
    testsupport::WriteFile(bin / "python3.11", "#!/bin/sh\n", 0755);
    fs::create_symlink("python3.11", bin / "python3");
    fs::create_symlink(bin / "python3", bin / "py");
    testsupport::WriteFile(bin / "mytool", "#!/bin/sh\n", 0755);
    testsupport::ScopedEnv path("PATH", bin.path().string());
    std::vector<InstalledApp> added;
    ProgramPickerOptions o;
    o.accent = QColor(0xFFE74C3Cu);
    o.onAdd = [&](std::vector<InstalledApp> apps) -> QCoro::Task<> {
        added = std::move(apps);
        co_return;
    };
    ProgramPickerSheet::open(win_->page, o);
    settle();
    ProgramPickerSheet* sheet = win_->top<ProgramPickerSheet>();
    ASSERT_NE(sheet, nullptr);
    ProgramPicker* picker = sheet->picker();
    settle([picker] { return !picker->loading(); });
    auto byName = [&]() -> QAbstractButton* {
        for (auto* b : picker->findChildren<QAbstractButton*>(QStringLiteral("BlockByName")))
            if (!b->isHidden()) return b;
        return nullptr;
    };
    struct Case {
        std::string typed;
        const char* id;
        const char* caption;
    };
    const Case cases[] = {
        {"python3", "python3.11.exe", "Runs as python3.11 on this computer"},
        {"Python3.exe", "python3.11.exe", "Runs as python3.11 on this computer"},
        {"py", "python3.11.exe", "Runs as python3.11 on this computer"},
        {(bin / "python3").string(), "python3.11.exe", "Runs as python3.11 on this computer"},
        {"mytool", "mytool.exe", "A program by its name"},
        {"nothere", "nothere.exe", "A program by its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        picker->search()->setText(QString::fromStdString(c.typed));
        settle();
        QAbstractButton* row = byName();
        ASSERT_NE(row, nullptr);
        // Shown by the name it runs as, without ".exe"; kept by its identity.
        EXPECT_EQ(row->accessibleName().toStdString(), "Block \"" + ProgramDisplayName(c.id) + "\"");
        EXPECT_EQ(row->accessibleDescription().toStdString(), c.caption);
    }
    picker->search()->setText(QStringLiteral("python3"));
    settle();
    const QString tag = QStringLiteral("%1_%2x%3")
                            .arg(GetParam().light ? QStringLiteral("light") : QStringLiteral("dark"))
                            .arg(GetParam().size.width())
                            .arg(GetParam().size.height());
    QTest::qWait(60);
    settle();
    EXPECT_TRUE(win_->window.grab().save(testsupport::screenshotDir(QStringLiteral("picker")) +
                                         QStringLiteral("/picker_runs_as_") + tag + QStringLiteral(".png")));
    QTest::mouseClick(byName(), Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->chosen(), std::vector<std::string>{"python3.11.exe"});
    // The chosen row shows the name that is blocked, and still says why.
    QAbstractButton* chosen = picker->rowFor("python3.11.exe");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->accessibleName().toStdString(), "python3.11");
    EXPECT_EQ(chosen->accessibleDescription().toStdString(), "Runs as python3.11 on this computer");
    fireAndForget(picker->add(), "test add");
    settle([&] { return !added.empty(); });
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["packageName"], "python3.11.exe");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ProgramPickerTest,
    ::testing::Values(PickerCase{QSize(1280, 720), true}, PickerCase{QSize(1280, 720), false},
                      PickerCase{QSize(1366, 768), true}, PickerCase{QSize(1366, 768), false},
                      PickerCase{QSize(640, 844), true}, PickerCase{QSize(640, 844), false}));

}  // namespace
}  // namespace tavix::ruletest
