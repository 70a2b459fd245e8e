/*
 * Lets the user pick a range of days on a QCalendarWidget and hands it back through the overlay
 * that shows it. Clicks go to pick, which moves start_, end_ and pickingEnd_, and then to refresh,
 * which redraws the highlight, the summary line and the state of the save button from them.
 * restyle only sets theme colours and does not touch the range.
 */
#include "app/widgets/date_range_picker.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/page_text.h"

namespace tavix {

DateRangePicker::DateRangePicker(QDate start, QDate end, QDate first, QDate last, const QString& title,
                                 QWidget* parent)
    : KitWidget(parent), start_(start), end_(end) {
    setObjectName(QStringLiteral("DateRangePicker"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(22, 20, 22, 16);
    col->setSpacing(12);
    col->addWidget(themeText(title, &TextTheme::titleMedium, 800, false));
    summary_ = themeText(QString(), &TextTheme::bodyMedium, 700, false);
    col->addWidget(summary_);
    calendar_ = new QCalendarWidget();
    // The limits come before the selection, since the selected date has to lie within them.
    calendar_->setMinimumDate(first);
    calendar_->setMaximumDate(last);
    calendar_->setGridVisible(false);
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setSelectedDate(start);
    col->addWidget(calendar_);
    restyle();
    connect(calendar_, &QCalendarWidget::clicked, this, [this](QDate d) { pick(d); });
    auto* row = new QHBoxLayout();
    auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("CANCEL"));
    auto* save = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("SAVE"));
    save->setFillColor(colors::accent());
    save->setObjectName(QStringLiteral("saveRange"));
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(save);
    col->addLayout(row);
    save_ = save;
    connect(cancel, &QAbstractButton::clicked, this, [this] { closeTavixOverlay(this); });
    // Repeats the test refresh uses to enable the button, so a half-picked range never closes the
    // dialog.
    connect(save, &QAbstractButton::clicked, this, [this] {
        if (start_.isValid() && end_.isValid() && end_ >= start_)
            closeTavixOverlay(this, QVariant(QVariantList{start_, end_}));
    });
    // Has to come after summary_, calendar_ and save_ are set, as it uses all three.
    refresh();
}

void DateRangePicker::restyle() {
    if (!calendar_) return;
    const QColor on = TavixPalette::tavixOnSurface(this), variant = TavixPalette::tavixOnSurfaceVariant(this);
    const QColor surface = TavixPalette::tavixSurfaceLow(this);
    // The last colour is written as HexArgb because a plain name() drops the alpha that dims the
    // disabled days.
    calendar_->setStyleSheet(
        QStringLiteral(
            "QCalendarWidget QWidget { background: %1; color: %2; alternate-background-color: %1; }"
            "QCalendarWidget QToolButton { background: transparent; color: %2; font-weight: 700; "
            "padding: 4px 8px; border: none; }"
            "QCalendarWidget QMenu { background: %1; color: %2; }"
            "QCalendarWidget QSpinBox { background: %1; color: %2; }"
            "QCalendarWidget QAbstractItemView:enabled { color: %2; selection-background-color: %3; "
            "selection-color: #0B0F14; }"
            "QCalendarWidget QAbstractItemView:disabled { color: %4; }")
            .arg(surface.name(), on.name(), colors::accent().name(),
                 colors::withAlpha(variant, 0.45).name(QColor::HexArgb)));
    QTextCharFormat weekday;
    weekday.setForeground(on);
    // QCalendarWidget paints weekends red by default; this gives them the colour of the other
    // days.
    for (Qt::DayOfWeek d : {Qt::Saturday, Qt::Sunday}) calendar_->setWeekdayTextFormat(d, weekday);
    QTextCharFormat header;
    header.setForeground(variant);
    header.setFontWeight(QFont::DemiBold);
    calendar_->setHeaderTextFormat(header);
}

// pickingEnd_ starts false, so the first tap begins a new range even when one was passed in.
// Tapping 10, then 14 gives 10 to 14; a third tap on 20 starts again with no end. Tapping 10 twice
// gives a one-day range, since only an earlier day restarts.
void DateRangePicker::pick(const QDate& day) {
    if (day < calendar_->minimumDate() || day > calendar_->maximumDate()) return;
    if (!pickingEnd_ || day < start_) {
        start_ = day;
        end_ = QDate();
        pickingEnd_ = true;
    } else {
        end_ = day;
        pickingEnd_ = false;
    }
    refresh();
}

void DateRangePicker::refresh() {
    QTextCharFormat plain;
    // A null date clears the format of every day, without which the previous range would stay
    // highlighted.
    calendar_->setDateTextFormat(QDate(), plain);
    QTextCharFormat inRange;
    inRange.setBackground(colors::withAlpha(colors::accent(), 0.22));
    // Both ends are included; if the end lies before the start the loop does not run.
    if (start_.isValid() && end_.isValid())
        for (QDate d = start_; d <= end_; d = d.addDays(1)) calendar_->setDateTextFormat(d, inRange);
    // Day, month, year without padding, such as 5/3/2024; an end not yet picked shows as an
    // ellipsis.
    auto fmt = [](const QDate& d) {
        return d.isValid() ? QStringLiteral("%1/%2/%3").arg(d.day()).arg(d.month()).arg(d.year())
                           : QStringLiteral("…");
    };
    summary_->setText(fmt(start_) + QStringLiteral(" → ") + fmt(end_));
    save_->setEnabled(start_.isValid() && end_.isValid() && end_ >= start_);
}

}  // namespace tavix
