/*
 * Lays out a page by hand: a header across the top, and under it a notice host whose column holds
 * a status line, the body and a bottom bar, with a button that may float above them. Both widgets
 * split the work the same way: restyle() applies what depends on the window class (fonts lines,
 * margins, button sizes) and ends in arrange(), which sets child geometry; a plain resize runs
 * arrange() alone. A header change that can alter its height is announced by heightChanged, on
 * which the page moves the area below. Replaced buttons, bars and bodies are dropped with
 * deleteLater().
 */
#include "app/widgets/obsidian_scaffold.h"

#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/theme/colors.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/notice_host.h"

namespace tavix {

// ---- header

ObsidianFixedAppBar::ObsidianFixedAppBar(const QString& eyebrow, const QString& title, QWidget* parent)
    : KitWidget(parent) {
    // The style is a function of the widget, not a fixed value, because colour and size depend on
    // the theme and on the width class of the window it sits in.
    eyebrow_ = new KitText(
        eyebrow,
        [](const QWidget* w) {
            const R m = R::of(w);
            const TextTheme& t = Theme::of(w).textTheme;
            if (m.isDesktop()) return t.labelSmall.withColor(colors::accent()).withSize(11).withSpacing(1.25);
            return t.labelLarge.withColor(TavixPalette::tavixOnSurfaceVariant(w))
                .withSize(m.sp(m.isCompactPhone() ? 11 : 13))
                .withSpacing(0);
        },
        this);
    title_ = new KitText(
        title,
        [](const QWidget* w) {
            const R m = R::of(w);
            const TextTheme& t = Theme::of(w).textTheme;
            if (m.isDesktop())
                return t.headlineMedium.withColor(TavixPalette::tavixOnSurface(w))
                    .withSize(25)
                    .withHeight(1.0);
            return t.headlineSmall.withColor(TavixPalette::tavixOnSurface(w))
                .withWeight(800)
                .withSize(m.sp(m.isCompactPhone() ? 25 : 30))
                .withHeight(1.05);
        },
        this);
    // A page with no name of its own is called by its title.
    ui::markPageTitle(title_);
    // The box has no parent layout, so arrange() places it by geometry. Its own layout must stay a
    // WrapLayout: setActions() and restyle() cast to that type unchecked.
    actionsBox_ = new QWidget(this);
    auto* wrap = new WrapLayout(actionsBox_);
    wrap->setRowAlignment(Qt::AlignRight);
    // An action shown or hidden later (a page that learns what it holds) gets its room at once.
    actionsBox_->installEventFilter(this);
    // Must come last: restyle() uses the eyebrow, the title and the actions box without testing
    // them for null.
    restyle();
}

// With no parent layout to react to the box's changed size hint, its LayoutRequest is the cue to
// place everything again. The event is only observed, so the box still handles it itself.
bool ObsidianFixedAppBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == actionsBox_ && event->type() == QEvent::LayoutRequest) arrange();
    return KitWidget::eventFilter(watched, event);
}

// New text needs only a new arrangement: preferredHeight() depends on the window, the subtitle's
// presence and the toolbar, not on how long the text is.
void ObsidianFixedAppBar::setEyebrow(const QString& eyebrow) {
    eyebrow_->setText(eyebrow), arrange();
}
void ObsidianFixedAppBar::setTitle(const QString& title) {
    title_->setText(title), arrange();
}

// No value removes the subtitle, while an empty string still counts as one and keeps the taller
// header. The old widget is deleted at once and the pointer cleared, since the rest of the class
// tests subtitle_ for null to choose height and layout.
void ObsidianFixedAppBar::setSubtitle(std::optional<QString> subtitle) {
    if (!subtitle) {
        delete subtitle_;
        subtitle_ = nullptr;
    } else if (!subtitle_) {
        subtitle_ = new KitText(
            *subtitle,
            [](const QWidget* w) {
                const R m = R::of(w);
                const TextTheme& t = Theme::of(w).textTheme;
                if (m.isDesktop())
                    return t.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w))
                        .withSize(13)
                        .withHeight(1.2);
                return t.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w))
                    .withSize(m.sp(m.isCompactPhone() ? 13 : 15))
                    .withHeight(1.25);
            },
            this);
        // A child created after its parent is already on screen stays hidden until it is shown
        // explicitly.
        subtitle_->show();
    } else {
        subtitle_->setText(*subtitle);
    }
    // restyle() sets the new fixed height first, so that whoever handles heightChanged finds the
    // header already up to date.
    restyle();
    emit heightChanged();
}

