#include "app/screens/wrap/intro_slide.h"

#include <QAbstractButton>
#include <QPainter>
#include <algorithm>

#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/theme/responsive.h"

namespace tavix {

using namespace wrap;

namespace {

// A period chip of the intro slide.
class PeriodChip : public QAbstractButton {
  public:
    PeriodChip(const QString& label, bool selected, QWidget* parent)
        : QAbstractButton(parent), selected_(selected) {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
    }
    bool selected() const { return selected_; }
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
        chips_[static_cast<int>(p)] = chip;
    }
}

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

    const R r = R::of(this);
    const double side = 36;
    const double w = std::max(10.0, area.width() - 2 * side);
    const QFont periodFont = wfont(r.sp(11), 800, 3.5);
    const QFont titleFont = fitted(display(wide_ ? 66 : r.sp(80), 900, -3), QStringLiteral("FOCUS WRAP"), w);
    const QFont subFont = wfont(r.sp(17), 400);
    const QFont hintFont = wfont(r.sp(10), 700, 2);
    const QFontMetricsF pfm(periodFont), tfm(titleFont), sfm(subFont), hfm(hintFont);
    const QString sub = QStringLiteral("Your focus story, by the numbers.");
    const QRectF subBox = sfm.boundingRect(QRectF(0, 0, w, 1000), Qt::TextWordWrap, sub);
    const double titleH = titleFont.pixelSize() * 0.95;
    const double total = pfm.height() + 12 + titleH + 14 + subBox.height() + 64 + hfm.height();
    double y = std::max(52.0 + 40, (area.height() - total) / 2);
    p.setFont(periodFont);
    p.setPen(colors::accent());
    p.drawText(QRectF(side, y, w, pfm.height()), Qt::AlignLeft | Qt::AlignVCenter, period_);
    y += pfm.height() + 12;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(side, y, w + 8, titleH), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("FOCUS WRAP"));
    y += titleH + 14;
    p.setFont(subFont);
    p.drawText(QRectF(side, y, w, subBox.height() + 2), Qt::AlignLeft | Qt::TextWordWrap, sub);
    y += subBox.height() + 64;
    const QString hint =
        wide_ ? QStringLiteral("USE CHAPTERS TO EXPLORE") : QStringLiteral("SWIPE TO EXPLORE");
    p.setFont(hintFont);
    p.drawText(QRectF(side, y, w, hfm.height()), Qt::AlignLeft | Qt::AlignVCenter, hint);
    const double hw = hfm.horizontalAdvance(hint);
    ui::paintIcon(p, QRectF(side + hw + 6, y + (hfm.height() - 14) / 2, 14, 14), kArrowRight, 14,
                  white(0.35));
}

}  // namespace tavix
