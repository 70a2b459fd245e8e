/*
 * Measures, wraps, cuts and paints plain strings, both for a widget and for text that is painted
 * without a widget of its own. The free functions at the top do the layout, measuring and drawing,
 * and the classes add state and caching. Setters and resolvers change that state and pass through
 * changed(), which drops the cached layouts; the next height, elision or paint query lays the text
 * out again at its width. Height queries and painting share that cache, so the lines that were
 * counted are the lines that get drawn. Size hints measure the text directly, without laying out
 * lines.
 */
#include "engine/ui/plain_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "engine/ui/media.h"

namespace tavix::ui {

namespace {

// A font set in points reports a pixel size of -1, so the points are converted at 96 per inch: 12
// pt becomes 16 pixels.
double fontPixels(const QFont& f) {
    return f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0;
}

// A positive lineHeight multiplies the font's pixel size, not its ascent plus descent; 0 takes the
// font's own height. Both round up to whole pixels, so a 14 pixel font at 1.4 gives 19.6 and a box
// of 20.
double lineBoxOf(const QFont& font, double lineHeight) {
    QFontMetricsF fm(font);
    if (lineHeight > 0) return std::ceil(fontPixels(font) * lineHeight);
    return std::ceil(fm.ascent() + fm.descent());
}

// The lines of a text at a width: one line cut with an ellipsis without wrapping, else wrapped
// between words (inside a word only when it is wider than the line), the last of maxLines ending
// in an ellipsis when text remains.
std::vector<TextLine> layoutTextLines(const QString& text, const QFont& font, bool wrap, int maxLines,
                                      double width, bool* elided, bool* brokenWord) {
    std::vector<TextLine> lines;
    if (elided) *elided = false;
    if (brokenWord) *brokenWord = false;
    QFontMetricsF fm(font);
    const int limit = wrap ? maxLines : 1;
    if (!wrap) {
        // One line: newlines become spaces, the rest is cut with an ellipsis.
        QString flat = text;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const double natural = fm.horizontalAdvance(flat);
        // Half a pixel of tolerance keeps a rounding difference from cutting text that fits: at
        // width 100, text 100.4 wide stays whole and 100.6 is cut. A width of 0 or less means no
        // limit.
        if (width > 0 && natural > width + 0.5) {
            const QString cut = fm.elidedText(flat, Qt::ElideRight, width);
            if (elided) *elided = true;
            lines.push_back({cut, fm.horizontalAdvance(cut)});
        } else {
            lines.push_back({flat, natural});
        }
        return lines;
    }
    // With no usable width the line is practically endless, so only the newlines break the text.
    const double w = width > 0 ? width : 1e6;
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QString& para = paragraphs[p];
        QTextLayout layout(para, font);
        QTextOption opt;
        opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(opt);
        layout.beginLayout();
        std::vector<std::pair<int, int>> spans;
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The line has no extent until its width is set, so its start and length can only be
            // read after this.
            line.setLineWidth(w);
            spans.emplace_back(line.textStart(), line.textLength());
        }
        layout.endLayout();
        // A paragraph keeps at least one line, so that a blank line in the text still takes up
        // height.
        if (spans.empty()) spans.emplace_back(0, 0);
        // This looks at all lines of the paragraph before maxLines cuts them, so a word broken in
        // a line that is not shown counts too.
        if (brokenWord) {
            // A line that ends where neither side is a space (nor a hyphen) cut a word in two.
            for (size_t i = 0; i + 1 < spans.size(); ++i) {
                // The spaces at a wrap belong to the line before it. "foo bar" wrapped after "foo
                // " has a space before the end and counts as whole, while "abcdefgh" split after
                // "abcde" has letters on both sides and counts as broken.
                const int end = spans[i].first + spans[i].second;
                if (end <= 0 || end >= para.size()) continue;
                const QChar before = para.at(end - 1), after = para.at(end);
                if (!before.isSpace() && !after.isSpace() && before != QLatin1Char('-')) *brokenWord = true;
            }
        }
        for (size_t i = 0; i < spans.size(); ++i) {
            // The limit counts lines across all paragraphs. On the last line allowed, everything
            // from that line's start is joined with spaces and shortened to the width: with a
            // maximum of 2, "a\nb\nc" gives "a" and then "b c".
            if (limit > 0 && static_cast<int>(lines.size()) == limit - 1) {
                const bool more = i + 1 < spans.size() || p + 1 < paragraphs.size();
                if (more) {
                    QString rest = para.mid(spans[i].first);
                    for (int q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
                    const QString cut = fm.elidedText(rest, Qt::ElideRight, w);
                    if (elided) *elided = true;
                    lines.push_back({cut, fm.horizontalAdvance(cut)});
                    return lines;
                }
            }
            // Trailing spaces would count in the stored width and shift centred or right-aligned
            // lines to the left.
            QString t = para.mid(spans[i].first, spans[i].second);
            while (t.endsWith(QLatin1Char(' '))) t.chop(1);
            lines.push_back({t, fm.horizontalAdvance(t)});
        }
    }
    return lines;
}

// The size a text asks for: its widest paragraph (or its one line) and its lines.
QSize naturalTextSize(const QString& text, const QFont& font, bool wrap, int maxLines, double lineHeight) {
    // Counts paragraphs rather than wrapped lines, because at the width returned here no paragraph
    // needs to wrap. The extra pixel matches the one fontForWidth() takes off: a text 80.2 wide
    // asks for 82, which leaves room for 81, so the font is not shrunk at its own hint.
    QFontMetricsF fm(font);
    double widest = 0;
    int count = 0;
    if (wrap) {
        for (const QString& para : text.split(QLatin1Char('\n'))) {
            widest = std::max(widest, fm.horizontalAdvance(para));
            ++count;
        }
        if (maxLines > 0) count = std::min(count, maxLines);
    } else {
        QString flat = text;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        widest = fm.horizontalAdvance(flat);
        count = 1;
    }
    return QSize(static_cast<int>(std::ceil(widest)) + 1,
                 static_cast<int>(std::ceil(lineBoxOf(font, lineHeight) * std::max(1, count))));
}

// Draws laid-out lines into a box: each line box shares its leading above and below in
// proportion to ascent and descent.
void drawTextLines(QPainter& p, const QRectF& box, const std::vector<TextLine>& lines, const QFont& font,
                   const QColor& color, double lineHeight, Qt::Alignment align) {
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(color);
    QFontMetricsF fm(font);
    const double lineBox = lineBoxOf(font, lineHeight);
    const double glyphs = fm.ascent() + fm.descent();
    // Lines taller together than the box run over it at both ends when centred, and at the top
    // when aligned to the bottom.
    const double total = lineBox * lines.size();
    double top = box.top();
    if (align & Qt::AlignVCenter)
        top += (box.height() - total) / 2.0;
    else if (align & Qt::AlignBottom)
        top += box.height() - total;
    // With ascent 15, descent 5 and a line box of 26, the lead is 6; 4.5 of it goes above, which
    // puts the baseline 19.5 below the top of the line.
    const double lead = lineBox - glyphs;
    const double baseOffset = (glyphs > 0 ? lead * fm.ascent() / glyphs : 0) + fm.ascent();
    for (size_t i = 0; i < lines.size(); ++i) {
        double x = box.left();
        if (align & Qt::AlignHCenter)
            x += (box.width() - lines[i].width) / 2.0;
        else if (align & Qt::AlignRight)
            x += box.width() - lines[i].width;
        p.drawText(QPointF(x, top + lineBox * i + baseOffset), lines[i].text);
    }
}

}  // namespace

