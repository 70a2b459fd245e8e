#pragma once
// The order the keyboard walks a window in where it is not the order the widgets were made in,
// and the arrow keys among controls that belong together (the destinations of a navigation, the
// options of a single choice).
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace tavix::ui {

// Whether the Tab key may stop on w now: it takes Tab focus, is shown and enabled, and hands its
// focus to no other widget.
bool isTabStop(const QWidget* w);

// The Tab stops inside the parts (a part may be a stop itself), part after part, each part's in
// the window's focus order. Hidden or null parts give none.
QList<QWidget*> tabStops(const QList<QWidget*>& parts);

// Puts the stops of the parts one after another in the window's focus order, in the order of the
// parts, each part keeping its own order; the first part's stops stay where they are.
void orderTabStops(const QList<QWidget*>& parts);

// Moves the focus from the focused widget to the next (or previous) of `stops`, round at the ends;
// false, and nothing moves, when the focused widget is none of them.
bool focusNextStop(const QList<QWidget*>& stops, bool next);

// Scrolls every scroll area between w and `upTo` (the window when null) so that w is seen.
void revealInScrollAreas(QWidget* w, const QWidget* upTo = nullptr);

// Where a control stands under root, to find the one in its place once that part is built again:
// its nearest kit ancestor (by kind and names, and rank among its shown likes) and its rank among
// that ancestor's Tab stops.
struct ControlPlace {
    QString groupKey;
    qsizetype groupIndex = -1;
    qsizetype stopIndex = -1;
    static ControlPlace of(QWidget* control, const QWidget* root);
    // The Tab stop in that place under root now (the group's last when it holds fewer); null when
    // the group is gone or holds none.
    QWidget* in(const QWidget* root) const;
};

// The control focused inside a body, told apart from its neighbours by kind and names, to be
// found in the body that replaces it.
struct FocusedControl {
    QString key;
    qsizetype index = -1;  // among the body's controls of its key
    ControlPlace place;
    // Empty when the focus is not inside body.
    static std::optional<FocusedControl> in(QWidget* body);
};

// A body built again keeps the keyboard where it was: the control of the same kind and names in
// `fresh` takes the focus when one inside `old` had it; when `fresh` has none, the control in its
// place in the same group does (a row that changes with the state). Call before `old` goes.
void keepFocusIn(QWidget* old, QWidget* fresh);
// The same, for a control remembered before (a body replaced by a passing view, a loading one).
void keepFocusIn(const FocusedControl& focused, QWidget* fresh);

// Arrow keys among controls that belong together. Up and Down (or Left and Right, or all four)
// move the focus to the next or previous member, round at the ends. As a single choice the group
// is one Tab stop, its chosen member (the first when none is), and an arrow also chooses the
// member it moves to (a click) unless `chooseOnMove` is off. Made by `install`, owned by the
// first member's parent.
class ArrowKeyGroup : public QObject {
  public:
    enum class Keys { upDown, leftRight, all };
    struct Options {
        Keys keys = Keys::all;
        bool choice = false;
        bool chooseOnMove = true;
        // The chosen member of a choice; unset reads the member's checked or selected state as
        // assistive technology reads it.
        std::function<bool(const QWidget*)> isChosen;
    };
    static ArrowKeyGroup* install(const QList<QWidget*>& members, Options options);
    // The options of a single choice, and the destinations of a navigation.
    static ArrowKeyGroup* installChoice(const QList<QWidget*>& members, bool chooseOnMove = true);
    static ArrowKeyGroup* installNavigation(const QList<QWidget*>& members, Keys keys);
    // The choice changed without the keys (a click, new state): the one Tab stop follows it.
    void update();
    QList<QWidget*> members() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ArrowKeyGroup(const QList<QWidget*>& members, Options options, QObject* parent);
    bool chosen(const QWidget* w) const;
    void placeStop(QWidget* focused);
    QList<QPointer<QWidget>> members_;
    Options options_;
};

}  // namespace tavix::ui
