// The session flier and the QR card: names, slugs and titles as tables; the PDF saved where no
// printer is, read back with pdftotext and (through pdftoppm) zbarimg; the page image kept.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include "app/widgets/managed/event_flier.h"
#include "app/widgets/managed/qr_view.h"
#include "tests/support/screenshot_dir.h"
#include "tests/support/tool_output.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_dir.h"

namespace tavix {
namespace {

// Checks the session flier from its text rules up to a code that a scanner can read. The first
// test calls the naming helpers directly with small tables. The PDF tests then go through
// printFlier, buildPdf or saveAndOpen and judge the result from outside, with command line tools
// or by looking at the disk. The opener and the printer check are process-wide hooks, so a test
// that sets them also hands back empty functions before it ends. Images go to the folder returned
// here, so that they outlive the temporary directories.
QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("managed"));
}

using testsupport::toolOutput;

TEST(EventFlierNames, AppNamesSlugsAndTitles) {
    // The ending is dropped in either case, and separators of one or more characters become one
    // space. Only the first letter of a word is raised and the rest is kept, so "WINWORD.EXE"
    // stays "WINWORD" while "my-app.v2.EXE" gives "My App V2". A bare ".exe" leaves an empty name.
    const std::vector<std::pair<std::string, std::string>> apps = {
        {"google_chrome.exe", "Google Chrome"}, {"WINWORD.EXE", "WINWORD"}, {"my-app.v2.EXE", "My App V2"},
        {"  steam.exe ", "Steam"},              {"a__b--c", "A B C"},       {".exe", ""}};
    for (const auto& [in, out] : apps) EXPECT_EQ(EventFlier::prettyApp(in), out) << in;

    // A run of other characters collapses to one dash and none is left at the ends: the space, em
    // dash and space in the first entry become the single dash between "work" and "lab".
    const std::vector<std::pair<std::string, std::string>> slugs = {
        {"Deep Work \u2014 Lab 3", "deep-work-lab-3"}, {"  Exam  ", "exam"}, {"***", ""}, {"", ""}};
    for (const auto& [in, out] : slugs) EXPECT_EQ(EventFlier::slug(in), out) << in;
    // An empty slug keeps both of its separators, hence the double dash.
    EXPECT_EQ(EventFlier::documentName(""), "TAVIX--flier");
    EXPECT_EQ(EventFlier::documentName("Exam Week"), "TAVIX-exam-week-flier");

    FlierContent c;
    c.orgName = "Riverside";
    c.sessionName = "  ";
    EXPECT_EQ(EventFlier::displayTitle(c), "Riverside");
    // Without a usable session name, the first window label that is not blank comes before the
    // organisation name. The blank label of the first window is skipped and " Lab " is trimmed.
    c.windows = {PolicyWindow{{1}, "09:00", "10:00", "  "}, PolicyWindow{{2}, "09:00", "10:00", " Lab "}};
    EXPECT_EQ(EventFlier::displayTitle(c), "Lab");
    c.sessionName = " Exam ";
    EXPECT_EQ(EventFlier::displayTitle(c), "Exam");
    EXPECT_EQ(sessionQrPayload("3f2A", "ab12CD"), "TAVIX:SESSION:3f2A:ab12CD");
}

