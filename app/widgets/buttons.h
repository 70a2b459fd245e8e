#pragma once
// The kit's painted buttons, in three weights of action with the theme's shapes and label styles:
// primary (filled), at most one shown on a page, for the action the page is for; secondary
// (outlined) for the others; tertiary (text) for the lightest, such as cancel or back. Labels are
// drawn as written, never re-cased; the buttons of one page write their labels in one case.
#include <QAbstractButton>
#include <functional>
#include <optional>

#include "app/theme/app_theme.h"
#include "app/widgets/focus_ring.h"
#include "engine/ui/icon.h"

class QTimer;

namespace tavix {

class TavixButton : public QAbstractButton, public FocusRingShape {
    Q_OBJECT
  public:
    enum class Kind { Filled, Outlined, Text };  // primary, secondary, tertiary
    TavixButton(Kind kind, const QString& label, QWidget* parent = nullptr);
    // A button with a leading pictogram.
    TavixButton(Kind kind, ui::IconGlyph icon, const QString& label, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    void setLabel(const QString& label);
    QString label() const { return label_; }
    // Colours; unset ones come from the theme (filled: scheme primary; outlined: the theme's side).
    void setFillColor(std::optional<QColor> c);
    void setTextColor(std::optional<QColor> c);
    void setBorderColor(std::optional<QColor> c);
    void setDisabledColors(std::optional<QColor> fill, std::optional<QColor> text);
    void setRadius(double r);
    // The label's style as a function of the button (defaults to the theme's button styles).
    void setLabelStyle(std::function<TextStyle(const QWidget*)> fn);
    // A fixed height as a function of the button (e.g. dp(54)); unset uses the padding.
    void setHeightFn(std::function<double(const QWidget*)> fn);
    void setPadding(double horizontal, double vertical);
    // Stretches to the width it is given.
    void setFullWidth(bool on);
    // A leading icon in the label's colour.
    void setIcon(std::optional<ui::IconGlyph> icon);
    std::optional<ui::IconGlyph> icon() const { return icon_; }
    // A small turning progress circle in the icon's place (the caller also disables the button).
    void setBusy(bool busy);
    bool busy() const { return busy_; }

    QColor currentFill() const;
    QColor currentText() const;
    QColor currentBorder() const;
    // Size in pixels of the label's font, and the contrast its colour needs.
    double labelPixels() const;
    double labelContrastTarget() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the label is cut short with an ellipsis at the present width.
    bool labelElided() const;
    double focusRingRadius() const override { return radius_; }
    std::optional<QColor> focusRingFill() const override { return currentFill(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    // The label colour asked for (by the theme or setTextColor), before any shade for contrast.
    QColor labelColor() const;
    TextStyle labelStyle() const;
    // The width the label may take beside its icon (a narrower label is elided).
    double labelRoom() const;
    Kind kind_;
    QString label_;
    std::optional<QColor> fill_, text_, border_, disabledFill_, disabledText_;
    double radius_ = 2;
    std::function<TextStyle(const QWidget*)> styleFn_;
    std::function<double(const QWidget*)> heightFn_;
    double padH_ = -1, padV_ = -1;
    std::optional<ui::IconGlyph> icon_;
    bool busy_ = false;
    QTimer* spin_ = nullptr;
};

}  // namespace tavix