PlainText::PlainText(QWidget* parent) : QWidget(parent) {
    // The text is measured and drawn with font_; the widget's own font is only its starting value.
    font_ = QWidget::font();
    setAttribute(Qt::WA_TranslucentBackground, false);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

PlainText::PlainText(const QString& text, QWidget* parent) : PlainText(parent) {
    setText(text);
}

void PlainText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Setting the accessible name notifies screen readers, so a quiet text changes without
    // touching it.
    if (!quiet_) setAccessibleName(text);
    changed();
}

// Turning quiet off names the widget with the current text, which setText() left out in the
// meantime.
void PlainText::setQuietChanges(bool quiet) {
    quiet_ = quiet;
    // Unnamed, it is read by its text as it is now.
    setAccessibleName(quiet ? QString() : text_);
}

// The font resolver has to go, or the next restyle() would overwrite this font. A style resolver
// stays and does replace it then.
void PlainText::setTextFont(const QFont& font) {
    fontFn_ = nullptr;
    font_ = font;
    changed();
}

void PlainText::setFontResolver(FontFn fn) {
    fontFn_ = std::move(fn);
    restyle();
}

void PlainText::setStyleResolver(StyleFn fn) {
    styleFn_ = std::move(fn);
    restyle();
}

// Lines do not depend on the colour, so a repaint is enough and the cached layouts stay.
void PlainText::setColor(const QColor& color) {
    colorFn_ = nullptr;
    color_ = color;
    update();
}

