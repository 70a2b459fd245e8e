/*
 * Runs dialogs, sheets and full-screen overlays over a host widget and returns a future for each.
 * show() wraps the content in an OverlayEntry, which paints the barrier and animates, and an
 * OverlayFrame, which holds the content, keeps Tab inside and handles drags. Barrier clicks,
 * drags, back, close() and deleted content lead to OverlayHost::finish(), which unlists the entry,
 * starts its exit and completes the promise last. The entry lives on as a closing widget until its
 * exit animation ends, so lookups skip entries marked closing. liveHosts() lets the
 * application-wide focus guard find the open overlay of a window.
 */
#include "engine/ui/overlay_host.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "engine/ui/accessibility.h"
#include "engine/ui/curves.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/shadow.h"

namespace tavix::ui {

namespace {
const char* kFrameProp = "_tavixOverlayFrame";
const char* kHostProp = "_tavixOverlayHost";
const char* kDialogTitleProp = "_tavixDialogTitle";
const char* kDialogMessageProp = "_tavixDialogMessage";
const char* kDialogAlertProp = "_tavixDialogAlert";

// Each OverlayHost enters itself in its constructor and leaves in its destructor, so the raw
// pointers here stay valid for modalLayer().
std::vector<OverlayHost*>& liveHosts() {
    static std::vector<OverlayHost*> hosts;
    return hosts;
}

// Keeps the keyboard inside the top dialog or sheet of a window: focus that lands behind it (a
// page that focuses a widget of its own, a focused widget deleted) goes back into it, and Tab
// with nothing focused starts there.
class ModalFocusGuard final : public QObject {
  public:
    static void ensure() {
        static ModalFocusGuard* guard = nullptr;
        if (guard || !QCoreApplication::instance()) return;
        guard = new ModalFocusGuard();
        guard->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(guard);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
}  // namespace

// Holds the content; keeps Tab focus inside and turns a downward drag into a dismissal (sheets).
class OverlayFrame : public QWidget {
  public:
    explicit OverlayFrame(OverlayEntry* entry, QWidget* parent);
    QWidget* content = nullptr;
    OverlayEntry* entry;
    double dragOffset = 0;
    bool focusNextPrevChild(bool next) override;
    // The widgets Tab reaches inside, in the window's focus order.
    QList<QWidget*> focusChain() const;
    // Focus to the first text field, else the first control, else the content itself.
    void focusFirst(Qt::FocusReason reason);

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent*) override {
        if (content) content->setGeometry(rect());
    }
    // Content deleted or moved away while open: the overlay goes too, so no barrier is left over
    // the window and the waiter gets none.
    void childEvent(QChildEvent* e) override;

  private:
    bool pressed_ = false;
    double pressY_ = 0;
    qint64 pressTime_ = 0;
};

// One open overlay: a widget the size of the host that draws the barrier and holds the frame. It
// lives through open(), then startClose(), and deletes itself when the exit has run; closing is
// not reset once set.
class OverlayEntry : public QWidget {
  public:
    OverlayEntry(OverlayHost* host, QWidget* hostWidget, QWidget* content, const OverlayOptions& o)
        : QWidget(hostWidget), host(host), options(o) {
        setAttribute(Qt::WA_NoSystemBackground);
        frame = new OverlayFrame(this, this);
        frame->content = content;
        content->setParent(frame);
        content->show();
        anim = new QVariantAnimation(this);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        QObject::connect(anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress = v.toDouble();
            place();
            update();
        });
        // The same animation serves both ways. After the exit the entry removes itself; after the
        // entrance the fade effect is dropped, so the settled content is painted directly.
        QObject::connect(anim, &QVariantAnimation::finished, this, [this] {
            if (closing) {
                hide();
                deleteLater();
            } else if (frame->graphicsEffect()) {
                frame->setGraphicsEffect(nullptr);
            }
        });
    }

