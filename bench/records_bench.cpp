// bench-libs: app_models
// Encoding and decoding focus sessions as JSON text, the way the sessions box stores them.
#include "app/models/focus_session.h"
#include "app/utils/json_read.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using tavix::DateTime;
using tavix::FocusSessionModel;

// Times turning 10,000 generated session records into JSON text, reading them back, and both steps
// in a row with an equality check. makeSessions builds the records from their index alone, and
// encodeAll makes one string per record. Each benchmark prepares its input before its timed loop
// and shares nothing with the others, so they can run alone or in any order.
constexpr int kSessions = 10'000;

// Different remainders of i switch the optional fields on and off: record 0 has a taskId and a
// taskTitle but no completedAt, while record 1 has only completedAt.
std::vector<FocusSessionModel> makeSessions() {
    std::vector<FocusSessionModel> out;
    out.reserve(kSessions);
    const DateTime base = DateTime::local(2026, 1, 1, 8, 0);
    for (int i = 0; i < kSessions; ++i) {
        FocusSessionModel s;
        // Adding i to a 12-digit number keeps the last group 12 digits long for every index, so
        // all ids have equal length.
        s.id = "7c9e6679-7425-40de-944b-" + std::to_string(100000000000LL + i);
        if (i % 3 == 0) s.taskId = "rule:" + std::to_string(i);
        if (i % 2 == 0) s.taskTitle = "Write chapter " + std::to_string(i);
        s.category = "Work";
        s.durationMinutes = 25 + i % 60;
        // Completion below uses the same i % 4, so mode value 0 occurs only in interrupted
        // sessions.
        s.sessionMode = static_cast<tavix::SessionMode>(i % 4);
        s.pomodoroRoundIndex = i % 5;
        // Record 7 starts 259 minutes and 123 microseconds after base, which puts a fraction finer
        // than a millisecond into the text.
        s.startedAt = base.plusMinutes(i * 37LL) + tavix::Micros(i % 7 == 0 ? 123 : 0);
        if (i % 4 != 0) s.completedAt = s.startedAt.plusMinutes(s.durationMinutes);
        s.wasCompleted = i % 4 != 0;
        s.wasInterrupted = i % 4 == 0;
        s.xpEarned = 10 * (i % 12);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> encodeAll(const std::vector<FocusSessionModel>& sessions) {
    std::vector<std::string> texts;
    texts.reserve(sessions.size());
    for (const auto& s : sessions) texts.push_back(tavix::json::dump(s.toJson()));
    return texts;
}

void BM_EncodeSessions(benchmark::State& state) {
    const auto sessions = makeSessions();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto texts = encodeAll(sessions);
        // Reset in each pass, so the counter holds the size of one pass and not a sum over all of
        // them.
        bytes = 0;
        for (const auto& t : texts) bytes += t.size();
        benchmark::DoNotOptimize(texts.data());
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
    state.counters["bytes_per_pass"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSessions)->Unit(benchmark::kMillisecond);

void BM_DecodeSessions(benchmark::State& state) {
    // Encoded before the loop, so that only parsing and building the models are timed.
    const auto texts = encodeAll(makeSessions());
    for (auto _ : state) {
        std::vector<FocusSessionModel> decoded;
        decoded.reserve(texts.size());
        for (const auto& t : texts) {
            auto j = tavix::json::parse(t);
            decoded.push_back(FocusSessionModel::fromJson(*j));
        }
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_DecodeSessions)->Unit(benchmark::kMillisecond);

void BM_RoundTripSessions(benchmark::State& state) {
    const auto sessions = makeSessions();
    bool equal = true;
    for (auto _ : state) {
        std::size_t same = 0;
        for (const auto& s : sessions) {
            const std::string text = tavix::json::dump(s.toJson());
            const FocusSessionModel back = FocusSessionModel::fromJson(*tavix::json::parse(text));
            same += back == s ? 1 : 0;
        }
        // One record that differs leaves same below 10,000. The result is read after the loop,
        // outside the timing.
        equal = same == sessions.size();
        benchmark::DoNotOptimize(same);
    }
    if (!equal) state.SkipWithError("a session did not survive the round trip");
    state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_RoundTripSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