void PlainText::setColorResolver(ColorFn fn) {
    colorFn_ = std::move(fn);
    restyle();
}

// An axis that is not given falls back to top or left: AlignRight alone becomes right and top. The
// cached lines hold no positions, so they stay valid.
void PlainText::setAlignment(Qt::Alignment a) {
    if (!(a & Qt::AlignVertical_Mask)) a |= Qt::AlignTop;
    if (!(a & Qt::AlignHorizontal_Mask)) a |= Qt::AlignLeft;
    align_ = a;
    update();
}

void PlainText::setWordWrap(bool on) {
    if (on == wrap_) return;
    wrap_ = on;
    // The size policy tells the parent layout whether to ask for heightForWidth(), so it has to
    // follow the wrapping.
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(on);
    setSizePolicy(sp);
    changed();
}

// 0 means no limit, and negative values count as 0.
void PlainText::setMaxLines(int lines) {
    maxLines_ = std::max(0, lines);
    changed();
}

void PlainText::setLineHeight(double factor) {
    lineHeight_ = std::max(0.0, factor);
    changed();
}

void PlainText::setMinimumFontScale(double scale) {
    // 1 turns shrinking off, and 0.3 is the smallest scale accepted.
    minFontScale_ = std::clamp(scale, 0.3, 1.0);
    if (fontFn_ || colorFn_ || styleFn_)
        restyle();
    else
        changed();
}

