#pragma once
// What assistive technology learns of the toolkit's widgets: a plain text is a label named by its
// text; a widget that paints a control of its own says its role, state and value; a window with a
// dialog or sheet open shows only that overlay in the tree, as a modal window would; what a scroll
// area holds out of its view is not showing (a reader reviewing the screen meets what is seen).
#include <QAccessible>
#include <QList>
#include <QRect>
#include <QString>
#include <optional>

class QWidget;

namespace tavix::ui {

// Implemented by a widget that paints a control of its own (a tab, a check box, a progress ring):
// the role and state a reader announces. The name is the widget's accessibleName().
class AccessibleControl {
  public:
    virtual ~AccessibleControl() = default;
    virtual QAccessible::Role accessibleRole() const = 0;
    // States beyond those the widget has as a widget (focus, enabled, shown): selected, checked...
    virtual void addAccessibleState(QAccessible::State& state) const { (void)state; }
    // The value as shown ("16m"); empty when the control shows none.
    virtual QString accessibleValueText() const { return {}; }
    // What it says when asked, beyond its name ("24:59 left"): read on request, no event sent when
    // it changes. Empty: the widget's own description, else (a progress bar) its value text, else
    // its tooltip.
    virtual QString accessibleDescriptionText() const { return {}; }
    // The number behind a progress or range control.
    struct Range {
        double value = 0;
        double minimum = 0;
        double maximum = 1;
    };
    virtual std::optional<Range> accessibleRange() const { return std::nullopt; }
    // What a reader's "press" does; buttons click by default.
    virtual void accessiblePress() {}
};

// A checkable button that is one of several tabs: a page tab, selected while it is checked.
class AccessibleCheckedTab : public AccessibleControl {
  public:
    QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
    void addAccessibleState(QAccessible::State& state) const override {
        state.selectable = true;
        state.selected = state.checked;
        state.checkable = false;
        state.checked = false;
    }
};

// Implemented by a widget that draws texts of its own rather than holding a text widget for each
// (a card painted whole): a reader finds each as a label, a child of the widget after its child
// widgets, named by its text.
class AccessiblePaintedTexts {
  public:
    virtual ~AccessiblePaintedTexts() = default;
    struct Text {
        QString text;
        QRect rect;  // in the widget's coordinates
    };
    // The texts shown now, in reading order (empty ones are left out).
    virtual QList<Text> accessibleTexts() const = 0;
};

// A tab of one choice that is not a checkable button (so every tab stays a Tab stop): a page tab,
// selected while what it chooses is shown.
class AccessibleSelectedTab : public AccessibleControl {
  public:
    QAccessible::Role accessibleRole() const override { return QAccessible::PageTab; }
    void addAccessibleState(QAccessible::State& state) const override {
        state.selectable = true;
        state.selected = selected_;
    }

  protected:
    // self: the widget that is this tab; readers are told when the state changes.
    void setTabSelected(QWidget* self, bool on);

  private:
    bool selected_ = false;
};

// One answer of a choice that draws itself: a radio button of a single choice, or a check box of
// a choice that takes several; checked while chosen. Readers are told when that changes.
class AccessibleChoice : public AccessibleControl {
  public:
    explicit AccessibleChoice(bool several = false) : several_(several) {}
    QAccessible::Role accessibleRole() const override {
        return several_ ? QAccessible::CheckBox : QAccessible::RadioButton;
    }
    void addAccessibleState(QAccessible::State& state) const override {
        state.checkable = true;
        state.checked = accessibleChosen();
    }
    virtual bool accessibleChosen() const = 0;

  protected:
    // self: the widget that is this answer; called whenever what it shows may have changed (its
    // paint), it tells readers of a change once.
    void syncAccessibleChoice(QWidget* self);

  private:
    bool several_;
    std::optional<bool> told_;
};

// The container of controls that belong together (the options of one choice) is read as a group
// of that name, so that a reader says what the options are for.
void setAccessibleGroup(QWidget* container, const QString& name);

// A page read as a panel named by its title (the text marked with markPageTitle() that is shown in
// it, as it reads now): a reader entering the page says where it is.
void setAccessibleGroupByTitle(QWidget* page);
void markPageTitle(QWidget* text);

// label is the text that names target (a card's heading, a field's caption, the lines of a dialog
// that its description says): readers take it as target's label, not as a loose text to read out
// with the window (a reader meeting a dialog reads its loose texts instead of its description).
void setLabelFor(QWidget* label, QWidget* target);

// Installs the toolkit's accessibility interfaces once per process (the QApplication must exist).
void installAccessibility();

// The name a control goes by when it has no name, text or tooltip of its own (an icon button is
// named by what its icon does).
void setAccessibleFallbackName(QWidget* w, const QString& name);

// Tells readers that a control's states (selected, checked...) or its value changed.
void notifyAccessibleState(QWidget* w, QAccessible::State changed);
void notifyAccessibleValue(QWidget* w);
// What a control says beyond its name changed (its description, as it reads now): a reader keeps
// the new one for when it is asked, and speaks it only when the control has the focus.
void notifyAccessibleDescription(QWidget* w);

// The children of the widgets from w's window down to w changed for assistive technology (a modal
// overlay opened or closed under w): their readers are told to read them again.
void notifyAccessibleTreeChanged(QWidget* w);

}  // namespace tavix::ui
