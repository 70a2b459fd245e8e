#pragma once
// The way into the rule editor: RuleFlow::start makes a draft (new, after the type picker, or from
// a stored rule) and shows the detail sheet; RuleFlow::open shows a stored rule's overview. Every
// sheet of the flow is shown through RuleFlow::showSheet: a bottom sheet over a 60 % black barrier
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
#include "engine/ui/future.h"

class QWidget;

namespace tavix {

class FocusRulesProvider;

class RuleFlow {
  public:
    static ui::Future<QVariant> showSheet(const QWidget* context, const std::function<QWidget*()>& builder);
    static QCoro::Task<> start(QWidget* context, std::optional<FocusRule> existing = std::nullopt);
    static QCoro::Task<> open(QWidget* context, FocusRule rule);
    // At most five app ids: today's most used installed apps, topped up by well-known names.
    static QCoro::Task<std::vector<std::string>> topUsedApps();

    // The user's discipline mode (migrated), the flow's accent and the rule state.
    static std::string mode();
    static QColor accent();
    static FocusRulesProvider& rules();
    static void setEnvironmentForTests(FocusRulesProvider* rules, std::function<std::string()> mode);

    // Whether a sheet of the flow is still open (not closed or closing).
    static bool sheetShown(const QWidget* sheet);
    // Whether the flow's caller is still shown.
    static bool viewShown(const QPointer<QWidget>& view);
};

}  // namespace tavix
