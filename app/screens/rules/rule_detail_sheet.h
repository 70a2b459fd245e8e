#pragma once
// The rule editor: a RuleDraft shown as two cards by rule type, every value editable, validated and
// stored when the hold-to-commit button completes. For a stored rule it also pauses and deletes.
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "app/screens/common/sheet_kit.h"
#include "app/screens/rules/rule_draft.h"

namespace tavix {

class HoldToCommit;

class RuleDetailSheet : public SheetShell {
    Q_OBJECT
  public:
    explicit RuleDetailSheet(std::shared_ptr<RuleDraft> draft);
    const RuleDraft& draft() const { return *draft_; }
    RuleDraft& draft() { return *draft_; }
    // The first validation message, or none.
    std::optional<QString> blocker() const;
    QCoro::Task<> commit();
    QCoro::Task<> pauseOrDelete();
    QString daysText() const;
    bool saving() const { return saving_; }
    HoldToCommit* commitButton() const { return commit_; }
    QAbstractButton* pauseButton() const { return pause_; }
    // The sheets of the rows (tests drive them as a user would).
    QCoro::Task<> editName();
    QCoro::Task<> editSites();
    QCoro::Task<> editApps();
    QCoro::Task<> editTime(bool start);
    QCoro::Task<> editWheel(const QString& title);
    void toggleDay(int day);
    void setHardMode(bool on);
    void step(const QString& label, int direction);
    // Redraws the cards and the title from the draft.
    void refresh();

  private:
    QWidget* buildCards();
    QWidget* daysBlock();
    QWidget* hardModeRow(const QString& label, const QString& caption);
    QString appsValue() const;
    QString sitesValue() const;
    // What the cards built so far say, each card its title then its rows with their values: a
    // reader meeting the editor hears it as the dialog's description.
    QStringList said_;
    QStringList rowsSaid_;
    std::shared_ptr<RuleDraft> draft_;
    bool saving_ = false;
    HoldToCommit* commit_;
    QAbstractButton* pause_ = nullptr;
};

}  // namespace tavix
