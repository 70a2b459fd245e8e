/*
 * Builds the surroundings a rule sheet needs, so that a test can drive it with clicks and held
 * buttons. A test sets up the scripted channel before the provider that calls it, then a window
 * whose page carries the sheets as overlays, and waits for a sheet to reach the top before
 * touching it. Hold animations stand still until the test feeds them time. The ticker factory, the
 * haptic sink and the default messenger are process-wide: constructors set them and destructors
 * clear them, so two helpers of one kind must not be alive together.
 */
#pragma once
// The rule sheets' test world: the state objects on a temporary APPDATA and a manual clock, a
// device-control channel that answers with scripted installed apps and usage, a window with a page
// and an overlay host, hold buttons on a hand-moved animation clock, and recorded haptics.
#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/rules/rule_flow.h"
#include "app/theme/app_theme.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/hold_buttons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "engine/ui/media.h"
#include "engine/ui/overlay_host.h"
#include "tests/app/providers/provider_env.h"

namespace tavix::ruletest {

using providertest::ProviderEnv;
using providertest::settle;

// Animation tickers moved by hand.
class ManualTickers {
  public:
    // Enters itself in the owner's list and leaves it when destroyed, so the list holds live
    // tickers only. The owner must outlive its tickers.
    class Ticker final : public AnimationTicker {
      public:
        explicit Ticker(ManualTickers* owner) : owner_(owner) { owner_->all_.push_back(this); }
        ~Ticker() override { std::erase(owner_->all_, this); }
        void start(std::function<void(double)> onTick) override {
            cb_ = std::move(onTick);
            running_ = true;
        }
        void stop() override { running_ = false; }
        ManualTickers* owner_;
        std::function<void(double)> cb_;
        bool running_ = false;
    };

    ManualTickers() {
        AnimationTicker::setFactoryForTests([this] { return std::make_unique<Ticker>(this); });
    }
    ~ManualTickers() { AnimationTicker::setFactoryForTests(nullptr); }

    // Moves every running animation by ms, in steps.
    void advance(double ms, double step = 1) {
        // advance(1100, 10) gives 110 ticks of 10 ms. The small margin keeps rounding in the sum
        // of fractional steps from adding one tick too many.
        for (double done = 0; done < ms - 1e-9; done += step) {
            // A tick may destroy or create tickers, so the loop runs over a copy and looks each
            // one up in the live list before calling it. One created during a step gets its first
            // tick in the next step.
            const auto snapshot = all_;
            for (Ticker* t : snapshot)
                if (std::find(all_.begin(), all_.end(), t) != all_.end() && t->running_ && t->cb_)
                    t->cb_(step);
        }
    }

  private:
    std::vector<Ticker*> all_;
};

class HapticLog {
  public:
    HapticLog() {
        Haptics::setSinkForTests([this](HapticKind k) { kinds.push_back(k); });
    }
    ~HapticLog() { Haptics::setSinkForTests(nullptr); }
    std::vector<HapticKind> kinds;
};

// The desktop program's side of the channel with scripted apps and usage; records the calls.
class AppsChannel {
  public:
    AppsChannel() : channel_(&messenger_, "tavix/device_control") {
        engine::setDefaultBinaryMessenger(&messenger_);
        channel_.setMethodCallHandler(
            [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                // Recorded before the held check, so count() includes calls that are still waiting
                // for an answer.
                methods.push_back(call.method);
                if (held.count(call.method)) {
                    waiting.emplace_back(call.method, std::move(result));
                    return;
                }
                answer(call.method, *result);
            });
    }
    ~AppsChannel() {
        channel_.setMethodCallHandler({});
        engine::setDefaultBinaryMessenger(nullptr);
    }
    // Answers every held call as it would have been answered at once.
    void release() {
        // The waiting list is emptied before any answer goes out, because an answer can trigger a
        // new call that lands in it. The held set stays as it is: later calls to those methods
        // wait again.
        auto pending = std::move(waiting);
        waiting.clear();
        for (auto& [method, r] : pending) answer(method, *r);
    }
    int count(const std::string& method) const {
        return static_cast<int>(std::count(methods.begin(), methods.end(), method));
    }

