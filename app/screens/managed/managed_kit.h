/*
 * Supplies weekday toggling, simple layout containers, a padded card and a tinted label to other
 * pages. The container helpers return widgets without a parent, so the caller has to place them in
 * a layout or give them an owner.
 */
#pragma once
// Small building blocks shared by the managed-mode pages.
#include <QPainter>
#include <algorithm>
#include <cstdint>
#include <vector>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

#include "app/theme/responsive.h"
#include "app/widgets/kit_base.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/icon.h"

namespace tavix::managedkit {

// Adds the weekday (0 = Sunday) when it is missing, else removes it; the list stays in ascending order.
inline void toggleWeekday(std::vector<std::int64_t>& days, std::int64_t day) {
    // With {1, 3}, toggling 2 gives {1, 2, 3} and toggling 3 gives {1}. One match is erased per
    // call, so the list must hold no duplicates: {3, 3} would still contain 3 afterwards. The
    // day's range is not checked.
    auto it = std::find(days.begin(), days.end(), day);
    if (it != days.end())
        days.erase(it);
    else
        days.push_back(day);
    std::sort(days.begin(), days.end());
}

inline QWidget* column(const QList<QWidget*>& items, int spacing) {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(spacing);
    // Null entries are skipped, so callers can pass optional widgets without filtering. The others
    // become children of the box.
    for (QWidget* w : items)
        if (w) v->addWidget(w);
    return box;
}

inline QWidget* row(const QList<QWidget*>& items, int spacing, bool stretchEnd = true) {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    for (QWidget* w : items)
        if (w) h->addWidget(w);
    // The trailing stretch packs the items at the start; without it they share the full width.
    if (stretchEnd) h->addStretch(1);
    return box;
}

inline ObsidianSurface* card(QWidget* child) {
    auto* s = new ObsidianSurface(child);
    s->setPaddingDp(QMarginsF(18, 18, 18, 18));
    return s;
}

// A rounded pill of tinted colour with its text as given (plain text) and an optional leading icon
// in the tint. The text takes the tint where it reads on the pill, else the nearest shade that does.
class Pill : public QWidget {
  public:
    Pill(const QString& text, QColor tint, std::optional<ui::IconGlyph> icon = std::nullopt,
         std::optional<QColor> textColor = std::nullopt)
        : text_(text), tint_(tint), icon_(icon), textColor_(textColor) {
        QFont f = font();
        f.setPixelSize(int(R::of(this).sp(12.5)));
        f.setWeight(QFont::DemiBold);
        setFont(f);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAccessibleName(text);
    }
    QString text() const { return text_; }
    QColor tint() const { return tint_; }
    // Reserves 12 dp on each side, the same inset paintEvent() uses, plus the room for the icon.
    QSize sizeHint() const override {
        QFontMetrics m(font());
        return {m.horizontalAdvance(text_) + int(R::of(this).dp(24)) + iconSpace(),
                m.height() + int(R::of(this).dp(10))};
    }
    // Equal to the size hint, so a tight layout cannot squeeze the text.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = tint_;
        fill.setAlphaF(0.16);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // A radius of half the height makes the ends full semicircles.
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        QRectF box = QRectF(rect()).adjusted(R::of(this).dp(12), 0, -R::of(this).dp(12), 0);
        if (icon_) {
            const double size = QFontMetricsF(font()).height();
            ui::paintIcon(p, QRectF(box.left(), 0, size, height()), *icon_, size, tint_);
            // Moves the text by the same amount sizeHint() added, so it still fits.
            box.setLeft(box.left() + iconSpace());
        }
        p.setFont(font());
        p.setPen(readableTextColor(this, textColor_.value_or(tint_), font().pixelSize(), font().weight()));
        p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text_);
    }

  private:
    // The icon is as tall and wide as a line of text: with a line height of 16 and a gap of 6
    // pixels this gives 22, and 0 without an icon.
    int iconSpace() const {
        if (!icon_) return 0;
        return int(QFontMetricsF(font()).height() + R::of(this).dp(6));
    }
    QString text_;
    QColor tint_;
    std::optional<ui::IconGlyph> icon_;
    std::optional<QColor> textColor_;
};

}  // namespace tavix::managedkit
