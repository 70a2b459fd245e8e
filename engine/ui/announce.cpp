/*
 * Speaks short texts through one hidden child widget per window. announce() finds or creates that
 * node and queues the text on it; a flush posted to the event loop then names the node with all
 * the queued texts and shows it, and a timer hides it again. The node is recognised by a dynamic
 * property, which the lookups at the end of the file rely on.
 */
#include "engine/ui/announce.h"

#include <QAccessible>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "engine/ui/accessibility.h"

namespace tavix::ui {

namespace {

const char* const kAnnouncerProp = "_tavixAnnouncer";
const int kShownMs = 8000;  // then hidden: the news is over

// A node of the window that a reader hears each time it is shown; nothing is painted.
class Announcer final : public QWidget, public AccessibleControl {
  public:
    explicit Announcer(QWidget* window) : QWidget(window) {
        setProperty(kAnnouncerProp, true);
        setObjectName(QStringLiteral("announcer"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 1, 1);
        hide();
        hideTimer_.setSingleShot(true);
        hideTimer_.setInterval(kShownMs);
        QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] { hide(); });
    }
    QAccessible::Role accessibleRole() const override { return QAccessible::Notification; }

    void add(const QString& text) {
        if (pending_.contains(text)) return;
        pending_ << text;
        // The first text has already posted a flush, which will take this one too: "A", "B", "A"
        // in one turn are read once as "A B".
        if (pending_.size() > 1) return;
        QPointer<Announcer> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) self->flush();
            },
            Qt::QueuedConnection);
    }

  private:
    void flush() {
        if (pending_.isEmpty()) return;
        const QString text = pending_.join(QLatin1Char(' '));
        pending_.clear();
        // The name must be set before the node is shown, since a reader reads it on the show
        // event.
        setAccessibleName(text);
        raise();
        if (isHidden()) {
            show();  // the reader is told it is shown
        } else if (QAccessible::isActive()) {
            QAccessibleEvent shown(this, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
        }
        // Restarts a running countdown: texts at 0 s and 5 s leave the node shown until 13 s.
        hideTimer_.start();
        emit Announcements::instance().announced(window(), text);
    }

    QStringList pending_;
    QTimer hideTimer_;
};

Announcer* findAnnouncer(const QWidget* window) {
    for (QObject* o : window->children())
        if (o->isWidgetType() && o->property(kAnnouncerProp).toBool()) return static_cast<Announcer*>(o);
    return nullptr;
}

}  // namespace

Announcements& Announcements::instance() {
    static Announcements* one = [] {
        qRegisterMetaType<QWidget*>();  // listeners may queue the signal
        return new Announcements();
    }();
    return *one;
}

void announce(const QWidget* context, const QString& text) {
    // Text of whitespace alone becomes empty here and is dropped.
    const QString said = text.simplified();
    if (!context || said.isEmpty()) return;
    QWidget* window = context->window();
    Announcer* a = findAnnouncer(window);
    if (!a) a = new Announcer(window);
    a->add(said);
}

QWidget* announcerOf(const QWidget* w) {
    return w ? findAnnouncer(w->window()) : nullptr;
}

bool isAnnouncer(const QWidget* w) {
    return w && w->property(kAnnouncerProp).toBool();
}

}  // namespace tavix::ui
