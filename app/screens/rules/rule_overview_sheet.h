#pragma once
// A stored rule's overview (status, summary, edit, pause or resume) and the pause-duration sheet
// that both the overview and the editor use; the pause sheet also deletes the rule.
#include <QCoro/QCoroTask>
#include <QVariant>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/screens/common/sheet_kit.h"

namespace tavix {

struct PauseOption {
    QString label;
    std::optional<std::int64_t> seconds;
};

struct PauseResult {
    std::optional<DateTime> until;
    bool deleted = false;
    QVariant toVariant() const;
    static std::optional<PauseResult> fromVariant(const std::optional<QVariant>& v);
};

std::vector<PauseOption> pauseOptionsFor(const std::string& mode);
// The pause end of an option at a moment: now + duration, the next local midnight for
// "For today", none for "Indefinitely".
std::optional<DateTime> resolvePause(const PauseOption& option, const DateTime& now);

class PauseSheet : public SheetShell {
    Q_OBJECT
  public:
    PauseSheet();
    const std::vector<PauseOption>& options() const { return options_; }
    int selected() const;
    void select(int index);
    std::optional<DateTime> resolve() const;
    void pause();
    QCoro::Task<> confirmDelete();
    QString description() const;
    WheelView* wheel() const { return wheel_; }

  private:
    std::vector<PauseOption> options_;
    WheelView* wheel_;
    KitText* description_;
};

class RuleOverviewSheet : public SheetShell {
    Q_OBJECT
  public:
    explicit RuleOverviewSheet(FocusRule rule);
    const FocusRule& rule() const { return rule_; }
    QString statusLabel() const;
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> edit();
    QAbstractButton* editButton() const { return edit_; }
    QAbstractButton* pauseButton() const { return pauseResume_; }
    // Summary rows as label -> value, in order (tests).
    std::vector<std::pair<QString, QString>> summary() const;
    QString countLine() const;

  private:
    void refresh();
    QWidget* buildBody();
    FocusRule storedCopy(const FocusRule& fallback) const;
    FocusRule rule_;
    QAbstractButton* edit_ = nullptr;
    QAbstractButton* pauseResume_ = nullptr;
};

}  // namespace tavix
