/*
 * Lays out and paints the block by hand: the texts and the optional button row are child widgets,
 * while the icon is painted into a rectangle kept from the last applied layout. One routine holds
 * the geometry and either just measures or also places things, so the reported height and the real
 * placement follow the same sums. Restyling refreshes the button spacings and lays out again at
 * the current width.
 */
#include "app/widgets/empty_state.h"

#include <QPainter>
#include <algorithm>

#include "app/theme/colors.h"
#include "app/widgets/buttons.h"

namespace tavix {

TavixEmptyState::TavixEmptyState(const EmptyStateOptions& options, QWidget* parent)
    : KitWidget(parent), o_(options) {
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // The style callbacks read o_, the widget's own copy, because they can run after the caller's
    // options are gone.
    title_ = new KitText(
        options.title,
        [this](const QWidget* w) {
            // The compact title scales with the message below it, so it stays the larger of the two.
            if (o_.compact)
                return Theme::of(w)
                    .textTheme.bodySmall.withSize(R::of(w).sp(16))
                    .withWeight(700)
                    .withColor(TavixPalette::tavixOnSurface(w));
            return Theme::of(w).textTheme.titleMedium;
        },
        this);
    message_ = new KitText(
        options.message,
        [this](const QWidget* w) {
            TextStyle s = Theme::of(w).textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w));
            if (o_.compact) s.size = R::of(w).sp(14);
            return s;
        },
        this);
    if (!options.compact) {
        title_->setAlignment(Qt::AlignHCenter);
        message_->setAlignment(Qt::AlignHCenter);
    }
    // A button shows only when both its label and its action are given.
    const bool secondary = !options.secondaryLabel.isEmpty() && options.onSecondary;
    // Testing the callback here lets the click handler below call it unchecked; an empty
    // std::function throws when called.
    const bool primary = !options.actionLabel.isEmpty() && options.onAction;
    if (secondary || primary) {
        buttons_ = new QWidget(this);
        auto* wrap = new WrapLayout(buttons_);
        wrap->setRowAlignment(options.compact ? Qt::AlignLeft : Qt::AlignHCenter);
        if (secondary) {
            secondary_ = new TavixButton(TavixButton::Kind::Outlined, options.secondaryLabel);
            connect(secondary_, &QAbstractButton::clicked, this, [this] { o_.onSecondary(); });
            wrap->addWidget(secondary_);
        }
        if (primary) {
            action_ = new TavixButton(
                options.actionIsPrimary ? TavixButton::Kind::Filled : TavixButton::Kind::Outlined,
                options.actionLabel);
            connect(action_, &QAbstractButton::clicked, this, [this] { o_.onAction(); });
            wrap->addWidget(action_);
        }
    }
    // Comes last because it measures through title_ and message_, which must exist by then.
    restyle();
}

void TavixEmptyState::restyle() {
    if (buttons_) {
        const R m = r();
        // The cast relies on the constructor having given buttons_ a WrapLayout.
        auto* wrap = static_cast<WrapLayout*>(buttons_->layout());
        if (o_.compact)
            wrap->setSpacings(qRound(m.dp(10)), qRound(m.dp(8)));
        else
            wrap->setSpacings(qRound(m.dp(12)), qRound(m.dp(10)));
    }
    // A style change can alter the needed height while the size stays the same, so the parent is
    // told to ask again and the children are placed now, without waiting for a resize event.
    updateGeometry();
    layoutAt(width(), true);
    update();
}

int TavixEmptyState::heightForWidth(int width) const {
    // With apply false layoutAt moves no child and writes no member, so casting away const leaves
    // the widget as it was.
    return const_cast<TavixEmptyState*>(this)->layoutAt(width, false);
}

QSize TavixEmptyState::sizeHint() const {
    return QSize(390, heightForWidth(390));
}

void TavixEmptyState::resizeEvent(QResizeEvent*) {
    layoutAt(width(), true);
}

int TavixEmptyState::layoutAt(int width, bool apply) {
    const R m = r();
    if (o_.compact) {
        const double top = m.dp(6);
        const double icon = m.dp(16);
        const double x = icon + m.dp(12);
        // A widget narrower than the icon column would give a negative text width: 20 wide with x
        // at 28 gives -8, held at 0.
        const int tw = std::max(0, static_cast<int>(width - x));
        double y = top;
        const int th = title_->heightForWidth(tw);
        if (apply) title_->setGeometry(static_cast<int>(x), static_cast<int>(y), tw, th);
        y += th + m.dp(2);
        const int mh = message_->heightForWidth(tw);
        if (apply) message_->setGeometry(static_cast<int>(x), static_cast<int>(y), tw, mh);
        y += mh;
        if (buttons_) {
            y += m.dp(10);
            const int bh = buttons_->layout()->heightForWidth(tw);
            if (apply) buttons_->setGeometry(static_cast<int>(x), static_cast<int>(y), tw, bh);
            y += bh;
        }
        if (apply) iconBox_ = QRectF(0, top + m.dp(2), icon, icon);
        // The taller of text and icon decides, then the top margin is repeated below. With
        // unscaled sizes, a title of 20 and a message of 18 end at 46, past the icon's 24, so the
        // height is 52.
        return static_cast<int>(std::ceil(std::max(y, top + m.dp(2) + icon) + top));
    }
    // Full layout: centred, at most 390 wide.
    const int cw = std::min(width, 390);
    // At a width of 500 the column is 390 wide and starts at 55; at 390 or less it starts at 0.
    const double x0 = (width - cw) / 2.0;
    double y = 0;
    const double box = m.dp(64);
    if (apply) iconBox_ = QRectF((width - box) / 2.0, 0, box, box);
    y += box + m.dp(18);
    const int th = title_->heightForWidth(cw);
    if (apply) title_->setGeometry(static_cast<int>(x0), static_cast<int>(y), cw, th);
    y += th + m.dp(8);
    const int mh = message_->heightForWidth(cw);
    if (apply) message_->setGeometry(static_cast<int>(x0), static_cast<int>(y), cw, mh);
    y += mh;
    if (buttons_) {
        y += m.dp(20);
        const int bh = buttons_->layout()->heightForWidth(cw);
        if (apply) buttons_->setGeometry(static_cast<int>(x0), static_cast<int>(y), cw, bh);
        y += bh;
    }
    return static_cast<int>(std::ceil(y));
}

void TavixEmptyState::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = r();
    if (o_.compact) {
        ui::paintIcon(p, iconBox_, o_.icon, m.dp(16), TavixPalette::tavixOnSurfaceVariant(this));
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(colors::accent(), 0.12));
    p.drawRoundedRect(iconBox_, 2, 2);
    ui::paintIcon(p, iconBox_, o_.icon, m.dp(26), colors::accent());
}

}  // namespace tavix