// The header becomes the button's parent and drops the previous one; null leaves no leading
// button. deleteLater() lets a button be replaced from within its own click handler.
void ObsidianFixedAppBar::setLeading(ObsidianIconButton* leading) {
    if (leading_ && leading_ != leading) leading_->deleteLater();
    leading_ = leading;
    if (leading_) {
        leading_->setParent(this);
        leading_->show();
    }
    restyle();
    emit heightChanged();
}

// Replaces the whole list. Widgets present in both lists survive, the others are deleted later;
// entries must not be null, as they are shown without a test.
void ObsidianFixedAppBar::setActions(const QList<QWidget*>& actions) {
    for (auto& a : actions_)
        if (a && !actions.contains(a.data())) a->deleteLater();
    actions_.clear();
    // Deleting a layout item frees only the layout's record, not the widget, so actions that are
    // kept can be added again in their new order.
    auto* wrap = static_cast<WrapLayout*>(actionsBox_->layout());
    while (QLayoutItem* item = wrap->takeAt(0)) delete item;
    for (QWidget* a : actions) {
        actions_ << a;
        wrap->addWidget(a);
        a->show();
    }
    restyle();
    emit heightChanged();
}

// On desktop the subtitle shares the title's row, so it adds only 4 pixels; elsewhere it has its
// own lines, and the height also depends on whether there are buttons.
double ObsidianFixedAppBar::preferredHeight() const {
    const R m = r();
    if (m.isDesktop()) return subtitle_ ? 80 : 76;
    return m.appBarHeight(hasToolbar(), subtitle_ != nullptr);
}

void ObsidianFixedAppBar::restyle() {
    const R m = r();
    const bool desktop = m.isDesktop();
    eyebrow_->setWordWrap(!desktop);
    eyebrow_->setMaxLines(desktop ? 1 : 2);
    title_->setWordWrap(!desktop);
    title_->setMaxLines(desktop ? 1 : 2);
    if (subtitle_) {
        subtitle_->setWordWrap(!desktop);
        subtitle_->setMaxLines(desktop ? 1 : 3);
    }
    // Below desktop widths header buttons take the header's button size; on desktop the leading
    // button only shrinks into its 38 box and actions keep their own size.
    for (auto& a : actions_) {
        if (auto* b = qobject_cast<ObsidianIconButton*>(a.data()))
            b->setFitBox(desktop ? 0 : m.appBarActionSize(), true);
    }
    if (leading_) {
        if (desktop)
            leading_->setFitBox(38);
        else
            leading_->setFitBox(m.appBarActionSize(), true);
    }
    auto* wrap = static_cast<WrapLayout*>(actionsBox_->layout());
    const int gap = desktop ? 8 : qRound(m.dp(6));
    wrap->setSpacings(gap, gap);
    // Set after the buttons have their fit box and the layout its gaps, because arrange() reads
    // both the final height and those sizes.
    setFixedHeight(static_cast<int>(std::round(preferredHeight())));
    arrange();
    update();
}

void ObsidianFixedAppBar::resizeEvent(QResizeEvent*) {
    arrange();
}

