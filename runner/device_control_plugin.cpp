/*
 * Answers the app's method calls on the device-control channel by passing them to the foreground
 * enforcer, the installed-apps cache, the guard or the service manager. The sync calls put what
 * they read into the process-wide GuardPolicyState, refresh the grants there and then push the
 * policy, so UpdateGrants has to come before PushGuardPolicy. Queries that can block run on the
 * global thread pool and hold the result in a shared pointer, without a reference to the plugin.
 * Two watches and a timer repeat the same steps when the guard returns, the installed programs
 * change or a grant ends.
 */
#include "runner/device_control_plugin.h"

#include <QFileInfo>

#include <unistd.h>

#include <QIcon>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <climits>

#include "common/log.h"
#include "common/policy_text.h"
#include "common/text.h"
#include "platform/desktop_entries.h"
#include "platform/guard_ping.h"
#include "platform/paths.h"
#include "runner/app_icons.h"
#include "runner/guard_policy.h"
#include "runner/installed_apps.h"

namespace tavix::runner {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodCall;
using engine::MethodResult;

namespace {

// Keeps the order of the list it is given; no programs give an empty list value, not null.
EncodableValue AppListValue(const std::vector<InstalledApp>& apps) {
    EncodableList list;
    list.reserve(apps.size());
    for (const auto& a : apps) {
        EncodableMap entry;
        entry.appendUnchecked("name", a.name);
        entry.appendUnchecked("packageName", a.packageName);
        entry.appendUnchecked("iconBase64", a.iconBase64);
        list.emplace_back(std::move(entry));
    }
    return EncodableValue(std::move(list));
}

// Fills just the callables the caller left empty, so one of them can be replaced while the others
// keep their defaults. A null desktop or clock and an empty ownExeName stay as they are, because
// the enforcer resolves those itself.
DeviceControlPlugin::Options WithDefaults(DeviceControlPlugin::Options o) {
    if (!o.scan || !o.fillIcons) {
        // Both default callables share this one search, so the scan and the icons look in the same
        // folders, and the shared pointer keeps it alive inside the stored functions. The
        // environment is read once, here.
        auto search =
            std::make_shared<platform::DesktopEntrySearch>(platform::DesktopEntrySearchFromEnvironment());
        if (!o.scan) {
            o.scan = [search] { return ScanInstalledApps(*search); };
            // Folders are derived just for the default scan: a caller with its own scan and no
            // folders gets no folder watch. A data folder /usr/share gives
            // /usr/share/applications.
            if (o.appFolders.empty())
                for (const auto& dir : search->dataDirs)
                    o.appFolders.push_back((dir / "applications").string());
        }
        if (!o.fillIcons) {
            // The icon theme is read here, on the UI thread; rendering may then run on any thread.
            std::vector<std::string> themes;
            // The current theme goes before the fallback one. Empty names are left out, so the
            // list itself may be empty.
            if (QString theme = QIcon::themeName(); !theme.isEmpty()) themes.push_back(theme.toStdString());
            if (QString fallback = QIcon::fallbackThemeName(); !fallback.isEmpty())
                themes.push_back(fallback.toStdString());
            // The theme names are captured by copy, so a rendering thread does not have to ask
            // QIcon for them. The stop flag is passed on by address and must outlive the call.
            o.fillIcons = [search, themes](std::vector<InstalledApp>& apps, const std::atomic<bool>& stop) {
                FillAppIcons(apps, *search, themes, AppIconRenderer::instance(), &stop);
            };
        }
    }
    if (!o.serviceControl) o.serviceControl = std::make_shared<platform::SystemdServiceControl>();
    // The socket path is looked up at each call rather than captured once.
    if (!o.guardAnswers) o.guardAnswers = [] { return platform::GuardAnswers(paths::guardSocketPath()); };
    if (!o.deviceName) o.deviceName = HostDeviceName;
    return o;
}

}  // namespace

// Taking a null map here lets the readers below treat a call without an argument map like one
// whose keys are all missing. The pointer refers into the call's arguments and must not be kept
// after them.
const EncodableValue* FindArgument(const EncodableMap* args, std::string_view key) {
    return args ? args->find(key) : nullptr;
}

// A stored zero comes back as zero; the fallback is used when the key is missing or asInt gives
// nothing.
std::int64_t ReadIntArgument(const EncodableMap* args, std::string_view key, std::int64_t fallback) {
    const EncodableValue* v = FindArgument(args, key);
    if (!v) return fallback;
    return v->asInt().value_or(fallback);
}

// Returns a copy, so the text outlives the call's arguments. The caller cannot tell a missing key
// from an empty text.
std::string ReadStringArgument(const EncodableMap* args, std::string_view key) {
    const EncodableValue* v = FindArgument(args, key);
    const std::string* s = v ? v->getIf<std::string>() : nullptr;
    return s ? *s : std::string();
}

// A missing list and an empty one give the same empty result, so a sync that leaves out a list key
// clears the set it stands for instead of keeping the earlier one.
std::vector<std::string> ReadStringListArgument(const EncodableMap* args, std::string_view key) {
    std::vector<std::string> out;
    const EncodableValue* v = FindArgument(args, key);
    const EncodableList* list = v ? v->getIf<EncodableList>() : nullptr;
    if (!list) return out;
    for (const auto& item : *list)
        if (const std::string* s = item.getIf<std::string>()) out.push_back(*s);
    return out;
}

// One reader serves both maps and takes the field to fill as a member pointer. out[app] creates
// the entry on first sight, so a program found in just one of the maps gets an entry whose other
// field is empty.
std::map<std::string, BlockDetail> ReadBlockDetails(const EncodableMap* args) {
    std::map<std::string, BlockDetail> out;
    auto read = [&](std::string_view key, std::string BlockDetail::*field) {
        const EncodableValue* v = FindArgument(args, key);
        const EncodableMap* map = v ? v->getIf<EncodableMap>() : nullptr;
        if (!map) return;
        for (const auto& [app, value] : *map)
            if (const std::string* text = value.getIf<std::string>()) out[app].*field = *text;
    };
    read("blockSources", &BlockDetail::source);
    read("appNames", &BlockDetail::name);
    return out;
}

// Numbers and texts are not converted: an integer 1 gives the fallback, not true.
bool ReadBoolArgument(const EncodableMap* args, std::string_view key, bool fallback) {
    const EncodableValue* v = FindArgument(args, key);
    const bool* b = v ? v->getIf<bool>() : nullptr;
    return b ? *b : fallback;
}

std::optional<std::string> HostDeviceName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and its last byte is kept out of the call, so the text ends in a zero
    // even when a long name is cut without one.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (name.empty() || !text::isValidUtf8(name)) return std::nullopt;
    return name;
}

