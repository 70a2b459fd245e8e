#pragma once
// Shared pieces of the component kit: a widget base that re-styles itself when the window's
// metrics or the theme change, a themed plain-text label, and a wrapping row layout.
#include <QLayout>
#include <QWidget>
#include <functional>

#include "app/theme/app_theme.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "engine/ui/icon.h"
#include "engine/ui/plain_text.h"

class QScrollArea;

namespace tavix {

class KitWidget : public QWidget {
    Q_OBJECT
  public:
    explicit KitWidget(QWidget* parent = nullptr) : QWidget(parent) {}

  protected:
    // Re-reads metrics and colours; called on media, palette, parent and visibility changes.
    virtual void restyle() {}
    bool event(QEvent* e) override;
    R r() const { return R::of(this); }
    const ThemeData& theme() const { return Theme::of(this); }
    bool isLight() const { return TavixPalette::isTavixLight(this); }
};

// A plain-text label whose style is a function of the widget (theme and metrics).
class KitText : public ui::PlainText {
    Q_OBJECT
  public:
    using StyleFn = std::function<TextStyle(const QWidget*)>;
    KitText(const QString& text, StyleFn style, QWidget* parent = nullptr);
    void setStyleFn(StyleFn style);
    // The colour the style asked for, before any shade was picked for contrast.
    QColor styleColor() const { return styleColor_; }

  private:
    QColor styleColor_;
};

// A heading's icon in the heading's text colour, following the theme.
class HeadingIcon : public ui::IconView {
    Q_OBJECT
  public:
    using ui::IconView::IconView;

  protected:
    bool event(QEvent* e) override;
};

// Lays its items out in rows, wrapping to the next row when the width runs out.
class WrapLayout : public QLayout {
  public:
    explicit WrapLayout(QWidget* parent = nullptr);
    ~WrapLayout() override;
    void setSpacings(int h, int v);
    void setRowAlignment(Qt::Alignment a) {
        rowAlign_ = a;
        invalidate();
    }

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int doLayout(const QRect& rect, bool apply) const;
    std::vector<QLayoutItem*> items_;
    int h_ = 8;
    int v_ = 8;
    Qt::Alignment rowAlign_ = Qt::AlignLeft;
};

// Holds one child at most maxWidth() wide, centred (or at the start) in the width it is given.
class MaxWidthBox : public QWidget {
    Q_OBJECT
  public:
    MaxWidthBox(QWidget* child, std::function<double(const QWidget*)> maxWidth, QWidget* parent = nullptr);
    void setCentered(bool on) { centered_ = on; }
    QWidget* child() const { return child_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool event(QEvent* e) override;

  private:
    int childWidth(int width) const;
    QWidget* child_;
    std::function<double(const QWidget*)> maxWidth_;
    bool centered_ = true;
};

// A kit widget that paints a fill under its children tells which, as it is now.
class KitFill {
  public:
    virtual ~KitFill() = default;
    virtual QColor kitFill() const = 0;
};

// The colour a widget's content is drawn on: the fills of the kit widgets above it (KitFill, or
// declared with setKitFill; translucent ones composited), over the page background.
QColor backgroundBehind(const QWidget* w);
// Declares a fixed fill a widget paints under its children (for backgroundBehind).
void setKitFill(QWidget* w, const QColor& fill);
// The text colour to draw: the style's colour, or where it would not reach the contrast a reader
// needs on what lies behind it (4.5:1, 3:1 for large text), the nearest shade of the same hue that
// does. Brand colours stay as they are where they read well (fills, and text on dark surfaces).
QColor readableTextColor(const QWidget* w, const QColor& color, double pixelSize, int weight);
// A kit text style as drawn in w: its colour made readable on what lies behind w, judged at the
// smallest size the text may shrink to.
ui::PlainText::Style kitTextStyle(const QWidget* w, const TextStyle& style, double minimumFontScale = 1);

// Empties a layout that is filled again: each widget in it is hidden at once and deleted on the
// next turn of the event loop.
void clearLayout(QLayout* layout);

// Height of a widget at a width, by its height-for-width when it has one.
int heightAt(const QWidget* w, int width);

// Themes a scroll area: transparent, frameless, no tab stop of its own, slim scroll bars in the colours of
// the theme in force (followed when it changes). With reserveGutter the vertical bar always keeps its width,
// scrolling or not, so that areas side by side leave their content equally wide.
void styleScrollArea(QScrollArea* area, const QWidget* context, bool reserveGutter = false);
// A themed scroll area around content, which it resizes to its width; the content draws no
// background of its own.
QScrollArea* themedScrollArea(QWidget* content, const QWidget* context, bool reserveGutter = false);
// The colour of a scroll thumb drawn in w.
QColor scrollThumbColor(const QWidget* w);

// What every clickable control of the kit starts with: the pointing hand, keyboard focus (the app's
// focus ring shows it), hover events, and a fixed height (and width unless told otherwise).
void setUpClickable(QWidget* w, QSizePolicy::Policy horizontal = QSizePolicy::Fixed);

// The app's text scale: the platform scale, then the window width factor, clamped.
double appTextScale(double platformScale, double windowWidth);

}  // namespace tavix
