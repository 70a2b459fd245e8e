/*
 * Keeps a process-wide list of back handlers tied to widgets, and turns a window's back keys and
 * mouse button into calls of one handler. Interceptors enter the list when constructed and leave
 * it when destroyed, at the latest with their owner widget, which is their QObject parent.
 */
#include "engine/ui/back.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <algorithm>

namespace tavix::ui {

namespace {
std::vector<BackInterceptor*>& registry() {
    static std::vector<BackInterceptor*> list;
    return list;
}
}  // namespace

BackInterceptor::BackInterceptor(QWidget* owner, std::function<bool()> handler)
    : QObject(owner), handler_(std::move(handler)) {
    registry().push_back(this);
}

BackInterceptor::~BackInterceptor() {
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

BackInterceptor* BackInterceptor::install(QWidget* owner, std::function<bool()> handler) {
    if (!owner) return nullptr;
    return new BackInterceptor(owner, std::move(handler));
}

QWidget* BackInterceptor::owner() const {
    return qobject_cast<QWidget*>(parent());
}

std::vector<BackInterceptor*> BackInterceptor::all() {
    // Returns a copy, so a handler that adds or removes interceptors does not upset a caller's
    // loop; a pointer in it can still go stale when its interceptor is deleted.
    return registry();
}

BackDispatcher::BackDispatcher(QWidget* window, std::function<bool()> handler)
    : QObject(window), window_(window), handler_(std::move(handler)) {
    if (window) window->installEventFilter(this);
}

bool BackDispatcher::dispatch() {
    return handler_ ? handler_() : false;
}

bool BackDispatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    // An open popup, such as a menu, keeps its own Esc and clicks.
    if (QApplication::activePopupWidget()) return false;
    switch (event->type()) {
        case QEvent::KeyPress: {
            auto* ke = static_cast<QKeyEvent*>(event);
            // Arrow keys on the keypad carry this modifier; without the mask, Alt with keypad Left
            // would not match.
            const auto mods = ke->modifiers() & ~Qt::KeypadModifier;
            const bool esc = ke->key() == Qt::Key_Escape && mods == Qt::NoModifier;
            const bool altLeft = ke->key() == Qt::Key_Left && mods == Qt::AltModifier;
            const bool backKey = ke->key() == Qt::Key_Back;
            if (esc || altLeft || backKey) {
                dispatch();
                // The event is consumed whatever dispatch() returned, so it goes no further even
                // when nothing took the request.
                return true;
            }
            break;
        }
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::BackButton) {
                dispatch();
                return true;
            }
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace tavix::ui