DeviceControlPlugin::DeviceControlPlugin(engine::PluginRegistry& registry)
    : DeviceControlPlugin(registry, Options{}) {}

// The cache and the enforcer are built before the handler is set, because a call may need either.
// They are built from options_, which by then has its defaults filled in.
DeviceControlPlugin::DeviceControlPlugin(engine::PluginRegistry& registry, Options options)
    : options_(WithDefaults(std::move(options))) {
    cache_ = std::make_shared<AppsCache>(options_.scan, options_.fillIcons, options_.clock);
    enforcer_ = std::make_unique<ForegroundEnforcer>(options_.desktop, options_.clock, options_.ownExeName);
    registrar_ = registry.registrarForPlugin(kDeviceControlPluginName);
    channel_ = std::make_unique<engine::MethodChannel>(registrar_->messenger(), kDeviceControlChannel);
    // The handler holds a plain this, so it may run only while the plugin lives. Ownership of the
    // result moves on to HandleMethodCall.
    channel_->setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        HandleMethodCall(call, std::move(result));
    });
    // Single shot, because UpdateGrants arms the timer anew for each next end. Qt's default coarse
    // timer may be off by 5 percent, which is 3 minutes on a grant of an hour.
    grantTimer_.setSingleShot(true);
    grantTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&grantTimer_, &QTimer::timeout, [this] { CheckGrants(); });
    // One background scan at once, so that the first request is normally served from the cache.
    StartAppsRefresh(cache_);
    // A program installed or removed while Tavix runs shows in the next list, also from a folder of
    // entries that appears after the start.
    if (!options_.appFolders.empty())
        appFoldersWatch_ =
            std::make_unique<AppFolderWatch>(options_.appFolders, [cache = cache_] { AppsChanged(cache); });
    // Set up last, since its callback needs the other members in place.
    if (options_.guardWatchInterval.count() > 0) {
        guardWatch_ = std::make_unique<GuardWatch>(
            paths::guardSocketPath(), [this] { OnGuardReturned(); }, options_.guardWatchInterval,
            options_.guardAnswers);
        guardWatch_->Start();
    }
}