// Works inwards from both edges: the leading button advances x, the actions reduce the right side,
// and the text gets what remains. On a desktop width of 1200 with a 38 button and actions 100
// wide, x becomes 36 + 38 + 16 = 90, the actions start at 1064 and textW is 1164 - 120 - 90 = 954.
void ObsidianFixedAppBar::arrange() {
    const R m = r();
    const int W = width(), H = height();
    if (m.isDesktop()) {
        const int padH = 36, padV = 10;
        int x = padH;
        const int right = W - padH;
        if (leading_) {
            const int e = qRound(leading_->edge());
            leading_->setGeometry(x, (H - e) / 2, e, e);
            x += e + 16;
        }
        int actionsW = 0;
        if (!actions_.isEmpty()) {
            actionsW = actionsBox_->sizeHint().width();
            const int ah = actionsBox_->sizeHint().height();
            actionsBox_->setGeometry(right - actionsW, (H - ah) / 2, actionsW, ah);
            actionsBox_->show();
            actionsW += 20;
        } else {
            actionsBox_->hide();
        }
        const int textW = std::max(0, right - actionsW - x);
        const int eh = eyebrow_->heightForWidth(textW);
        const int th = title_->heightForWidth(textW);
        const int blockH = eh + 4 + th;
        // Centres the two text rows but never closer to the top than padV. With H = 76, eh = 14
        // and th = 25 the block is 43 high and starts at 16.
        int y = std::max(padV, (H - blockH) / 2);
        const int ew = std::min(eyebrow_->sizeHint().width(), textW);
        eyebrow_->setGeometry(x, y, ew, eh);
        // The rule fills the eyebrow's row from 12 pixels after its text to the end of the text
        // area. If there is no room the rectangle is empty, and paintEvent() draws nothing.
        dividerLine_ = ew + 12 < textW ? QRectF(x + ew + 12, y + eh / 2.0, textW - ew - 12, 1) : QRectF();
        y += eh + 4;
        int tw = std::min(title_->sizeHint().width(), textW);
        if (subtitle_) {
            // The title takes its width first and the subtitle gets the rest after a gap of 16:
            // with textW = 954 and a title of 300 that is 638. It is aligned near the title's
            // bottom edge, and hidden when nothing is left.
            const int sw = std::max(0, textW - tw - 16);
            const int sh = subtitle_->heightForWidth(sw);
            subtitle_->setGeometry(x + tw + 16, y + th - sh - 1, sw, sh);
            subtitle_->setVisible(sw > 0);
        }
        title_->setGeometry(x, y, tw, th);
        return;
    }
    // Clears the rule left from a desktop layout, which would otherwise still be painted after the
    // window is narrowed.
    dividerLine_ = QRectF();
    const int padH = qRound(m.hPad()), padV = qRound(m.dp(10));
    int x = padH;
    const int right = W - padH;
    const int top = padV;
    if (leading_) {
        const int e = qRound(leading_->edge());
        leading_->setGeometry(x, top, e, e);
        x += e + qRound(m.dp(12));
    }
    int actionsW = 0;
    if (!actions_.isEmpty()) {
        // Actions may use 26% of the width, between 52 and 128 pixels: a width of 390 gives 101.
        // Buttons that don't fit in one row wrap, so the height is asked for the width actually
        // granted.
        const int maxBox = static_cast<int>(std::clamp(0.26 * m.w(), 52.0, 128.0));
        const int boxW = std::min(actionsBox_->sizeHint().width(), maxBox);
        const int boxH = actionsBox_->heightForWidth(boxW);
        actionsBox_->setGeometry(right - boxW, top, boxW, boxH);
        actionsBox_->show();
        actionsW = boxW + qRound(m.dp(8));
    } else {
        actionsBox_->hide();
    }
    const int textW = std::max(0, right - actionsW - x);
    int y = top;
    const int eh = eyebrow_->heightForWidth(textW);
    eyebrow_->setGeometry(x, y, textW, eh);
    y += eh + qRound(m.dp(4));
    const int th = title_->heightForWidth(textW);
    title_->setGeometry(x, y, textW, th);
    y += th;
    if (subtitle_) {
        y += qRound(m.dp(6));
        const int sh = subtitle_->heightForWidth(textW);
        subtitle_->setGeometry(x, y, textW, sh);
        // Needed because the desktop branch may have hidden the subtitle for lack of room.
        subtitle_->setVisible(true);
    }
}

void ObsidianFixedAppBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    if (!dividerLine_.isEmpty())
        p.fillRect(dividerLine_, colors::withAlpha(TavixPalette::tavixDivider(this), 0.65));
}

// ---- page

ObsidianScaffold::ObsidianScaffold(const QString& eyebrow, const QString& title, QWidget* body,
                                   QWidget* parent)
    : KitWidget(parent) {
    header_ = new ObsidianFixedAppBar(eyebrow, title, this);
    header_->installEventFilter(this);
    // The header is not in a layout, so its new height reaches the area below only through this
    // signal.
    connect(header_, &ObsidianFixedAppBar::heightChanged, this, [this] { arrange(); });
    host_ = new ui::NoticeHost(this);
    area_ = new QWidget();
    areaLayout_ = new QVBoxLayout(area_);
    areaLayout_->setContentsMargins(0, 0, 0, 0);
    areaLayout_->setSpacing(0);
    host_->setContent(area_);
    statusWrap_ = new QWidget();
    auto* sw = new QVBoxLayout(statusWrap_);
    sw->setSpacing(0);
    statusWrap_->hide();
    areaLayout_->addWidget(statusWrap_, 0);

    scroll_ = new QScrollArea();
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    inner_ = new QWidget();
    inner_->setAutoFillBackground(false);
    innerLayout_ = new QVBoxLayout(inner_);
    innerLayout_->setSpacing(0);
    // The body's holder starts inside the scroll area, which matches the initial true of
    // scrolling_. restyle() moves it only when that flag differs from the wanted state, so the two
    // must agree.
    scroll_->setWidget(inner_);
    areaLayout_->addWidget(scroll_, 1);

    bottomWrap_ = new QWidget();
    auto* bw = new QVBoxLayout(bottomWrap_);
    bw->setSpacing(0);
    bottomWrap_->hide();
    areaLayout_->addWidget(bottomWrap_, 0);

    // Comes after both wrappers exist, because setBody() runs restyle(), which sets the margins of
    // their layouts. A null body becomes an empty widget.
    setBody(body ? body : new QWidget());
    restyle();
}