    void open() {
        setGeometry(parentWidget()->rect());
        show();
        raise();
        const int ms =
            MediaInfo::instance().animationMs(options.kind == OverlayOptions::Kind::Sheet ? 250 : 180);
        // Where the focus goes back to; inside another overlay, where that one's goes back to when
        // the control is gone with it.
        returnTo = std::make_shared<FocusReturn>(FocusReturn::captureOpener(frame));
        // The opener may itself lie in an overlay that closes before this one. The nearest frame
        // above it supplies its own returnTo as fallback, so the focus can go back through nested
        // overlays to the page.
        QWidget* opener = returnTo->control();
        for (QWidget* p = opener; p; p = p->parentWidget())
            if (p->property(kFrameProp).toBool() && p != frame) {
                returnTo->setFallback(static_cast<OverlayFrame*>(p)->entry->returnTo);
                break;
            }
        if (ms > 0) {
            // A sheet moves in from below in place(); the other kinds fade.
            if (options.kind != OverlayOptions::Kind::Sheet) {
                auto* fx = new FadeEffect(frame);
                fx->setOpacity(0);
                frame->setGraphicsEffect(fx);
            }
            progress = 0;
            anim->setDuration(ms);
            anim->setEasingCurve(curves::easeOutCubic());
            anim->start();
        } else {
            progress = 1;
        }
        place();
        // Focus moves into the overlay unless the content already took it.
        if (!frame->isAncestorOf(QApplication::focusWidget())) frame->focusFirst(Qt::OtherFocusReason);
    }

    void startClose() {
        // Set first: from here count(), topEntry() and the focus guard ignore this entry, so the
        // focus can leave it without being pulled back.
        closing = true;
        // Clicks reach what lies beneath while the overlay is still moving out.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Focus that has already moved elsewhere is left alone. It is given back only from inside
        // the overlay or from nowhere, and cleared when it is inside and has no place to return
        // to, since the widget holding it is about to go.
        const bool focusInside = frame->isAncestorOf(QApplication::focusWidget());
        if (focusInside || !QApplication::focusWidget()) {
            if ((!returnTo || !returnTo->restore()) && focusInside) QApplication::focusWidget()->clearFocus();
        }
        const int ms = MediaInfo::instance().animationMs(200);
        if (ms <= 0 || !isVisible()) {
            hide();
            deleteLater();
            return;
        }
        // An entrance cut short still has its effect, which is then reused.
        if (options.kind != OverlayOptions::Kind::Sheet && !frame->graphicsEffect()) {
            auto* fx = new FadeEffect(frame);
            fx->setOpacity(progress);
            frame->setGraphicsEffect(fx);
        }
        anim->stop();
        // Starts from the value reached, so an overlay closed at progress 0.4 during its entrance
        // goes back from 0.4 and does not jump to full first.
        anim->setStartValue(progress);
        anim->setEndValue(0.0);
        anim->setDuration(ms);
        anim->setEasingCurve(curves::easeInCubic());
        anim->start();
    }

    // The resting place, without the slide or the drag; contentGeometry() relies on that to report
    // where an overlay will end up while it still moves.
    QRect targetRect() const {
        const QRect area = rect();
        QWidget* c = frame->content;
        if (!c) return frame->geometry();
        switch (options.kind) {
            case OverlayOptions::Kind::FullScreen:
                return area;
            case OverlayOptions::Kind::Sheet: {
                const int avail = std::max(0, area.width() - 2 * options.insetH);
                // A maxWidth of 0 or less means the full width between the insets. On a 1000 px
                // area with insetH 20 there are 960 px, so a maxWidth of 600 gives a 600 px sheet
                // starting at x = 200.
                const int w = std::min(options.maxWidth > 0 ? options.maxWidth : avail, avail);
                int h = c->hasHeightForWidth() ? c->heightForWidth(w) : c->sizeHint().height();
                h = std::clamp(h, c->minimumHeight(), c->maximumHeight());
                // The room left after the insets wins over the content's minimum height, so a tall
                // sheet does not pass the top edge.
                h = std::clamp(h, 0, std::max(0, area.height() - 2 * options.insetV));
                // QRect::bottom() is the last pixel row, hence the + 1. In an area 800 px high,
                // with insetV 20 and h 300, the sheet starts at 480 and ends 20 px above the edge.
                return QRect(area.x() + (area.width() - w) / 2, area.bottom() + 1 - options.insetV - h, w, h);
            }
            case OverlayOptions::Kind::Dialog: {
                const int avail = std::max(0, area.width() - 2 * options.insetH);
                const int w = std::min(options.maxWidth > 0 ? options.maxWidth : avail, avail);
                int h = c->hasHeightForWidth() ? c->heightForWidth(w) : c->sizeHint().height();
                h = std::clamp(h, c->minimumHeight(), c->maximumHeight());
                h = std::min(h, std::max(0, area.height() - 2 * options.insetV));
                return QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
            }
        }
        return area;
    }

