#pragma once
// Small helpers for the engine's widget tests.
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/ui/media.h"

namespace tavix::ui::testing {

// A page that shows its name and keeps a text field (its state).
inline QWidget* namedPage(const QString& name) {
    auto* w = new QWidget();
    w->setObjectName(name);
    auto* l = new QVBoxLayout(w);
    auto* label = new QLabel(name, w);
    label->setTextFormat(Qt::PlainText);
    l->addWidget(label);
    auto* edit = new QLineEdit(w);
    edit->setObjectName(QStringLiteral("field"));
    l->addWidget(edit);
    return w;
}

// Instant transitions and timers scaled down for the duration of a test.
struct FastMotion {
    explicit FastMotion(bool animations = false, double timeScale = 1.0) {
        MediaInfo::instance().setAnimationsEnabled(animations);
        MediaInfo::instance().setTimeScale(timeScale);
    }
    ~FastMotion() {
        MediaInfo::instance().setAnimationsEnabled(true);
        MediaInfo::instance().setTimeScale(1.0);
    }
};

}  // namespace tavix::ui::testing
