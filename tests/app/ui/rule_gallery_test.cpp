// Renders every sheet of the rule flow in both themes at a phone and a desktop size into
// $TAVIX_TEST_OUT/rules/ for a person to look at.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QPainter>

#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/rules/rule_detail_sheet.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/screens/rules/rule_pick_sheets.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/widgets/icons.h"
#include "app/widgets/picker_kit.h"
#include "rule_flow_support.h"
#include "tests/support/screenshot_dir.h"

namespace tavix::ruletest {
namespace {

// Base folder for the images. save() appends a slash and the file name itself, so the path is used
// here without a trailing separator.
QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("rules"));
}

// Draws a rounded square in the given colour with a white dot and returns it as base64 PNG text
// with no data-URI prefix, the form the fake app entries carry under iconBase64. A different
// colour per app lets a person tell the icons apart in the images.
std::string iconText(QColor c) {
    QImage img(48, 48, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so without this fill the corners outside the
    // rounded square would show noise.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(4, 4, 40, 40), 10, 10);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(16, 16, 16, 16));
    // Ends painting before the image is encoded, so the painter no longer holds the image when
    // save() reads it.
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toBase64().toStdString();
}

// One run of the gallery: light or dark theme, and the window size in pixels.
struct GalleryCase {
    bool light;
    QSize size;
};

// Fixture that builds a fake app list, a rules provider and a window for each theme and size, then
// writes one PNG per sheet. Nothing compares pixels: a passing run means the sheets could be built
// and the files written, and judging the look is left to whoever opens them.
class RuleGallery : public ::testing::TestWithParam<GalleryCase> {
  protected:
    void SetUp() override {
        // The setting lives in a shared instance, so it outlasts this fixture and TearDown has to
        // switch it back on. With it off, a grab does not catch a sheet halfway through its
        // transition.
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        env_ = std::make_unique<ProviderEnv>(DateTime::local(2026, 3, 9, 8, 0));
        channel_ = std::make_unique<AppsChannel>();
        // The last entry has a long name and no icon, to show wrapping and the missing-icon case
        // in the same row.
        channel_->installed = {
            {{"packageName", "code.exe"},
             {"name", "Visual Studio Code"},
             {"iconBase64", iconText(QColor(0x1e88e5))}},
            {{"packageName", "firefox.exe"}, {"name", "Firefox"}, {"iconBase64", iconText(QColor(0xff7043))}},
            {{"packageName", "steam.exe"}, {"name", "Steam"}, {"iconBase64", iconText(QColor(0x37474f))}},
            {{"packageName", "discord.exe"}, {"name", "Discord"}, {"iconBase64", iconText(QColor(0x5865f2))}},
            {{"packageName", "obs.exe"},
             {"name", "OBS Studio with a rather long product name for wrapping"}}};
        // Only two of the five apps have usage: 5400 seconds is 90 minutes and 720 seconds is 12
        // minutes. The others cover the case of an app with no record.
        channel_->usageJson =
            R"({"code.exe":{"opens":2,"seconds":5400},"firefox.exe":{"opens":4,"seconds":720}})";
        // Created after the channel has its apps and usage, so init() cannot run against an empty
        // fake.
        rules_ = std::make_unique<FocusRulesProvider>();
        testsupport::runSync(rules_->init());
        // RuleFlow receives a raw pointer while the fixture keeps ownership, so TearDown must
        // clear it before rules_ is destroyed.
        RuleFlow::setEnvironmentForTests(rules_.get(), [] { return std::string("balanced"); });
        win_ = std::make_unique<RuleWindow>(GetParam().size, GetParam().light);
    }
    // Takes things down in reverse: the window first, so no sheet is left using the provider, then
    // a wait until the provider's background work reaches zero, then the pointer held by RuleFlow,
    // and only then the provider, channel and environment.
    void TearDown() override {
        win_.reset();
        settle([this] { return rules_->backgroundWork() == 0; });
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        rules_.reset();
        channel_.reset();
        env_.reset();
        ui::MediaInfo::instance().setAnimationsEnabled(true);
    }
    // Builds the file name from sheet, theme and size, for example "pause_dark_390x844". Theme and
    // size are both part of it, so the parameter sets do not overwrite each other's images.
    QString tag(const char* what) const {
        return QStringLiteral("%1_%2_%3x%4")
            .arg(QLatin1String(what), GetParam().light ? QStringLiteral("light") : QStringLiteral("dark"))
            .arg(GetParam().size.width())
            .arg(GetParam().size.height());
    }
    // Shows the built sheet, lets it settle, runs the optional prep on the topmost content and
    // saves. prep is where a sheet gets into the state worth capturing, such as a finished load.
    bool shoot(const char* what, const std::function<QWidget*()>& builder,
               const std::function<void(QWidget*)>& prep = {}) {
        showSheet(win_->page, builder);
        settle();
        QWidget* top = win_->overlays()->topContent();
        if (prep) prep(top);
        return save(what);
    }
    // Grabs the whole window and then dismisses all overlays, even when writing failed, so the
    // next sheet starts on a bare page. Sheets opened without shoot() call this directly.
    bool save(const char* what) {
        QTest::qWait(60);
        settle();
        const bool ok =
            win_->window.grab().save(outDir() + QLatin1Char('/') + tag(what) + QStringLiteral(".png"));
        win_->overlays()->dismissAll();
        settle();
        return ok;
    }
    // Returns a fresh draft on each call, so a case can change its own copy without affecting
    // another image.
    std::shared_ptr<RuleDraft> draft(FocusRuleType type) {
        auto d = std::make_shared<RuleDraft>(RuleDraft::blank(type, "balanced"));
        d->apps = OrderedSet({"code.exe", "firefox.exe", "discord.exe"});
        d->sites.add("youtube.com");
        return d;
    }

    std::unique_ptr<ProviderEnv> env_;
    std::unique_ptr<AppsChannel> channel_;
    std::unique_ptr<FocusRulesProvider> rules_;
    std::unique_ptr<RuleWindow> win_;
};

TEST_P(RuleGallery, RendersEverySheet) {
    EXPECT_TRUE(shoot("type_picker", [] { return new TypePickerSheet(); }));
    EXPECT_TRUE(
        shoot("detail_schedule", [this] { return new RuleDetailSheet(draft(FocusRuleType::schedule)); }));
    EXPECT_TRUE(
        shoot("detail_time_limit", [this] { return new RuleDetailSheet(draft(FocusRuleType::timeLimit)); }));
    EXPECT_TRUE(shoot("detail_open_limit_existing", [this] {
        auto d = draft(FocusRuleType::openLimit);
        d->isExisting = true;
        d->difficulty = RuleDifficulty::hardcore;
        return new RuleDetailSheet(d);
    }));
    EXPECT_TRUE(shoot("name", [] { return new NameSheet(QStringLiteral("Morning focus")); }));
    EXPECT_TRUE(shoot("sites_empty", [] { return new SiteEditorSheet({}); }));
    EXPECT_TRUE(shoot("sites", [] {
        return new SiteEditorSheet(
            {"youtube.com", "reddit.com", "news.ycombinator.com", "x.com", "instagram.com"});
    }));
    // The list loads asynchronously, so prep waits for loading() to turn false; otherwise the
    // image could show the loading state. "unknown.exe" is deliberately absent from the fake app
    // list.
    EXPECT_TRUE(shoot(
        "app_picker",
        [] {
            return new AppPickerSheet({"code.exe", "firefox.exe", "obs.exe", "unknown.exe"}, false, true);
        },
        [](QWidget* w) { settle([w] { return !static_cast<AppPickerSheet*>(w)->loading(); }); }));
    {
        ProgramPickerOptions o;
        o.accent = sheetAccent();
        o.excluded = {"code.exe"};
        ProgramPickerSheet::open(win_->page, o);
        auto* sheet = qobject_cast<ProgramPickerSheet*>(win_->overlays()->topContent());
        // A fatal assertion, because the lines below dereference the sheet.
        ASSERT_NE(sheet, nullptr);
        settle([sheet] { return !sheet->picker()->loading(); });
        // Toggled only after loading has finished, so the row is there to be picked and the image
        // shows a selection.
        sheet->picker()->toggle("steam.exe");
        EXPECT_TRUE(save("add_app"));
    }
    EXPECT_TRUE(shoot("wheel_until", [] {
        // The label callback turns 0 into "Tomorrow" and other values into minutes, so 30 reads
        // "30m".
        return new WheelSheet(QStringLiteral("Until"), {0, 5, 15, 30, 60, 120, 240}, 30, [](std::int64_t v) {
            return v == 0 ? QStringLiteral("Tomorrow") : QStringLiteral("%1m").arg(v);
        });
    }));
    EXPECT_TRUE(shoot("time_picker", [] { return new TimePickerSheet(QStringLiteral("From"), 540); }));
    EXPECT_TRUE(shoot("pause", [] { return new PauseSheet(); }));
    FocusRule rule;
    rule.id = "g";
    rule.name = "Deep work mornings";
    rule.apps = {"code.exe", "steam.exe", "discord.exe"};
    rule.difficulty = RuleDifficulty::harder;
    EXPECT_TRUE(shoot("overview", [rule] { return new RuleOverviewSheet(rule); }));
    // A copy of the rule above, so the two overview images differ only in the enabled and
    // allow-only flags.
    FocusRule paused = rule;
    paused.enabled = false;
    paused.isAllowOnly = true;
    EXPECT_TRUE(shoot("overview_paused", [paused] { return new RuleOverviewSheet(paused); }));
    // The kit's own frame: centred from 900 wide, at the bottom below, with the hold-to-confirm button.
    {
        auto* body = new QWidget();
        auto* l = new QVBoxLayout(body);
        l->setContentsMargins(18, 4, 18, 8);
        l->setSpacing(14);
        l->addWidget(new AppSegmented(
            {{QStringLiteral("Apps"), true, nullptr}, {QStringLiteral("Websites"), false, nullptr}}));
        auto* text = new KitText(
            QStringLiteral("Adult websites stay blocked around the clock. Hold to allow them again."),
            [](const QWidget* w) { return sheetSecondaryStyle(w, 14); });
        text->setWordWrap(true);
        l->addWidget(text);
        auto* row = new QHBoxLayout();
        row->addWidget(new AppAvatar(channel_->installed[0]["iconBase64"], 38));
        // An empty icon next to a real one, to show the avatar's fallback.
        row->addWidget(new AppAvatar({}, 38));
        row->addStretch(1);
        l->addLayout(row);
        l->addWidget(new PrimaryPillButton(
            QStringLiteral("Add 2 apps"), QColor::fromRgba(0xFFFF6A3D), [] {}, icons::add));
        l->addWidget(new PrimaryPillButton(QStringLiteral("Add"), QColor::fromRgba(0xFFFF6A3D), nullptr));
        l->addStretch(1);
        auto* hold =
            new HoldToConfirmButton(QStringLiteral("Hold to allow"), QColor::fromRgba(0xFFC0392B), [] {});
        auto* shell = new AppSheetShell(QStringLiteral("Allow adult websites?"), body,
                                        QColor::fromRgba(0xFFC0392B), new RoundSheetAction([] {}), hold);
        AppSheetShell::show(win_->page, shell);
        settle();
        EXPECT_TRUE(save("kit_sheet"));
    }
    // The gate: a dialog from 720 wide, a sheet below.
    fireAndForget(PermissionGateSheet::show(win_->page, {EnforcementPermission::notifications,
                                                         EnforcementPermission::desktopProtection}),
                  "gallery gate");
    // The gate's result is not awaited, since nobody answers it here; the event loop just runs
    // until the gate is up, and save() then dismisses it.
    settle();
    EXPECT_TRUE(save("permission_gate"));
    fireAndForget(PermissionGateSheet::show(win_->page, {EnforcementPermission::notifications}),
                  "gallery gate");
    settle();
    EXPECT_TRUE(save("permission_gate_noncritical"));
    // Before a focus session: the way out says that the session does not start.
    win_->overlays()->dismissAll();
    settle();
    fireAndForget(PermissionGateSheet::show(win_->page, {EnforcementPermission::desktopProtection},
                                            QStringLiteral("Don't start the session")),
                  "gallery gate");
    settle();
    EXPECT_TRUE(save("permission_gate_focus"));
}

// Four sizes in both themes give eight runs, and 18 images each make 144 files. Widths 390 and 640
// fall below both the 720 and 900 layout limits, while 1280 and 1366 lie above both; no size falls
// between them.
INSTANTIATE_TEST_SUITE_P(Sizes, RuleGallery,
                         ::testing::Values(GalleryCase{true, QSize(390, 844)},
                                           GalleryCase{false, QSize(390, 844)},
                                           GalleryCase{true, QSize(1280, 720)},
                                           GalleryCase{false, QSize(1280, 720)},
                                           GalleryCase{true, QSize(1366, 768)},
                                           GalleryCase{false, QSize(1366, 768)},
                                           GalleryCase{true, QSize(640, 844)},
                                           GalleryCase{false, QSize(640, 844)}));

}  // namespace
}  // namespace tavix::ruletest
