// The local analytics log: entries in the preferences store, the newest 200, overlapping calls, and a
// stored value that is not JSON.
#include "app/services/analytics/analytics_event_service.h"
#include "engine/async.h"
#include "tests/app/services/store_test_env.h"
#include "tests/support/log_capture.h"

namespace tavix {
namespace {

using storetest::runSync;
using Json = nlohmann::ordered_json;

// The gtest constructor runs before SetUp, so the flag is in place in time and the first track()
// meets a store that is not open yet.
class AnalyticsTest : public storetest::StoreTest {
  protected:
    AnalyticsTest() { openStores = false; }
    // Gives a null value, of size 0, when nothing is stored, and throws on text that is not JSON.
    // The test with broken text therefore reads the raw string instead.
    Json stored() {
        auto text = StorageService::preferences()->getString(AnalyticsEventService::kEventsKey);
        return text ? Json::parse(*text) : Json();
    }
};

TEST_F(AnalyticsTest, EntriesKeepNamePropertiesAndTheLocalTime) {
    runSync(AnalyticsEventService::track("onboarding_started"));
    // Moves the clock on by 7.25 seconds, so the second entry shows that milliseconds are kept.
    // The comparison is made on the dumped text, which also fixes the order of the keys.
    clock.set(DateTime::local(2025, 3, 12, 15, 0, 7, 250));
    Json props{{"route", "/home"}, {"skipped", false}, {"targets", Json::array({"focus"})}};
    runSync(AnalyticsEventService::track("onboarding_completed", props));
    EXPECT_EQ(stored().dump(), Json::array({Json{{"name", "onboarding_started"},
                                                 {"properties", Json::object()},
                                                 {"created_at", "2025-03-12T15:00:00.000"}},
                                            Json{{"name", "onboarding_completed"},
                                                 {"properties", props},
                                                 {"created_at", "2025-03-12T15:00:07.250"}}})
                                   .dump());
}

// The calls e0 to e204 are 205 events, so the five oldest go and e5 comes first. One more event
// then pushes out e5. Without taking turns at reading and writing the list, overlapping calls
// would overwrite each other's entries.
TEST_F(AnalyticsTest, OverlappingCallsLoseNoEventAndOnlyTheNewest200Stay) {
    // Started together, before the store is even open: every one is kept, in the order of the calls.
    testsupport::LogCapture quiet;
    std::vector<QCoro::Task<>> calls;
    for (int k = 0; k < 205; ++k) calls.push_back(AnalyticsEventService::track("e" + std::to_string(k)));
    runSync(whenAll(std::move(calls)));
    Json list = stored();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front()["name"], "e5");
    EXPECT_EQ(list.back()["name"], "e204");
    runSync(AnalyticsEventService::track("one more"));
    list = stored();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front()["name"], "e6");
    EXPECT_EQ(list.back()["name"], "one more");
}

TEST_F(AnalyticsTest, AStoredValueThatIsNotJsonLosesTheEventAndChangesNothing) {
    // Called only to open the store; preferences() is used directly on the next line, before any
    // track() could have opened it.
    auto* store = runSync(StorageService::getInstance());
    (void)store;
    runSync(StorageService::preferences()->setString(AnalyticsEventService::kEventsKey, "{not json"));
    testsupport::LogCapture logs;
    // The failure must not reach the caller, since runSync would pass an exception on and end the
    // test. It shows only in the log, and the stored text stays as it was.
    runSync(AnalyticsEventService::track("lost"));
    EXPECT_EQ(StorageService::preferences()->getString(AnalyticsEventService::kEventsKey), "{not json");
    EXPECT_TRUE(logs.contains("[Analytics] track failed: "));
    // Valid JSON that is not a list starts a new one.
    runSync(StorageService::preferences()->setString(AnalyticsEventService::kEventsKey, R"({"a":1})"));
    runSync(AnalyticsEventService::track("kept"));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["name"], "kept");
}

}  // namespace
}  // namespace tavix
