#include "engine/ui/plain_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "engine/ui/media.h"

namespace tavix::ui {

PlainText::PlainText(QWidget* parent) : QWidget(parent) {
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
    setAccessibleName(text);
    changed();
}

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

void PlainText::setColor(const QColor& color) {
    colorFn_ = nullptr;
    color_ = color;
    update();
}

void PlainText::setColorResolver(ColorFn fn) {
    colorFn_ = std::move(fn);
    restyle();
}

void PlainText::setAlignment(Qt::Alignment a) {
    if (!(a & Qt::AlignVertical_Mask)) a |= Qt::AlignTop;
    if (!(a & Qt::AlignHorizontal_Mask)) a |= Qt::AlignLeft;
    align_ = a;
    update();
}

void PlainText::setWordWrap(bool on) {
    if (on == wrap_) return;
    wrap_ = on;
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(on);
    setSizePolicy(sp);
    changed();
}

void PlainText::setMaxLines(int lines) {
    maxLines_ = std::max(0, lines);
    changed();
}

void PlainText::setLineHeight(double factor) {
    lineHeight_ = std::max(0.0, factor);
    changed();
}

void PlainText::setMinimumFontScale(double scale) {
    minFontScale_ = std::clamp(scale, 0.3, 1.0);
    if (fontFn_ || colorFn_ || styleFn_)
        restyle();
    else
        changed();
}

namespace {
double fontPixels(const QFont& f) {
    return f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0;
}
}  // namespace

QFont PlainText::fontForWidth(int width) const {
    if (minFontScale_ >= 1 || width <= 0 || text_.isEmpty()) return font_;
    QFontMetricsF fm(font_);
    double widestLine = 0, widestWord = 0;
    for (QString para : text_.split(QLatin1Char('\n'))) {
        widestLine = std::max(widestLine, fm.horizontalAdvance(para));
        for (const QString& word : para.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            widestWord = std::max(widestWord, fm.horizontalAdvance(word));
    }
    if (!wrap_)
        widestWord = fm.horizontalAdvance(QString(text_).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    const double room = width - 1.0;
    double scale = 1;
    if (widestLine > room) {
        scale = room / widestLine;  // the whole text on one line
        // Else wrapped between words, at the smallest size allowed; smaller still when even that
        // would cut the longest word in two.
        if (scale < minFontScale_) scale = std::min(minFontScale_, room / std::max(1.0, widestWord));
        scale = std::max(scale, 0.3);
    }
    if (scale >= 1) return font_;
    QFont f = font_;
    // Whole pixels, rounded down, so that the measured fit holds.
    f.setPixelSize(std::max(1, static_cast<int>(std::floor(fontPixels(font_) * std::min(1.0, scale)))));
    return f;
}

bool PlainText::breaksInsideWordAtWidth(int width) const {
    return layoutAt(width).brokenWord;
}

void PlainText::restyle() {
    const QFont font = font_;
    const double lineHeight = lineHeight_;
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
    for (Layout& l : layouts_) l.width = -1;
    updateGeometry();
    update();
}

double PlainText::lineBox(const QFont& font) const {
    QFontMetricsF fm(font);
    if (lineHeight_ > 0) return std::ceil(fontPixels(font) * lineHeight_);
    return std::ceil(fm.ascent() + fm.descent());
}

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
    l.font = fontForWidth(width);
    l.lines = layoutLines(width, &l.elided, &l.brokenWord);
    return l;
}

std::vector<PlainText::Line> PlainText::layoutLines(double width, bool* elided, bool* brokenWord) const {
    std::vector<Line> lines;
    if (elided) *elided = false;
    if (brokenWord) *brokenWord = false;
    const QFont font = fontForWidth(static_cast<int>(width));
    QFontMetricsF fm(font);
    const int limit = wrap_ ? maxLines_ : 1;
    if (!wrap_) {
        // One line: newlines become spaces, the rest is cut with an ellipsis.
        QString flat = text_;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const double natural = fm.horizontalAdvance(flat);
        if (width > 0 && natural > width + 0.5) {
            const QString cut = fm.elidedText(flat, Qt::ElideRight, width);
            if (elided) *elided = true;
            lines.push_back({cut, fm.horizontalAdvance(cut)});
        } else {
            lines.push_back({flat, natural});
        }
        return lines;
    }
    const double w = width > 0 ? width : 1e6;
    const QStringList paragraphs = text_.split(QLatin1Char('\n'));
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
            line.setLineWidth(w);
            spans.emplace_back(line.textStart(), line.textLength());
        }
        layout.endLayout();
        if (spans.empty()) spans.emplace_back(0, 0);
        if (brokenWord) {
            // A line that ends where neither side is a space (nor a hyphen) cut a word in two.
            for (size_t i = 0; i + 1 < spans.size(); ++i) {
                const int end = spans[i].first + spans[i].second;
                if (end <= 0 || end >= para.size()) continue;
                const QChar before = para.at(end - 1), after = para.at(end);
                if (!before.isSpace() && !after.isSpace() && before != QLatin1Char('-')) *brokenWord = true;
            }
        }
        for (size_t i = 0; i < spans.size(); ++i) {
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
            QString t = para.mid(spans[i].first, spans[i].second);
            while (t.endsWith(QLatin1Char(' '))) t.chop(1);
            lines.push_back({t, fm.horizontalAdvance(t)});
        }
    }
    return lines;
}

