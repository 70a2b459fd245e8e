#include "engine/ui/key_activation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace tavix::ui {

namespace {

class KeyActivation final : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        // The key goes to the focused widget first and reaches its parent only when that widget
        // left it: a button that left it is pressed now.
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        auto* receiver = static_cast<QWidget*>(watched);
        if (!button || receiver == button || !receiver->isAncestorOf(button)) return false;
        if (button->isCheckable() || !button->isEnabled() || !button->isVisible()) return false;
        button->click();
        return true;
    }
};

}  // namespace

void installKeyActivation() {
    static KeyActivation* filter = nullptr;
    if (filter || !QCoreApplication::instance()) return;
    filter = new KeyActivation();
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

}  // namespace tavix::ui