// Repeats the values kept in the policy state, so the app does not have to sync again. The counter
// rises before the check and so includes returns for which nothing was pushed.
void DeviceControlPlugin::OnGuardReturned() {
    ++guardReturnsHandled_;
    if (!pushed_) return;  // nothing of ours to bring it up to date with yet
    GuardPolicyState& state = GuardPolicyState::instance();
    PushGuardPolicy(state.lastEnabled, state.lastBlockedApps);
}

// The watches go before the cache is stopped: the guard watch calls into this object, and the
// folder watch could ask the cache for new work while it is ending. Running out of time is logged
// and does not hold up the destruction further.
DeviceControlPlugin::~DeviceControlPlugin() {
    guardWatch_.reset();
    appFoldersWatch_.reset();
    // A refresh still rendering icons would run on after the plugin and, at exit, after Qt.
    if (!cache_->Stop(std::chrono::seconds(30)))
        tavix::log::debug("[Apps] the background refresh did not end in time");
}

// Each branch either answers the result itself or moves it into a pool task, after which it must
// not be touched here. args is null when the call carries no map, which the argument readers
// accept. The branches that use enforcer_ check it first.
void DeviceControlPlugin::HandleMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
    const std::string& m = call.method;
    const EncodableMap* args = call.argumentsMap();

    if (m == "getInstalledApps") {
        // Icons are rendered only when asked for; the list itself is the same.
        result->success(
            AppListValue(AnswerInstalledApps(cache_, ReadBoolArgument(args, "includeIcons", false))));
    } else if (m == "isDesktopProtectionEnabled") {
        ServeProtectionQuery(std::move(result));
    } else if (m == "isAccessibilityServiceEnabled" || m == "hasUsageAccess" || m == "isDefaultLauncher") {
        // A fixed answer; nothing on the machine is looked up for these names.
        result->success(true);
    } else if (m == "openUsageAccessSettings" || m == "openDefaultHomeSettings" ||
               m == "openAccessibilitySettings" || m == "setLauncherEnabled") {
        result->success(false);
    } else if (m == "syncEnforcement") {
        // True tells the app that the call was taken, not that the guard accepted the policy;
        // guardPolicyStatus reports on that.
        ServeEnforcement(args);
        result->success(true);
    } else if (m == "syncRules") {
        ServeRules(args);
        result->success(true);
    } else if (m == "getUsageToday") {
        result->success(enforcer_ ? enforcer_->UsageTodayJson() : std::string("{}"));
    } else if (m == "consumePendingFocusViolations") {
        // Reading empties the enforcer's list, so each record is handed out once and the app has
        // to keep it.
        result->success(enforcer_ ? EncodableValue(enforcer_->ConsumeViolationsJson()) : EncodableValue());
    } else if (m == "syncAppCategories") {
        ServeAppCategories(args);
        result->success(true);
    } else if (m == "consumePendingChallenge") {
        std::string name = enforcer_ ? enforcer_->TakePendingChallenge() : std::string();
        result->success(name.empty() ? EncodableValue() : EncodableValue(std::move(name)));
    } else if (m == "grantChallengeBreak") {
        if (args && enforcer_) {
            enforcer_->GrantChallengeBreak(ReadStringArgument(args, "packageName"),
                                           ReadIntArgument(args, "minutes", 0));
            // The granted program leaves the guard's policy for the length of the grant.
            GuardPolicyState& state = GuardPolicyState::instance();
            // The sets are compared so that a grant that leaves the policy as it was causes no
            // push, for example one of 0 minutes, one that extends a live grant, or one given
            // while a managed session is on.
            auto before = state.unblockedApps;
            UpdateGrants();
            if (state.unblockedApps != before) PushGuardPolicy(state.lastEnabled, state.lastBlockedApps);
        }
        result->success(true);
    } else if (m == "activeBreakRemainingSeconds") {
        // The named program's live grant, else the one that ends last; whole seconds, rounded up.
        std::int64_t ms = 0;
        if (enforcer_) {
            std::string name = ReadStringArgument(args, "packageName");
            if (!name.empty()) {
                // A named program without a live grant gives 0; the latest grant of another
                // program is not used in its place.
                ms = enforcer_->GrantRemainingMs(name);
            } else if (auto grant = enforcer_->LatestLiveGrant()) {
                ms = grant->second;
            }
        }
        // Adding 999 before the division rounds up: 1 ms and 1000 ms give 1, 1001 ms gives 2, and
        // 0 stays 0. A live grant therefore does not read as zero in its last second.
        result->success(EncodableValue((ms + 999) / 1000));
    } else if (m == "activeBreakPackageName") {
        auto grant = enforcer_ ? enforcer_->LatestLiveGrant() : std::nullopt;
        result->success(grant ? EncodableValue(grant->first) : EncodableValue());
    } else if (m == "syncShieldMetrics" || m == "syncFocusSessionState" || m == "syncDistractingApps") {
        result->success(true);
    } else if (m == "getTimeZoneName" || m == "consumePendingBreakRequest") {
        result->success(EncodableValue());
    } else if (m == "guardUpdate") {
        // The argument is a bare text here, not a map. Just these three words are passed on, so no
        // other text can follow the prefix in a message to the guard.
        const std::string* command = call.arguments.getIf<std::string>();
        bool known = command && (*command == "check" || *command == "install" || *command == "confirm");
        if (!known) {
            result->success(false);
            return;
        }
        // A busy guard is waited for off the UI thread; the answer may be sent from any thread.
        std::string message = std::string(policy_text::kUpdateCommandPrefix) + *command;
        // The shared pointer keeps the lambda copyable, which a captured unique_ptr would not, and
        // keeps the result alive until the task has answered.
        std::shared_ptr<MethodResult> shared(std::move(result));
        QThreadPool::globalInstance()->start(
            [message = std::move(message), shared] { shared->success(SendToGuard(message)); });
    } else if (m == "guardPolicyStatus") {
        // What became of the pushes made so far, once the guard has answered them (off the UI thread).
        std::shared_ptr<MethodResult> shared(std::move(result));
        QThreadPool::globalInstance()->start([shared] {
            // The limit leaves room for one full send and reply plus a second, so that a push that
            // has just begun can finish before its status is read.
            WaitForGuardPolicyPushes(kGuardSendTimeout + kGuardReplyTimeout + std::chrono::seconds(1));
            const GuardPushStatus status = LastGuardPushStatus();
            // Null means there is nothing to report. Just two outcomes give a map: NotKept with
            // applied true, and Refused with applied false.
            if (status.kind != GuardPushStatus::Kind::NotKept &&
                status.kind != GuardPushStatus::Kind::Refused) {
                shared->success(EncodableValue());
                return;
            }
            EncodableMap answer;
            answer.appendUnchecked("applied", status.kind == GuardPushStatus::Kind::NotKept);
            answer.appendUnchecked("message", status.message);
            answer.appendUnchecked("mayKeepLater", status.mayKeepLater);
            shared->success(EncodableValue(std::move(answer)));
        });
    } else if (m == "getDeviceName") {
        auto name = options_.deviceName();
        result->success(name ? EncodableValue(*name) : EncodableValue());
    } else {
        result->notImplemented();
    }
}

