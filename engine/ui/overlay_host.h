#pragma once
// Modal dialogs and sheets as child overlays of the main window: a barrier over the window, the
// content on top, and a result that completes with the value the overlay is closed with. Barrier
// taps, back requests and a downward drag (sheets) dismiss it, which completes with none. The focus
// moves into it as it opens and back to the control that opened it (or that control's neighbour)
// as it closes.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

#include "engine/ui/future.h"

class QWidget;

namespace tavix::ui {

class OverlayEntry;

// Names the texts of an overlay's content for readers (for content made by a builder whose
// options the caller does not set): its title, its message, and whether it is an alert.
void setDialogTexts(QWidget* content, const QString& title, const QString& message = {}, bool alert = false);

struct OverlayOptions {
    enum class Kind { Dialog, Sheet, FullScreen };
    Kind kind = Kind::Dialog;
    QColor barrierColor = QColor(0, 0, 0, 158);  // black at 62 %
    bool barrierDismissible = true;
    bool backDismissible = true;
    bool dragDismissible = false;  // sheets: a downward drag dismisses
    int maxWidth = 520;            // dialogs 520, sheets 620
    int insetH = 40;               // kept this far from the window's sides
    int insetV = 24;               // and from its top and bottom edges
    // Sheets: a soft shadow around the content, whose corners round with this radius (0: none).
    double shadowRadius = 0;
    // Offered each back request first; returning true keeps the overlay (the request is taken).
    std::function<bool()> onBack;
    // What a reader hears as it opens: a dialog named by the title with the message as its
    // description, an alert when it confirms a destructive action. Empty texts: those the content
    // names with setDialogTexts(), else the first and the second text shown in it.
    QString title;
    QString message;
    bool alert = false;

    static OverlayOptions dialog() { return {}; }
    static OverlayOptions sheet() {
        OverlayOptions o;
        o.kind = Kind::Sheet;
        o.maxWidth = 620;
        o.dragDismissible = true;
        // A sheet floats: its corners, shadow and bottom row keep clear of the window's edges.
        o.insetH = 20;
        o.insetV = 20;
        o.shadowRadius = 20;
        return o;
    }
};

class OverlayHost : public QObject {
    Q_OBJECT
  public:
    // Makes host the overlay host of its window area (idempotent).
    static OverlayHost* install(QWidget* host);
    // The host for w: the nearest installed host at or above w; null when none.
    static OverlayHost* of(const QWidget* w);
    // Whether w lies in an open dialog or sheet (its content or the frame around it).
    static bool isInOverlay(const QWidget* w);
    // Whether w is the frame around an overlay's content; whether that overlay is closing.
    static bool isFrame(const QWidget* w);
    static bool isClosingFrame(const QWidget* w);
    // The layer of the top dialog or sheet open in that window (the overlay and its barrier), or
    // null: while there is one, nothing else of the window can be reached.
    static QWidget* modalLayer(const QWidget* window);
    // Closes the overlay that holds w with the result (none = dismissed). False when w is in none.
    static bool close(const QWidget* w, std::optional<QVariant> result = std::nullopt);

    struct DialogTexts {
        QString title;
        QString message;
        bool alert = false;
    };
    // What a reader hears of the open overlay whose frame w is; none when w is no such frame.
    static std::optional<DialogTexts> dialogTextsOf(const QWidget* w);

    ~OverlayHost() override;

    QWidget* hostWidget() const { return host_; }

    // Shows the content (the host takes it) and returns its result.
    Future<QVariant> show(QWidget* content, const OverlayOptions& options = {});

    // Number of overlays open (not closing).
    int count() const;
    // Whether an overlay is still moving in or out.
    bool animating() const;
    QWidget* topContent() const;
    // The window-area rectangle the overlay's content occupies (tests click outside it).
    QRect contentGeometry(const QWidget* content) const;

    // Dismisses the top overlay; false when there is none.
    bool dismissTop();
    void dismissAll();
    // A back request: taken by the top overlay when there is one (true).
    bool handleBack();

  signals:
    void overlayShown(QWidget* content);
    void overlayClosed(QWidget* content);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit OverlayHost(QWidget* host);
    friend class OverlayEntry;

    // Names the texts of an overlay's content for readers (for content made by a builder whose
    // options the caller does not set): its title, its message, and whether it is an alert.
    void setDialogTexts(QWidget* content, const QString& title, const QString& message = {},
                        bool alert = false);
    friend class OverlayFrame;
    void finish(OverlayEntry* entry, std::optional<QVariant> result);
    OverlayEntry* topEntry() const;
    OverlayEntry* entryOf(const QWidget* content) const;

    QPointer<QWidget> host_;
    std::vector<QPointer<OverlayEntry>> entries_;
};

}  // namespace tavix::ui
