#pragma once
// A text widget that only ever shows plain text: no markup is interpreted, whatever the text holds.
// It supports a line height, a maximum number of lines with an ellipsis, and letter spacing (font).
// Font and colour may be given as functions of the widget; they are re-read whenever the widget's
// metrics, palette or parent change.
#include <QFont>
#include <QWidget>
#include <functional>

namespace tavix::ui {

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
    struct Line {
        QString text;
        double width = 0;
    };
    struct Layout {
        int width = -1;
        QFont font;
        std::vector<Line> lines;
        bool elided = false;
        bool brokenWord = false;
    };
    // The lines at a width, laid out once per width until the text or its style changes (a layout
    // pass asks the same widths several times, and the paint asks again).
    const Layout& layoutAt(int width) const;
    Layout computeLayout(int width) const;
    std::vector<Line> layoutLines(double width, bool* elided, bool* brokenWord = nullptr) const;
    double lineBox(const QFont& font) const;
    void changed();

    QString text_;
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
};

}  // namespace tavix::ui
