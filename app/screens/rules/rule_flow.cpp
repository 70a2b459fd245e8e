/*
 * Leads the user from a widget to the rule sheets. For a new rule, start shows the type picker,
 * builds a draft from the picked type and the mode, numbers its name and fills in suggested apps
 * before the editor opens; a stored rule goes to the editor directly. These steps wait on sheets
 * and device calls, so start checks that its view is still shown before it goes on. Rule data
 * comes through rules(), which tests can redirect.
 */
#include "app/screens/rules/rule_flow.h"

#include <QWidget>
#include <algorithm>
#include <cctype>

#include "app/providers/focus_rules_provider.h"
#include "app/providers/user_provider.h"
#include "app/screens/rules/rule_detail_sheet.h"
#include "app/screens/rules/rule_draft.h"
#include "app/screens/rules/rule_overview_sheet.h"
#include "app/screens/rules/type_picker_sheet.h"
#include "app/screens/common/sheet_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/utils/app_constants.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {
// Borrowed, not owned: whoever sets it must keep the provider alive until it is set back to null,
// which restores the shared instance.
FocusRulesProvider* g_rules = nullptr;
}  // namespace

void RuleFlow::setEnvironmentForTests(FocusRulesProvider* rules, std::function<std::string()> mode) {
    g_rules = rules;
    setSheetModeForTests(std::move(mode));
}

FocusRulesProvider& RuleFlow::rules() {
    return g_rules ? *g_rules : FocusRulesProvider::instance();
}

QCoro::Task<std::vector<std::string>> RuleFlow::topUsedApps() {
    std::vector<std::string> out;
    try {
        auto appsTask = TavixDeviceControlService::getInstalledApps(false);
        const std::vector<InstalledApp> apps = co_await appsTask;
        std::vector<std::string> installed;
        for (const auto& a : apps) {
            auto it = a.find("packageName");
            if (it != a.end() && !it->second.empty()) installed.push_back(it->second);
        }
        if (installed.empty()) co_return out;
        auto usageTask = TavixDeviceControlService::getUsageToday();
        const auto usage = co_await usageTask;
        std::vector<std::pair<std::string, std::int64_t>> used;
        for (const auto& [id, u] : usage) {
            if (u.seconds >= 1 && std::find(installed.begin(), installed.end(), id) != installed.end())
                used.emplace_back(id, u.seconds);
        }
        // Longest use comes first; the stable sort leaves ties in the order in which usage lists
        // them.
        std::stable_sort(used.begin(), used.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [id, s] : used) {
            if (out.size() >= 5) break;
            out.push_back(id);
        }
        static const char* const kKeywords[] = {"instagram", "tiktok",   "youtube", "facebook", "twitter",
                                                "reddit",    "snapchat", "netflix", "discord",  "telegram",
                                                "pinterest", "twitch",   "whatsapp"};
        // Keywords fill the places left over, in list order, so an earlier keyword wins over a
        // later one. With three used apps, at most two ids are added here.
        for (const char* kw : kKeywords) {
            if (out.size() >= 5) break;
            for (const auto& id : installed) {
                if (out.size() >= 5) break;
                std::string lower = id;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                if (lower.find(kw) != std::string::npos && std::find(out.begin(), out.end(), id) == out.end())
                    out.push_back(id);
            }
        }
    } catch (...) {
        // Suggestions are optional: a failed device call gives an empty list instead of a partial
        // one, and the flow goes on.
        out.clear();
    }
    co_return out;
}

QCoro::Task<> RuleFlow::start(QWidget* context, std::optional<FocusRule> existing) {
    QPointer<QWidget> view(context);
    auto draft = std::make_shared<RuleDraft>();
    if (existing) {
        *draft = RuleDraft::fromRule(*existing);
    } else {
        auto awaited14 = showSheet(context, [] { return new TypePickerSheet(); });
        auto picked = co_await awaited14;
        if (!picked || !viewShown(view)) co_return;
        const int index = picked->toInt();
        // The index is cast to FocusRuleType below, so the picker's order must match the enum's.
        // Values outside 0 to 2 end the flow.
        if (index < 0 || index > 2) co_return;
        *draft = RuleDraft::blank(static_cast<FocusRuleType>(index), sheetMode());
        std::vector<std::string> names;
        for (const FocusRule& r : rules().rules()) names.push_back(r.name);
        draft->name = numberedName(draft->name, names);
    }
    if (!draft->isExisting && draft->apps.empty()) {
        auto awaited15 = topUsedApps();
        auto top = co_await awaited15;
        draft->apps = OrderedSet(top);
    }
    // The app lookup may have suspended for a while, so the view is checked again before a sheet
    // is put over it.
    if (!viewShown(view)) co_return;
    auto awaited16 = showSheet(view, [draft] { return new RuleDetailSheet(draft); });
    co_await awaited16;
}

// Taken by value, so the coroutine holds its own rule while the sheet is open, whatever happens to
// the caller's.
QCoro::Task<> RuleFlow::open(QWidget* context, FocusRule rule) {
    auto awaited17 = showSheet(context, [rule] { return new RuleOverviewSheet(rule); });
    co_await awaited17;
}

}  // namespace tavix