void ObsidianScaffold::setSubtitle(std::optional<QString> subtitle) {
    header_->setSubtitle(std::move(subtitle));
}
// A newly added control joins the focus chain behind existing ones, so the tab order is set again
// after the header has taken it.
void ObsidianScaffold::setLeading(ObsidianIconButton* leading) {
    header_->setLeading(leading);
    orderStops();
}
void ObsidianScaffold::setActions(const QList<QWidget*>& actions) {
    header_->setActions(actions);
    orderStops();
}

void ObsidianScaffold::orderStops() {
    // The header's controls come first, whenever they were made. Ordered again as the page shows:
    // a page made on its own has no window of its own yet, where its first stop is undefined.
    ui::orderTabStops({header_, host_});
}

void ObsidianScaffold::setBody(QWidget* body) {
    // A body built again keeps the keyboard on the control of the same kind and name.
    if (body_ && body) ui::keepFocusIn(body_.data(), body);
    if (centre_) {
        innerLayout_->removeWidget(centre_);
        centre_->deleteLater();
    }
    body_ = body;
    // Only tablets limit the content width; 1e9 is far beyond any window and so means no limit.
    centre_ = new MaxWidthBox(body, [](const QWidget* w) {
        const R m = R::of(w);
        return m.isTablet() ? m.contentMaxWidth() : 1e9;
    });
    innerLayout_->addWidget(centre_, 1);
    orderStops();
    restyle();
}

void ObsidianScaffold::setBottomPadding(double designLength) {
    bottomPadding_ = designLength;
    restyle();
}

// The button is a child of the page itself, outside the layouts, so it can float over the content;
// it must be raised to stay above the notice host. Null removes it.
void ObsidianScaffold::setFloatingActionButton(QWidget* fab) {
    if (fab_ && fab_ != fab) fab_->deleteLater();
    fab_ = fab;
    if (fab_) {
        fab_->setParent(this);
        fab_->show();
        fab_->raise();
    }
    arrange();
}

void ObsidianScaffold::setScrollOnDesktop(bool on) {
    scrollOnDesktop_ = on;
    restyle();
}

void ObsidianScaffold::setBottomBar(QWidget* bar) {
    auto* bw = static_cast<QVBoxLayout*>(bottomWrap_->layout());
    if (bottomBar_ && bottomBar_ != bar) {
        bw->removeWidget(bottomBar_);
        bottomBar_->deleteLater();
    }
    bottomBar_ = bar;
    if (bar) bw->addWidget(bar);
    // The wrapper has margins of its own, so without a bar it is hidden rather than left empty,
    // where it would still take up room.
    bottomWrap_->setVisible(bar != nullptr);
    restyle();
}

namespace {
// Hidden by its own choice, not only because its parent is not shown yet.
bool explicitlyHidden(const QWidget* w) {
    // A new widget also reports isHidden() before it is first shown. The attribute is set once
    // show() or hide() has been called on it, so both tests together single out a deliberate
    // hide().
    return w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide);
}
}  // namespace

void ObsidianScaffold::setStatusLine(QWidget* line) {
    auto* sw = static_cast<QVBoxLayout*>(statusWrap_->layout());
    if (statusLine_ && statusLine_ != line) {
        statusLine_->removeEventFilter(this);
        sw->removeWidget(statusLine_);
        statusLine_->deleteLater();
    }
    statusLine_ = line;
    if (line) {
        sw->addWidget(line);
        line->installEventFilter(this);
    }
    // The wrapper follows the line's own state, since its top margin would leave a gap above the
    // body if only the line were hidden.
    statusWrap_->setVisible(line && !explicitlyHidden(line));
    restyle();
}

