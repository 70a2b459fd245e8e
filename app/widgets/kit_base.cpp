/*
 * Works out how kit widgets look against what lies behind them, and lays out widgets whose height
 * depends on their width. A text's style passes through kitTextStyle, which asks backgroundBehind
 * for the blended fills of its ancestors and then picks a readable shade. WrapLayout and
 * MaxWidthBox each use one calculation for both measuring and placing, so the height they report
 * fits what they lay out. Scroll areas get a child object that recolours their bars as the theme,
 * size or scroll range changes. The fills declared with setKitFill live in one map shared by all
 * widgets and keyed by address.
 */
#include "app/widgets/kit_base.h"

#include <QCoreApplication>
#include <QHash>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "app/theme/colors.h"
#include "engine/ui/media.h"

namespace tavix {

// Restyling runs before the event reaches QWidget, and the event is passed on in every case. Show
// and ParentChange count as style changes because theme and metrics are looked up from the widget
// itself, and its place in a window may only be settled then.
bool KitWidget::event(QEvent* e) {
    const auto t = e->type();
    // Sizes follow the window: a window that shows kit widgets hears of its own resizes.
    if (t == QEvent::Show) ui::MediaInfo::instance().watchWindow(window());
    if (t == ui::MediaChangeEvent::eventType() || t == QEvent::PaletteChange || t == QEvent::ParentChange ||
        t == QEvent::Show) {
        restyle();
    }
    return QWidget::event(e);
}

KitText::KitText(const QString& text, StyleFn style, QWidget* parent) : ui::PlainText(text, parent) {
    setStyleFn(std::move(style));
}

void KitText::setStyleFn(StyleFn style) {
    // The resolver runs anew whenever the label resolves its style, so styleColor_ always holds
    // the colour from the latest run, and a changed minimumFontScale() takes effect at the next
    // one.
    setStyleResolver([this, style = std::move(style)](const QWidget* w) {
        const TextStyle asked = style(w);
        styleColor_ = asked.plain().color;
        return kitTextStyle(w, asked, minimumFontScale());
    });
}

// Only the colour is changed; font and spacing stay as the style gives them. QFont::pixelSize() is
// -1 for a font sized in points, so those are converted at 96 dpi: 12 pt counts as 16 px, and with
// a minimum scale of 0.5 the contrast is judged for 8 px.
ui::PlainText::Style kitTextStyle(const QWidget* w, const TextStyle& style, double minimumFontScale) {
    ui::PlainText::Style st = style.plain();
    const QFont& f = st.font;
    // A text that may shrink to fit is judged at its smallest size.
    const double px = (f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0) * minimumFontScale;
    st.color = readableTextColor(w, st.color, px, f.weight());
    return st;
}

namespace {
// The fills declared with setKitFill, looked up by widget (cheaper than a property by name, read
// for every ancestor of every text at each restyle).
QHash<const QWidget*, QColor>& declaredFills() {
    static QHash<const QWidget*, QColor> map;
    return map;
}
}  // namespace

void setKitFill(QWidget* w, const QColor& fill) {
    if (!w) return;
    auto& map = declaredFills();
    // Connected only while the widget has no entry, so declaring a fill again replaces the colour
    // without adding a second connection. The entry must go with the widget, or a later widget at
    // the same address would inherit its fill. The lambda uses the pointer purely as a key.
    if (!map.contains(w)) QObject::connect(w, &QObject::destroyed, [w] { declaredFills().remove(w); });
    map.insert(w, fill);
}

QColor backgroundBehind(const QWidget* w) {
    std::vector<QColor> fills;  // innermost first
    // The walk starts at w itself, so a widget that declares a fill has its own text judged
    // against that fill.
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        QColor c;
        // A KitFill answers with its current colour and takes precedence over a colour declared
        // for the same widget.
        if (const auto* f = dynamic_cast<const KitFill*>(p)) {
            c = f->kitFill();
        } else {
            const auto& fills = declaredFills();
            auto it = fills.constFind(p);
            if (it == fills.constEnd()) continue;
            c = *it;
        }
        if (c.alpha() == 0) continue;
        fills.push_back(c);
        // Nothing above an opaque fill can show through, so the walk ends here.
        if (c.alpha() == 255) break;
    }
    QColor bg = TavixPalette::tavixPageBackground(w);
    // Blended from the outermost fill inwards. With a translucent card inside an opaque panel, the
    // panel first replaces the page colour, and the card is then blended over the panel; the
    // reverse order would let the panel hide the card.
    for (auto it = fills.rbegin(); it != fills.rend(); ++it) bg = colors::composite(*it, bg);
    return bg;
}