    void place() {
        QRect r = targetRect();
        if (options.kind == OverlayOptions::Kind::Sheet) {
            // The way from rest to fully below the edge: 320 px for a 300 px sheet with insetV 20,
            // so at progress 0.25 it sits 240 px low. A drag adds to that.
            const int below = r.height() + options.insetV;
            r.translate(0, static_cast<int>((1.0 - progress) * below + frame->dragOffset));
            update();  // the shadow follows
        } else if (auto* fx = qobject_cast<FadeEffect*>(frame->graphicsEffect())) {
            fx->setOpacity(progress);
        }
        frame->setGeometry(r);
    }

    // Gone with the window area: the waiter resumes once that is torn down.
    ~OverlayEntry() override { promise.dismissAfterChildrenOf(parentWidget()); }

    OverlayHost* host;
    OverlayOptions options;
    OverlayFrame* frame = nullptr;
    QVariantAnimation* anim = nullptr;
    Promise<QVariant> promise;
    // Shared because an overlay opened from this one uses it as a fallback, possibly after this
    // entry is destroyed.
    std::shared_ptr<FocusReturn> returnTo;
    double progress = 1;
    bool closing = false;
    bool barrierPressed = false;

  protected:
    void paintEvent(QPaintEvent*) override {
        QColor c = options.barrierColor;
        // The barrier fades with the overlay, also for sheets: an alpha of 0.5 is drawn as 0.25 at
        // progress 0.5.
        c.setAlphaF(c.alphaF() * std::clamp(progress, 0.0, 1.0));
        QPainter p(this);
        p.fillRect(rect(), c);
        if (options.kind == OverlayOptions::Kind::Sheet && options.shadowRadius > 0 && frame->content) {
            BoxShadow s = sheetShadow();
            s.color.setAlphaF(s.color.alphaF() * std::clamp(progress, 0.0, 1.0));
            paintBoxShadow(p, QRectF(frame->geometry()), options.shadowRadius, s);
        }
    }
    // Reaches at most 19 px beyond the sheet, inside its 20 px clearance.
    static BoxShadow sheetShadow() { return BoxShadow{QColor(0, 0, 0, 110), 8, 0, QPointF(0, 3)}; }
    void mousePressEvent(QMouseEvent* e) override {
        barrierPressed = !frame->geometry().contains(e->position().toPoint());
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        const bool outside = !frame->geometry().contains(e->position().toPoint());
        // Press and release must both lie outside the frame, so a press inside that slips onto the
        // barrier, or one on the barrier that ends over the content, closes nothing.
        if (barrierPressed && outside && options.barrierDismissible && !closing)
            host->finish(this, std::nullopt);
        barrierPressed = false;
        e->accept();
    }
    // Wheel events stop here, so the page behind does not scroll.
    void wheelEvent(QWheelEvent* e) override { e->accept(); }
};

OverlayFrame::OverlayFrame(OverlayEntry* entry, QWidget* parent) : QWidget(parent), entry(entry) {
    // Code that finds this property static_casts the widget to OverlayFrame, so it belongs on this
    // class alone.
    setProperty(kFrameProp, true);
}

void OverlayFrame::childEvent(QChildEvent* e) {
    QWidget::childEvent(e);
    if (!e->removed() || !content || e->child() != content) return;
    content = nullptr;
    if (entry->closing) return;
    QPointer<OverlayEntry> gone(entry);
    // Queued, so finish() does not run inside the removal of a child. The QPointer covers an entry
    // destroyed before the call is delivered.
    QMetaObject::invokeMethod(
        entry,
        [gone] {
            if (gone) gone->host->finish(gone, std::nullopt);
        },
        Qt::QueuedConnection);
}

QList<QWidget*> OverlayFrame::focusChain() const {
    QList<QWidget*> chain;
    for (QWidget* w : findChildren<QWidget*>()) {
        // A widget that hands its focus on is reached through the one it hands it to.
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) && w->isEnabled() && !w->focusProxy())
            chain << w;
    }
    if (chain.isEmpty()) return chain;
    // Keep the window's focus order among our own widgets.
    QList<QWidget*> ordered;
    QWidget* start = chain.first();
    QWidget* w = start;
    // Walks the window's circular focus chain from one of our widgets until it is back there or
    // has met them all. Leftovers are added at the end, so no widget is lost from the order.
    do {
        if (chain.contains(w) && !ordered.contains(w)) ordered << w;
        w = w->nextInFocusChain();
    } while (w && w != start && ordered.size() < chain.size());
    for (QWidget* c : chain)
        if (!ordered.contains(c)) ordered << c;
    return ordered;
}

