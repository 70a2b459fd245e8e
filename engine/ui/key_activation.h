#pragma once
// Enter and Return press the focused button, as Space does: a button that does not take the key
// itself (a hold button does) is clicked when the key reaches its parent. Buttons that toggle keep
// Space alone.
namespace tavix::ui {

// Once per process (the QApplication must exist).
void installKeyActivation();

}  // namespace tavix::ui
