/*
 * Asks the platform side, over one method channel, about apps, usage, breaks and protection, and
 * pushes blocking rules and session state to it. Requests pass through call(), and an unsuccessful
 * response becomes false, 0, an empty result or no value. Answers of the wrong type throw
 * DeviceControlTypeError in some methods and are swallowed in others, so the choice of boolCallC,
 * boolCallA or a local try block is part of a method's contract. The installed-app list is cached,
 * and callers share a running fetch. Successful fetches also feed a map of app names, which is
 * saved in the storage service, loaded again by primeAppNameCache and read by displayName.
 */
#include "app/services/device_control/tavix_device_control_service.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <array>
#include <exception>
#include <utility>

#include "app/services/storage/storage_service.h"
#include "app/utils/never_blockable.h"
#include "common/app_identity.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "engine/method_channel.h"

namespace tavix {

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodResponse;
using AppList = std::vector<InstalledApp>;

// Shared by the static methods, because the service has no instance of its own. It holds the app
// list with its age, the running fetches and the remembered names.
struct ServiceState {
    // Empty until a fetch has succeeded with a list. An empty list inside it is a real cached
    // answer, different from no value.
    std::optional<AppList> cachedApps;
    std::int64_t cachedAtNanos = 0;  // monotonic
    // Tells whether the cached list was fetched with icons. A list without them must not answer a
    // caller that asked for icons.
    bool cachedWithIcons = false;
    // The two kinds of fetch have their own slots because a caller wanting icons cannot use the
    // result of a fetch without them.
    SharedTask<AppList> inFlightWithIcons;
    SharedTask<AppList> inFlightWithoutIcons;
    // App id to trimmed display name. Fetches add or change entries but do not remove them, so an
    // app that has been uninstalled keeps its name here.
    std::map<std::string, std::string> names;
    // Set at the start of priming, not at its end, so it does not mean that the stored names are
    // loaded yet.
    bool primed = false;
};

// Created on first use. No lock guards it, so the methods that touch it must run on one thread;
// coroutines may interleave at each co_await.
ServiceState& state() {
    static ServiceState s;
    return s;
}

// Goes through QString so that Unicode white space is removed too, not just ASCII blanks. Bytes
// that are not valid UTF-8 come back as replacement characters.
std::string trimmed(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

bool isBlank(std::string_view text) {
    return trimmed(text).empty();
}

// One call on the device-control channel of the app's messenger.
QCoro::Task<MethodResponse> call(std::string method, EncodableValue arguments = EncodableValue()) {
    // The channel is a local of this coroutine, so it lives in the coroutine frame until the
    // answer has arrived. Returning the pending call without awaiting it here would end the
    // channel's life too early.
    engine::MethodChannel channel(engine::defaultBinaryMessenger(),
                                  std::string(TavixDeviceControlService::kChannelName));
    auto pending = channel.call(std::move(method), std::move(arguments));
    co_return co_await pending;
}

// Marked noreturn so that the readers below can end with it and need no return value after it. The
// message names the method, the expected type and the type that came.
[[noreturn]] void wrongType(std::string_view method, std::string_view expected, const EncodableValue& got) {
    throw DeviceControlTypeError(std::string(method) + ": expected " + std::string(expected) + ", got " +
                                 std::string(EncodableValue::kindName(got.kind())));
}

// A null answer counts as false, and other types than bool throw. The number 1, for example, is
// not taken as true.
bool boolOrFalse(std::string_view method, const EncodableValue& v) {
    if (v.isNull()) return false;
    if (auto* b = v.getIf<bool>()) return *b;
    wrongType(method, "bool", v);
}

// Null means no value, while an empty text is passed on as a text. Callers decide for themselves
// whether empty or blank also counts as nothing.
std::optional<std::string> optionalText(std::string_view method, const EncodableValue& v) {
    if (v.isNull()) return std::nullopt;
    if (auto* s = v.getIf<std::string>()) return *s;
    wrongType(method, "text", v);
}

// Null gives no value, which keeps it apart from a real 0. Callers that want a number add their
// own default.
std::optional<std::int64_t> optionalInt(std::string_view method, const EncodableValue& v) {
    if (v.isNull()) return std::nullopt;
    if (auto n = v.asInt()) return n;
    wrongType(method, "integer", v);
}

// Policy C for a bool answer: channel failures give false, a wrong type throws.
QCoro::Task<bool> boolCallC(std::string method, EncodableValue arguments = EncodableValue()) {
    // The name is copied, not moved, because boolOrFalse needs it below for its error message.
    auto pending = call(method, std::move(arguments));
    MethodResponse r = co_await pending;
    if (!r.isSuccess()) co_return false;
    co_return boolOrFalse(method, r.value());
}

// Policy A for a bool answer: every failure gives false.
QCoro::Task<bool> boolCallA(std::string method, EncodableValue arguments = EncodableValue()) {
    // The await has to be inside the try block: what boolCallC throws, such as a type error, is
    // rethrown at the co_await and not where the task is made.
    try {
        auto pending = boolCallC(std::move(method), std::move(arguments));
        co_return co_await pending;
    } catch (...) {
        co_return false;
    }
}

// Writes the whole name cache without anyone waiting; a failed write is ignored.
QCoro::Task<> persistNames(std::string text) {
    // The text is a parameter held by this coroutine, so names that change while the storage
    // service is being obtained do not affect this write. The catch is needed because nobody
    // awaits the task and could see an exception.
    try {
        StorageService* storage = co_await StorageService::getInstance();
        co_await storage->setAppNamesJson(std::move(text));
    } catch (...) {
    }
}

// Produces one JSON object of id to name, the same shape that primeAppNameCache reads back.
std::string namesAsJsonText(const std::map<std::string, std::string>& names) {
    json::Json object = json::Json::object();
    for (const auto& [id, name] : names) object[id] = name;
    return json::dump(object);
}

// Reads a list of maps of texts; anything else is a wrong answer.
AppList toAppList(const EncodableValue& value) {
    // Strict on purpose of the contract: one item that is not a map, or one field that is not a
    // text, throws and fails the whole list. No partial list is returned.
    constexpr std::string_view method = "getInstalledApps";
    const auto* list = value.getIf<EncodableList>();
    if (!list) wrongType(method, "list", value);
    AppList out;
    out.reserve(list->size());
    for (const auto& item : *list) {
        const auto* map = item.getIf<EncodableMap>();
        if (!map) wrongType(method, "map", item);
        InstalledApp app;
        for (const auto& [key, v] : *map) {
            // Applies to all fields of an app, also those this file does not read. A number sent
            // as a field value is therefore a wrong answer.
            const auto* text = v.getIf<std::string>();
            if (!text) wrongType(method, "text", v);
            app[key] = *text;
        }
        out.push_back(std::move(app));
    }
    return out;
}

// A missing field reads as empty text, so callers treat missing and empty alike.
std::string fieldOf(const InstalledApp& app, const char* key) {
    auto it = app.find(key);
    return it == app.end() ? std::string() : it->second;
}

// Fetches, filters and caches the list, then updates the names. State is changed after the answer
// has been converted, so a wrong answer throws and leaves the earlier cache and names as they
// were.
QCoro::Task<AppList> fetchInstalledApps(bool includeIcons) {
    EncodableMap args;
    args.appendUnchecked("includeIcons", includeIcons);
    auto pending = call("getInstalledApps", std::move(args));
    MethodResponse r = co_await pending;
    if (!r.isSuccess()) co_return AppList();  // a channel failure is not cached
    // A null answer is handled like a channel failure: the caller gets an empty list, nothing is
    // cached, and the next call asks again.
    if (r.value().isNull()) co_return AppList();
    AppList all = toAppList(r.value());
    AppList apps;
    apps.reserve(all.size());
    // Filtering happens before caching, so apps dropped here reach neither the callers nor the
    // name map.
    for (auto& app :
         withoutNeverBlockable(all, [](const InstalledApp& a) { return fieldOf(a, "packageName"); }))
        apps.push_back(std::move(app));

    auto& s = state();
    // A copy, because the same list is also returned below. List, time and icon flag belong
    // together and are set without a co_await between them, so no other coroutine sees a mix.
    s.cachedApps = apps;
    s.cachedAtNanos = Clock::instance().monotonicNanos();
    s.cachedWithIcons = includeIcons;

    bool changed = false;
    for (const auto& app : apps) {
        std::string id = fieldOf(app, "packageName");
        std::string name = trimmed(fieldOf(app, "name"));
        // An app without an id or with a blank name stays in the list but adds no name. A name
        // remembered earlier for that id is kept.
        if (id.empty() || name.empty()) continue;
        auto it = s.names.find(id);
        // Unchanged names are passed over, so a refresh that brings nothing new causes no write to
        // storage.
        if (it != s.names.end() && it->second == name) continue;
        s.names[id] = name;
        changed = true;
    }
    // Not awaited: the caller gets the list without waiting for storage. The whole map is written,
    // including names of apps missing from this fetch.
    if (changed) persistNames(namesAsJsonText(s.names));
    co_return apps;
}

// Starts the fetch and records it as in flight until it ends.
QCoro::Task<AppList> startFetch(bool includeIcons) {
    auto& s = state();
    SharedTask<AppList> fetch(fetchInstalledApps(includeIcons));
    SharedTask<AppList>& slot = includeIcons ? s.inFlightWithIcons : s.inFlightWithoutIcons;
    // A fetch that finished at once is not recorded, since there is nothing left to join.
    if (!fetch.isDone()) slot = fetch;
    // Looks the slot up again when the fetch ends and empties it if it still holds this very
    // fetch. After a reset the slot may belong to a newer fetch, which must stay joinable.
    auto clear = [&s, includeIcons, fetch] {
        SharedTask<AppList>& current = includeIcons ? s.inFlightWithIcons : s.inFlightWithoutIcons;
        if (current.sameAs(fetch)) current = SharedTask<AppList>();
    };
    try {
        AppList result = co_await fetch;
        clear();
        co_return result;
    } catch (...) {
        // The slot is emptied on failure too. Otherwise later callers would join the failed fetch
        // instead of starting a new one.
        clear();
        throw;
    }
}

// Refreshes cache and names for a caller that does not wait. Exceptions end here because there is
// nobody to receive them.
QCoro::Task<> fetchQuietly() {
    try {
        auto pending = TavixDeviceControlService::getInstalledApps(false);
        co_await pending;
    } catch (...) {
    }
}

}  // namespace

// Tries a fresh cache first, then a running fetch, then a new fetch. Channel failures give an
// empty list, while an answer of the wrong shape throws to the caller, including callers that
// joined.
QCoro::Task<std::vector<InstalledApp>> TavixDeviceControlService::getInstalledApps(bool includeIcons) {
    auto& s = state();
    // The limit is in microseconds and the clock in nanoseconds, hence the factor: a limit of
    // 2,000 microseconds would allow an age below 2,000,000 nanoseconds. The monotonic clock keeps
    // changes of the system time from ageing or renewing the list.
    if (s.cachedApps &&
        Clock::instance().monotonicNanos() - s.cachedAtNanos < kInstalledAppsMaxAgeMicros * 1000) {
        // A copy: co_return of the cached lvalue would bind the promise's forwarding overload,
        // which moves the list out and leaves an empty cache for the next caller.
        if (!includeIcons || s.cachedWithIcons) co_return AppList(*s.cachedApps);
    }
    // A fetch with icons serves both kinds of caller and is preferred. A fetch without icons is
    // joined just by callers that do not need them; a caller that does starts a second fetch
    // beside it.
    SharedTask<AppList> join;
    if (s.inFlightWithIcons.isValid()) {
        join = s.inFlightWithIcons;
    } else if (!includeIcons && s.inFlightWithoutIcons.isValid()) {
        join = s.inFlightWithoutIcons;
    }
    if (join.isValid()) co_return co_await join;
    auto pending = startFetch(includeIcons);
    co_return co_await pending;
}

// Reads a JSON object of program to counts. Failures, empty text and malformed JSON all give an
// empty map, so the caller cannot tell them from a day without usage.
QCoro::Task<std::map<std::string, AppUsage>> TavixDeviceControlService::getUsageToday() {
    std::map<std::string, AppUsage> out;
    try {
        auto pending = call("getUsageToday");
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return out;
        auto text = optionalText("getUsageToday", r.value());
        if (!text || text->empty()) co_return out;
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object()) co_return out;
        for (const auto& [exe, counts] : parsed->items()) {
            // An entry that is not an object is skipped and the others stay. This differs from an
            // exception while reading a count, which empties the result.
            if (!counts.is_object()) continue;
            AppUsage usage;
            usage.opens = json::truncatedOr(json::field(counts, "opens"), 0, "opens");
            usage.seconds = json::truncatedOr(json::field(counts, "seconds"), 0, "seconds");
            out[exe] = usage;
        }
    } catch (...) {
        out.clear();  // one bad count fails the whole answer
    }
    co_return out;
}