// Without arguments or an enforcer nothing is changed and nothing is pushed. Otherwise the request
// replaces the earlier one as a whole, apart from an empty discipline mode, which leaves the
// enforcer's mode as it was.
void DeviceControlPlugin::ServeEnforcement(const EncodableMap* args) {
    if (!args || !enforcer_) return;
    bool enabled = ReadBoolArgument(args, "enabled", false);
    // The two flags have opposite defaults: a missing focusSessionActive counts as active, a
    // missing enabled as off. A request with just enabled set to true therefore turns enforcement
    // on.
    bool focusSessionActive = ReadBoolArgument(args, "focusSessionActive", true);
    std::vector<std::string> blockedApps = ReadStringListArgument(args, "blockedApps");
    GuardPolicyState& state = GuardPolicyState::instance();
    state.enforcementSites =
        JoinPolicySites(ReadStringListArgument(args, "blockedSites"), &state.enforcementDroppedSites);
    // Everything the enforcer decides by has to be set before SetEnabled, because turning it on
    // checks the window in front at once. In the other order that check would use the lists and
    // the mode of the previous request.
    enforcer_->SetBlockedApps(blockedApps);
    enforcer_->SetBlockDetails(ReadBlockDetails(args));
    enforcer_->SetModeAndTask(ReadStringArgument(args, "disciplineMode"),
                              ReadStringArgument(args, "activeTaskTitle"));
    enforcer_->SetManagedActive(ReadBoolArgument(args, "managedActive", false));
    bool on = enabled && focusSessionActive;
    enforcer_->SetEnabled(on);
    // Comes after SetManagedActive, since a managed session takes all grants out of the policy,
    // and before the push, which is to carry the new set.
    UpdateGrants();
    PushGuardPolicy(on, blockedApps);
    pushed_ = true;
}