namespace {
bool takesText(const QWidget* w) {
    return w->testAttribute(Qt::WA_InputMethodEnabled) && !w->inherits("QAbstractButton");
}
}  // namespace

void OverlayFrame::focusFirst(Qt::FocusReason reason) {
    const QList<QWidget*> chain = focusChain();
    for (QWidget* w : chain) {
        if (takesText(w)) {
            w->setFocus(reason);
            return;
        }
    }
    if (!chain.isEmpty())
        chain.first()->setFocus(reason);
    else if (content)
        content->setFocus(reason);
}

// Returns true even with nothing to focus, so Qt does not look for the next widget outside the
// frame.
bool OverlayFrame::focusNextPrevChild(bool next) {
    const QList<QWidget*> ordered = focusChain();
    if (ordered.isEmpty()) return true;
    const int cur = ordered.indexOf(QApplication::focusWidget());
    const int n = ordered.size();
    // Adding n - 1 modulo n steps back by one. With three widgets Tab goes from index 2 to 0 and
    // Backtab from 0 to 2; with the focus outside the list, Tab starts at the first and Backtab at
    // the last.
    const int idx = cur < 0 ? (next ? 0 : n - 1) : (cur + (next ? 1 : n - 1)) % n;
    ordered[idx]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}


bool ModalFocusGuard::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type != QEvent::FocusIn && type != QEvent::KeyPress) || !watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    auto* layer = static_cast<OverlayEntry*>(OverlayHost::modalLayer(w->window()));
    if (!layer) return false;
    if (type == QEvent::FocusIn) {
        if (layer->isAncestorOf(w)) {
            // A click's focus stays put: scrolling between the press and the release would lose it.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::MouseFocusReason && reason != Qt::ActiveWindowFocusReason &&
                reason != Qt::PopupFocusReason)
                revealInScrollAreas(w, layer);
            return false;
        }
        // The focus is moved once the current change is over, and the check is made again then, as
        // the overlay may have closed or got the focus back meanwhile.
        QPointer<OverlayEntry> entry(layer);
        QMetaObject::invokeMethod(
            layer,
            [entry] {
                if (entry && !entry->closing && !entry->frame->isAncestorOf(QApplication::focusWidget()))
                    entry->frame->focusFirst(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (!tab || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) return false;
    // With the focus inside, Tab goes on to OverlayFrame::focusNextPrevChild().
    if (layer->frame->isAncestorOf(QApplication::focusWidget())) return false;
    layer->frame->focusFirst(Qt::TabFocusReason);
    return true;
}

void OverlayFrame::mousePressEvent(QMouseEvent* e) {
    e->accept();  // a press on the content never reaches the barrier
    if (!entry->options.dragDismissible || entry->closing) return;
    pressed_ = true;
    pressY_ = e->globalPosition().y();
    pressTime_ = QDateTime::currentMSecsSinceEpoch();
}

void OverlayFrame::mouseMoveEvent(QMouseEvent* e) {
    e->accept();
    if (!pressed_) return;
    // Upward movement counts as 0, so the frame cannot be pulled above its resting place.
    dragOffset = std::max(0.0, e->globalPosition().y() - pressY_);
    entry->place();
}

void OverlayFrame::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    if (!pressed_) return;
    pressed_ = false;
    const double moved = std::max(0.0, e->globalPosition().y() - pressY_);
    // At least 1 ms, so that a press and release within the same millisecond do not divide by
    // zero.
    const qint64 dt = std::max<qint64>(1, QDateTime::currentMSecsSinceEpoch() - pressTime_);
    const double velocity = moved / dt * 1000.0;  // px per second
    const bool fling = velocity > 700 && moved > 20;
    // Either distance or speed dismisses. A 400 px sheet needs more than 120 px; a flick of 60 px
    // in 80 ms is 750 px per second and passes too.
    if (moved > height() * 0.3 || fling) {
        entry->host->finish(entry, std::nullopt);
    } else {
        dragOffset = 0;
        entry->place();
    }
}

OverlayHost::OverlayHost(QWidget* host) : QObject(host), host_(host) {
    // The host widget carries a pointer to this object, through which install() and of() find it;
    // as a child of the widget it is deleted with it.
    host->setProperty(kHostProp, QVariant::fromValue(static_cast<QObject*>(this)));
    host->installEventFilter(this);
    liveHosts().push_back(this);
    ModalFocusGuard::ensure();
}

OverlayHost::~OverlayHost() {
    liveHosts().erase(std::remove(liveHosts().begin(), liveHosts().end(), this), liveHosts().end());
    // Whatever is still open completes with none, so no waiter is left hanging; once the window
    // area (the parent) is torn down, since a waiter goes on with the screens in it.
    auto list = entries_;
    entries_.clear();
    for (auto& e : list)
        if (e) e->promise.dismissAfterChildrenOf(parent());
}

OverlayHost* OverlayHost::install(QWidget* host) {
    if (!host) return nullptr;
    if (auto* existing = qobject_cast<OverlayHost*>(host->property(kHostProp).value<QObject*>()))
        return existing;
    return new OverlayHost(host);
}

OverlayHost* OverlayHost::of(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (auto* h = qobject_cast<OverlayHost*>(p->property(kHostProp).value<QObject*>())) return h;
    }
    return nullptr;
}

