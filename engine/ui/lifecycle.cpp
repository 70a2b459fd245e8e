/*
 * Maps Qt's application state to the app's own State and signals the changes. The constructor
 * connects to the GUI application if one exists and takes over an already active state; after that
 * handleApplicationState stores each new state, emits stateChanged and, on a return, resumed.
 */
#include "engine/ui/lifecycle.h"

#include <QGuiApplication>

namespace tavix::ui {

AppLifecycle::AppLifecycle() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState s) { handleApplicationState(s); });
        if (app->applicationState() == Qt::ApplicationActive) {
            state_ = State::Resumed;
            everActive_ = true;
        }
    }
}

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle* l = new AppLifecycle();  // lives for the process
    return *l;
}

void AppLifecycle::handleApplicationState(Qt::ApplicationState s) {
    State next = State::Inactive;
    switch (s) {
        case Qt::ApplicationActive:
            next = State::Resumed;
            break;
        case Qt::ApplicationInactive:
            next = State::Inactive;
            break;
        case Qt::ApplicationHidden:
            next = State::Hidden;
            break;
        case Qt::ApplicationSuspended:
            next = State::Paused;
            break;
    }
    if (next == state_) return;
    state_ = next;
    emit stateChanged(next);
    if (next == State::Resumed) {
        // The first activation just sets the flag: from the initial Inactive, the sequence Active,
        // Inactive, Active emits resumed once, at the last step.
        if (everActive_) emit resumed();
        everActive_ = true;
    }
}

}  // namespace tavix::ui