TEST(EventFlierPdf, WithoutAPrinterThePdfIsSavedOpenedAndReadsBack) {
    testsupport::TempDir dir("tavix-flier");
    // Sends the save into the temporary directory. The test does not create Downloads itself, so
    // saving has to cope with a folder that is not there yet.
    testsupport::ScopedEnv downloads("XDG_DOWNLOAD_DIR", (dir.path() / "Downloads").string());
    std::vector<QUrl> opened;
    EventFlier::setOpener([&](const QUrl& u) { opened.push_back(u); });
    EventFlier::setPrinterCheck([] { return false; });

    // The blank entry stands between real ones to show that it does not upset the list.
    const std::vector<std::string> apps = {"steam.exe", "  ", "discord.exe", "google_chrome.exe"};
    // The window runs past midnight, from 22:00 to 06:00, and must still print as one range,
    // "10:00 PM – 6:00 AM".
    const std::vector<PolicyWindow> windows = {PolicyWindow{{1, 2, 3, 4, 5}, "22:00", "06:00", ""}};
    // The tags in the organisation name must come out as plain characters, which the text
    // comparison below confirms; treated as rich text they would vanish from the page.
    testsupport::runSync(EventFlier::printFlier(apps, "K7P2XQ9M", "Riverside <b>School</b>", windows,
                                                "3f2a-41", "Deep Work \u2014 Lab 3"));
    // Saving the same session again replaces the file.
    testsupport::runSync(EventFlier::printFlier(apps, "K7P2XQ9M", "Riverside <b>School</b>", windows,
                                                "3f2a-41", "Deep Work \u2014 Lab 3"));
    // Reset before the first ASSERT, because a failing one leaves the test at once and the opener
    // would keep a reference to the destroyed local vector.
    EventFlier::setOpener({});
    EventFlier::setPrinterCheck({});

    const auto file = dir.path() / "Downloads" / "TAVIX-deep-work-lab-3-flier.pdf";
    ASSERT_TRUE(std::filesystem::exists(file));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), file.string());
    // Exactly one entry after two saves: neither a numbered second copy nor a leftover temporary
    // file may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "Downloads"),
                            std::filesystem::directory_iterator()),
              1);

    const QString pdf = QString::fromStdString(file.string());
    // The final "-" makes pdftotext write to standard output, which is what toolOutput hands back.
    const QString text = toolOutput(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_FALSE(text.isEmpty());
    for (const char* expected :
         {"TAVIX", "FOCUS SESSION", "Deep Work \u2014 Lab 3", "Riverside <b>School</b>", "Mon\u2013Fri",
          "10:00 PM \u2013 6:00 AM",
          "DISTRACTION", "FREE ZONE", "These apps are blocked for the duration of the session:", "Discord", "Google Chrome", "Steam",
          "SCAN TO JOIN", "Powered by TAVIX"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();

    // The page as an image, kept for a person to look at, and its QR code read back.
    const QString png = outDir() + QStringLiteral("/flier");
    // With -singlefile the tool adds no page number, so the result is exactly "flier.png". The
    // output text is not needed here; the file is checked next.
    toolOutput(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("110"),
                                     QStringLiteral("-singlefile"), pdf, png});
    ASSERT_TRUE(QFile::exists(png + QStringLiteral(".png")));
    const QString scanned =
        toolOutput(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), png + QStringLiteral(".png")});
    // The payload carries the session id first and the join code second, the reverse of their
    // order in the printFlier call. The scanner ends its line with a newline, hence the trim.
    EXPECT_EQ(scanned.trimmed(), QStringLiteral("TAVIX:SESSION:3f2a-41:K7P2XQ9M"));
}

TEST(EventFlierPdf, EmptyListsShowTheirLines) {
    FlierContent c;
    // Blank names only, which must count as no apps at all. No windows are set either, so both
    // replacement lines appear on one page.
    c.blockedApps = {" ", ""};
    c.code = "AAAA2222";
    c.orgName = "Club";
    c.sessionId = "s";
    testsupport::TempDir dir("tavix-flier-empty");
    const auto file = dir.path() / "empty.pdf";
    QFile out(QString::fromStdString(file.string()));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(EventFlier::buildPdf(c));
    // Closing flushes the buffered bytes, since pdftotext opens the file by its path as a separate
    // process.
    out.close();
    const QString text =
        toolOutput(QStringLiteral("pdftotext"), {QString::fromStdString(file.string()), QStringLiteral("-")});
    EXPECT_TRUE(text.contains(QStringLiteral("Runs whenever the policy is enabled."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("No apps are blocked yet."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Club")));
}

TEST(EventFlierPdf, ASaveThatCannotBeWrittenReachesTheCaller) {
    testsupport::TempDir dir("tavix-flier-ro");
    // Downloads is a file, and the share folder's parent cannot be written either.
    const auto blocker = dir.path() / "Downloads";
    QFile f(QString::fromStdString(blocker.string()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A folder below a regular file cannot be created, so the first choice is bound to fail
    // whatever rights the user running the test has.
    testsupport::ScopedEnv downloads("XDG_DOWNLOAD_DIR", (blocker / "inner").string());
    EventFlier::setOpener([](const QUrl&) {});
    // The fallback folder still works: the file lands there instead.
    const auto saved = EventFlier::saveAndOpen(QByteArray("%PDF-1.4"), "TAVIX-x-flier");
    EventFlier::setOpener({});
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_NE(saved.parent_path(), blocker / "inner");
    // Removed by hand, as the returned path need not lie inside the temporary directory that
    // cleans up after itself.
    std::filesystem::remove(saved);
}

TEST(TavixQrViewTest, TheCardShowsAReadableCode) {
    QWidget window;
    window.setStyleSheet(QStringLiteral("background: #F3F4F6;"));
    window.resize(260, 260);
    auto* view = new TavixQrView(sessionQrPayload("abc-123", "K7P2XQ9M"), 145, &window);
    // Centred across the 260 pixel window by the width the card asks for, which may differ from
    // the 145 passed in.
    view->move((260 - view->sizeHint().width()) / 2, 10);
    view->resize(view->sizeHint());
    window.show();
    QTest::qWait(20);
    const QString path = outDir() + QStringLiteral("/qr_view.png");
    ASSERT_TRUE(window.grab().save(path));
    const QString scanned = toolOutput(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
    EXPECT_EQ(scanned.trimmed(), QStringLiteral("TAVIX:SESSION:abc-123:K7P2XQ9M"));
}

}  // namespace
}  // namespace tavix