int PlainText::lineCountForWidth(int width) const {
    return static_cast<int>(layoutAt(width).lines.size());
}

bool PlainText::elidedAtWidth(int width) const {
    return layoutAt(width).elided;
}

QSize PlainText::sizeHint() const {
    QFontMetricsF fm(font_);
    double widest = 0;
    int count = 0;
    if (wrap_) {
        for (const QString& para : text_.split(QLatin1Char('\n'))) {
            widest = std::max(widest, fm.horizontalAdvance(para));
            ++count;
        }
        if (maxLines_ > 0) count = std::min(count, maxLines_);
    } else {
        QString flat = text_;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        widest = fm.horizontalAdvance(flat);
        count = 1;
    }
    return QSize(static_cast<int>(std::ceil(widest)) + 1,
                 static_cast<int>(std::ceil(lineBox(font_) * std::max(1, count))));
}

QSize PlainText::minimumSizeHint() const {
    if (wrap_) {
        QFontMetricsF fm(font_);
        const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(QStringLiteral("WW"))));
        return QSize(std::min(w, sizeHint().width()), static_cast<int>(lineBox(font_)));
    }
    return QSize(std::min(sizeHint().width(), 24), static_cast<int>(lineBox(font_)));
}

int PlainText::heightForWidth(int width) const {
    const Layout& l = layoutAt(width);
    const int count = std::max(1, static_cast<int>(l.lines.size()));
    return static_cast<int>(std::ceil(lineBox(l.font) * count));
}

void PlainText::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const Layout& l = layoutAt(width());
    const QFont font = l.font;
    p.setFont(font);
    p.setPen(color_);
    QFontMetricsF fm(font);
    const std::vector<Line>& lines = l.lines;
    const double box = lineBox(font);
    const double glyphs = fm.ascent() + fm.descent();
    const double total = box * lines.size();
    double top = 0;
    if (align_ & Qt::AlignVCenter)
        top = (height() - total) / 2.0;
    else if (align_ & Qt::AlignBottom)
        top = height() - total;
    // The leading is shared above and below in proportion to ascent and descent.
    const double lead = box - glyphs;
    const double baseOffset = (glyphs > 0 ? lead * fm.ascent() / glyphs : 0) + fm.ascent();
    for (size_t i = 0; i < lines.size(); ++i) {
        double x = 0;
        if (align_ & Qt::AlignHCenter)
            x = (width() - lines[i].width) / 2.0;
        else if (align_ & Qt::AlignRight)
            x = width() - lines[i].width;
        p.drawText(QPointF(x, top + box * i + baseOffset), lines[i].text);
    }
}

bool PlainText::event(QEvent* event) {
    const auto t = event->type();
    // Show too: a text built apart from its window has read another window's metrics, and putting
    // its tree into the real window tells only the tree's root of the new parent.
    if (t == MediaChangeEvent::eventType() || t == QEvent::PaletteChange || t == QEvent::ParentChange ||
        t == QEvent::StyleChange || t == QEvent::Show) {
        if (fontFn_ || colorFn_ || styleFn_) restyle();
    }
    return QWidget::event(event);
}

}  // namespace tavix::ui