QColor readableTextColor(const QWidget* w, const QColor& color, double pixelSize, int weight) {
    // An unset or fully transparent colour is returned untouched, since shading it could make
    // visible a text meant to stay unseen.
    if (!color.isValid() || color.alpha() == 0) return color;
    return colors::readableShade(color, backgroundBehind(w), colors::textContrastTarget(pixelSize, weight));
}

WrapLayout::WrapLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

// A layout owns its items but not the widgets they wrap, so those stay with their parent widget.
// takeAt removes each item from the list before it is deleted.
WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::setSpacings(int h, int v) {
    h_ = h;
    v_ = v;
    invalidate();
}

void WrapLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
}

// Null for an index out of range is part of the QLayout contract: Qt's own loops over a layout's
// items stop on it.
QLayoutItem* WrapLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

// Ownership of the item passes to the caller. Later items move down by one, so repeated takeAt(0)
// empties the layout.
QLayoutItem* WrapLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

// A dry run at the origin. The rectangle's height may be 0 because doLayout reads only its
// position and width.
int WrapLayout::heightForWidth(int width) const {
    return doLayout(QRect(0, 0, width, 0), false);
}

// The preferred size is a single row: items 50, 60 and 40 wide with a gap of 8 ask for 166, plus
// margins.
QSize WrapLayout::sizeHint() const {
    int w = 0, h = 0;
    bool first = true;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        w += (first ? 0 : h_) + s.width();
        h = std::max(h, s.height());
        first = false;
    }
    const QMargins m = contentsMargins();
    return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

// As narrow as the widest single item, since wrapping can put each item on a row of its own. The
// height covers just one item; the real height at a given width comes from heightForWidth.
QSize WrapLayout::minimumSize() const {
    QSize s;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    doLayout(rect, true);
}

// First splits the items into rows, then places them or, without apply, only adds up the height.
// In an area 100 wide with gaps of 8, items 40, 50 and 30 wide give 40 + 8 + 50 = 98, which fits,
// then 98 + 8 + 30 = 136, which starts a second row. If each is 20 high and there are no margins,
// the result is 20 + 8 + 20 = 48.
int WrapLayout::doLayout(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    struct Row {
        std::vector<std::pair<QLayoutItem*, QSize>> items;
        int width = 0;
        int height = 0;
    };
    std::vector<Row> rows(1);
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        QSize s = item->sizeHint();
        // An item wider than the area is cut to the area's width, so an item alone in its row
        // never sticks out.
        s.setWidth(std::min(s.width(), std::max(0, area.width())));
        Row& row = rows.back();
        const int needed = row.items.empty() ? s.width() : row.width + h_ + s.width();
        // An empty row accepts its item whatever the width, so no empty row is left in between.
        // Adding a row can move the vector's storage and invalidate the reference row, hence the
        // fresh rows.back() below.
        if (!row.items.empty() && needed > area.width()) {
            rows.emplace_back();
        }
        Row& cur = rows.back();
        cur.width = cur.items.empty() ? s.width() : cur.width + h_ + s.width();
        cur.height = std::max(cur.height, s.height());
        cur.items.emplace_back(item, s);
    }
    int y = area.y();
    bool firstRow = true;
    for (const Row& row : rows) {
        // Only the initial row can be empty, when no item is visible; the height is then just the
        // margins.
        if (row.items.empty()) continue;
        if (!firstRow) y += v_;
        firstRow = false;
        int x = area.x();
        // Left alignment needs no shift. A row 30 wide in an area of 100 moves by 35 when centred
        // and by 70 when aligned right.
        if (rowAlign_ & Qt::AlignHCenter)
            x += (area.width() - row.width) / 2;
        else if (rowAlign_ & Qt::AlignRight)
            x += area.width() - row.width;
        for (const auto& [item, s] : row.items) {
            // Lower items are centred in their row: one 20 high in a row of 30 starts 5 below the
            // row's top.
            if (apply) item->setGeometry(QRect(QPoint(x, y + (row.height - s.height()) / 2), s));
            x += s.width() + h_;
        }
        y += row.height;
    }
    return y - rect.y() + m.bottom();
}