// Has no try block: an answer that is neither null nor text throws. Blank text, malformed JSON and
// anything but an array give an empty list.
QCoro::Task<std::vector<json::Json>> TavixDeviceControlService::consumePendingFocusViolations() {
    std::vector<json::Json> out;
    auto pending = call("consumePendingFocusViolations");
    MethodResponse r = co_await pending;
    if (!r.isSuccess()) co_return out;
    auto text = optionalText("consumePendingFocusViolations", r.value());
    if (!text || isBlank(*text)) co_return out;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) co_return out;
    for (const auto& item : *parsed) {
        // Items that are not objects are dropped, so callers can look up fields in what they get.
        if (item.is_object()) out.push_back(item);
    }
    co_return out;
}

// Builds the argument map for syncEnforcement. Eleven keys are sent in all cases, with null or a
// default where nothing is set; the two maps at the end are optional.
EncodableMap EnforcementRequest::arguments() const {
    EncodableMap args;
    args.reserve(11);
    args.appendUnchecked("enabled", enabled);
    args.appendUnchecked("blockedApps", EncodableValue::stringList(blockedApps));
    args.appendUnchecked("blockedSites", EncodableValue::stringList(blockedSites));
    args.appendUnchecked("bypassMinutes", EncodableValue(bypassMinutes));
    // Sent as null in all cases, as is bypassUntilEpochMs below; the keys stay present in the map.
    args.appendUnchecked("activeTaskId", EncodableValue());
    args.appendUnchecked("activeTaskTitle", EncodableValue::optionalString(activeTaskTitle));
    args.appendUnchecked("reason", EncodableValue::optionalString(reason));
    // An unset mode is sent as "balanced", unlike the title and the reason, which are sent as null
    // when unset.
    args.appendUnchecked("disciplineMode", disciplineMode.value_or("balanced"));
    args.appendUnchecked("bypassUntilEpochMs", EncodableValue());
    args.appendUnchecked("focusSessionActive", focusSessionActive);
    args.appendUnchecked("managedActive", managedActive);
    // The keys of these maps come from the caller's pairs and may repeat, so they go through set.
    // The fixed keys above are distinct literals.
    auto textMap = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        EncodableMap map;
        for (const auto& [key, value] : entries) map.set(key, value);
        return map;
    };
    // An empty map is left out completely. The receiver sees a missing key, not an empty map, when
    // there are no sources or names.
    if (!blockSources.empty()) args.appendUnchecked("blockSources", textMap(blockSources));
    if (!appNames.empty()) args.appendUnchecked("appNames", textMap(appNames));
    return args;
}

