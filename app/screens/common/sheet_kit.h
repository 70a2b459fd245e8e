#pragma once
// The frame and the pieces of the bottom sheets (rule flow, managed sessions, permission gate):
// showing a sheet, SheetShell with its RoundAction header buttons, SheetCard, the rows (time,
// value, summary, chip, stepper), the drum wheel, and the wheel value and time-of-day picker
// sheets. They draw in the accent of the user's discipline mode.
#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/focus_rule.h"
#include "app/widgets/focus_ring.h"
#include "app/widgets/kit_base.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/future.h"
#include "engine/ui/icon.h"

class QScrollArea;
class QVBoxLayout;

namespace tavix {

// The user's discipline mode (migrated), or the one tests set; the sheets' accent for it.
std::string sheetMode();
QColor sheetAccent();
void setSheetModeForTests(std::function<std::string()> mode);

// Shows the builder's widget as a bottom sheet over a 60 % black barrier; its result when it closes.
ui::Future<QVariant> showSheet(const QWidget* context, const std::function<QWidget*()>& builder);
// Whether a sheet is still open (not closed or closing).
bool sheetShown(const QWidget* sheet);
// Whether a view is still shown: a sheet while open, a page while visible.
bool viewShown(const QPointer<QWidget>& view);

class RoundAction : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    RoundAction(ui::IconGlyph icon, std::function<void()> onTap, bool filled = false,
                QWidget* parent = nullptr);
    bool filled() const { return filled_; }
    QSize sizeHint() const override;
    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
    bool filled_;
};

// A plain bottom sheet's surface: page colour, rounded corners, a faint outline and its child named
// "dragHandle" drawn as the handle.
void paintPlainSheet(QWidget* sheet);

