#pragma once
// The pages and dialogs of the start sequence: the get-ready countdown, the set-up notice and the
// home-app set-up guide.
#include <QString>
#include <QVariant>

#include <cstdint>

#include "engine/ui/future.h"

class QWidget;

namespace tavix {

namespace FocusSetupFlow {
ui::Future<QVariant> showGetReadyCountdown(QWidget* context, std::int64_t minutes, const QString& label);
ui::Future<QVariant> showSetupComplete(QWidget* context, const QString& message, const QString& title);
ui::Future<QVariant> showSetupGuide(QWidget* context);
}  // namespace FocusSetupFlow

}  // namespace tavix
