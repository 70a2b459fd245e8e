#pragma once
// A scripted AI service: the adaptive-mode sentence it answers and the arguments it was asked with.
// The other operations give the local answers.
#include <optional>
#include <string>
#include <vector>

#include "app/services/ai/ai_service.h"

namespace tavix::test {

class FakeAiService : public LocalAiService {
  public:
    struct AdaptiveAsk {
        std::string mode;
        std::int64_t interruptions;
        std::int64_t streak;
        std::string name;
        double risk;
        double score;
    };
    // The sentence answered for a change of mode; none gives the local sentence.
    std::optional<std::string> sentence;
    std::vector<AdaptiveAsk> asks;

    QCoro::Task<std::optional<std::string>> getAdaptiveModeRecommendation(std::string mode,
                                                                          std::int64_t interruptions,
                                                                          std::int64_t streak,
                                                                          std::string name, double risk,
                                                                          double score) override {
        asks.push_back({mode, interruptions, streak, name, risk, score});
        std::optional<std::string> out = sentence;
        if (!out) {
            if (auto target = adaptiveTargetMode(mode, interruptions, streak, risk, score))
                out = localAdaptiveSentence(mode, *target, score);
        }
        co_return out;
    }
};

}  // namespace tavix::test
