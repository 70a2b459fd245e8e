#pragma once
// Announcements: a short text a screen reader speaks when something changes that the keyboard focus
// does not reach (a notice shown, a refusal, the phase of a session that began).
//
//   ui::announce(this, QStringLiteral("Break started. 5 minutes left."));
//
// `context` is any widget of the window. Texts announced in one turn of the event loop are read
// as one, in the order given (an identical text only once). Announce a change once, when it
// happens; never on a timer tick (a value read on request belongs in the control's own value).
// Notices (snack bars) are announced by their host; callers announce nothing for them.
//
// Over AT-SPI the window holds one node of role notification, named by the text, that is shown
// for each announcement (state-changed:showing) and hidden again some seconds later, so that a
// later read of the tree finds no old news. Orca speaks it as "Notification, <text>".
#include <QObject>
#include <QString>

class QWidget;

namespace tavix::ui {

void announce(const QWidget* context, const QString& text);

// Every announcement as it is made, for tests that read no bus.
class Announcements : public QObject {
    Q_OBJECT
  public:
    static Announcements& instance();

  signals:
    void announced(QWidget* window, const QString& text);
};

// The node that speaks the announcements of w's window; null before the first one.
QWidget* announcerOf(const QWidget* w);
// Whether w is such a node (it stays in the reader's tree while a dialog or sheet is open).
bool isAnnouncer(const QWidget* w);

}  // namespace tavix::ui
