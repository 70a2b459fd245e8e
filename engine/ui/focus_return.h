#pragma once
// Where the keyboard focus goes when what held it goes away, so that the next key acts where the
// user is and a screen reader says where that is:
// - a page that is shown (a route change, a page pushed or popped back to) focuses its first
//   control: the control it marks with setFirstControl() when that is shown, else its first Tab
//   stop (Navigator does this);
// - an overlay or a pushed page that closes gives the focus back to the control that opened it,
//   or, when that control is gone or hidden, to its nearest neighbour in the same page, else to the
//   page's first control (OverlayHost and Navigator keep a FocusReturn for this);
// - a focused control that is hidden, disabled or deleted (a view of the page swapped, a list
//   rebuilt) hands the focus to its neighbour in the same page rather than to the next page's or
//   the window's first stop, or to nothing (installFocusKeeping, once per process).
// A page is the content of a dialog or sheet, or a page of a navigator (its notice host).
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "engine/ui/focus_order.h"

class QStackedLayout;

namespace tavix::ui {

// Marks (or unmarks) the control that takes the focus when its page is shown (a control with a
// focus proxy: the widget it hands the focus to).
void setFirstControl(QWidget* control, bool first = true);
// The page that holds w: the dialog or sheet it lies in, else its navigator page; else its window.
QWidget* pageScopeOf(const QWidget* w);
// The control a page's focus goes to: a marked control that is shown, else its first Tab stop in
// the window's focus order; a page that holds a navigator answers for its shown page. Null when none.
QWidget* firstControlIn(const QWidget* scope);
// Focuses it; false when the page has no control to focus.
bool focusFirstControl(const QWidget* scope, Qt::FocusReason reason = Qt::OtherFocusReason);
// Whether w can take the keyboard focus now (shown, enabled, a Tab stop of its own).
bool takesTabFocus(const QWidget* w);
// Shows view in the stacked layout (a view of a page swapped). When the focus was in the view it
// replaces, or nowhere, it goes to the new view's first control, unless a dialog or sheet is open.
void showStackedView(QStackedLayout* stack, QWidget* view);

// A control with its place: its page and its neighbours in the focus order.
class FocusReturn {
  public:
    FocusReturn() = default;
    static FocusReturn capture(QWidget* control);
    // The control that opens `opened` (a page or overlay about to show): the focused one, or, when
    // `opened` took the focus as it was made, the one focused last outside it.
    static FocusReturn captureOpener(const QWidget* opened);
    QWidget* control() const { return control_; }
    // Where the focus goes back to now: the control when it can take the focus, else its nearest
    // neighbour that can (following ones first), else, when the part it was in was built again,
    // the control in its place there, else its page's first control, else the place the control
    // itself returned to (an overlay inside an overlay); null when none is shown.
    QWidget* target() const;
    bool restore(Qt::FocusReason reason = Qt::OtherFocusReason) const;
    void setFallback(std::shared_ptr<const FocusReturn> fallback) { fallback_ = std::move(fallback); }

  private:
    QPointer<QWidget> control_;
    QPointer<QWidget> scope_;
    QString name_;  // the reader's name of the control
    std::vector<QPointer<QWidget>> after_;
    std::vector<QPointer<QWidget>> before_;
    ControlPlace place_;
    std::shared_ptr<const FocusReturn> fallback_;
};

// Keeps the focus in its page when the focused control goes (idempotent; the QApplication must
// exist).
void installFocusKeeping();

}  // namespace tavix::ui
