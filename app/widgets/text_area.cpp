/*
 * Sets up a borderless plain-text editor inside the shared input box and sizes both by a line
 * count. The constructor builds the editor and its layout, then calls restyle(), which recomputes
 * margins, font, palette and the two fixed heights together.
 */
#include "app/widgets/text_area.h"

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme/colors.h"
#include "engine/ui/media.h"

namespace tavix {

// A count below 1 is raised to 1, so zero or a negative number still leaves one line of height.
TavixTextArea::TavixTextArea(int visibleLines, QWidget* parent)
    : InputBox(parent), lines_(std::max(1, visibleLines)) {
    auto* box = new QVBoxLayout(this);
    edit_ = new QPlainTextEdit(this);
    edit_->setFrameShape(QFrame::NoFrame);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Tab moves to the next widget instead of typing a tab character.
    edit_->setTabChangesFocus(true);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit_->document()->setDocumentMargin(0);
    edit_->viewport()->setAutoFillBackground(false);
    watchEdit(edit_);
    box->addWidget(edit_);
    setFocusProxy(edit_);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(edit_, &QPlainTextEdit::textChanged, this, &TavixTextArea::textChanged);
    restyle();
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
    const QPalette p = editPalette(edit_->palette());
    edit_->setPalette(p);
    edit_->viewport()->setPalette(p);
    const int lineHeight = QFontMetrics(f).lineSpacing();
    // With a line spacing of 20, 2 lines and padV 12, the editor is 44 high and the box 68; both
    // must change together or the text is cut off or sits loose.
    edit_->setFixedHeight(lineHeight * lines_ + 4);
    setFixedHeight(lineHeight * lines_ + 4 + 2 * padV);
    update();
}

}  // namespace tavix
