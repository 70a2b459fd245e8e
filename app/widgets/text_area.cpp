#include "app/widgets/text_area.h"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme/colors.h"
#include "engine/ui/media.h"

namespace tavix {

TavixTextArea::TavixTextArea(int visibleLines, QWidget* parent)
    : KitWidget(parent), lines_(std::max(1, visibleLines)) {
    focusColor_ = colors::accent();
    auto* box = new QVBoxLayout(this);
    edit_ = new QPlainTextEdit(this);
    edit_->setFrameShape(QFrame::NoFrame);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setTabChangesFocus(true);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit_->document()->setDocumentMargin(0);
    edit_->viewport()->setAutoFillBackground(false);
    edit_->installEventFilter(this);
    box->addWidget(edit_);
    setFocusProxy(edit_);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(edit_, &QPlainTextEdit::textChanged, this, &TavixTextArea::textChanged);
    restyle();
}

void TavixTextArea::setFocusColor(const QColor& color) {
    focusColor_ = color;
    update();
}

QColor TavixTextArea::hintColor() const {
    const QColor fill = TavixPalette::tavixSurfaceLow(this);
    return colors::composite(
        colors::readableShade(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.62), fill, 4.5),
        fill);
}

void TavixTextArea::restyle() {
    const R m = r();
    const int padH = qRound(m.dp(16));
    const int padV = qRound(m.dp(12));
    layout()->setContentsMargins(padH, padV, padH, padV);
    const TextStyle st =
        theme().textTheme.bodyMedium.withColor(TavixPalette::tavixOnSurface(this)).withSize(m.sp(16));
    const QFont f = st.font(ui::MediaInfo::instance().textScale());
    edit_->setFont(f);
    QPalette p = edit_->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Window, Qt::transparent);
    p.setColor(QPalette::Text, TavixPalette::tavixOnSurface(this));
    p.setColor(QPalette::PlaceholderText, hintColor());
    p.setColor(QPalette::Highlight, colors::withAlpha(focusColor_, 0.45));
    p.setColor(QPalette::HighlightedText, TavixPalette::tavixOnSurface(this));
    edit_->setPalette(p);
    edit_->viewport()->setPalette(p);
    const int lineHeight = QFontMetrics(f).lineSpacing();
    edit_->setFixedHeight(lineHeight * lines_ + 4);
    setFixedHeight(lineHeight * lines_ + 4 + 2 * padV);
    update();
}

bool TavixTextArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return false;
}

void TavixTextArea::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = edit_->hasFocus();
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setBrush(TavixPalette::tavixSurfaceLow(this));
    p.setPen(focused ? QPen(focusColor_, 1.5) : QPen(TavixPalette::tavixOutline(this), 1));
    p.drawRoundedRect(box, 2, 2);
}

}  // namespace tavix
