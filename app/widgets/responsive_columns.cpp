/*
 * Cards are dealt round-robin into a row of columns: card i goes to column i % n. A new list of
 * cards ends in one of three ways, chosen by ResponsiveColumns::setChildren: nothing happens,
 * cards are swapped in place, or the whole row is torn down and dealt again. With independent
 * scrolling, a scroll bar change first updates the active section, which may remake the pinned
 * header, and then restarts a timer that settles the list. cards_, dealt_ and columns_ describe
 * the same deal and have to change together. Cards that live on must leave a column before it is
 * deleted, since a Qt parent destroys its children.
 */
#include "app/widgets/responsive_columns.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QAbstractButton>
#include <algorithm>
#include <QVBoxLayout>
#include <cmath>

namespace tavix {

SpacerBox::SpacerBox(int height, QWidget* parent) : QWidget(parent) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// ---- section

ResponsiveColumnSection::ResponsiveColumnSection(std::function<QWidget*()> header, QWidget* body,
                                                 QWidget* parent)
    : KitWidget(parent), headerFn_(std::move(header)), body_(body) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    headerBox_ = new QWidget(this);
    auto* hl = new QVBoxLayout(headerBox_);
    hl->setContentsMargins(0, 0, 0, 0);
    header_ = makeHeader();
    // With no header the box stays in the layout, empty, so it still takes its minimum height in a
    // column.
    if (header_) hl->addWidget(header_);
    layout_->addWidget(headerBox_);
    layout_->addWidget(body_);
}

void ResponsiveColumnSection::setColumnMode(bool inColumn, bool showHeader, int spacing) {
    // 54 high in a column, or as high as a header that needs more (it is never cut off).
    headerBox_->setMinimumHeight(inColumn ? 54 : 0);
    headerBox_->setSizePolicy(QSizePolicy::Preferred, inColumn ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    headerBox_->setVisible(showHeader);
    layout_->setSpacing(inColumn && showHeader ? spacing : 0);
}

// ---- independent column

IndependentColumn::IndependentColumn(const QList<QWidget*>& children, int spacing, QWidget* parent)
    : QWidget(parent), spacing_(spacing) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(spacing);
    pinBox_ = new QWidget(this);
    pinBox_->setMinimumHeight(54);  // or as high as a header that needs more
    pinBox_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* pl = new QVBoxLayout(pinBox_);
    pl->setContentsMargins(0, 0, 0, 0);
    v->addWidget(pinBox_);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listBody_ = new QWidget();
    listLayout_ = new QVBoxLayout(listBody_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(spacing);
    // This stretch stays the last item for good: it keeps a short list at the top, and setChildren
    // inserts before it and stops clearing when it is the one left.
    listLayout_->addStretch(1);
    scroll_->setWidget(listBody_);
    styleScrollArea(scroll_, this, true);
    v->addWidget(scroll_, 1);
    rest_ = new QTimer(this);
    rest_->setSingleShot(true);
    rest_->setInterval(120);
    // Fires 120 ms after the last scroll change, because each change restarts it. The setValue
    // below is such a change too; the next firing finds the list already at rest and the cycle
    // ends.
    connect(rest_, &QTimer::timeout, this, [this] {
        QScrollBar* bar = scroll_->verticalScrollBar();
        // While the user holds the handle the list must not move under it, so the timer only waits
        // again.
        if (bar->isSliderDown()) return rest_->start();
        const int v = restingValue(bar->value(), direction_);
        if (v != bar->value()) bar->setValue(v);
    });
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        // The direction is taken before lastValue_ is overwritten; restingValue needs it after the
        // scrolling has stopped.
        if (v != lastValue_) direction_ = v > lastValue_ ? 1 : -1;
        lastValue_ = v;
        updateActive();
        rest_->start();
    });
    setChildren(children);
}

// Moves value step by step until no text is cut. With texts at 100-119 and 110-139 and value 105,
// going down gives 120, which cuts the second text, then 140; going up gives 100 at once.
int IndependentColumn::restingValue(int value, int direction) const {
    // The texts of the list: labels, and buttons that paint their own.
    QList<QRect> texts;
    // Taller texts are left out, as clearing one would move the list by more than a third of the
    // view.
    const int tallest = scroll_->viewport()->height() / 3;
    for (QWidget* w : listBody_->findChildren<QWidget*>()) {
        // A button holding a PlainText is not counted itself, since that label is found on its
        // own.
        const bool text = qobject_cast<ui::PlainText*>(w) ||
                          (qobject_cast<QAbstractButton*>(w) && !w->findChild<ui::PlainText*>());
        if (!text || !w->isVisibleTo(listBody_) || w->height() > tallest) continue;
        texts << QRect(w->mapTo(listBody_, QPoint()), w->size());
    }
    const int end = scroll_->verticalScrollBar()->maximum();
    auto rest = [&](int dir) {
        int y = value;
        // Leaving one text can land inside a neighbour, hence the repeats; the cap bounds the work
        // when many texts overlap in a chain.
        for (int round = 0; round < 16; ++round) {
            int next = y;
            for (const QRect& r : texts)
                if (r.top() < y && y <= r.bottom()) next = dir > 0 ? std::max(next, r.bottom() + 1) : std::min(next, r.top());
            if (next == y) break;
            y = next;
        }
        return y;
    };
    int y = rest(direction >= 0 ? 1 : -1);
    // The list cannot scroll past its end, so the search starts over from value, backwards. In the
    // example above an end of 130 turns 140 into 100.
    if (y > end) y = rest(-1);
    // std::clamp needs its upper bound to be no lower than the lower one, which the inner max
    // ensures.
    return std::clamp(y, 0, std::max(0, end));
}