// The request is taken by value, as a coroutine may outlive the caller's own object. A wrong
// answer type throws here, while syncRules reports it as false.
QCoro::Task<bool> TavixDeviceControlService::syncEnforcement(EnforcementRequest request) {
    auto pending = boolCallC("syncEnforcement", request.arguments());
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::syncRules(std::vector<NativeScheduleRule> rules,
                                                       std::int64_t suspendedUntilEpochMs) {
    // Each rule becomes a map of its own, in the order given. An empty rule list is still sent, as
    // an empty list.
    EncodableList list;
    list.reserve(rules.size());
    for (const auto& rule : rules) {
        EncodableList days;
        days.reserve(rule.days.size());
        for (std::int64_t d : rule.days) days.emplace_back(d);
        EncodableMap map;
        map.appendUnchecked("days", std::move(days));
        map.appendUnchecked("start", EncodableValue(rule.start));
        map.appendUnchecked("end", EncodableValue(rule.end));
        map.appendUnchecked("apps", EncodableValue::stringList(rule.apps));
        map.appendUnchecked("allowOnly", rule.allowOnly);
        list.emplace_back(std::move(map));
    }
    EncodableMap args;
    args.appendUnchecked("rules", std::move(list));
    args.appendUnchecked("suspendedUntilEpochMs", EncodableValue(suspendedUntilEpochMs));
    auto pending = boolCallA("syncRules", std::move(args));
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::syncAppCategories(std::vector<std::string> alwaysAllowedApps,
                                                               std::vector<std::string> alwaysAllowedSites,
                                                               bool blockAdultSites,
                                                               std::vector<DistractingApp> frictionApps,
                                                               std::vector<std::string> neverAllowedApps,
                                                               std::vector<std::string> neverAllowedSites) {
    // The friction apps are sent twice: as JSON text made from the full entries, and as a plain
    // list of their ids. Both come from the same vector, so they stay in step.
    std::vector<std::string> frictionIds;
    frictionIds.reserve(frictionApps.size());
    for (const auto& app : frictionApps) frictionIds.push_back(app.packageName);
    EncodableMap args;
    args.appendUnchecked("frictionAppsJson", distractingAppsToJsonText(frictionApps));
    args.appendUnchecked("frictionApps", EncodableValue::stringList(frictionIds));
    args.appendUnchecked("alwaysAllowedApps", EncodableValue::stringList(alwaysAllowedApps));
    args.appendUnchecked("neverAllowedApps", EncodableValue::stringList(neverAllowedApps));
    args.appendUnchecked("alwaysAllowedSites", EncodableValue::stringList(alwaysAllowedSites));
    args.appendUnchecked("neverAllowedSites", EncodableValue::stringList(neverAllowedSites));
    args.appendUnchecked("blockAdultSites", blockAdultSites);
    auto pending = boolCallC("syncAppCategories", std::move(args));
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::isDesktopProtectionEnabled() {
    auto pending = boolCallC("isDesktopProtectionEnabled");
    co_return co_await pending;
}

// False alarms are not reported: failures, wrong types and empty text all come back as no value.
// Text made of blanks alone is still returned, since just emptiness is tested.
QCoro::Task<std::optional<std::string>> TavixDeviceControlService::consumePendingChallenge() {
    try {
        auto pending = call("consumePendingChallenge");
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return std::nullopt;
        auto text = optionalText("consumePendingChallenge", r.value());
        if (!text || text->empty()) co_return std::nullopt;
        co_return text;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> TavixDeviceControlService::grantChallengeBreak(std::int64_t minutes,
                                                                 std::string packageName) {
    EncodableMap args;
    args.appendUnchecked("minutes", EncodableValue(minutes));
    args.appendUnchecked("packageName", std::move(packageName));
    auto pending = boolCallA("grantChallengeBreak", std::move(args));
    co_return co_await pending;
}

// Gives a status when the answer is a map with a message that is not blank. Everything else,
// exceptions included, gives no value.
QCoro::Task<std::optional<GuardPolicyStatus>> TavixDeviceControlService::guardPolicyStatus() {
    try {
        auto pending = call("guardPolicyStatus");
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return std::nullopt;
        const EncodableMap* map = r.value().getIf<EncodableMap>();
        if (!map) co_return std::nullopt;
        GuardPolicyStatus status;
        // A missing flag and one that is not a bool both read as false, so a bad flag does not
        // cost the caller the message.
        auto flag = [&](std::string_view key) {
            const EncodableValue* v = map->find(key);
            const bool* b = v ? v->getIf<bool>() : nullptr;
            return b && *b;
        };
        const EncodableValue* message = map->find("message");
        const std::string* text = message ? message->getIf<std::string>() : nullptr;
        // The message decides whether there is a status at all. An answer with applied set to true
        // but a blank message gives no value.
        if (!text || isBlank(*text)) co_return std::nullopt;
        status.applied = flag("applied");
        status.message = trimmed(*text);
        status.mayKeepLater = flag("mayKeepLater");
        co_return status;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<std::string>> TavixDeviceControlService::getDeviceName() {
    try {
        auto pending = call("getDeviceName");
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return std::nullopt;
        auto text = optionalText("getDeviceName", r.value());
        if (!text) co_return std::nullopt;
        // A name of blanks is treated as no name, so callers can fall back on their own text. The
        // name returned is trimmed.
        std::string name = trimmed(*text);
        if (name.empty()) co_return std::nullopt;
        co_return name;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Unlike getDeviceName, this throws when the answer has the wrong type, and it returns the text
// untrimmed. Blank text still counts as no value.
QCoro::Task<std::optional<std::string>> TavixDeviceControlService::getTimeZoneName() {
    auto pending = call("getTimeZoneName");
    MethodResponse r = co_await pending;
    if (!r.isSuccess()) co_return std::nullopt;
    auto text = optionalText("getTimeZoneName", r.value());
    if (!text || isBlank(*text)) co_return std::nullopt;
    co_return text;
}

QCoro::Task<bool> TavixDeviceControlService::isDefaultLauncher() {
    auto pending = boolCallC("isDefaultLauncher");
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::setLauncherEnabled(bool enabled, bool openHome,
                                                                std::optional<bool> persistentMode) {
    EncodableMap args;
    args.appendUnchecked("enabled", enabled);
    args.appendUnchecked("openHome", openHome);
    // The key is left out when the caller gave no mode, which keeps "not given" apart from an
    // explicit false.
    if (persistentMode) args.appendUnchecked("persistentMode", *persistentMode);
    auto pending = boolCallC("setLauncherEnabled", std::move(args));
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::openDefaultHomeSettings() {
    const std::string method = "openDefaultHomeSettings";
    auto pending = call(method);
    MethodResponse r = co_await pending;
    if (r.isSuccess()) co_return boolOrFalse(method, r.value());
    // The failure is turned into an exception just to obtain its text for the log. It is caught
    // right here, and the caller sees false.
    std::string why;
    try {
        std::move(r).valueOrThrow(std::string(kChannelName), method);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (r.isError()) {
        log::debug("Failed to open launcher settings: " + why);
    } else {
        log::debug("Launcher settings plugin unavailable: " + why);
    }
    co_return false;
}

QCoro::Task<bool> TavixDeviceControlService::openAccessibilitySettings() {
    auto pending = boolCallC("openAccessibilitySettings");
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::openUsageAccessSettings() {
    auto pending = boolCallC("openUsageAccessSettings");
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::openNotificationSettings() {
    auto pending = boolCallA("openNotificationSettings");
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::openOverlaySettings() {
    auto pending = boolCallA("openOverlaySettings");
    co_return co_await pending;
}

// No value stands for a failed call as well as for a null answer, while a request of 0 is passed
// on as 0. Other types throw.
QCoro::Task<std::optional<std::int64_t>> TavixDeviceControlService::consumePendingBreakRequest() {
    auto pending = call("consumePendingBreakRequest");
    MethodResponse r = co_await pending;
    if (!r.isSuccess()) co_return std::nullopt;
    co_return optionalInt("consumePendingBreakRequest", r.value());
}

QCoro::Task<std::optional<std::string>> TavixDeviceControlService::activeBreakPackageName() {
    try {
        auto pending = call("activeBreakPackageName");
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return std::nullopt;
        auto text = optionalText("activeBreakPackageName", r.value());
        if (!text || text->empty()) co_return std::nullopt;
        co_return text;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Failures, wrong types and a null answer all read as 0 seconds. An unset package name is sent as
// null under its key.
QCoro::Task<std::int64_t> TavixDeviceControlService::activeBreakRemainingSeconds(
    std::optional<std::string> packageName) {
    try {
        EncodableMap args;
        args.appendUnchecked("packageName", EncodableValue::optionalString(packageName));
        auto pending = call("activeBreakRemainingSeconds", std::move(args));
        MethodResponse r = co_await pending;
        if (!r.isSuccess()) co_return 0;
        co_return optionalInt("activeBreakRemainingSeconds", r.value()).value_or(0);
    } catch (...) {
        co_return 0;
    }
}

QCoro::Task<bool> TavixDeviceControlService::syncFocusSessionState(FocusSessionReport report) {
    // An unset time is sent as null, not left out and not as 0, which would be a real moment in
    // epoch milliseconds.
    auto optionalInt64 = [](const std::optional<std::int64_t>& v) {
        return v ? EncodableValue(*v) : EncodableValue();
    };
    EncodableMap args;
    args.appendUnchecked("active", report.active);
    args.appendUnchecked("taskTitle", EncodableValue::optionalString(report.taskTitle));
    args.appendUnchecked("disciplineMode", report.disciplineMode);
    args.appendUnchecked("phase", report.phase);
    args.appendUnchecked("remainingSeconds", EncodableValue(report.remainingSeconds));
    args.appendUnchecked("totalSeconds", EncodableValue(report.totalSeconds));
    args.appendUnchecked("phaseEndsAtEpochMs", optionalInt64(report.phaseEndsAtEpochMs));
    args.appendUnchecked("sessionEndsAtEpochMs", optionalInt64(report.sessionEndsAtEpochMs));
    args.appendUnchecked("paused", report.paused);
    args.appendUnchecked("blockedApps", EncodableValue::stringList(report.blockedApps));
    auto pending = boolCallC("syncFocusSessionState", std::move(args));
    co_return co_await pending;
}

// The three numbers share one type, so the compiler does not notice swapped arguments. The
// parameter order also differs from the order in which the map is filled.
QCoro::Task<bool> TavixDeviceControlService::syncShieldMetrics(std::int64_t executionScore,
                                                               std::int64_t focusMinutesToday,
                                                               std::int64_t streakDays) {
    EncodableMap args;
    args.appendUnchecked("streakDays", EncodableValue(streakDays));
    args.appendUnchecked("executionScore", EncodableValue(executionScore));
    args.appendUnchecked("focusMinutesToday", EncodableValue(focusMinutesToday));
    auto pending = boolCallC("syncShieldMetrics", std::move(args));
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::syncDistractingApps(std::vector<DistractingApp> distractingApps,
                                                                 std::vector<AppLockSchedule> schedules) {
    EncodableMap args;
    args.appendUnchecked("distractingAppsJson", distractingAppsToJsonText(distractingApps));
    args.appendUnchecked("schedulesJson", appLockSchedulesToJsonText(schedules));
    auto pending = boolCallC("syncDistractingApps", std::move(args));
    co_return co_await pending;
}

QCoro::Task<bool> TavixDeviceControlService::syncBlockMessages(std::string messagesJson,
                                                               std::optional<std::string> personalLine) {
    EncodableMap args;
    args.appendUnchecked("messagesJson", std::move(messagesJson));
    // An unset line is sent as empty text, so the receiver gets a text in both cases and cannot
    // tell the two apart.
    args.appendUnchecked("personalLine", personalLine.value_or(""));
    auto pending = boolCallA("syncBlockMessages", std::move(args));
    co_return co_await pending;
}

// Loads the stored names, then starts a fetch without icons and completes without waiting for it.
// Until the names are loaded, displayName falls back on names made from the id.
QCoro::Task<> TavixDeviceControlService::primeAppNameCache() {
    auto& s = state();
    if (s.primed) co_return;
    // Set before the first co_await, so a second call made while the store is still being obtained
    // returns at once instead of loading and fetching again.
    s.primed = true;
    try {
        StorageService* storage = co_await StorageService::getInstance();
        std::string text = storage->appNamesJson();
        if (!text.empty()) {
            if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
                for (const auto& [id, name] : parsed->items()) {
                    // Entries that are not text or are blank are skipped one by one; the rest of
                    // the stored names is still used.
                    if (name.is_string() && !isBlank(name.get_ref<const std::string&>())) {
                        s.names[id] = name.get<std::string>();
                    }
                }
            }
        }
    } catch (...) {
        // Store not ready: start without remembered names.
    }
    // Runs also when the stored names could not be read, so a successful fetch can fill the map in
    // that case.
    fetchQuietly();
}

// Returns a copy, which later fetches do not change.
std::map<std::string, std::string> TavixDeviceControlService::cachedAppNames() {
    return state().names;
}

// A remembered name comes first, then a name from the executable, then one made from the id. It
// reads memory alone and starts no fetch, so it can be called while drawing a list.
std::string TavixDeviceControlService::displayName(std::string_view appId) {
    const auto& names = state().names;
    auto it = names.find(std::string(appId));
    if (it != names.end() && !isBlank(it->second)) return it->second;
    // A program of this desktop is named by its executable; other platforms' identifiers are made
    // readable.
    const std::string trimmedId = text::trimBlanks(appId);
    // The ending is compared in lower case, so "Notes.EXE" counts as a program. The length test
    // keeps a bare ".exe", which has no name before the ending, out of this branch.
    if (trimmedId.size() > 4 &&
        text::toLowerAscii(std::string_view(trimmedId).substr(trimmedId.size() - 4)) == ".exe")
        return ProgramDisplayName(trimmedId);
    return prettifyPackage(appId);
}

// Picks the last telling part of a dotted id and turns it into words. For example,
// "com.example.photo_editor.android" skips "android", takes "photo_editor" and gives "Photo
// Editor".
std::string TavixDeviceControlService::prettifyPackage(std::string_view appId) {
    static const std::array<QString, 8> kSkip = {"android", "app",    "apps", "main",
                                                 "mobile",  "client", "free", "com"};
    QString id = QString::fromUtf8(appId.data(), static_cast<qsizetype>(appId.size())).trimmed();
    if (id.isEmpty()) return "App";
    QStringList parts = id.split('.', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return "App";
    // The last part is the fallback when all parts are in the skip list: "com.android.app" keeps
    // "app" and gives "App".
    QString chosen = parts.last();
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        if (std::find(kSkip.begin(), kSkip.end(), it->toLower()) == kSkip.end()) {
            chosen = *it;
            break;
        }
    }
    // Splits where a small letter or digit meets a capital, so "myReader" becomes "my Reader". A
    // run of capitals stays whole: "PDFReader" is unchanged.
    static const QRegularExpression kCamel("([a-z0-9])([A-Z])");
    static const QRegularExpression kDashes("[_-]+");
    static const QRegularExpression kSpaces("\\s+");
    chosen.replace(kCamel, "\\1 \\2");
    chosen.replace(kDashes, " ");
    chosen = chosen.trimmed();
    // Reached by a part made of dashes or underscores alone, which the replacements have turned
    // into blanks.
    if (chosen.isEmpty()) return "App";
    QStringList words = chosen.split(kSpaces, Qt::SkipEmptyParts);
    // Raises the first letter and leaves the rest as it is, so capitals inside a word survive.
    for (auto& w : words) w = w.left(1).toUpper() + w.mid(1);
    return words.join(' ').toStdString();
}

// Assigns new contents to the same object, so references held by suspended coroutines stay valid.
// A fetch still running at this point can fill the cache and names again when it ends, so tests
// should let it finish first.
void TavixDeviceControlService::resetForTests() {
    state() = ServiceState();
}

}  // namespace tavix