// The child must not be null: it is used here and in the size hints without a check. Reparenting
// makes the box its owner.
MaxWidthBox::MaxWidthBox(QWidget* child, std::function<double(const QWidget*)> maxWidth, QWidget* parent)
    : QWidget(parent), child_(child), maxWidth_(std::move(maxWidth)) {
    child_->setParent(this);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

// The cap is asked for on every call, so it follows the current metrics. Without a function the
// limit is far beyond any widget's width. A width of 800 under a cap of 640.5 gives 640.
int MaxWidthBox::childWidth(int width) const {
    const double m = maxWidth_ ? maxWidth_(this) : 1e9;
    return static_cast<int>(std::min<double>(width, m));
}

// An IconView does not inherit the restyling of KitWidget, so the colour is refreshed here, before
// the base class handles the event.
bool HeadingIcon::event(QEvent* e) {
    if (e->type() == QEvent::Show || e->type() == QEvent::PaletteChange || e->type() == QEvent::ParentChange)
        setColor(TavixPalette::tavixOnSurface(this));
    return ui::IconView::event(e);
}

// A null or hidden widget takes no height. isHidden() is used rather than !isVisible() because a
// child of a window not yet shown is not visible but still has to be measured.
int heightAt(const QWidget* w, int width) {
    if (!w || w->isHidden()) return 0;
    if (w->hasHeightForWidth()) return w->heightForWidth(width);
    return w->sizeHint().height();
}

int MaxWidthBox::heightForWidth(int width) const {
    return heightAt(child_, childWidth(width));
}

// The height is measured at the capped width, as text squeezed into a narrower column wraps onto
// more lines.
QSize MaxWidthBox::sizeHint() const {
    const QSize s = child_->sizeHint();
    const int w = childWidth(s.width());
    return QSize(w, heightAt(child_, w));
}

QSize MaxWidthBox::minimumSizeHint() const {
    const QSize s = child_->minimumSizeHint();
    return QSize(std::min(s.width(), childWidth(s.width())), 0);
}

// The event is ignored, which is why event() may call this with null. In a box 1000 wide with a
// cap of 600, a centred child starts at 200.
void MaxWidthBox::resizeEvent(QResizeEvent*) {
    const int w = childWidth(width());
    const int x = centered_ ? (width() - w) / 2 : 0;
    child_->setGeometry(x, 0, w, height());
}

bool MaxWidthBox::event(QEvent* e) {
    // The child is in no QLayout, so Qt sends its size changes to the box as LayoutRequest. The
    // box reports them to its own parent and also places the child again at once, since its own
    // size may stay the same and bring no resize.
    if (e->type() == QEvent::LayoutRequest) {
        updateGeometry();
        resizeEvent(nullptr);
    } else if (e->type() == ui::MediaChangeEvent::eventType()) {
        updateGeometry();
    }
    return QWidget::event(e);
}

namespace {

// Keeps a scroll area's bars in the colours of the theme in force: the theme is only known once the
// area is in its window, and it may change. Without a gutter the vertical bar floats over the right
// edge of the content (whose own insets leave room for it) instead of narrowing it.
class ScrollBarStyler final : public QObject {
  public:
    // The class has no Q_OBJECT, so findChild cannot look for it by type. styleScrollArea finds it
    // by this name and casts, so no other direct child of a scroll area may carry it.
    static constexpr const char* kName = "_tavixScrollBarStyler";
    static constexpr int kBarWidth = 10;

    ScrollBarStyler(QScrollArea* area, bool gutter) : QObject(area), area_(area) {
        setObjectName(QLatin1String(kName));
        area->installEventFilter(this);
        QScrollBar* real = area->verticalScrollBar();
        for (QScrollBar* bar : {real, area->horizontalScrollBar()})
            connect(bar, &QScrollBar::rangeChanged, this, [this] { apply(); });
        if (gutter) {
            area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        } else {
            // The real bar takes no width when switched off but still keeps the area's range and
            // value; the floating bar mirrors it.
            area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            floating_ = new QScrollBar(Qt::Vertical, area);
            floating_->setObjectName(QStringLiteral("_tavixFloatingScrollBar"));
            floating_->setFocusPolicy(Qt::NoFocus);
            // Linking both ways does not loop, because a scroll bar emits valueChanged only when
            // its value really changes.
            connect(real, &QScrollBar::valueChanged, floating_, &QScrollBar::setValue);
            connect(floating_, &QScrollBar::valueChanged, real, &QScrollBar::setValue);
        }
        apply();
    }

    // Can be called at any time and any number of times. Style sheets are set only when they
    // differ, since each setStyleSheet makes Qt polish the bar again, and this runs on every
    // resize and range change.
    void apply() {
        const QColor thumb = scrollThumbColor(area_);
        auto css = [&](const QScrollBar* bar) {
            const QString handle =
                bar->maximum() > bar->minimum() ? thumb.name(QColor::HexArgb) : QStringLiteral("transparent");
            // The thumb keeps a gap to the content beside it.
            return QStringLiteral(
                       "QScrollBar:vertical{background:transparent;width:10px;margin:2px 1px 2px 3px;}"
                       "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:28px;}"
                       "QScrollBar:horizontal{background:transparent;height:10px;margin:3px 2px 1px 2px;}"
                       "QScrollBar::handle:horizontal{background:%1;border-radius:3px;min-width:28px;}"
                       "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
                       "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}")
                .arg(handle);
        };
        for (QScrollBar* bar : {area_->verticalScrollBar(), area_->horizontalScrollBar()}) {
            const QString sheet = css(bar);
            if (bar->styleSheet() != sheet) bar->setStyleSheet(sheet);
        }
        if (floating_) {
            const QScrollBar* real = area_->verticalScrollBar();
            // The range must come before the value. With the floating bar still at 0 to 99, a real
            // value of 500 would be clamped to 99 and sent back through the link, scrolling the
            // content.
            floating_->setRange(real->minimum(), real->maximum());
            floating_->setPageStep(real->pageStep());
            floating_->setSingleStep(real->singleStep());
            floating_->setValue(real->value());
            const QString sheet = css(real);
            if (floating_->styleSheet() != sheet) floating_->setStyleSheet(sheet);
            // Laid over the right edge: in an area 400 wide the bar starts at 390. It has to be
            // raised to stay above the viewport.
            floating_->setGeometry(area_->width() - kBarWidth, 0, kBarWidth, area_->height());
            floating_->setVisible(real->maximum() > real->minimum());
            floating_->raise();
        }
    }

  protected:
    // Only watches; returning false lets the area handle the event as usual.
    bool eventFilter(QObject*, QEvent* e) override {
        const auto t = e->type();
        if (t == QEvent::Show || t == QEvent::PaletteChange || t == QEvent::ParentChange ||
            t == QEvent::Resize || t == ui::MediaChangeEvent::eventType())
            apply();
        return false;
    }

  private:
    QScrollArea* area_;
    QScrollBar* floating_ = nullptr;
};

}  // namespace

QColor scrollThumbColor(const QWidget* w) {
    // Seen on the page in both themes: 3:1, as any control's outline, with a margin for the page's
    // gradient, which darkens towards the bottom.
    const QColor bg = backgroundBehind(w);
    return colors::composite(
        colors::readableShade(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(w), 0.45), bg, 3.4), bg);
}

