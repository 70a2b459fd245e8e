#include "app/widgets/tile_list.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/icons.h"

namespace tavix {

namespace {

QFont fontOf(const QWidget* w, double size, int weight, TextStyle::Family fam = TextStyle::Family::Manrope) {
    return TextStyle{fam, R::of(w).sp(size), weight}.font();
}

}  // namespace

ShieldTile::ShieldTile(ShieldTileSpec spec, QWidget* parent)
    : QAbstractButton(parent), spec_(std::move(spec)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(spec_.title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (spec_.onTap) spec_.onTap();
    });
}

QSize ShieldTile::sizeHint() const {
    const R r = R::of(this);
    return {int(r.dp(280)), int(r.dp(66))};
}
QSize ShieldTile::minimumSizeHint() const {
    return {int(R::of(this).dp(160)), sizeHint().height()};
}

void ShieldTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R r = R::of(this);
    const double pad = r.dp(14), badge = r.dp(36);
    if (isDown()) p.fillRect(rect(), TavixPalette::tavixSurfaceHigh(this));
    const QColor accent = spec_.accent.value_or(TavixPalette::tavixOnSurfaceVariant(this));
    const QRectF b(pad, (height() - badge) / 2, badge, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(accent, 0.14));
    p.drawRoundedRect(b, r.dp(10), r.dp(10));
    ui::paintIcon(p, b, spec_.icon, r.dp(18), accent);

    const double chevron = r.dp(20);
    double right = width() - pad - chevron;
    ui::paintIcon(p, QRectF(right, 0, chevron, height()), icons::chevronRight, r.dp(18),
                  TavixPalette::tavixOnSurfaceVariant(this));
    const QFont valueFont = fontOf(this, 13, 700);
    if (spec_.value && !spec_.value->isEmpty()) {
        const double maxW = window()->width() * 0.28;
        QFontMetrics fm(valueFont);
        const QString shown = fm.elidedText(*spec_.value, Qt::ElideRight, int(maxW));
        const double w = fm.horizontalAdvance(shown);
        right -= r.dp(6) + w;
        p.setFont(valueFont);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(QRectF(right, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignRight, shown);
    }
    const double textX = b.right() + r.dp(12);
    const double textW = std::max(10.0, right - r.dp(8) - textX);
    const QFont tf = fontOf(this, 15, 700), sf = fontOf(this, 12.5, 500);
    QFontMetrics tfm(tf), sfm(sf);
    const double total = tfm.height() + r.dp(2) + sfm.height();
    const double top = (height() - total) / 2;
    p.setFont(tf);
    p.setPen(TavixPalette::tavixOnSurface(this));
    p.drawText(QRectF(textX, top, textW, tfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tfm.elidedText(spec_.title, Qt::ElideRight, int(textW)));
    p.setFont(sf);
    p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
    p.drawText(QRectF(textX, top + tfm.height() + r.dp(2), textW, sfm.height()),
               Qt::AlignLeft | Qt::AlignVCenter, sfm.elidedText(spec_.subtitle, Qt::ElideRight, int(textW)));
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
    const QRectF box = QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
    p.setBrush(TavixPalette::tavixSurface(this));
    p.drawRoundedRect(box, r.dp(14), r.dp(14));
    p.setPen(QPen(TavixPalette::tavixDivider(this), 1));
    for (int i = 1; i < tiles_.size(); ++i) {
        const double y = box_->y() + tiles_[i]->y() - 0.5;
        p.drawLine(QPointF(box.left() + r.dp(56), y), QPointF(box.right(), y));
    }
}

}  // namespace tavix