void IndependentColumn::setChildren(const QList<QWidget*>& children) {
    children_.clear();
    sections_.clear();
    // Deleting a layout item leaves its widget alive. Cards that are dropped have to be moved out
    // of the list by the caller, as replaceCards does.
    while (listLayout_->count() > 1) {
        QLayoutItem* item = listLayout_->takeAt(0);
        delete item;
    }
    int k = 0;
    for (QWidget* c : children) {
        children_ << c;
        listLayout_->insertWidget(listLayout_->count() - 1, c);
        c->show();
        if (auto* s = qobject_cast<ResponsiveColumnSection*>(c)) {
            sections_ << s;
            // The first section's header is hidden because the pinned box shows it when the list
            // is at the top. k counts sections alone, so a plain card ahead of them makes no
            // difference.
            s->setColumnMode(true, k > 0, spacing_);
            ++k;
        }
    }
    pinBox_->setVisible(!sections_.isEmpty());
    // A change of the children keeps the active index only when it still names a section.
    if (active_ >= sections_.size()) active_ = 0;
    setPinned();
}

QList<QWidget*> IndependentColumn::children() const {
    QList<QWidget*> out;
    for (const auto& c : children_)
        if (c) out << c;
    return out;
}

void IndependentColumn::setPinned() {
    // A header shown may change the list's height, and with its scroll the active section: the
    // header of that one is put in place once this one is (a few rounds at most, should two
    // sections' headers take turns).
    if (pinning_) {
        // A nested call only leaves a note for the loop already running; remaking the header here
        // would delete the one that loop is placing.
        repin_ = true;
        return;
    }
    pinning_ = true;
    for (int round = 0; round < 4; ++round) {
        repin_ = false;
        delete pinned_;
        pinned_ = nullptr;
        // value() gives a null pointer for an index out of range, and a QPointer is null once its
        // section is destroyed; either way the box is left without a header.
        if (sections_.isEmpty() || !sections_.value(active_)) break;
        pinned_ = sections_[active_]->makeHeader();
        if (pinned_) {
            pinBox_->layout()->addWidget(pinned_);
            pinned_->show();
        }
        if (!repin_) break;
    }
    pinning_ = false;
}

// The active section is the last one whose top has reached the top of the list, with one pixel of
// slack. With the list at 200 and sections at -150, 201 and 640, that is index 1; when none has
// reached it, index 0.
void IndependentColumn::updateActive() {
    if (sections_.isEmpty() || !listBody_->isVisible()) return;
    // Both tops are in global coordinates, so the scroll offset is already part of the comparison.
    const int listTop = scroll_->viewport()->mapToGlobal(QPoint(0, 0)).y();
    int next = 0;
    for (int k = 0; k < sections_.size(); ++k) {
        ResponsiveColumnSection* s = sections_[k];
        if (!s || !s->isVisible()) continue;
        const int top = s->mapToGlobal(QPoint(0, 0)).y();
        if (top <= listTop + 1) next = k;
    }
    if (next != active_) {
        active_ = next;
        setPinned();
    }
}

// ---- columns

ResponsiveColumns::ResponsiveColumns(const QList<QWidget*>& children, double spacing, bool independent,
                                     QWidget* parent)
    : KitWidget(parent), spacing_(spacing), independent_(independent) {
    // The layout must be installed before setChildren, since distribute adds the row to it. row_
    // is still null then, so even an empty list gets its first deal.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    setChildren(children);
}

void ResponsiveColumns::setChildren(const QList<QWidget*>& children) {
    QList<QWidget*> next;
    for (QWidget* c : children) {
        if (!c) continue;
        if (qobject_cast<SpacerBox*>(c)) {
            // Spacers are consumed: the caller must not use one again after passing it in.
            c->deleteLater();
            continue;
        }
        next << c;
    }
    // cards() leaves out destroyed cards, so a size other than that of cards_ means one has died
    // and the columns must be dealt again.
    const QList<QWidget*> now = cards();
    // The same cards in the same order: nothing to deal again.
    if (row_ && next == now && now.size() == cards_.size()) return;
    // As many cards as before: the replaced ones take their predecessors' places in the columns.
    bool inPlace = row_ && next.size() == now.size() && now.size() == cards_.size();
    // A card that only moved, or is listed twice, cannot be swapped in place. From A B C, the list
    // A D C is a swap, while B A C is dealt again.
    for (int i = 0; inPlace && i < next.size(); ++i)
        if (next[i] != now[i] && (now.contains(next[i]) || next.indexOf(next[i]) != i)) inPlace = false;
    if (inPlace) {
        replaceCards(now, next);
        return;
    }
    // Cards missing from the new list stay in their old column and are destroyed with it in
    // distribute; those kept are moved out here first.
    cards_.clear();
    for (QWidget* c : next) {
        c->setParent(this);
        c->hide();
        cards_ << c;
    }
    distribute(true);
}