void setDialogTexts(QWidget* content, const QString& title, const QString& message, bool alert) {
    if (!content) return;
    // Kept on the content, so the texts can be set before or after show(); dialogTextsOf() reads
    // them when the options give none.
    content->setProperty(kDialogTitleProp, title);
    content->setProperty(kDialogMessageProp, message);
    content->setProperty(kDialogAlertProp, alert);
    // Open already: its reader hears the new texts.
    QWidget* frame = content->parentWidget();
    if (frame && frame->property(kFrameProp).toBool() && QAccessible::isActive()) {
        QAccessibleEvent named(frame, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&named);
        QAccessibleEvent described(frame, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&described);
    }
}

std::optional<OverlayHost::DialogTexts> OverlayHost::dialogTextsOf(const QWidget* w) {
    if (!w || !w->property(kFrameProp).toBool()) return std::nullopt;
    const auto* frame = static_cast<const OverlayFrame*>(w);
    const OverlayOptions& o = frame->entry->options;
    // Options come first, then the properties set by setDialogTexts(), then texts found in the
    // content. Once a title is known the search stops, and the message may stay empty.
    DialogTexts d{o.title, o.message, o.alert};
    const QWidget* content = frame->content;
    if (!content) return d;
    if (d.title.isEmpty()) d.title = content->property(kDialogTitleProp).toString();
    if (d.message.isEmpty()) d.message = content->property(kDialogMessageProp).toString();
    d.alert = d.alert || content->property(kDialogAlertProp).toBool();
    if (!d.title.isEmpty()) return d;
    // Untold: the first two texts shown, in reading order.
    QStringList shown;
    for (const PlainText* t : content->findChildren<PlainText*>()) {
        if (!t->isVisibleTo(content)) continue;
        const QString text = t->text().simplified();
        // A repeated text counts once, so a title shown twice is not also taken as the message.
        if (!text.isEmpty() && !shown.contains(text)) shown << text;
        if (shown.size() == 2) break;
    }
    if (!shown.isEmpty()) d.title = shown.takeFirst();
    if (d.message.isEmpty() && !shown.isEmpty()) d.message = shown.first();
    return d;
}

bool OverlayHost::isFrame(const QWidget* w) {
    return w && w->property(kFrameProp).toBool();
}

bool OverlayHost::isClosingFrame(const QWidget* w) {
    return isFrame(w) && static_cast<const OverlayFrame*>(w)->entry->closing;
}

bool OverlayHost::isInOverlay(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p->property(kFrameProp).toBool()) return true;
    return false;
}