QFont PlainText::fontForWidth(int width) const {
    if (minFontScale_ >= 1 || width <= 0 || text_.isEmpty()) return font_;
    QFontMetricsF fm(font_);
    double widestLine = 0, widestWord = 0;
    for (QString para : text_.split(QLatin1Char('\n'))) {
        widestLine = std::max(widestLine, fm.horizontalAdvance(para));
        for (const QString& word : para.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            widestWord = std::max(widestWord, fm.horizontalAdvance(word));
    }
    // Without wrapping the whole text acts as a single word that must not be broken, so it may
    // shrink below the minimum scale to fit its line.
    if (!wrap_)
        widestWord = fm.horizontalAdvance(QString(text_).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    const double room = width - 1.0;
    double scale = 1;
    if (widestLine > room) {
        scale = room / widestLine;  // the whole text on one line
        // Else wrapped between words, at the smallest size allowed; smaller still when even that
        // would cut the longest word in two.
        if (scale < minFontScale_) scale = std::min(minFontScale_, room / std::max(1.0, widestWord));
        // Below this floor the font shrinks no further, and the text is broken inside a word or
        // cut with an ellipsis instead.
        scale = std::max(scale, 0.3);
    }
    if (scale >= 1) return font_;
    QFont f = font_;
    // Whole pixels, rounded down, so that the measured fit holds.
    f.setPixelSize(std::max(1, static_cast<int>(std::floor(fontPixels(font_) * std::min(1.0, scale)))));
    return f;
}

// Judged at the font size chosen for this width, so a word that fits only because the font shrank
// does not count as broken.
bool PlainText::breaksInsideWordAtWidth(int width) const {
    return layoutAt(width).brokenWord;
}

void PlainText::restyle() {
    // Remembered so that event() can tell on a later show whether the text has moved to another
    // window.
    styledIn_ = window();
    // The old values decide below whether a new layout is needed. The resolve masks are compared
    // as well, because two fonts can be equal while differing in which attributes were set
    // explicitly.
    const QFont font = font_;
    const double lineHeight = lineHeight_;
    // The style comes first and sets all three values; a separate font or colour resolver then
    // overrides its part.
    if (styleFn_) {
        const Style st = styleFn_(this);
        font_ = st.font;
        color_ = st.color;
        lineHeight_ = st.lineHeight;
    }
    if (fontFn_) font_ = fontFn_(this);
    if (colorFn_) color_ = colorFn_(this);
    // The same font and line height lay out the same lines: only the colour may have changed.
    if (font_ == font && font_.resolveMask() == font.resolveMask() && lineHeight_ == lineHeight) {
        update();
        return;
    }
    changed();
}

void PlainText::changed() {
    // -1 marks a slot as empty: layoutAt() raises negative widths to 0, so no query can match it.
    for (Layout& l : layouts_) l.width = -1;
    updateGeometry();
    update();
}

double PlainText::lineBox(const QFont& font) const {
    return lineBoxOf(font, lineHeight_);
}

// The two slots take turns, so a layout pass that tries one width while painting uses another
// keeps both. After 200 and 240, asking for 300 replaces 200. The returned reference points into a
// slot: it outlives one further miss but not two.
const PlainText::Layout& PlainText::layoutAt(int width) const {
    width = std::max(width, 0);
    for (const Layout& l : layouts_)
        if (l.width == width) return l;
    Layout& slot = layouts_[nextLayout_];
    nextLayout_ = 1 - nextLayout_;
    slot = computeLayout(width);
    return slot;
}

PlainText::Layout PlainText::computeLayout(int width) const {
    Layout l;
    l.width = width;
    // Kept with the lines because their widths were measured in this font, which may be smaller
    // than font_; painting in another size would misplace or overflow them.
    l.font = fontForWidth(width);
    l.lines = layoutLines(width, &l.elided, &l.brokenWord);
    return l;
}

std::vector<TextLine> PlainText::layoutLines(double width, bool* elided, bool* brokenWord) const {
    return layoutTextLines(text_, fontForWidth(static_cast<int>(width)), wrap_, maxLines_, width, elided,
                           brokenWord);
}

int PlainText::lineCountForWidth(int width) const {
    return static_cast<int>(layoutAt(width).lines.size());
}

bool PlainText::elidedAtWidth(int width) const {
    return layoutAt(width).elided;
}

// Measured in the full-size font, before any shrinking to a width.
QSize PlainText::sizeHint() const {
    return naturalTextSize(text_, font_, wrap_, maxLines_, lineHeight_);
}

QSize PlainText::minimumSizeHint() const {
    if (wrap_) {
        QFontMetricsF fm(font_);
        // Wrapped text may be squeezed to the width of two wide letters, but the minimum never
        // exceeds the hint, so a very short text asks for less.
        const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(QStringLiteral("WW"))));
        return QSize(std::min(w, sizeHint().width()), static_cast<int>(lineBox(font_)));
    }
    // A single line can be cut with an ellipsis, so 24 pixels are enough.
    return QSize(std::min(sizeHint().width(), 24), static_cast<int>(lineBox(font_)));
}

int PlainText::heightForWidth(int width) const {
    const Layout& l = layoutAt(width);
    const int count = std::max(1, static_cast<int>(l.lines.size()));
    // The line box comes from the layout's font, so a shrunk text also asks for less height, in
    // step with what paintEvent() draws.
    return static_cast<int>(std::ceil(lineBox(l.font) * count));
}

void PlainText::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter p(this);
    const Layout& l = layoutAt(width());
    drawTextLines(p, QRectF(rect()), l.lines, l.font, color_, lineHeight_, align_);
}

bool PlainText::event(QEvent* event) {
    const auto t = event->type();
    // Show too: a text built apart from its window has read another window's metrics, and putting
    // its tree into the real window tells only the tree's root of the new parent. A text shown
    // again in the window it was styled in has heard every change since (media changes reach
    // hidden widgets too).
    const bool moved = t == QEvent::Show && styledIn_ != window();
    if (t == MediaChangeEvent::eventType() || t == QEvent::PaletteChange || t == QEvent::ParentChange ||
        t == QEvent::StyleChange || moved) {
        // Only resolvers can give a different answer after these events; a font or colour set
        // directly stays as it is.
        if (fontFn_ || colorFn_ || styleFn_) restyle();
    }
    return QWidget::event(event);
}

// ---- PaintedText

