#pragma once
// The program picker of managed sessions: the installed programs by name (or a built-in list of
// common ones when none is found), a search, ticks, and any other program typed by its executable
// name. Closes with the picked names on "Done", with nothing otherwise.
#include <QAbstractButton>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/kit_base.h"

namespace tavix {

class TavixTextField;
class PrimaryPillButton;

struct DesktopAppChoice {
    std::string exe;
    QString name;
};

class BlockedExePicker : public KitWidget {
    Q_OBJECT
  public:
    explicit BlockedExePicker(std::vector<std::string> blocked, QWidget* parent = nullptr);
    ~BlockedExePicker() override;

    // Shows the picker; the picked names on "Done", none when it is closed otherwise.
    static QCoro::Task<std::optional<std::vector<std::string>>> show(QWidget* context,
                                                                      std::vector<std::string> chosen);
    // The executable name of an installed program's identifier: the last path part, trimmed and
    // lower-cased, when it ends in ".exe" and is no installer, uninstaller or updater; else empty.
    static std::string exeName(const std::optional<std::string>& value);
    // A typed name as it enters the list: its base name, lower-cased, ".exe" appended when missing;
    // empty when nothing is left or the name is not a valid program identity.
    static std::string typedExeName(const QString& typed);
    static const std::vector<DesktopAppChoice>& builtInChoices();

    bool loading() const { return loading_; }
    const std::vector<DesktopAppChoice>& choices() const { return choices_; }
    const std::vector<std::string>& picked() const { return picked_; }
    // The rows shown now: (title, subtitle, ticked).
    struct Row {
        QString title;
        QString subtitle;
        bool ticked = false;
        std::string exe;
    };
    std::vector<Row> rows() const;
    void setSearch(const QString& text);
    void setTicked(const std::string& exe, bool on);
    void addCustom();
    void done();
    TavixTextField* customField() const { return custom_; }
    // The line that says why a typed program cannot be blocked (hidden while there is none).
    QWidget* refusalLine() const { return refusal_; }
    TavixTextField* searchField() const { return search_; }
    PrimaryPillButton* doneButton() const { return done_; }
    QAbstractButton* rowButton(const QString& title) const;
    QCoro::Task<> load();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();
    std::vector<std::string> picked_;
    std::vector<DesktopAppChoice> choices_;
    bool loading_ = true;
    QString search_text_;
    TavixTextField* search_;
    TavixTextField* custom_;
    KitText* refusal_;
    PrimaryPillButton* done_;
    QWidget* list_;
    QWidget* spinner_;
    QWidget* card_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavix
