/*
 * Lays out and paints navigation rows and the rounded box that groups them. A tile's title and
 * subtitle are child labels, while its badge, icon, value and chevron are painted directly.
 * shownValue() and textSpan() supply the shared measurements: height calculation, label placement
 * and painting rely on them, so a changed padding or icon size has to be changed in each of those
 * places. The group paints the box and the dividers behind its tiles.
 */
#include "app/widgets/tile_list.h"

#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/icons.h"

namespace tavix {

namespace {

// The value is measured and drawn with this same font; using another in either place would make it
// overlap the title or leave a gap.
QFont fontOf(const QWidget* w, double size, int weight, TextStyle::Family fam = TextStyle::Family::Manrope) {
    return TextStyle{fam, R::of(w).sp(size), weight}.font();
}

}  // namespace

ShieldTile::ShieldTile(ShieldTileSpec spec, QWidget* parent)
    : QAbstractButton(parent), spec_(std::move(spec)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(spec_.title);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A narrower tile may wrap its subtitle onto more lines, so layouts must ask for the height at
    // the given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    title_ = new KitText(spec_.title, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(15), 700}.withColor(TavixPalette::tavixOnSurface(w));
    }, this);
    title_->setWordWrap(false);
    subtitle_ = new KitText(spec_.subtitle, [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(12.5), 500}.withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    }, this);
    subtitle_->setVisible(!spec_.subtitle.isEmpty());
    // Presses on the labels fall through to the button, so the whole row is clickable.
    for (QWidget* t : {static_cast<QWidget*>(title_), static_cast<QWidget*>(subtitle_)})
        t->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (spec_.onTap) spec_.onTap();
    });
}

QString ShieldTile::shownValue() const {
    if (!spec_.value || spec_.value->isEmpty()) return {};
    // The value gets at most 28% of the window's width, not the tile's: in a window 1000 wide it
    // is elided beyond 280. A missing or empty value gives an empty string, which callers take as
    // nothing to draw.
    return QFontMetrics(fontOf(this, 13, 700)).elidedText(*spec_.value, Qt::ElideRight, int(window()->width() * 0.28));
}

// Left and width of the texts at a width: between the badge and the value (or the chevron).
std::pair<double, double> ShieldTile::textSpan(int w) const {
    // At 1 pixel per dp and width 400, x is 14 + 36 + 12 = 62 and right is 366, leaving 296 for
    // the texts. A value 50 wide moves right to 310 and leaves 240. The width never drops below
    // 10, even in a very narrow tile.
    const R r = R::of(this);
    const double pad = r.dp(14), badge = r.dp(36);
    double right = w - pad - r.dp(20);
    const QString value = shownValue();
    if (!value.isEmpty()) right -= r.dp(6) + QFontMetrics(fontOf(this, 13, 700)).horizontalAdvance(value);
    const double x = pad + badge + r.dp(12);
    return {x, std::max(10.0, right - r.dp(8) - x)};
}

// The title over the subtitle, which wraps.
int ShieldTile::textHeight(int w) const {
    const int textW = int(textSpan(w).second);
    // isVisibleTo() counts the subtitle before the window is on screen; isVisible() would leave it
    // out of early height requests.
    const int sub = subtitle_->isVisibleTo(this) ? int(R::of(this).dp(2)) + subtitle_->heightForWidth(textW) : 0;
    return title_->sizeHint().height() + sub;
}

int ShieldTile::heightForWidth(int w) const {
    const R r = R::of(this);
    // Text 50 high plus 10 above and below needs 70; text 40 high would need 60 and gets the
    // minimum of 66.
    return std::max(int(r.dp(66)), textHeight(w) + int(2 * r.dp(10)));
}

QSize ShieldTile::sizeHint() const {
    const int w = int(R::of(this).dp(280));
    return {w, heightForWidth(w)};
}
QSize ShieldTile::minimumSizeHint() const {
    return {int(R::of(this).dp(160)), int(R::of(this).dp(66))};
}

void ShieldTile::resizeEvent(QResizeEvent*) {
    const auto [x, textW] = textSpan(width());
    // Centres the text block: 50 of text in a height of 70 starts at 10.
    const int top = (height() - textHeight(width())) / 2;
    const int th = title_->sizeHint().height();
    title_->setGeometry(int(x), top, int(textW), th);
    subtitle_->setGeometry(int(x), top + th + int(R::of(this).dp(2)), int(textW), subtitle_->heightForWidth(int(textW)));
    // When the current height is too small for the wrapped text at this width, the layout is asked
    // to measure again.
    if (height() < heightForWidth(width())) updateGeometry();
}

void ShieldTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double pad = r.dp(14), badge = r.dp(36);
    if (isDown()) p.fillRect(rect(), TavixPalette::tavixSurfaceHigh(this));
    // Without an accent, the badge and its icon use the muted text colour.
    const QColor accent = spec_.accent.value_or(TavixPalette::tavixOnSurfaceVariant(this));
    const QRectF b(pad, (height() - badge) / 2, badge, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(accent, 0.14));
    p.drawRoundedRect(b, r.dp(10), r.dp(10));
    ui::paintIcon(p, b, spec_.icon, r.dp(18), accent);

    const double chevron = r.dp(20);
    const double right = width() - pad - chevron;
    ui::paintIcon(p, QRectF(right, 0, chevron, height()), icons::chevronRight, r.dp(18),
                  TavixPalette::tavixOnSurfaceVariant(this));
    const QString value = shownValue();
    if (!value.isEmpty()) {
        const QFont valueFont = fontOf(this, 13, 700);
        const double w = QFontMetrics(valueFont).horizontalAdvance(value);
        p.setFont(valueFont);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        // One extra pixel of width leaves room for rounding in the measured text.
        p.drawText(QRectF(right - r.dp(6) - w, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignRight, value);
    }
}

// ---- ShieldTileGroup ----

ShieldTileGroup::ShieldTileGroup(const QString& title, std::vector<ShieldTileSpec> tiles, QWidget* parent)
    : KitWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(int(R::of(this).dp(8)));
    auto* label = new KitText(title.toUpper(), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(11.5),
                         800,
                         1.4,
                         0,
                         TavixPalette::tavixOnSurfaceVariant(w)};
    });
    col->addWidget(label);
    label->setVisible(!title.isEmpty());  // an untitled group starts with its first tile
    box_ = new QWidget(this);
    box_->setAttribute(Qt::WA_TranslucentBackground);
    auto* inner = new QVBoxLayout(box_);
    inner->setContentsMargins(0, 0, 0, 0);
    // This one-pixel gap is where the group draws its dividers.
    inner->setSpacing(1);
    for (auto& t : tiles) {
        auto* tile = new ShieldTile(std::move(t), box_);
        tiles_.append(tile);
        inner->addWidget(tile);
    }
    col->addWidget(box_);
}

void ShieldTileGroup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    // Insetting by half a pixel centres the 1-wide outline on whole pixels and keeps it inside the
    // box.
    const QRectF box = QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(box, r.dp(14), r.dp(14));
    p.setPen(QPen(TavixPalette::tavixDivider(this), 1));
    for (int i = 1; i < tiles_.size(); ++i) {
        // Aims at the middle of the gap above the tile: with the box at 30 and the tile at 67, y
        // is 96.5. Starting at 1 leaves no line above the first tile.
        const double y = box_->y() + tiles_[i]->y() - 0.5;
        p.drawLine(QPointF(box.left() + r.dp(56), y), QPointF(box.right(), y));
    }
}

}  // namespace tavix
