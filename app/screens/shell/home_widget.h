#pragma once
// The bridge of the home-screen tile's feed around the root view. On the desktop it attaches to no
// state object, so a sync stops at its first test.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <string>

#include "app/providers/home_widget_service.h"

namespace tavix {

class FocusProvider;
class ShellUserState;

// Placed around the root view; shows its child. It references no state object on this system, so a
// sync stops at its first test.
class TavixHomeWidgetSyncBridge : public QWidget {
    Q_OBJECT
  public:
    explicit TavixHomeWidgetSyncBridge(QWidget* child, QWidget* parent = nullptr);
    ~TavixHomeWidgetSyncBridge() override;
    QWidget* child() const { return child_; }
    void scheduleSync(bool force = false);
    void onProvidersChanged() { scheduleSync(false); }
    // Syncs run so far that got past the reference test (always 0 here).
    int publishedCount() const { return published_; }

  private:
    void sync(bool force);

    QPointer<QWidget> child_;
    QTimer debounce_;
    bool pendingForce_ = false;
    std::string lastSignature_;
    const FocusProvider* focus_ = nullptr;
    const ShellUserState* user_ = nullptr;
    int published_ = 0;
};

}  // namespace tavix
