/*
 * Wraps a child widget without margins and gathers sync requests into one delayed run, which
 * counts a snapshot as published when it is forced or its signature changed. Returning to the app
 * requests a forced run.
 */
#include "app/screens/shell/home_widget.h"

#include <QVBoxLayout>

#include "app/providers/app_state.h"
#include "engine/ui/lifecycle.h"

namespace tavix {

TavixHomeWidgetSyncBridge::TavixHomeWidgetSyncBridge(QWidget* child, QWidget* parent)
    : QWidget(parent), child_(child) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child) layout->addWidget(child);
    debounce_.setSingleShot(true);
    connect(&debounce_, &QTimer::timeout, this, [this] { sync(pendingForce_); });
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, [this] { scheduleSync(true); });
}

TavixHomeWidgetSyncBridge::~TavixHomeWidgetSyncBridge() {
    debounce_.stop();
}

// Each call restarts the 450 ms wait, so a burst of requests leads to one sync after the last.
void TavixHomeWidgetSyncBridge::scheduleSync(bool force) {
    pendingForce_ = force;
    debounce_.start(450);
}

void TavixHomeWidgetSyncBridge::sync(bool force) {
    // No state object is referenced on this system, so nothing is built or published.
    if (!focus_ || !user_) return;
    TavixWidgetSnapshot s =
        TavixHomeWidgetService::createSnapshot(*focus_, nullptr, user_->user().currentStreak);
    // The signature is stored on forced runs too, so the next unforced one compares with the
    // newest snapshot.
    if (!force && s.signature == lastSignature_) return;
    lastSignature_ = s.signature;
    ++published_;
}

}  // namespace tavix
