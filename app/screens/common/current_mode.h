#pragma once
// The current user's discipline mode as the screens show it.
#include <QColor>

namespace tavix {

// The shield accent of the current user's mode.
QColor currentModeAccent();

}  // namespace tavix