// May be called again for the same area: the existing styler is then just refreshed, and the
// gutter choice of the first call stays in force.
void styleScrollArea(QScrollArea* area, const QWidget* /*context*/, bool reserveGutter) {
    area->setFrameShape(QFrame::NoFrame);
    // Tab goes to the controls inside, never to the area itself (a stop with nothing to show);
    // the page keys a control leaves still reach the area and scroll it.
    area->setFocusPolicy(Qt::NoFocus);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    // QScrollArea paints its widget's background by default; the kit's pages paint their own.
    if (area->widget()) area->widget()->setAutoFillBackground(false);
    area->setStyleSheet(QString());
    if (auto* styler =
            area->findChild<QObject*>(QLatin1String(ScrollBarStyler::kName), Qt::FindDirectChildrenOnly))
        static_cast<ScrollBarStyler*>(styler)->apply();
    else
        new ScrollBarStyler(area, reserveGutter);
}

void setUpClickable(QWidget* w, QSizePolicy::Policy horizontal) {
    w->setCursor(Qt::PointingHandCursor);
    w->setFocusPolicy(Qt::StrongFocus);
    w->setAttribute(Qt::WA_Hover);
    w->setSizePolicy(horizontal, QSizePolicy::Fixed);
}

// A platform scale of zero or less counts as 1. Each width limit belongs to the band above it, so
// 340 gives 0.97. A platform scale of 1.3 at width 360 gives 1.3 * 0.97 = 1.261, clamped to 1.18.
double appTextScale(double platformScale, double w) {
    const double p = platformScale > 0 ? platformScale : 1.0;
    double b = 1.14;
    if (w < 340)
        b = 0.92;
    else if (w < 390)
        b = 0.97;
    else if (w < 600)
        b = 1.0;
    else if (w < 900)
        b = 1.08;
    return std::clamp(p * b, 0.92, 1.18);
}

// The scroll area takes ownership of content but has no parent itself, so the caller must give it
// one or delete it.
QScrollArea* themedScrollArea(QWidget* content, const QWidget* context, bool reserveGutter) {
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    styleScrollArea(scroll, context, reserveGutter);
    scroll->setWidget(content);
    // QScrollArea::setWidget switches the widget's background fill on, so this has to come after
    // it.
    content->setAutoFillBackground(false);
    return scroll;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget lives on until the event loop runs, and left visible it would show among
            // the new content. Deferred deletion also lets a widget's own signal lead to the
            // layout being cleared.
            w->hide();
            w->deleteLater();
        }
        // Deleting the item does not delete the widget it wraps, which is why the widget is dealt
        // with above.
        delete item;
    }
}

}  // namespace tavix
