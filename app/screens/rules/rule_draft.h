#pragma once
// The editing model of one rule while the rule flow shows it, and the small text and colour
// helpers every sheet of the flow shares.
#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/utils/date_time.h"

class QWidget;

namespace tavix {

// An ordered set: insertion order, no duplicates.
class OrderedSet {
  public:
    OrderedSet() = default;
    explicit OrderedSet(const std::vector<std::string>& items) {
        for (const auto& i : items) add(i);
    }
    bool add(const std::string& item);
    bool remove(const std::string& item);
    bool contains(const std::string& item) const;
    const std::vector<std::string>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool operator==(const OrderedSet&) const = default;

  private:
    std::vector<std::string> items_;
};

struct RuleDraft {
    std::string id;
    bool isExisting = false;
    bool enabled = true;
    DateTime createdAt;
    FocusRuleType type = FocusRuleType::schedule;
    std::string name;
    std::vector<std::int64_t> days{1, 2, 3, 4, 5};
    std::int64_t startMinutes = 540;
    std::int64_t endMinutes = 720;
    OrderedSet apps;
    OrderedSet sites;
    bool isAllowOnly = false;
    std::int64_t limitMinutes = 45;
    std::int64_t openLimit = 5;
    std::int64_t cooldownMinutes = 0;
    RuleDifficulty difficulty = RuleDifficulty::easy;
    // Kept from the stored rule: an edit changes neither its pause nor the platform it was made for.
    std::optional<DateTime> pausedUntil;
    std::optional<std::string> platform;

    // A new draft at the clock's local hour; mode is taken through AppConstants::migrateMode.
    static RuleDraft blank(FocusRuleType type, const std::string& mode);
    static RuleDraft fromRule(const FocusRule& rule);
    FocusRule toRule() const;
    std::string summary() const;
};

// "Morning focus", "Late night blackout", ... by the local hour and the discipline mode.
std::string defaultName(const std::string& mode, int hour);
// The name itself when no rule is called so (letter case aside), else the name with the first free
// number from 2 ("Evening focus 2"), so that rules made with the default name can be told apart.
std::string numberedName(const std::string& name, const std::vector<std::string>& taken);
// Default window of a new schedule rule by the local hour.
std::pair<std::int64_t, std::int64_t> defaultWindow(int hour);
// "Every day", "Weekdays", "Weekends" or "<n> days".
std::string daysLabel(const std::vector<std::int64_t>& days);
// The flow's accent for a discipline mode (migrated).
QColor flowAccentFor(const std::string& mode);
// Difficulty of a new rule, and of hard mode switched off, by mode.
RuleDifficulty baseDifficulty(const std::string& mode);
// A new random (version 4) UUID.
std::string newRuleId();

}  // namespace tavix
