#pragma once
// The program picker of managed sessions: the one program picker over programs by the executable
// name they run as (a built-in list of common ones when none is installed), the names already
// chosen ticked. Closes with the whole picked list on "Done", with nothing otherwise.
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/screens/common/installed_apps.h"

class QWidget;

namespace tavix {

class BlockedExePicker {
  public:
    static QCoro::Task<std::optional<std::vector<std::string>>> show(QWidget* context,
                                                                      std::vector<std::string> chosen);
    // The executable name of an installed program's identifier: the last path part, trimmed and
    // lower-cased, when it ends in ".exe" and is no installer, uninstaller or updater; else empty.
    static std::string exeName(const std::optional<std::string>& value);
    // A typed name as it enters the list: its base name, lower-cased, ".exe" appended when missing;
    // empty when nothing is left or the name is not a valid program identity.
    static std::string typedExeName(const QString& typed);
    // The common programs offered when none is installed ("packageName" the exe, "name").
    static const std::vector<InstalledApp>& builtInChoices();
};

}  // namespace tavix