    std::vector<std::map<std::string, std::string>> installed;
    std::string usageJson = "{}";
    // The violations the next drain takes (each drain takes them once).
    std::string violationsJson = "[]";
    std::vector<std::string> methods;
    // Methods whose answers wait for release().
    std::set<std::string> held;
    std::vector<std::pair<std::string, std::unique_ptr<engine::MethodResult>>> waiting;

  private:
    // Methods without a branch here are answered with true, so a newly used method succeeds unless
    // it gets its own case.
    void answer(const std::string& method, engine::MethodResult& result) {
        if (method == "getInstalledApps") {
            engine::EncodableList list;
            for (const auto& app : installed) {
                engine::EncodableMap m;
                for (const auto& [k, v] : app) m.set(k, engine::EncodableValue(v));
                list.push_back(engine::EncodableValue(std::move(m)));
            }
            return result.success(engine::EncodableValue(std::move(list)));
        }
        if (method == "getUsageToday") return result.success(usageJson);
        if (method == "consumePendingFocusViolations")
            return result.success(std::exchange(violationsJson, "[]"));
        // A fixed no, so readiness in the tests has to come from the service state or from a guard
        // that answers.
        if (method == "isDesktopProtectionEnabled") return result.success(false);
        if (method == "setLauncherEnabled") return result.success(false);
        result.success(true);
    }

    // Declared before the channel, which keeps a pointer to it and so has to be destroyed first.
    engine::InProcessMessenger messenger_;
    engine::MethodChannel channel_;
};

// A window with a page (which holds the notice host) and the overlay host.
struct RuleWindow {
    QWidget window;
    ObsidianScaffold* page = nullptr;
    explicit RuleWindow(QSize size = QSize(390, 844), bool light = true) {
        window.resize(size);
        Theme::apply(&window, light ? AppTheme::lightTheme() : AppTheme::darkTheme());
        ui::MediaInfo::instance().watchWindow(&window);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        page = new ObsidianScaffold(QStringLiteral("RULES"), QStringLiteral("Rules"), new QWidget());
        l->addWidget(page);
        ui::OverlayHost::install(&window);
        window.show();
        QTest::qWait(10);
        ui::MediaInfo::broadcast(&window);
    }
    // Sheets are dismissed while the window still stands, and the flows waiting on them get to
    // finish before the widgets go.
    ~RuleWindow() {
        if (auto* host = ui::OverlayHost::of(page)) host->dismissAll();
        settle();
    }
    ui::OverlayHost* overlays() const { return ui::OverlayHost::of(page); }
    template <typename T>
    T* top() const {
        // Null when nothing is on top or when the top sheet is of another type.
        return overlays() ? qobject_cast<T*>(overlays()->topContent()) : nullptr;
    }
    template <typename T>
    T* waitTop() const {
        T* found = nullptr;
        settle([&] { return (found = top<T>()) != nullptr; });
        return found;
    }
};

// Hidden buttons are skipped. A result of null makes click() fail the test.
inline QAbstractButton* buttonNamed(QWidget* root, const QString& name) {
    for (auto* b : root->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->accessibleName() == name) return b;
    return nullptr;
}

// Clicks 4 pixels in from the right edge at half height: (96, 20) on a widget of 100 by 40. A null
// widget ends this helper only, and the calling test goes on.
inline void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() - 4, w->height() / 2));
    settle();
}

// An empty string means that no notice is visible, which is what tests poll on.
inline QString snackText(QWidget& window) {
    for (auto* s : window.findChildren<TavixSnackBar*>())
        if (s->isVisible()) return s->message();
    return {};
}

}  // namespace tavix::ruletest
