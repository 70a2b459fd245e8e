/*
 * Paints the period, the title, a subtitle and a hint, with four chips above them as real child
 * widgets. layout() works out fonts and boxes from the current size, and both the painting and the
 * accessible texts use it, so a reader finds each text where it is drawn. A click on a chip only
 * emits periodChosen(); the choice shown is fixed when the slide is built, and another choice
 * needs a new slide.
 */
#include "app/screens/wrap/intro_slide.h"

#include <QAbstractButton>
#include <QPainter>
#include <algorithm>

#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/theme/responsive.h"
#include "engine/ui/focus_order.h"

namespace tavix {

using namespace wrap;

namespace {

// A period chip of the intro slide: a radio button of the period, checked while chosen.
class PeriodChip : public QAbstractButton, public ui::AccessibleChoice {
  public:
    PeriodChip(const QString& label, bool selected, QWidget* parent)
        : QAbstractButton(parent), selected_(selected) {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
    }
    bool selected() const { return selected_; }
    bool accessibleChosen() const override { return selected_; }
    // Measured in the font it is painted with, which is heavier on the chosen chip. The padding is
    // 13 on each side and 7 above and below: a text 40.6 wide and 13 high gives 66 by 27, with the
    // fraction cut off.
    QSize sizeHint() const override {
        const QFontMetricsF fm(chipFont());
        return {int(fm.horizontalAdvance(text()) + 26), int(fm.height() + 14)};
    }

  protected:
    QFont chipFont() const { return wfont(R::of(this).sp(10), selected_ ? 800 : 500, 1); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = colors::accent();
        p.setPen(QPen(selected_ ? colors::withAlpha(accent, 0.5) : white(0.12), 1));
        p.setBrush(selected_ ? colors::withAlpha(accent, 0.2) : white(0.07));
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // The radius is half the height, up to 20, which gives round ends: a chip 27 high has an
        // outline 26 high and a radius of 13.
        p.drawRoundedRect(r, std::min(20.0, r.height() / 2), std::min(20.0, r.height() / 2));
        p.setFont(chipFont());
        p.setPen(selected_ ? accent : white());
        p.drawText(QRectF(rect()), Qt::AlignCenter, text());
    }

  private:
    bool selected_;
};

}  // namespace

IntroSlide::IntroSlide(const FocusWrapModel& m, WrapPeriod selected, bool wide, QWidget* parent)
    : QWidget(parent), period_(q(m.periodLabel).toUpper()), wide_(wide) {
    for (WrapPeriod p : {WrapPeriod::week, WrapPeriod::month, WrapPeriod::year, WrapPeriod::allTime}) {
        auto* chip = new PeriodChip(wrapPeriodChipLabel(p), p == selected, this);
        chip->setObjectName(QStringLiteral("periodChip"));
        connect(chip, &QAbstractButton::clicked, this, [this, p] { emit periodChosen(p); });
        // The enum value is the array index, so the four periods must keep the values 0 to 3.
        chips_[static_cast<int>(p)] = chip;
    }
    // Choosing a period builds the story again: the arrows only move.
    ui::ArrowKeyGroup::installChoice({chips_[0], chips_[1], chips_[2], chips_[3]}, false);
}

// Centres the row, but starts it no closer than 8 to the left edge. Chips totalling 260 with three
// gaps of 8 take 284, so at width 390 the row starts at 53; at width 290 the computed 3 becomes 8.
void IntroSlide::resizeEvent(QResizeEvent*) {
    int total = 0;
    for (auto* c : chips_) total += c->sizeHint().width();
    const int gap = 8;
    total += gap * 3;
    int x = std::max(8, (width() - total) / 2);
    for (auto* c : chips_) {
        const QSize s = c->sizeHint();
        c->setGeometry(x, 52, s.width(), s.height());
        x += s.width() + gap;
    }
}

void IntroSlide::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    paintGlowBackdrop(p, area, 0xFF0D1017, 0xFF07090D, area.center(), 160, 0.18);

    const Layout l = layout();
    p.setFont(l.periodFont);
    p.setPen(colors::accent());
    p.drawText(l.period, Qt::AlignLeft | Qt::AlignVCenter, period_);
    p.setFont(l.titleFont);
    p.setPen(Qt::white);
    p.drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("FOCUS WRAP"));
    p.setFont(l.subFont);
    p.drawText(l.sub, Qt::AlignLeft | Qt::TextWordWrap, l.subText);
    p.setFont(l.hintFont);
    p.drawText(l.hint, Qt::AlignLeft | Qt::AlignVCenter, l.hintText);
    // The arrow is placed from the measured end of the hint, so it stays beside the text in either
    // wording.
    const double hw = QFontMetricsF(l.hintFont).horizontalAdvance(l.hintText);
    ui::paintIcon(p, QRectF(l.hint.left() + hw + 6, l.hint.top() + (l.hint.height() - 14) / 2, 14, 14),
                  kArrowRight, 14, white(0.35));
}

IntroSlide::Layout IntroSlide::layout() const {
    const QRectF area(rect());
    const R r = R::of(this);
    const double side = 36;
    const double w = std::max(10.0, area.width() - 2 * side);
    Layout l;
    l.periodFont = wfont(r.sp(11), 800, 3.5);
    l.titleFont = fitted(display(wide_ ? 66 : r.sp(80), 900, -3), QStringLiteral("FOCUS WRAP"), w);
    l.subFont = wfont(r.sp(17), 400);
    l.hintFont = wfont(r.sp(10), 700, 2);
    l.subText = QStringLiteral("Your focus story, by the numbers.");
    l.hintText = wide_ ? QStringLiteral("USE CHAPTERS TO EXPLORE") : QStringLiteral("SWIPE TO EXPLORE");
    const QFontMetricsF pfm(l.periodFont), sfm(l.subFont), hfm(l.hintFont);
    const QRectF subBox = sfm.boundingRect(QRectF(0, 0, w, 1000), Qt::TextWordWrap, l.subText);
    const double titleH = l.titleFont.pixelSize() * 0.95;
    const double total = pfm.height() + 12 + titleH + 14 + subBox.height() + 64 + hfm.height();
    // Centred, but never higher than 92, because the chips start at 52 and need room for their
    // row. A column of 300 starts at 200 in a height of 700, and at 92 instead of 50 in a height
    // of 400.
    double y = std::max(52.0 + 40, (area.height() - total) / 2);
    l.period = QRectF(side, y, w, pfm.height());
    y += pfm.height() + 12;
    l.title = QRectF(side, y, w + 8, titleH);
    y += titleH + 14;
    l.sub = QRectF(side, y, w, subBox.height() + 2);
    y += subBox.height() + 64;
    l.hint = QRectF(side, y, w, hfm.height());
    return l;
}

QList<ui::AccessiblePaintedTexts::Text> IntroSlide::accessibleTexts() const {
    const Layout l = layout();
    QList<Text> out;
    // An empty period label is left out, so a reader meets no nameless label.
    for (const auto& [text, box] : {std::pair{period_, l.period}, std::pair{QStringLiteral("FOCUS WRAP"), l.title},
                                    std::pair{l.subText, l.sub}, std::pair{l.hintText, l.hint}})
        if (!text.isEmpty()) out.append({text, box.toAlignedRect()});
    return out;
}

}  // namespace tavix