// The set of unblocked programs is empty during a managed session, but NextGrantEnd does not look
// at that flag, so the timer keeps following the grants.
void DeviceControlPlugin::UpdateGrants() {
    GuardPolicyState::instance().unblockedApps =
        enforcer_ ? enforcer_->UnblockedByGrant() : std::set<std::string>{};
    // Stopped before the early return below, so that a timer armed for an earlier grant does not
    // fire once no live grant is left.
    grantTimer_.stop();
    std::int64_t next = enforcer_ ? enforcer_->NextGrantEnd() : 0;
    if (next == 0) return;
    // The wait is held between 0 and 24 hours, or 86,400,000 ms, which fits the timer's int. A
    // grant of 30 hours fires after 24, is found still live by CheckGrants and is armed again for
    // the remaining 6. An end that passed since NextGrantEnd looked gives 0.
    std::int64_t now = (options_.clock ? *options_.clock : Clock::instance()).nowMillis();
    // A grant ends when the clock reaches its end; a timer that fires early is simply re-armed.
    grantTimer_.start(static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 24 * 3600 * 1000)));
}

void DeviceControlPlugin::CheckGrants() {
    if (!enforcer_) return;
    GuardPolicyState& state = GuardPolicyState::instance();
    auto before = state.unblockedApps;
    UpdateGrants();
    // The end of a grant brings no window event, so without this check a blocked program already
    // in front would stay open until the next switch of windows.
    enforcer_->RecheckForeground();
    if (state.unblockedApps != before) PushGuardPolicy(state.lastEnabled, state.lastBlockedApps);
}

