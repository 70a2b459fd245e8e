/*
 * Paints the share card and works out its height with the same function. layout walks down the
 * card adding row heights to y; with a painter it also draws, with null it only measures, so
 * heightForWidth and paintEvent agree on the size. texts supplies the words in a fixed order, and
 * layout picks them by position.
 */
#include "app/screens/wrap/wrap_share_card.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/theme/responsive.h"

namespace tavix {

using namespace wrap;

WrapShareCard::WrapShareCard(const FocusWrapModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // sizePolicy returns a copy, so the height-for-width flag takes effect only once the policy is
    // set again. Without it layouts would not ask heightForWidth.
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void WrapShareCard::setModel(const FocusWrapModel& m) {
    m_ = m;
    // The focus time can change the size of the big font and with it the card's height, so the
    // layout has to ask again as well as repaint.
    updateGeometry();
    update();
}

int WrapShareCard::heightForWidth(int width) const {
    // Rounded up so that a fraction of a pixel is not cut off the bottom margin.
    return int(std::ceil(layout(nullptr, width)));
}

QSize WrapShareCard::sizeHint() const {
    return {380, heightForWidth(380)};
}

QSize WrapShareCard::minimumSizeHint() const {
    return {240, heightForWidth(240)};
}

// The positions are fixed: 0 to 3 are brand, period, heading and focus time, 4 to 9 three pairs of
// value and label, 10 to 13 two more pairs, and 14 the foot line. An entry put in between shifts
// all the later ones that layout reads.
QStringList WrapShareCard::texts() const {
    return {QStringLiteral("TAVIX"),
            q(m_.periodLabel).toUpper(),
            QStringLiteral("FOCUS TIME"),
            q(m_.focusTimeLabel()),
            QString::number(m_.totalSessions),
            QStringLiteral("Started"),
            QString::number(m_.activeDays) + QStringLiteral("d"),
            QStringLiteral("Active days"),
            QString::number(m_.longestStreakDays) + QStringLiteral("d"),
            QStringLiteral("Top streak"),
            QString::number(m_.pomodoroRounds),
            QStringLiteral("Pomodoro rounds"),
            q(m_.peakTimeLabel),
            QStringLiteral("Peak window"),
            wrapWebAddress() + QStringLiteral(" · Focus. Win. Excel.")};
}

// Returns the full height for the given width. Each step of y must stay outside the painter
// checks, or the measured height would differ from the drawn one.
double WrapShareCard::layout(QPainter* p, double width) const {
    const R r = R::of(this);
    const QColor accent = colors::accent();
    const double pad = 26;
    // Stays positive on a card narrower than its margins: a width of 40 gives 10 instead of -12.
    const double inner = std::max(10.0, width - 2 * pad);
    const QStringList t = texts();
    const QFont brandFont = display(std::max(12.0, r.sp(12)), 800, 1.5);
    const QFont chipFont = wfont(r.sp(10), 800, 1);
    const QFont eyebrowFont = wfont(r.sp(11), 800, 3);
    const QFont bigFont = fitted(display(r.sp(52), 900, -2), t[3], inner);
    const QFont valueFont = display(r.sp(19), 800);
    const QFont labelFont = wfont(r.sp(9.5), 500, 0.3);
    const QFont footFont = wfont(r.sp(9), 600, 0.8);
    const QFontMetricsF bfm(brandFont), cfm(chipFont), efm(eyebrowFont), vfm(valueFont), lfm(labelFont),
        ffm(footFont);
    double y = pad;
    const double chipH = cfm.height() + 8;
    // The taller of brand and chip sets the row, and both are centred in it.
    const double rowH = std::max(bfm.height(), chipH);
    if (p) {
        p->setFont(brandFont);
        p->setPen(accent);
        p->drawText(QRectF(pad, y, inner / 2, rowH), Qt::AlignLeft | Qt::AlignVCenter, t[0]);
        // The chip is as wide as its text plus 20, but at most 60% of the inner width. A card 380
        // wide has 328 inside, so the chip stops at 196.8 and a longer period is elided.
        const double chipW = std::min(inner * 0.6, cfm.horizontalAdvance(t[1]) + 20);
        const QRectF chip(pad + inner - chipW, y + (rowH - chipH) / 2, chipW, chipH);
        p->setPen(QPen(colors::withAlpha(accent, 0.4), 1));
        p->setBrush(colors::withAlpha(accent, 0.16));
        p->drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), chipH / 2, chipH / 2);
        p->setFont(chipFont);
        p->setPen(accent);
        p->drawText(chip, Qt::AlignCenter, cfm.elidedText(t[1], Qt::ElideRight, chip.width() - 12));
    }
    y += rowH + r.dp(26);
    if (p) {
        p->setFont(eyebrowFont);
        p->setPen(accent);
        p->drawText(QRectF(pad, y, inner, efm.height()), Qt::AlignLeft | Qt::AlignVCenter, t[2]);
    }
    y += efm.height() + r.dp(6);
    // Qt reports a pixel size of -1 for a font set in points, so the big font has to be sized in
    // pixels for this height to hold.
    const double bigH = bigFont.pixelSize() * 1.05;
    if (p) {
        p->setFont(bigFont);
        p->setPen(Qt::white);
        p->drawText(QRectF(pad, y, inner + 8, bigH), Qt::AlignLeft | Qt::AlignVCenter, t[3]);
    }
    y += bigH + r.dp(24);
    if (p) p->fillRect(QRectF(pad, y, inner, 1), white(0.12));
    y += 1 + r.dp(20);
    const double cellW = inner / 3;
    const double cellH = vfm.height() + 4 + lfm.height();
    // Draws count pairs from index first, the value above its label: cells(10, 2) reads 10 and 11,
    // then 12 and 13. It uses y by reference but leaves it alone, so the caller moves down after
    // each row, also when only measuring.
    auto cells = [&](int first, int count) {
        if (!p) return;
        for (int i = 0; i < count; ++i) {
            const double x = pad + i * cellW;
            // The 8 px taken off keeps neighbouring texts apart. On a card 380 wide a column is
            // about 109 and its text at most 101.
            const double cw = cellW - 8;
            p->setFont(valueFont);
            p->setPen(Qt::white);
            p->drawText(QRectF(x, y, cw, vfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        vfm.elidedText(t[first + 2 * i], Qt::ElideRight, cw));
            // Labels shrink a little rather than lose their end.
            const QFont lf = fitted(labelFont, t[first + 2 * i + 1], cw);
            p->setFont(lf);
            p->setPen(white(0.55));
            p->drawText(QRectF(x, y + vfm.height() + 4, cw, lfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetricsF(lf).elidedText(t[first + 2 * i + 1], Qt::ElideRight, cw));
        }
    };
    cells(4, 3);
    y += cellH + r.dp(18);
    // The second row keeps the width of a third, so its two pairs line up with the first two
    // columns above.
    cells(10, 2);
    y += cellH + r.dp(24);
    if (p) {
        p->setFont(footFont);
        p->setPen(white(0.6));
        p->drawText(QRectF(pad, y, inner, ffm.height()), Qt::AlignRight | Qt::AlignVCenter,
                    ffm.elidedText(t[14], Qt::ElideRight, inner));
    }
    y += ffm.height() + pad;
    return y;
}

void WrapShareCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Half a pixel inwards, so the 1 px border falls wholly inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(area, 20, 20);
    p.save();
    p.setClipPath(clip);
    // The glow sticks out past the top right corner and is cut there.
    paintGlowBackdrop(p, area, 0xFF2A1206, 0xFF0B0E15, QPointF(area.right() + 50 - 100, area.top() - 70 + 100), 100,
                      0.38);
    layout(&p, width());
    // The clip has to be lifted before the border is drawn on the same path, or it would cut away
    // the outer half of the line.
    p.restore();
    p.setPen(QPen(colors::withAlpha(colors::accent(), 0.3), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(clip);
}

}  // namespace tavix
