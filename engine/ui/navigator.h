#pragma once
// A stack of pages: one base page and pages pushed on top of it, each in its own notice host.
// Pushed pages complete with a result when popped (none when removed otherwise). Base pages may be
// kept alive: a kept page that is replaced stays hidden with its state and is shown again later.
// The page shown takes the keyboard focus (its first control); a popped page gives it back to the
// control that pushed it.
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ui/future.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/route.h"

namespace tavix::ui {

class TransitionLayer;
class FocusReturn;

class Navigator : public QWidget {
    Q_OBJECT
  public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // Replaces the base page (and removes pushed pages). The page kept under key is reused when
    // there is one; otherwise build() makes it. The entering page runs the transition. Going back
    // (`back`) to a kept page gives the focus to the control it had when the page was left.
    void setBase(const QString& key, const RouteState& state, const std::function<QWidget*()>& build,
                 const TransitionSpec& transition, bool keepAlive, bool back = false);
    // Puts a page on top; the future completes with what it is popped with.
    Future<QVariant> push(QWidget* page, const TransitionSpec& transition = {}, const RouteState& state = {});
    bool canPop() const { return !pushed_.empty(); }
    // Pops the top pushed page with the result; false when only the base is left.
    bool pop(std::optional<QVariant> result = std::nullopt);
    // Removes every pushed page at once (their results are none).
    void popToBase();

    QWidget* topPage() const;
    QWidget* basePage() const;
    QString baseKey() const { return base_.key; }
    RouteState topState() const;
    RouteState baseState() const { return base_.state; }
    int depth() const { return (base_.frame ? 1 : 0) + static_cast<int>(pushed_.size()); }
    // Kept pages other than the base (hidden).
    QList<QWidget*> keptPages() const;
    // Drops a kept page (it is destroyed).
    void forget(const QString& key);

    // Ends a running transition at once.
    void finishTransition();
    bool inTransition() const;

    // The nearest navigator at or above w.
    static Navigator* of(const QWidget* w);
    // Pops the page that holds w, when it is the top pushed page of its navigator.
    static bool popPage(const QWidget* w, std::optional<QVariant> result = std::nullopt);
    // The page (as given to push/setBase) that holds w in its navigator, or null.
    QWidget* pageOf(const QWidget* w) const;

  signals:
    void topChanged();
    // Sent first thing on destruction, while the navigator is still whole.
    void tearingDown();

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    struct Entry {
        QPointer<NoticeHost> frame;
        QPointer<QWidget> page;
        RouteState state;
        QString key;
        bool keepAlive = false;
        Promise<QVariant> promise;
        std::shared_ptr<FocusReturn> opener;  // pushed pages: where the focus goes back to
        std::shared_ptr<FocusReturn> left;    // base pages: the control focused as the page was left
    };

    NoticeHost* wrap(QWidget* page);
    void showEntering(Entry& entering, const TransitionSpec& t, std::function<void()> done);
    void showLeaving(Entry leaving, QWidget* revealed, const TransitionSpec& t);
    // The page shown takes the focus (its first control) unless it holds it already (evenIfInside:
    // whatever it holds).
    void focusShownPage(NoticeHost* frame, bool evenIfInside = false);
    void notifyShown(const Entry& e);
    void notifyHidden(const Entry& e);
    void retire(Entry& e);

    Entry base_;
    std::vector<Entry> pushed_;
    QHash<QString, Entry> kept_;
    std::vector<TransitionSpec> pushedTransitions_;
    QPointer<TransitionLayer> layer_;
};

}  // namespace tavix::ui