// Rebuilds the rules from scratch at each call: without a "rules" list the text is built from no
// rules at all. Items that are not maps are skipped, and the others keep their order.
void DeviceControlPlugin::ServeRules(const EncodableMap* args) {
    GuardPolicyState& state = GuardPolicyState::instance();
    std::vector<PolicyRuleInput> rules;
    const EncodableValue* list = FindArgument(args, "rules");
    if (const EncodableList* items = list ? list->getIf<EncodableList>() : nullptr) {
        for (const auto& item : *items) {
            const EncodableMap* rule = item.getIf<EncodableMap>();
            if (!rule) continue;
            PolicyRuleInput in;
            if (const EncodableValue* days = rule->find("days"))
                if (const EncodableList* dl = days->getIf<EncodableList>())
                    for (const auto& d : *dl)
                        if (const std::int32_t* day = d.getIf<std::int32_t>()) in.days.push_back(*day);
            in.apps = ReadStringListArgument(rule, "apps");
            const EncodableValue* start = rule->find("start");
            const EncodableValue* end = rule->find("end");
            // Just a 32-bit integer is taken for either end; a missing value or one of another
            // kind reads as 0. The days are read as strictly, but there an unfit item is skipped:
            // 1, "2", 3 gives 1 and 3.
            in.start = start && start->isInt32() ? start->get<std::int32_t>() : 0;
            in.end = end && end->isInt32() ? end->get<std::int32_t>() : 0;
            in.allowOnly = ReadBoolArgument(rule, "allowOnly", false);
            rules.push_back(std::move(in));
        }
    }
    state.rulesText = BuildRulesText(rules, &state.rulesDroppedNames);
    // Kept apart from the rules text. A sync that does not send the key sets it back to 0.
    state.rulesSuspendedUntil = ReadIntArgument(args, "suspendedUntilEpochMs", 0);
    UpdateGrants();
    // This call brings no block list, so the last enabled flag and programs go out again beside
    // the new rules.
    PushGuardPolicy(state.lastEnabled, state.lastBlockedApps);
    pushed_ = true;
}

// Within an argument map a missing key resets its part: no frictionApps empties the friction set,
// and no blockAdultSites turns that flag off. A call without a map clears the never-allowed sites,
// and the policy is pushed in both cases.
void DeviceControlPlugin::ServeAppCategories(const EncodableMap* args) {
    GuardPolicyState& state = GuardPolicyState::instance();
    if (args) {
        if (enforcer_) enforcer_->SetFrictionApps(ReadStringListArgument(args, "frictionApps"));
        state.neverAllowedSites = JoinPolicySites(ReadStringListArgument(args, "neverAllowedSites"),
                                                  &state.neverAllowedDroppedSites);
        state.blockAdult = ReadBoolArgument(args, "blockAdultSites", false);
    } else {
        state.neverAllowedSites.clear();
        state.neverAllowedDroppedSites = 0;
    }
    UpdateGrants();
    PushGuardPolicy(state.lastEnabled, state.lastBlockedApps);
    pushed_ = true;
}

void DeviceControlPlugin::ServeProtectionQuery(std::unique_ptr<MethodResult> result) {
    // The guard and the service manager are asked off the UI thread; the answer may be sent from
    // any thread. A guard that answers on its socket is ready, whoever started it.
    auto control = options_.serviceControl;
    auto answers = options_.guardAnswers;
    std::shared_ptr<MethodResult> shared(std::move(result));
    QThreadPool::globalInstance()->start([control, answers, shared] {
        // The service manager is asked just when the guard gives no answer on its socket. An
        // exception from either counts as not ready: it must not leave the pool task, and the app
        // still has to get its answer.
        bool ready = false;
        try {
            ready =
                answers() || control->query(platform::kGuardServiceUnit) == platform::ServiceState::Running;
        } catch (...) {
            ready = false;
        }
        shared->success(ready);
    });
}

}  // namespace tavix::runner