void PaintedText::changed() {
    // Unlike the widget's version this asks for no new geometry or repaint, so the owner has to do
    // both after a change. The invalid sizes make the hints be measured again when next asked for.
    for (Layout& l : layouts_) l.width = -1;
    sizeHint_ = minimumSizeHint_ = QSize();
}

void PaintedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    changed();
}

void PaintedText::setStyle(const PlainText::Style& style) {
    // A change of colour alone keeps the layouts and hints, since neither depends on it.
    if (style.font == style_.font && style.font.resolveMask() == style_.font.resolveMask() &&
        style.lineHeight == style_.lineHeight) {
        style_.color = style.color;
        return;
    }
    style_ = style;
    changed();
}

void PaintedText::setWordWrap(bool on) {
    wrap_ = on;
    changed();
}

void PaintedText::setMaxLines(int lines) {
    maxLines_ = std::max(0, lines);
    changed();
}

// The same two-slot cache as the widget's, but the font is never shrunk to the width and broken
// words are not recorded.
const PaintedText::Layout& PaintedText::layoutAt(int width) const {
    width = std::max(width, 0);
    for (const Layout& l : layouts_)
        if (l.width == width) return l;
    Layout& slot = layouts_[nextLayout_];
    nextLayout_ = 1 - nextLayout_;
    slot.width = width;
    slot.lines = layoutTextLines(text_, style_.font, wrap_, maxLines_, width, &slot.elided, nullptr);
    return slot;
}

QSize PaintedText::sizeHint() const {
    if (!sizeHint_.isValid())
        sizeHint_ = naturalTextSize(text_, style_.font, wrap_, maxLines_, style_.lineHeight);
    return sizeHint_;
}

QSize PaintedText::minimumSizeHint() const {
    if (minimumSizeHint_.isValid()) return minimumSizeHint_;
    // The height is one line box whether or not the text wraps.
    const int line = static_cast<int>(lineBoxOf(style_.font, style_.lineHeight));
    if (wrap_) {
        QFontMetricsF fm(style_.font);
        const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(QStringLiteral("WW"))));
        minimumSizeHint_ = QSize(std::min(w, sizeHint().width()), line);
    } else {
        minimumSizeHint_ = QSize(std::min(sizeHint().width(), 24), line);
    }
    return minimumSizeHint_;
}

int PaintedText::heightForWidth(int width) const {
    const int count = std::max(1, static_cast<int>(layoutAt(width).lines.size()));
    return static_cast<int>(std::ceil(lineBoxOf(style_.font, style_.lineHeight) * count));
}

bool PaintedText::elidedAtWidth(int width) const {
    return layoutAt(width).elided;
}

void PaintedText::paint(QPainter& p, const QRect& box) const {
    // An empty box has to stop here: a width of 0 would be laid out as unlimited.
    if (text_.isEmpty() || box.isEmpty()) return;
    // The drawing changes the clip, font, pen and render hint, so the caller's painter state is
    // put back afterwards.
    p.save();
    p.setClipRect(box, Qt::IntersectClip);  // as a widget of that size would be
    drawTextLines(p, QRectF(box), layoutAt(box.width()).lines, style_.font, style_.color, style_.lineHeight,
                  align_);
    p.restore();
}

// ---- PaintedTextItem

QSize PaintedTextItem::sizeHint() const {
    return text_->sizeHint() + QSize(margins_.left() + margins_.right(), margins_.top() + margins_.bottom());
}

QSize PaintedTextItem::minimumSize() const {
    return text_->minimumSizeHint() +
           QSize(margins_.left() + margins_.right(), margins_.top() + margins_.bottom());
}

// The item sets no upper bound, so a layout may stretch it as far as it likes.
QSize PaintedTextItem::maximumSize() const {
    return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

// The side margins come off the width before the text is laid out, and the others are added to its
// height. At width 200 with margins of 10 at the sides and 4 above and below, the text wraps at
// 180, and two lines of 20 give 48. A width smaller than the side margins counts as 0, which
// leaves the lines unwrapped.
int PaintedTextItem::heightForWidth(int width) const {
    return text_->heightForWidth(width - margins_.left() - margins_.right()) + margins_.top() +
           margins_.bottom();
}

}  // namespace tavix::ui
