#pragma once
// Shared by the screen tests of changes the disk refuses: an app shell on real small file systems
// (tmpfs mounts, root only; skipped otherwise) with the rule screens on its rule state, a rule that
// is not running at the tests' 10:00, the stored preferences and rules as the file holds them, and
// the "not saved yet" line on screen.
#include <gtest/gtest.h>

#include <QWidget>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/focus_rule.h"
#include "app/screens/rules/rule_flow.h"
#include "common/preferences_file.h"
#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"
#include "shell_world.h"

namespace tavix::refusedkit {

inline FocusRule eveningRule(std::string id, std::string name) {
    FocusRule r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.startMinutes = 18 * 60;  // not running at the test's 10:00: a switch needs no reason
    r.endMinutes = 20 * 60;
    r.apps = {"game.exe"};
    return r;
}

inline nlohmann::ordered_json prefsOnDisk(const providertest::ProviderEnv& env) {
    return nlohmann::ordered_json::parse(testsupport::ReadFile(prefs::preferencesFile(env.appDataDir())));
}

// The stored rules by id, with their switch.
inline std::map<std::string, bool> rulesOnDisk(const providertest::ProviderEnv& env) {
    std::map<std::string, bool> out;
    const auto file = prefsOnDisk(env);
    if (!file.contains("tavix.focus_rules_json")) return out;
    for (const auto& r : nlohmann::json::parse(file["tavix.focus_rules_json"].get<std::string>()))
        out[r["id"].get<std::string>()] = r.value("enabled", true);
    return out;
}

// The line the page on top shows, empty when none.
inline QString shownUnsavedLine(const QWidget& window) {
    for (auto* t : window.findChildren<ui::PlainText*>(QStringLiteral("unsavedLineText")))
        if (t->isVisible()) return t->text();
    return {};
}

template <class Param>
class ScreensOnSmallDisks : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        ui::MediaInfo::instance().setTimeScale(0.01);
        world_ = std::make_unique<shelltest::ShellWorld>(QSize(1280, 720), true,
                                                         providertest::SmallDisks{1 << 20, 8 << 20});
        if (!world_->env.appDisk() || !world_->env.hiveDisk()) {
            const std::string why = world_->env.smallDiskProblem();
            world_.reset();
            GTEST_SKIP() << why;
        }
        world_->user.edit([](UserModel& u) { u.name = "Ana"; });
        // The rule screens edit the world's rule state.
        RuleFlow::setEnvironmentForTests(world_->rules.get(), [] { return std::string("balanced"); });
        providertest::runSync(world_->rules->init());
    }
    void TearDown() override {
        if (world_) {
            lift();
            providertest::settle([this] { return world_->rules->backgroundWork() == 0; });
        }
        world_.reset();
        RuleFlow::setEnvironmentForTests(nullptr, nullptr);
        ui::MediaInfo::instance().setTimeScale(1);
    }

    // The disks take writes again.
    void lift() {
        env().appDisk()->setReadOnly(false);
        env().appDisk()->free();
        env().hiveDisk()->free();
    }
    providertest::ProviderEnv& env() { return world_->env; }
    nlohmann::ordered_json prefsOnDisk() { return refusedkit::prefsOnDisk(env()); }
    std::map<std::string, bool> rulesOnDisk() { return refusedkit::rulesOnDisk(env()); }
    QString shownLine() const { return shownUnsavedLine(*world_->window); }

    std::unique_ptr<shelltest::ShellWorld> world_;
};

}  // namespace tavix::refusedkit
