#pragma once
// A text widget that only ever shows plain text: no markup is interpreted, whatever the text holds.
// It supports a line height, a maximum number of lines with an ellipsis, and letter spacing (font).
// Font and colour may be given as functions of the widget; they are re-read whenever the widget's
// metrics, palette or parent change.
#include <QFont>
#include <QLayoutItem>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace tavix::ui {

// One laid-out line of a text and its width.
struct TextLine {
    QString text;
    double width = 0;
};

class PlainText : public QWidget {
    Q_OBJECT
  public:
    using FontFn = std::function<QFont(const QWidget*)>;
    using ColorFn = std::function<QColor(const QWidget*)>;
    struct Style {
        QFont font;
        QColor color;
        double lineHeight = 0;
    };
    using StyleFn = std::function<Style(const QWidget*)>;

    explicit PlainText(QWidget* parent = nullptr);
    explicit PlainText(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    // A text that changes by the moment (a countdown's number): readers read it as it is when they
    // ask, and are told of no change.
    void setQuietChanges(bool quiet);

    void setTextFont(const QFont& font);
    void setFontResolver(FontFn fn);
    QFont textFont() const { return font_; }

    // Font, colour and line height together, re-read like the other resolvers.
    void setStyleResolver(StyleFn fn);

    void setColor(const QColor& color);
    void setColorResolver(ColorFn fn);
    QColor color() const { return color_; }

    void setAlignment(Qt::Alignment a);
    Qt::Alignment alignment() const { return align_; }
    void setWordWrap(bool on);
    bool wordWrap() const { return wrap_; }
    // 0 means no limit. With a limit the last shown line ends in an ellipsis when text remains.
    void setMaxLines(int lines);
    int maxLines() const { return maxLines_; }
    // Line box height as a multiple of the font size; 0 uses the font's own height.
    void setLineHeight(double factor);
    // Below 1: when the text does not fit the width on one line, its font shrinks, down to this
    // share of its size, until it does; when even that is not enough, the text wraps between words
    // at this size, or at the size where its longest word fits when that is smaller (never below
    // 0.3). 1 (the default) never shrinks.
    void setMinimumFontScale(double scale);
    double minimumFontScale() const { return minFontScale_; }
    // The font the text is drawn with at a width (smaller than textFont() when shrunk to fit).
    QFont fontForWidth(int width) const;

    // Whether, at a width, a line ends inside a word (a word wider than the whole line).
    bool breaksInsideWordAtWidth(int width) const;

    // Re-reads the resolvers and re-lays out.
    void restyle();

    // Lines and elision for a given width (tests and layout).
    int lineCountForWidth(int width) const;
    bool elidedAtWidth(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wrap_; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct Layout {
        int width = -1;
        QFont font;
        std::vector<TextLine> lines;
        bool elided = false;
        bool brokenWord = false;
    };
    // The lines at a width, laid out once per width until the text or its style changes (a layout
    // pass asks the same widths several times, and the paint asks again).
    const Layout& layoutAt(int width) const;
    Layout computeLayout(int width) const;
    std::vector<TextLine> layoutLines(double width, bool* elided, bool* brokenWord = nullptr) const;
    double lineBox(const QFont& font) const;
    void changed();

    QString text_;
    bool quiet_ = false;
    QFont font_;
    QColor color_ = Qt::black;
    FontFn fontFn_;
    ColorFn colorFn_;
    StyleFn styleFn_;
    Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignTop;
    bool wrap_ = true;
    int maxLines_ = 0;
    double lineHeight_ = 0;
    double minFontScale_ = 1;
    mutable Layout layouts_[2];
    mutable int nextLayout_ = 0;
    // The window the style was last read in: a showing in the same window reads nothing again.
    QPointer<QWidget> styledIn_;
};

// A plain text that a widget draws itself (a card that paints its texts rather than holding a
// widget for each): the lines, ellipsis and line boxes of a PlainText, drawn into a rectangle. The
// style is given already resolved; the widget reads it again when a PlainText would.
class PaintedText {
  public:
    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setStyle(const PlainText::Style& style);
    const PlainText::Style& style() const { return style_; }
    void setWordWrap(bool on);
    bool wordWrap() const { return wrap_; }
    void setMaxLines(int lines);
    void setAlignment(Qt::Alignment a) { align_ = a; }

    QSize sizeHint() const;
    QSize minimumSizeHint() const;
    int heightForWidth(int width) const;
    bool elidedAtWidth(int width) const;
    // Draws the text into box (its lines laid out for the box's width).
    void paint(QPainter& p, const QRect& box) const;

  private:
    struct Layout {
        int width = -1;
        std::vector<TextLine> lines;
        bool elided = false;
    };
    // Laid out once per width (a layout pass asks a few widths, the paint the last one again).
    const Layout& layoutAt(int width) const;
    void changed();

    QString text_;
    PlainText::Style style_;
    bool wrap_ = true;
    int maxLines_ = 0;
    Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignTop;
    mutable Layout layouts_[2];
    mutable int nextLayout_ = 0;
    mutable QSize sizeHint_;
    mutable QSize minimumSizeHint_;
};

// A painted text in a layout, placed as a PlainText widget with those contents margins would be
// (the widget paints the text where geometry() says; for wrapping texts the height follows the
// width).
class PaintedTextItem : public QLayoutItem {
  public:
    explicit PaintedTextItem(const PaintedText* text, QMargins margins = {})
        : text_(text), margins_(margins) {}
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& r) override { rect_ = r; }
    QRect geometry() const override { return rect_; }
    bool isEmpty() const override { return false; }
    bool hasHeightForWidth() const override { return text_->wordWrap(); }
    int heightForWidth(int width) const override;
    // Where the text itself goes: the geometry without the margins.
    QRect textRect() const { return rect_.marginsRemoved(margins_); }

  private:
    const PaintedText* text_;
    QMargins margins_;
    QRect rect_;
};

}  // namespace tavix::ui
