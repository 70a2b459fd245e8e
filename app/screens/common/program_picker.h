#pragma once
// The one program picker: the installed programs with their icons and today's use, a name search,
// ticks, and a program without a desktop entry blocked by the name it runs as (a program the
// computer needs is refused with its reason). It opens at its full height at once: while the
// inventory loads it shows placeholder rows of the real rows' height, so nothing moves under the
// pointer when the list arrives.
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/screens/common/installed_apps.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/picker_kit.h"
#include "engine/ui/future.h"

class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace tavix {

class TavixTextField;

struct ProgramPickerOptions {
    QString title = QStringLiteral("Add apps");
    QColor accent;
    // Identifiers listed elsewhere already: never offered.
    std::set<std::string> excluded;
    // A search without a match offers the typed program by its name.
    bool byName = true;
    // Called with the picked entries (the installed ones in the list's order, then the typed ones)
    // when the add button is pressed; the sheet closes when it is done.
    std::function<QCoro::Task<>(std::vector<InstalledApp>)> onAdd;
    // Ticked when the picker opens; a name no entry lists shows as a ticked row "Added manually".
    std::vector<std::string> preselected;
    // The picker edits a whole list: its button reads "Done  (n)" and shows with nothing ticked,
    // and onAdd gets every ticked name in the order ticked.
    bool wholeList = false;
    // Programs by the executable name they run as (installers and updaters left out), searched by
    // name and by that name; the built-in list when none is installed.
    bool exeNames = false;
    // Part of a page that reads chosen() itself: no add button.
    bool embedded = false;
    // The real program a typed command starts, empty for none: by default the one the search path
    // leads to, so that a name the system runs under another ("python3" as "python3.11") is
    // blocked by that other name.
    std::function<std::string(const std::string& command)> resolveCommand = defaultResolveCommand;
    static std::string defaultResolveCommand(const std::string& command);
};

class ProgramPicker : public KitWidget {
    Q_OBJECT
  public:
    static constexpr int kPlaceholderRows = 6;
    // Without an inventory the picker reads it (installedAppsToday) and shows placeholder rows
    // until it arrives.
    explicit ProgramPicker(ProgramPickerOptions options,
                           std::optional<InstalledAppsToday> inventory = std::nullopt,
                           QWidget* parent = nullptr);
    ~ProgramPicker() override;

    bool loading() const { return loading_; }
    void setInventory(InstalledAppsToday inventory);
    TavixTextField* search() const { return search_; }
    // The identifiers listed for the current search, in the list's order.
    std::vector<std::string> listed() const;
    const std::vector<std::string>& chosen() const { return chosen_; }
    void toggle(const std::string& id);
    // The program named by the search text when no installed app matches it; "note" holds the line
    // that says when the system runs it under another name.
    std::optional<InstalledApp> typedProgram() const;
    // The identity a typed name blocks: the name of the program the system runs for it; note (when
    // given) receives the line that says so when that differs from the typed name.
    std::string typedIdentity(const QString& typed, QString* note = nullptr) const;
    // Hidden while nothing is ticked; a frame places it (it keeps its place while hidden).
    PrimaryPillButton* addButton() const { return add_; }
    QAbstractButton* rowFor(const std::string& id) const;
    // The rows shown now, placeholders included, top to bottom.
    std::vector<QAbstractButton*> rows() const;
    QCoro::Task<> add();

  signals:
    // The ticked programs changed.
    void chosenChanged();

  protected:
    void restyle() override;

  private:
    QCoro::Task<> load();
    void refill();
    // The add button's count and place, after the rows.
    void refreshFoot();
    QString captionFor(const std::string& id) const;
    static QString titleOf(const InstalledApp& app);
    // Whether an installed or a typed entry has this identifier.
    bool isListed(const std::string& id) const;
    ProgramPickerOptions options_;
    bool loading_ = true;
    std::vector<InstalledApp> installed_;
    std::map<std::string, AppUsage> usage_;
    std::vector<InstalledApp> typed_;
    std::vector<std::string> chosen_;
    TavixTextField* search_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    PrimaryPillButton* add_;
    std::vector<std::pair<std::string, QAbstractButton*>> rows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The picker in the kit's sheet frame (centred on desktops, at the bottom otherwise), whose height
// follows the window, never the list.
class ProgramPickerSheet : public AppSheetShell {
    Q_OBJECT
  public:
    explicit ProgramPickerSheet(ProgramPickerOptions options,
                                std::optional<InstalledAppsToday> inventory = std::nullopt);
    ProgramPicker* picker() const { return picker_; }
    // Shows a picker over the context's window; done when it closes.
    static ui::Future<QVariant> open(const QWidget* context, ProgramPickerOptions options,
                                     std::optional<InstalledAppsToday> inventory = std::nullopt);

  private:
    ProgramPickerSheet(const QString& title, const QColor& accent, ProgramPicker* picker);
    ProgramPicker* picker_;
};

}  // namespace tavix