QWidget* OverlayHost::modalLayer(const QWidget* window) {
    if (!window) return nullptr;
    for (OverlayHost* h : liveHosts()) {
        if (!h->host_ || h->host_->window() != window) continue;
        if (OverlayEntry* e = h->topEntry()) return e;
    }
    return nullptr;
}

bool OverlayHost::close(const QWidget* w, std::optional<QVariant> result) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (p->property(kFrameProp).toBool()) {
            auto* frame = static_cast<const OverlayFrame*>(p);
            // A closing overlay is not closed twice, and the search does not go on to an overlay
            // further out.
            if (frame->entry->closing) return false;
            frame->entry->host->finish(frame->entry, std::move(result));
            return true;
        }
    }
    return false;
}

Future<QVariant> OverlayHost::show(QWidget* content, const OverlayOptions& options) {
    if (!content || !host_) {
        // The content is taken over even when nothing can be shown, so the caller need not delete
        // it.
        if (content) content->deleteLater();
        return Future<QVariant>();
    }
    auto* entry = new OverlayEntry(this, host_, content, options);
    // Listed before open(), which moves the focus: the guard asks modalLayer() on that change and
    // has to find this entry as the top one.
    entries_.emplace_back(entry);
    content->installEventFilter(this);
    entry->open();
    notifyAccessibleTreeChanged(host_);
    emit overlayShown(content);
    // Still valid if a slot closed the overlay just now, since a closed entry is destroyed through
    // deleteLater().
    return entry->promise.future();
}

void OverlayHost::finish(OverlayEntry* entry, std::optional<QVariant> result) {
    if (!entry || entry->closing) return;
    // Unlisted before startClose() gives the focus back, so that the overlay beneath, if there is
    // one, is already the top one.
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    QWidget* content = entry->frame->content;
    if (content) content->removeEventFilter(this);
    entry->startClose();
    if (host_) notifyAccessibleTreeChanged(host_);
    emit overlayClosed(content);
    // Last: waiters may resume right here.
    Promise<QVariant> p = entry->promise;
    p.completeWith(std::move(result));
}

int OverlayHost::count() const {
    int n = 0;
    for (const auto& e : entries_)
        if (e && !e->closing) ++n;
    return n;
}

bool OverlayHost::animating() const {
    if (!host_) return false;
    // Closing overlays are no longer listed but still move out.
    for (QObject* child : host_->children())
        if (auto* e = dynamic_cast<OverlayEntry*>(child);
            e && e->anim->state() == QAbstractAnimation::Running)
            return true;
    return false;
}

OverlayEntry* OverlayHost::topEntry() const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (*it && !(*it)->closing) return *it;
    return nullptr;
}

OverlayEntry* OverlayHost::entryOf(const QWidget* content) const {
    for (const auto& e : entries_)
        if (e && e->frame->content == content) return e;
    return nullptr;
}

QWidget* OverlayHost::topContent() const {
    OverlayEntry* e = topEntry();
    return e ? e->frame->content : nullptr;
}

QRect OverlayHost::contentGeometry(const QWidget* content) const {
    OverlayEntry* e = entryOf(content);
    if (!e) return QRect();
    return QRect(e->mapTo(host_, e->targetRect().topLeft()), e->targetRect().size());
}

bool OverlayHost::dismissTop() {
    OverlayEntry* e = topEntry();
    if (!e) return false;
    finish(e, std::nullopt);
    return true;
}

void OverlayHost::dismissAll() {
    // Each round removes one entry. An overlay that a waiter opens in the meantime is closed as
    // well, as the loop runs until none is left.
    while (dismissTop()) {
    }
}

bool OverlayHost::handleBack() {
    OverlayEntry* e = topEntry();
    if (!e) return false;
    // onBack() may handle the press itself by returning true. The result is true even when the
    // overlay refuses to close, so the caller is told that the press was used up.
    if (e->options.onBack && e->options.onBack()) return true;
    if (e->options.backDismissible) finish(e, std::nullopt);
    return true;
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_ && event->type() == QEvent::Resize) {
        for (const auto& e : entries_) {
            if (!e) continue;
            e->setGeometry(host_->rect());
            e->place();
        }
    } else if (event->type() == QEvent::LayoutRequest) {
        // The content's size changed: place its frame again.
        for (const auto& e : entries_)
            if (e && e->frame->content == watched) e->place();
    }
    return false;
}

}  // namespace tavix::ui
