#pragma once
// The way into the rule editor: RuleFlow::start makes a draft (new, after the type picker, or from
// a stored rule) and shows the detail sheet; RuleFlow::open shows a stored rule's overview. Every
// sheet of the flow is shown through showSheet: a bottom sheet over a 60 % black barrier
// with an awaitable result.
#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/screens/common/sheet_kit.h"

class QWidget;

namespace tavix {

class FocusRulesProvider;

class RuleFlow {
  public:
    static QCoro::Task<> start(QWidget* context, std::optional<FocusRule> existing = std::nullopt);
    static QCoro::Task<> open(QWidget* context, FocusRule rule);
    // At most five app ids: today's most used installed apps, topped up by well-known names.
    static QCoro::Task<std::vector<std::string>> topUsedApps();

    // The rule state.
    static FocusRulesProvider& rules();
    static void setEnvironmentForTests(FocusRulesProvider* rules, std::function<std::string()> mode);

};

}  // namespace tavix
