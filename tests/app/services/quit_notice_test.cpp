// What the quit warning says when changes can be neither saved nor kept for the next start: the
// changes the user made, by the names their screens gave them, or, when only the program's own
// writes were refused, that none of the user's changes is among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/storage/data_notices.h"
#include "app/services/storage/unsaved_changes.h"
#include "tests/support/task_wait.h"

namespace tavix {
namespace {

struct Noted {
    ChangePlace place;
    const char* source;
    const char16_t* subject;
};

struct QuitCase {
    const char* name;
    std::vector<Noted> changes;  // made on the screens while their sources fail
    const char* told;
};

class QuitNoticeTest : public ::testing::TestWithParam<QuitCase> {
  protected:
    void SetUp() override {
        testsupport::ensureCoreApp();
        UnsavedChanges::instance().resetForTests();
        DataNotices::instance().resetForTests();
    }
    void TearDown() override {
        UnsavedChanges::instance().resetForTests();
        DataNotices::instance().resetForTests();
    }
};

TEST_P(QuitNoticeTest, TheWarningSaysWhatIsNotSaved) {
    UnsavedChanges& changes = UnsavedChanges::instance();
    // Both stores refuse their writes and cannot keep them for the next start either.
    const auto refused = []() -> QCoro::Task<bool> { co_return false; };
    changes.failed("preferences", WriteFault::diskFull, refused, [] { return false; });
    changes.failed("history", WriteFault::diskFull, refused, [] { return false; });
    for (const Noted& n : GetParam().changes) changes.noteChange(n.place, n.source, n.subject);

    EXPECT_FALSE(changes.mayQuit());
    const QStringList told = DataNotices::instance().take();
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0].toStdString(), GetParam().told);
    EXPECT_TRUE(changes.mayQuit());  // told once: closing again quits
}

INSTANTIATE_TEST_SUITE_P(
    Changes, QuitNoticeTest,
    ::testing::Values(
        QuitCase{"onlyTheProgramsOwnWrites",
                 {},
                 "Records TAVIX keeps on its own (none of your changes) are not saved yet (the disk is full) "
                 "and could not be kept for the next start. Close TAVIX again to quit without them, or keep "
                 "it open until the disk takes them."},
        QuitCase{"aRuleChange",
                 {{ChangePlace::rules, "preferences", u"Your rule change"}},
                 "Your rule change is not saved yet (the disk is full) and could not be kept for the next "
                 "start. Close TAVIX again to quit without it, or keep it open until the disk takes it."},
        QuitCase{"aRuleChangeAndASessionInTwoStores",
                 {{ChangePlace::rules, "preferences", u"Your rule change"},
                  {ChangePlace::focus, "history", u"This session"},
                  {ChangePlace::focus, "preferences", u"This session"}},
                 "Your rule change and this session are not saved yet (the disk is full) and could not be "
                 "kept for the next start. Close TAVIX again to quit without them, or keep it open until the "
                 "disk takes them."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavix
