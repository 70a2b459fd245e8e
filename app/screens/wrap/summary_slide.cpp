/*
 * Stacks the share card above a share button in a scrolling column and passes the button's click
 * on as shareRequested. The column and scroll area stay see-through, so the colour filled in
 * paintEvent is the background of the whole slide.
 */
#include "app/screens/wrap/summary_slide.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/screens/wrap/wrap_share_card.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/kit_base.h"

namespace tavix {

using namespace wrap;

SummarySlide::SummarySlide(const FocusWrapModel& m, QWidget* parent) : QWidget(parent) {
    auto* scroll = new QScrollArea(this);
    // The column fills the viewport when there is room, and the stretches at its two ends then
    // centre the card and button. When the content is taller, it scrolls.
    scroll->setWidgetResizable(true);
    styleScrollArea(scroll, this);
    auto* column = new QWidget();
    column->setAttribute(Qt::WA_TranslucentBackground);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(24, 56, 24, 24);
    col->setSpacing(0);
    col->addStretch(1);
    card_ = new WrapShareCard(m);
    card_->setObjectName(QStringLiteral("wrapShareCard"));
    auto* cardBox = new MaxWidthBox(card_, [](const QWidget*) { return 440.0; });
    col->addWidget(cardBox);
    col->addSpacing(28);
    auto* share = new TavixButton(TavixButton::Kind::Filled, icons::share, QStringLiteral("SHARE YOUR WRAP"));
    share->setFillColor(colors::accent());
    share->setTextColor(QColor(Qt::black));
    share->setLabelStyle(
        [](const QWidget* w) { return Theme::of(w).elevatedButton.textStyle.withSpacing(1.2); });
    share->setRadius(14);
    share->setFullWidth(true);
    share->setObjectName(QStringLiteral("shareWrap"));
    share_ = share;
    col->addWidget(new MaxWidthBox(share, [](const QWidget*) { return 440.0; }));
    col->addStretch(1);
    scroll->setWidget(column);
    // Has to follow setWidget, which switches the column's background fill on; the fill would
    // cover the slide's own colour.
    column->setAutoFillBackground(false);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
    connect(share, &QAbstractButton::clicked, this, &SummarySlide::shareRequested);
}

void SummarySlide::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), argb(0xFF070A0D));
}

}  // namespace tavix