// Needs a row already dealt, so n is at least 1, and lists of equal length.
void ResponsiveColumns::replaceCards(const QList<QWidget*>& now, const QList<QWidget*>& next) {
    const int n = static_cast<int>(columns_.size());
    const int gap = static_cast<int>(std::round(spacing_));
    std::vector<bool> changed(static_cast<size_t>(n), false);
    for (int i = 0; i < next.size(); ++i) {
        QWidget* old = now[i];
        QWidget* card = next[i];
        cards_[i] = card;
        if (old == card) continue;
        const auto col = static_cast<size_t>(i % n);
        QList<QWidget*>& dealt = dealt_[col];
        const qsizetype at = dealt.indexOf(old);
        if (at >= 0) dealt[at] = card;
        changed[col] = true;
        if (!independentNow_) {
            card->setParent(columns_[col]);
            if (auto* s = qobject_cast<ResponsiveColumnSection*>(card)) s->setColumnMode(false, true, gap);
            // replaceWidget hands back the old layout item, which is ours to delete; the old card
            // itself survives.
            delete columns_[col]->layout()->replaceWidget(old, card);
            card->show();
        }
        old->hide();
        // The replaced card is kept, hidden, as a child of this widget, and so is out of the list
        // before that list is refilled below.
        old->setParent(this);
    }
    // Refilled once per changed column, however many of its cards were replaced. The cast holds
    // because distribute creates IndependentColumns exactly when independentNow_ is set.
    if (independentNow_)
        for (int c = 0; c < n; ++c)
            if (changed[static_cast<size_t>(c)])
                static_cast<IndependentColumn*>(columns_[static_cast<size_t>(c)])
                    ->setChildren(dealt_[static_cast<size_t>(c)]);
    updateGeometry();
}

QList<QWidget*> ResponsiveColumns::cards() const {
    QList<QWidget*> out;
    for (const auto& c : cards_)
        if (c) out << c;
    return out;
}

QList<QWidget*> ResponsiveColumns::column(int i) const {
    return i >= 0 && i < static_cast<int>(dealt_.size()) ? dealt_[static_cast<size_t>(i)] : QList<QWidget*>();
}

QWidget* ResponsiveColumns::columnWidget(int i) const {
    return i >= 0 && i < static_cast<int>(columns_.size()) ? columns_[static_cast<size_t>(i)] : nullptr;
}

void ResponsiveColumns::restyle() {
    distribute(false);
}

void ResponsiveColumns::distribute(bool force) {
    const R m = r();
    const QList<QWidget*> all = cards();
    // One card, or none, gets a single column at full width. Five cards over three columns are
    // dealt as 0 3, 1 4 and 2.
    const int n = (m.gridColumns() > 1 && all.size() > 1) ? m.gridColumns() : 1;
    const bool indep = independent_ && n > 1 && m.w() >= 900;
    // A restyle that changes neither the count nor the mode keeps the columns, and with them their
    // scroll positions.
    if (!force && n == n_ && indep == independentNow_) return;
    n_ = n;
    independentNow_ = indep;
    const int gap = static_cast<int>(std::round(spacing_));
    // Take the cards out of the old columns before those go.
    for (QWidget* c : all) {
        c->hide();
        c->setParent(this);
    }
    if (row_) {
        layout()->removeWidget(row_);
        delete row_;
        row_ = nullptr;
    }
    columns_.clear();
    dealt_.assign(static_cast<size_t>(n), {});
    for (int i = 0; i < all.size(); ++i) dealt_[static_cast<size_t>(i % n)] << all[i];
    row_ = new QWidget(this);
    auto* h = new QHBoxLayout(row_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
    for (int i = 0; i < n; ++i) {
        QWidget* col = nullptr;
        if (indep) {
            col = new IndependentColumn(dealt_[static_cast<size_t>(i)], gap);
        } else {
            col = new QWidget();
            auto* v = new QVBoxLayout(col);
            v->setContentsMargins(0, 0, 0, 0);
            v->setSpacing(gap);
            for (QWidget* c : dealt_[static_cast<size_t>(i)]) {
                if (auto* s = qobject_cast<ResponsiveColumnSection*>(c)) s->setColumnMode(false, true, gap);
                v->addWidget(c);
                c->show();
            }
            v->addStretch(1);
        }
        // Ignoring the content's width, together with the equal stretch below, gives columns of
        // the same width whatever they hold.
        col->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        columns_.push_back(col);
        h->addWidget(col, 1, Qt::Alignment());
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(row_);
    row_->show();
    updateGeometry();
}

}  // namespace tavix
