#pragma once
// The set-up view's rhythm and focus-mode sheets.
#include <QVariant>

#include <functional>

#include "app/models/session_enums.h"
#include "engine/ui/future.h"

class QWidget;

namespace tavix {

class FocusProvider;

namespace TimerFlow {
ui::Future<QVariant> rhythm(QWidget* context, FocusProvider& focus);
ui::Future<QVariant> mode(QWidget* context, FocusProvider& focus, std::function<void(SessionMode)> onMode);
}  // namespace TimerFlow

}  // namespace tavix