class SheetShell : public KitWidget {
    Q_OBJECT
  public:
    SheetShell(const QString& title, QWidget* body, RoundAction* leading = nullptr,
               RoundAction* trailing = nullptr, QWidget* bottom = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString title() const;
    // Replaces the scrolling body.
    void setBody(QWidget* body);
    QWidget* body() const { return body_; }
    QWidget* bottom() const { return bottom_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The frame's own widgets changed size (rows added or removed): lay out again.
    void relayout();
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void restyle() override;

  private:
    int headerHeight() const;
    int bottomHeight(int w) const;
    int pad() const;
    QWidget* body_;
    RoundAction* leading_;
    RoundAction* trailing_;
    QWidget* bottom_;
    KitText* title_;
    QScrollArea* scroll_;
};

// A titled card: icon (accent) and title over its content.
class SheetCard : public KitWidget {
    Q_OBJECT
  public:
    SheetCard(ui::IconGlyph icon, const QString& title, QWidget* content, QWidget* parent = nullptr);
    QString title() const;
    void setTitle(const QString& title);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
    KitText* title_;
};

// A value in a pill with a down arrow.
// The value of a row in a pill that opens its picker; a reader calls it by the row's label and its
// value ("From 9:00 AM").
class ValuePill : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    explicit ValuePill(const QString& text, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setValue(const QString& t);
    QString value() const { return text_; }
    QSize sizeHint() const override;
    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    void rename();
    QString text_;
    QString label_;
};

class TimeRow : public KitWidget {
    Q_OBJECT
  public:
    TimeRow(const QString& label, const QString& value, bool first, std::function<void()> onTap,
            QWidget* parent = nullptr);
    ValuePill* pill() const { return pill_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool first_;
    ValuePill* pill_;
};

class ValueRow : public QAbstractButton {
    Q_OBJECT
  public:
    ValueRow(const QString& label, const QString& value, std::function<void()> onTap,
             QWidget* parent = nullptr);
    void setValue(const QString& v);
    QString label() const { return label_; }
    QString value() const { return value_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_, value_;
};

class SummaryRow : public KitWidget {
    Q_OBJECT
  public:
    SummaryRow(const QString& label, const QString& value, bool last, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QString value() const { return value_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_, value_;
    bool last_;
};

class ChipRow : public KitWidget {
    Q_OBJECT
  public:
    ChipRow(const QString& label, const QString& subLabel, const QString& chip, std::function<void()> onTap,
            QWidget* parent = nullptr);
    ValuePill* pill() const { return pill_; }

  private:
    ValuePill* pill_;
};

class RoundStep : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    RoundStep(ui::IconGlyph icon, std::function<void()> onTap, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    double focusRingRadius() const override { return -1; }
    // The ring parts from the step's own disc, which the accent does not read on.
    std::optional<QColor> focusRingFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ui::IconGlyph icon_;
};

class StepperRow : public KitWidget {
    Q_OBJECT
  public:
    StepperRow(const QString& label, const QString& subLabel, const QString& value,
               std::function<void()> onMinus, std::function<void()> onPlus, QWidget* parent = nullptr);
    void setValue(const QString& v);
    QString value() const;
    RoundStep* minus() const { return minus_; }
    RoundStep* plus() const { return plus_; }

  private:
    KitText* value_;
    RoundStep* minus_;
    RoundStep* plus_;
};

// A text button with an optional leading icon in one colour ("Pause rule", "Delete rule"); an
// invalid colour draws in the theme's text colour.
class TextAction : public QAbstractButton {
    Q_OBJECT
  public:
    TextAction(const QString& label, const QColor& colour, std::optional<ui::IconGlyph> icon,
               std::function<void()> onTap, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QColor colour_;
    std::optional<ui::IconGlyph> icon_;
};

// An on/off switch in the flow accent.
class AccentSwitch : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    explicit AccentSwitch(bool on, QWidget* parent = nullptr);
    // A colour other than the flow accent.
    void setAccent(std::optional<QColor> c) {
        accent_ = c;
        update();
    }
    // A click asks for the other state (clicked(wanted)) and leaves the switch as it is: the state
    // it shows is set from what it controls, so a reader hears one change, the real one.
    void setShowsStateOnly(bool on) { showsStateOnly_ = on; }
    QSize sizeHint() const override;
    double focusRingRadius() const override { return -1; }
    std::optional<QColor> focusRingFill() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override;

  private:
    std::optional<QColor> accent_;
    bool showsStateOnly_ = false;
};

// A thin divider line.
QWidget* sheetDivider();

// A drum of labels; the selected one sits at the centre on a highlight pill. The mouse wheel, a
// drag or a click on a neighbour moves the selection.
// A reader hears it as a spin box (named with setAccessibleName) whose value is the chosen label.
class WheelView : public KitWidget, public ui::AccessibleControl {
    Q_OBJECT
  public:
    WheelView(QStringList labels, int selected, double itemHeight, double boxHeight, double selectedSize,
              QWidget* parent = nullptr);
    int selected() const { return selected_; }
    void setSelected(int index);
    int count() const { return labels_.size(); }
    QSize sizeHint() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::SpinBox; }
    QString accessibleValueText() const override { return labels_.value(selected_); }
    std::optional<Range> accessibleRange() const override {
        return Range{double(selected_), 0, double(std::max<qsizetype>(0, labels_.size() - 1))};
    }

  signals:
    void selectedChanged(int index);

  protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    QStringList labels_;
    int selected_;
    double itemH_, boxH_, selSize_;
    double dragStart_ = 0;
    int dragFrom_ = -1;
    bool dragged_ = false;
    double wheelRest_ = 0;
};

// A titled wheel of integer values with "Done"; closes with the value (int64).
class WheelSheet : public SheetShell {
    Q_OBJECT
  public:
    WheelSheet(const QString& title, std::vector<std::int64_t> values, std::int64_t current,
               std::function<QString(std::int64_t)> label = {});
    WheelView* wheel() const { return wheel_; }
    void done();

  private:
    std::vector<std::int64_t> values_;
    WheelView* wheel_;
};

// Hour and minute wheels; closes with the minute of the day (int64).
class TimePickerSheet : public SheetShell {
    Q_OBJECT
  public:
    TimePickerSheet(const QString& title, std::int64_t minuteOfDay);
    WheelView* hours() const { return hours_; }
    WheelView* minutes() const { return minutes_; }
    void done();

  private:
    WheelView* hours_;
    WheelView* minutes_;
};

// A full-width 54-high pill on tavixOnSurface with page-background text ("Done", "Pause").
QWidget* makeInkPillButton(const QString& label, std::function<void()> fn,
                           std::optional<ui::IconGlyph> icon = std::nullopt);

// The accent's readable colour, the sheets' label styles.
TextStyle sheetLabelStyle(const QWidget* w, double size = 15, int weight = 700);
TextStyle sheetSecondaryStyle(const QWidget* w, double size = 13, int weight = 500);

}  // namespace tavix
