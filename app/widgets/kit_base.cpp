#include "app/widgets/kit_base.h"

#include <QFocusEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "app/theme/colors.h"
#include "engine/ui/media.h"

namespace tavix {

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
    setStyleResolver([style = std::move(style)](const QWidget* w) { return style(w).plain(); });
}

WrapLayout::WrapLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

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

QLayoutItem* WrapLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

int WrapLayout::heightForWidth(int width) const {
    return doLayout(QRect(0, 0, width, 0), false);
}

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
        s.setWidth(std::min(s.width(), std::max(0, area.width())));
        Row& row = rows.back();
        const int needed = row.items.empty() ? s.width() : row.width + h_ + s.width();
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
        if (row.items.empty()) continue;
        if (!firstRow) y += v_;
        firstRow = false;
        int x = area.x();
        if (rowAlign_ & Qt::AlignHCenter)
            x += (area.width() - row.width) / 2;
        else if (rowAlign_ & Qt::AlignRight)
            x += area.width() - row.width;
        for (const auto& [item, s] : row.items) {
            if (apply) item->setGeometry(QRect(QPoint(x, y + (row.height - s.height()) / 2), s));
            x += s.width() + h_;
        }
        y += row.height;
    }
    return y - rect.y() + m.bottom();
}

MaxWidthBox::MaxWidthBox(QWidget* child, std::function<double(const QWidget*)> maxWidth, QWidget* parent)
    : QWidget(parent), child_(child), maxWidth_(std::move(maxWidth)) {
    child_->setParent(this);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

int MaxWidthBox::childWidth(int width) const {
    const double m = maxWidth_ ? maxWidth_(this) : 1e9;
    return static_cast<int>(std::min<double>(width, m));
}

int heightAt(const QWidget* w, int width) {
    if (!w || w->isHidden()) return 0;
    if (w->hasHeightForWidth()) return w->heightForWidth(width);
    return w->sizeHint().height();
}

int MaxWidthBox::heightForWidth(int width) const {
    return heightAt(child_, childWidth(width));
}

QSize MaxWidthBox::sizeHint() const {
    const QSize s = child_->sizeHint();
    const int w = childWidth(s.width());
    return QSize(w, heightAt(child_, w));
}

QSize MaxWidthBox::minimumSizeHint() const {
    const QSize s = child_->minimumSizeHint();
    return QSize(std::min(s.width(), childWidth(s.width())), 0);
}

void MaxWidthBox::resizeEvent(QResizeEvent*) {
    const int w = childWidth(width());
    const int x = centered_ ? (width() - w) / 2 : 0;
    child_->setGeometry(x, 0, w, height());
}

bool MaxWidthBox::event(QEvent* e) {
    if (e->type() == QEvent::LayoutRequest) {
        updateGeometry();
        resizeEvent(nullptr);
    } else if (e->type() == ui::MediaChangeEvent::eventType()) {
        updateGeometry();
    }
    return QWidget::event(e);
}

void styleScrollArea(QScrollArea* area, const QWidget* context) {
    area->setFrameShape(QFrame::NoFrame);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    // QScrollArea paints its widget's background by default; the kit's pages paint their own.
    if (area->widget()) area->widget()->setAutoFillBackground(false);
    area->setStyleSheet(QString());
    const QColor handle = colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(context), 0.28);
    const QString css = QStringLiteral(
                            "QScrollBar:vertical{background:transparent;width:8px;margin:2px 1px 2px 0;}"
                            "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:28px;}"
                            "QScrollBar:horizontal{background:transparent;height:8px;margin:0 2px 1px 2px;}"
                            "QScrollBar::handle:horizontal{background:%1;border-radius:3px;min-width:28px;}"
                            "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
                            "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}")
                            .arg(handle.name(QColor::HexArgb));
    area->verticalScrollBar()->setStyleSheet(css);
    area->horizontalScrollBar()->setStyleSheet(css);
}

namespace {

const char* const kKeyboardFocusProp = "_tavixKeyboardFocus";

class FocusRingWatcher final : public QObject {
  public:
    explicit FocusRingWatcher(QWidget* w) : QObject(w) { w->installEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        auto* w = static_cast<QWidget*>(watched);
        switch (e->type()) {
            case QEvent::FocusIn: {
                const auto reason = static_cast<QFocusEvent*>(e)->reason();
                w->setProperty(kKeyboardFocusProp, reason == Qt::TabFocusReason ||
                                                       reason == Qt::BacktabFocusReason ||
                                                       reason == Qt::ShortcutFocusReason);
                w->update();
                break;
            }
            case QEvent::FocusOut:
            case QEvent::MouseButtonPress:  // pointer use hides the ring until the keyboard moves focus
                w->setProperty(kKeyboardFocusProp, false);
                w->update();
                break;
            default:
                break;
        }
        return false;
    }
};

}  // namespace

void useKeyboardFocusRing(QWidget* w) {
    if (w) new FocusRingWatcher(w);
}

bool showsFocusRing(const QWidget* w) {
    return w->hasFocus() && w->property(kKeyboardFocusProp).toBool();
}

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

}  // namespace tavix