bool ObsidianScaffold::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::Show) orderStops();
    // The "ToParent" events arrive even while the parent is hidden. A plain Show event would not,
    // so a line whose wrapper had been hidden with it could never bring the wrapper back.
    if (watched == statusLine_ &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        statusWrap_->setVisible(!explicitlyHidden(statusLine_));
    return KitWidget::eventFilter(watched, event);
}

bool ObsidianScaffold::bodyScrolls() const {
    return !r().isDesktop() || scrollOnDesktop_;
}

double ObsidianScaffold::headerHeight() const {
    return header_->preferredHeight();
}

// The first matching case wins: a bottom bar leaves a small gap, a desktop body that doesn't
// scroll gets a fixed design gap, and only otherwise does bottomPadding_ count. A value of 40
// gives dp(40), while 120 acts as a marker and is not scaled itself.
double ObsidianScaffold::bottomGap() const {
    const R m = r();
    if (bottomBar_) return m.dp(16);
    if (m.isDesktop() && !scrollOnDesktop_) return m.dp(24);
    return bottomPadding_ == 120 ? m.pageBottomPadding() : m.dp(bottomPadding_);
}

// The sides equal the header's own padding, 36 on desktop and hPad() elsewhere, which keeps the
// body in line with the title.
QMarginsF ObsidianScaffold::bodyInsets() const {
    const R m = r();
    const double side = m.isDesktop() ? 36 : m.hPad();
    const double top = m.isDesktop() ? 28 : m.dp(16);
    return QMarginsF(side, top, side, bottomGap());
}

void ObsidianScaffold::restyle() {
    const R m = r();
    const QMarginsF in = bodyInsets();
    innerLayout_->setContentsMargins(qRound(in.left()), qRound(in.top()), qRound(in.right()),
                                     qRound(in.bottom()));
    auto* bw = static_cast<QVBoxLayout*>(bottomWrap_->layout());
    bw->setContentsMargins(qRound(in.left()), qRound(m.dp(8)), qRound(in.right()), qRound(m.dp(12)));
    // The line sits where the body starts; the body keeps a smaller gap under it.
    statusWrap_->layout()->setContentsMargins(qRound(in.left()), qRound(in.top()), qRound(in.right()), 0);
    const bool scroll = bodyScrolls();
    if (scroll != scrolling_) {
        // Move the body between the scroll area and the fixed-height area.
        if (scroll) {
            // Taken out of the column first, as the scroll area becomes its owner.
            areaLayout_->removeWidget(inner_);
            scroll_->setWidget(inner_);
            scroll_->show();
        } else {
            // takeWidget() hands the holder back without deleting it, but also without a parent,
            // so it is given to area_ next.
            scroll_->takeWidget();
            scroll_->hide();
            inner_->setParent(area_);
            // The slot right after the hidden scroll area keeps the body between the status line
            // and the bottom bar. Reparenting hides a widget, hence the show() that follows.
            areaLayout_->insertWidget(areaLayout_->indexOf(scroll_) + 1, inner_, 1);
            inner_->show();
        }
        scrolling_ = scroll;
    }
    styleScrollArea(scroll_, this);
    // The width limit depends on the window class, so the layout is told to ask for the box's size
    // again.
    if (centre_) centre_->updateGeometry();
    arrange();
    update();
}

void ObsidianScaffold::resizeEvent(QResizeEvent*) {
    arrange();
}

void ObsidianScaffold::arrange() {
    const int hh = qRound(header_->preferredHeight());
    header_->setGeometry(0, 0, width(), hh);
    // A page shorter than its header gives the host zero height instead of a negative one.
    host_->setGeometry(0, hh, width(), std::max(0, height() - hh));
    if (fab_) {
        const QSize s = fab_->sizeHint();
        // The wrapper's height is used, not the bar's, so its margins count too. On a page of 400
        // by 800 a 56-pixel button sits at (328, 728), or at (328, 656) above a wrapper 72 high.
        const int bottomBarH = bottomBar_ ? bottomWrap_->height() : 0;
        fab_->setGeometry(width() - 16 - s.width(), height() - 16 - bottomBarH - s.height(), s.width(),
                          s.height());
        fab_->raise();
    }
}

// The gradient is fitted to the full page height, header included; the header then paints its own
// flat background over the top strip.
void ObsidianScaffold::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (r().isDesktop())
        p.fillRect(rect(), TavixPalette::tavixPageBackground(this));
    else
        p.fillRect(rect(), TavixPalette::tavixPageGradient(this).forHeight(height()));
}

}  // namespace tavix
