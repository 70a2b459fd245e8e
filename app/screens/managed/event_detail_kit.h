/*
 * Supplies widgets that the session tabs assemble into pages. The free functions return them
 * without a parent, so the caller must place them in a layout or container, which then owns them.
 * The painted controls work out their size and their drawing from the same paddings, so sizeHint
 * and paintEvent have to change together. Choices travel outwards through callbacks: chips reports
 * a removal and SegmentRow a picked tab, while Segment and DayButton only hold the state they
 * draw. SplitOrStack places its two children itself, and its height calculation has to follow the
 * same rule as its placement.
 */
#pragma once
// The session detail screen's own small parts, shared by the files of its tabs: colours, name chips,
// weekday buttons, the segmented tab row, the split-or-stack layout and text helpers.
#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/common/current_mode.h"
#include "app/screens/common/exe_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/managed/managed_kit.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/utils/domain.h"
#include "app/utils/json_read.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/managed/event_flier.h"
#include "app/widgets/managed/qr_view.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "common/app_identity.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/async.h"
#include "engine/ui/router.h"

#include "app/screens/managed/event_detail_screen.h"

namespace tavix::eventdetailkit {

using namespace managedkit;

// The bytes are alpha, red, green and blue, so kAmber is red 245, green 166, blue 35. This QColor
// constructor ignores the alpha byte and makes the colour opaque.
inline const QColor kRed(0xFFE74C3Cu);
inline const QColor kGreen(0xFF2ECC71u);
inline const QColor kAmber(0xFFF5A623u);
inline const QColor kGrey(0xFF8A93A0u);
constexpr const char* kExampleSite = "example.com";

namespace glyph {
constexpr ui::IconGlyph dashboard{0xe871};
constexpr ui::IconGlyph devices{0xe1b1};
constexpr ui::IconGlyph wifi{0xe63e};
constexpr ui::IconGlyph wifiOff{0xe648};
constexpr ui::IconGlyph verifiedUser{0xe8e8};
constexpr ui::IconGlyph computer{0xe30a};
constexpr ui::IconGlyph print{0xe8ad};
constexpr ui::IconGlyph addLink{0xe178};
}  // namespace glyph

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A std::set already iterates in ascending order, so a copy is enough. The order is by character
// code: "Zoo" comes before "app".
inline std::vector<std::string> sorted(const std::set<std::string>& s) {
    return {s.begin(), s.end()};
}

// "Wed, Mar 11".
inline QString mediumDate(const DateTime& t) {
    // Indexed with weekday() - 1, so Monday must be 1 and Sunday 7; months likewise run from 1 to
    // 12. The names are English whatever the system language.
    static const char* wd[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Converted before any part is read, so that the weekday, month and day all belong to the same
    // local date. Near midnight this can differ from the date in UTC.
    const DateTime l = t.toLocal();
    // The first arg call fills %1 and %2 together and the second fills %3. Weekday 3, month 3 and
    // day 11 pick wd[2] and mo[2].
    return QStringLiteral("%1, %2 %3")
        .arg(QLatin1String(wd[l.weekday() - 1]), QLatin1String(mo[l.month() - 1]))
        .arg(l.day());
}

// The name is read as Latin-1, and a null one leaves the object name unset.
inline TavixButton* btn(TavixButton::Kind kind, const QString& label, const char* name = nullptr,
                        std::optional<ui::IconGlyph> icon = std::nullopt) {
    auto* b = new TavixButton(kind, label);
    if (name) b->setObjectName(QLatin1String(name));
    b->setIcon(icon);
    return b;
}

inline QWidget* transparentBox() {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    return box;
}

// Widgets in rows that wrap onto further lines when the width runs out.
inline QWidget* flow(const QList<QWidget*>& items, int h, int v) {
    auto* box = transparentBox();
    auto* l = new WrapLayout(box);
    l->setSpacings(h, v);
    // Null entries are skipped, so a caller may pass an optional widget without building a
    // different list.
    for (QWidget* w : items)
        if (w) l->addWidget(w);
    return box;
}

// A name in a rounded outline (plain text, elided when long); with onRemove a tap removes it and
// the chip carries a close mark.
class NameChip : public QAbstractButton {
  public:
    NameChip(const QString& name, bool removable) : removable_(removable) {
        setText(name);
        setAccessibleName(name);
        setObjectName(QStringLiteral("Chip"));
        setToolTip(name.toHtmlEscaped());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        if (removable) setCursor(Qt::PointingHandCursor);
        // Also the cap that sizeHint applies; a longer name is elided when painted.
        setMaximumWidth(int(R::of(this).dp(280)));
    }
    // Text width, padding on both sides and 2 spare pixels, plus a square as high as the font and
    // a small gap when there is a close mark. At scale 1, text 60 wide and 18 high gives 60 + 24 +
    // 2 = 86, or 108 with the mark, and a height of 30.
    QSize sizeHint() const override {
        const QFont f = chipFont();
        QFontMetricsF m(f);
        const double pad = R::of(this).dp(12);
        const double w =
            m.horizontalAdvance(text()) + 2 * pad + 2 + (removable_ ? m.height() + R::of(this).dp(4) : 0);
        return {std::min(int(std::ceil(w)), maximumWidth()), int(std::ceil(m.height() + R::of(this).dp(12)))};
    }
    // Equal to the preferred size, so a layout doesn't squeeze the chip below it.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset keeps the 1-pixel outline inside the widget and on whole pixels.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.9), 1));
        p.setBrush(isDown() ? TavixPalette::tavixSurfaceHigh(this) : TavixPalette::tavixSurface(this));
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QFont f = chipFont();
        QFontMetricsF m(f);
        const double pad = R::of(this).dp(12);
        QRectF textBox = box.adjusted(pad, 0, -pad, 0);
        const QColor fg =
            readableTextColor(this, TavixPalette::tavixOnSurface(this), f.pixelSize(), f.weight());
        if (removable_) {
            const double size = m.height();
            // Drawn before `textBox` is narrowed, since the mark is placed from its original right
            // edge. The narrowing then keeps the name from running under the mark.
            ui::paintIcon(p, QRectF(textBox.right() - size, box.top(), size, box.height()), icons::close,
                          size * 0.9, TavixPalette::tavixOnSurfaceVariant(this));
            textBox.setRight(textBox.right() - size - R::of(this).dp(4));
        }
        p.setFont(f);
        p.setPen(fg);
        // Eliding in the middle keeps both ends of a long name readable. The extra pixel of width
        // stops rounding from shortening a name that fits.
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   m.elidedText(text(), Qt::ElideMiddle, textBox.width() + 1));
    }

  private:
    QFont chipFont() const { return TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 600}.font(); }
    bool removable_;
};

// `owner` is the context of the connections, so the callback is no longer called once it is
// destroyed. Each handler holds its own copy of the item, so `items` needn't outlive the call.
inline QWidget* chips(const std::vector<std::string>& items, QObject* owner,
                      std::function<void(const std::string&)> onRemove) {
    QList<QWidget*> list;
    for (const auto& item : items) {
        auto* chip = new NameChip(q(item), bool(onRemove));
        if (onRemove)
            QObject::connect(chip, &QAbstractButton::clicked, owner, [onRemove, item] { onRemove(item); });
        list << chip;
    }
    return flow(list, 8, 8);
}

// A round day button: filled with the accent (white label) when on, outlined when off.
class DayButton : public QAbstractButton {
  public:
    // The state is fixed here: there is no setter, and a click doesn't change `on_`. The user of
    // the button has to handle the click and show the new state with a new button.
    DayButton(const QString& label, bool on, QColor accent) : on_(on), accent_(accent) {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    bool isOn() const { return on_; }
    QSize sizeHint() const override {
        const int d = int(R::of(this).dp(38));
        return {d, d};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setFont(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 700}.font());
        if (on_) {
            // The label is always white on the filled circle, so the accent is first adjusted
            // against white; a pale accent used as it is would make the label hard to read.
            const QColor fill = colors::readableShade(accent_, Qt::white, 3.0);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawEllipse(box);
            p.setPen(Qt::white);
        } else {
            p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), 0.5), 1));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(box);
            p.setPen(TavixPalette::tavixOnSurface(this));
        }
        p.drawText(box, Qt::AlignCenter, text());
    }

  private:
    bool on_;
    QColor accent_;
};

// A segment of the tab row: icon and label, tinted when selected.
class Segment : public QAbstractButton {
  public:
    Segment(ui::IconGlyph icon, const QString& label, bool selected) : icon_(icon), selected_(selected) {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Only changes the look: no signal is sent and no other segment is touched. SegmentRow::select
    // keeps a single one selected.
    void setSelected(bool on) {
        selected_ = on;
        update();
    }
    bool selected() const { return selected_; }
    // Measured at the bold weight even when unselected, so selecting a tab neither clips its label
    // nor shifts its neighbours. At scale 1 a label 70 wide gives 70 + 18 + 8 + 32 = 128.
    QSize sizeHint() const override {
        QFontMetrics m(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(14), 700}.font());
        const R r = R::of(this);
        return {int(m.horizontalAdvance(text()) + r.dp(18) + r.dp(8) + 2 * r.dp(16)), int(r.dp(40))};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R r = R::of(this);
        const QRectF box = QRectF(rect());
        const QColor accent = currentModeAccent();
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(accent, 0.18));
            p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        }
        const QFont f = labelFont();
        const QColor base =
            selected_ ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this);
        const QColor fg = readableTextColor(this, base, f.pixelSize(), f.weight());
        // Follows the widths in sizeHint: 16 of padding, 18 for the icon and 8 of gap, so the
        // label starts 42 dp from the left edge.
        double x = box.left() + r.dp(16);
        ui::paintIcon(p, QRectF(x, box.top(), r.dp(18), box.height()), icon_, r.dp(18),
                      selected_ ? colors::readableShade(accent, TavixPalette::tavixSurface(this), 3.0) : fg);
        x += r.dp(18) + r.dp(8);
        p.setFont(f);
        p.setPen(fg);
        p.drawText(QRectF(x, box.top(), box.right() - x, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
    }

  private:
    QFont labelFont() const {
        return TextStyle{TextStyle::Family::Manrope, R::of(this).sp(14), selected_ ? 700 : 600}.font();
    }
    ui::IconGlyph icon_;
    bool selected_;
};

// The tab row: segments at their own width in a pill; when the page is narrower than the row it
// scrolls sideways (wheel, or by bringing a chosen segment into view).
class SegmentRow : public QScrollArea {
  public:
    SegmentRow(const std::vector<std::pair<ui::IconGlyph, QString>>& tabs, int selected,
               std::function<void(int)> onPick) {
        setObjectName(QStringLiteral("SessionTabs"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The row keeps its own width instead of being fitted to the viewport; that is what lets
        // it be wider and scroll.
        setWidgetResizable(false);
        setAttribute(Qt::WA_TranslucentBackground);
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row_ = new Track;
        auto* h = new QHBoxLayout(row_);
        const int pad = int(R::of(this).dp(4));
        h->setContentsMargins(pad, pad, pad, pad);
        h->setSpacing(int(R::of(this).dp(2)));
        for (int i = 0; i < int(tabs.size()); ++i) {
            auto* s = new Segment(tabs[size_t(i)].first, tabs[size_t(i)].second, i == selected);
            s->setObjectName(QStringLiteral("Tab%1").arg(i));
            // The highlight moves before the callback runs, and the row isn't used after it.
            QObject::connect(s, &QAbstractButton::clicked, this, [this, i, onPick] {
                select(i);
                if (onPick) onPick(i);
            });
            segments_.push_back(s);
            h->addWidget(s);
        }
        // The scroll area won't resize the row, so it is sized here, once all the segments are in
        // its layout.
        row_->adjustSize();
        setWidget(row_);
        // setWidget turns the row's background filling on; the pill paints its own.
        styleScrollArea(this, this);
        setFixedHeight(row_->sizeHint().height());
    }
    // Changes the highlight without calling `onPick`, so it can follow a tab change made elsewhere
    // without echoing it. An index outside the range clears the highlight and scrolls nowhere.
    void select(int index) {
        for (int i = 0; i < int(segments_.size()); ++i) segments_[size_t(i)]->setSelected(i == index);
        if (index >= 0 && index < int(segments_.size())) {
            QPointer<Segment> s = segments_[size_t(index)];
            // Deferred to the event loop so that pending layout can settle and the segment has its
            // real position. The timer is dropped if the row is destroyed, and the guarded pointer
            // covers a segment that goes first.
            QTimer::singleShot(0, this, [this, s] {
                if (s) ensureWidgetVisible(s, 0, 0);
            });
        }
    }
    // Whether the row is wider than the space it has.
    bool scrolls() const { return row_->width() > viewport()->width(); }
    QSize sizeHint() const override { return {row_->sizeHint().width(), row_->sizeHint().height()}; }
    // A minimum width of 0 lets the page become narrower than the tabs; they then scroll instead
    // of holding the window wide.
    QSize minimumSizeHint() const override { return {0, row_->sizeHint().height()}; }

  protected:
    void wheelEvent(QWheelEvent* e) override {
        const QPoint d = e->angleDelta();
        // The axis with the larger movement wins, so an ordinary vertical wheel also moves the row
        // sideways.
        const int delta = std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
        // An ignored event goes on to the parent, so the page can still scroll while the pointer
        // is over tabs that all fit.
        if (!scrolls() || delta == 0) {
            e->ignore();
            return;
        }
        // One usual wheel notch of 120 moves the row by 60 pixels; a positive delta goes towards
        // the first tab.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta / 2);
        e->accept();
    }

  private:
    // The pill behind the segments.
    class Track : public QWidget {
      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.8), 1));
            p.setBrush(TavixPalette::tavixSurface(this));
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
    };
    QWidget* row_;
    // The position equals the tab index used by select and `onPick`. The pointers don't own the
    // segments; `row_` does, as their parent.
    std::vector<Segment*> segments_;
};

// Two widgets side by side when the box is at least `threshold` pixels wide (the first taking
// `first` parts of the width and the second `second` parts, or the second at its own width when
// second is 0), else the first above the second (a second of its own width centred).
class SplitOrStack : public QWidget {
  public:
    // Takes ownership of both widgets, so neither may be null. The height-for-width flag in the
    // size policy is what makes a parent layout ask heightForWidth, without which the stacked form
    // would get the wrong height.
    SplitOrStack(QWidget* a, QWidget* b, int first, int second, int threshold, int gap)
        : a_(a), b_(b), first_(first), second_(second), threshold_(threshold), gap_(gap) {
        setAttribute(Qt::WA_TranslucentBackground);
        a_->setParent(this);
        b_->setParent(this);
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    bool sideBySide() const { return width() >= threshold_; }
    // Side by side, the shorter widget sits at the middle of the taller one's height.
    void setCentred(bool on) { centred_ = on; }
    bool hasHeightForWidth() const override { return true; }
    // Must follow the same branches as arrange. Side by side the taller child decides; stacked,
    // both heights and the gap add up.
    int heightForWidth(int w) const override {
        if (w >= threshold_) {
            const auto [wa, wb] = widths(w);
            return std::max(heightAt(a_, wa), heightAt(b_, wb));
        }
        return heightAt(a_, w) + gap_ + heightAt(b_, stackedWidth(w));
    }
    QSize sizeHint() const override {
        // Before the first resize there may be no width yet, so the threshold stands in and the
        // hint describes the side-by-side form.
        const int w = width() > 0 ? width() : threshold_;
        return {w, heightForWidth(w)};
    }
    // Stacked, the box can be as narrow as the wider child's minimum. The height is left at 0
    // because the real one depends on the width and comes from heightForWidth.
    QSize minimumSizeHint() const override {
        const int w = std::max(a_->minimumSizeHint().width(), b_->minimumSizeHint().width());
        return {w, 0};
    }

  protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }
    bool event(QEvent* e) override {
        // Qt sends this when a child's size hint changes. There is no QLayout here to react, so
        // the parent is told that the height may differ and the children are placed again.
        if (e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            arrange();
        }
        return QWidget::event(e);
    }

  private:
    // With second 0, a width of 700, a gap of 20 and a hint of 145 give 535 and 145. With parts 3
    // and 2, a width of 620 leaves 600, split 360 and 240. The second takes what is left after
    // rounding down, so no pixel is lost. Testing for 0 first also avoids dividing by zero when
    // both parts are 0.
    std::pair<int, int> widths(int w) const {
        if (second_ == 0) {
            const int wb = b_->sizeHint().width();
            return {std::max(0, w - gap_ - wb), wb};
        }
        const int avail = std::max(0, w - gap_);
        const int wa = avail * first_ / (first_ + second_);
        return {wa, avail - wa};
    }
    int stackedWidth(int w) const { return second_ == 0 ? std::min(w, b_->sizeHint().width()) : w; }
    // With `centred_` set and heights of 200 and 145, the shorter child starts at (200 - 145) / 2
    // = 27. Stacked in 400 pixels, a second child 145 wide starts at x 127.
    void arrange() {
        const int w = width();
        if (w >= threshold_) {
            const auto [wa, wb] = widths(w);
            const int ha = heightAt(a_, wa), hb = heightAt(b_, wb), h = std::max(ha, hb);
            a_->setGeometry(0, centred_ ? (h - ha) / 2 : 0, wa, ha);
            b_->setGeometry(wa + gap_, centred_ ? (h - hb) / 2 : 0, wb, hb);
            return;
        }
        const int ha = heightAt(a_, w);
        a_->setGeometry(0, 0, w, ha);
        const int wb = stackedWidth(w);
        b_->setGeometry((w - wb) / 2, ha + gap_, wb, heightAt(b_, wb));
    }
    QWidget* a_;
    QWidget* b_;
    int first_, second_, threshold_, gap_;
    // Changing it doesn't move the children by itself; it takes effect at the next resize or
    // layout request, so it is best set right after construction.
    bool centred_ = false;
};

// Two buttons sharing the width equally.
inline QWidget* equalPair(QWidget* a, QWidget* b, int gap) {
    auto* box = transparentBox();
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
    for (QWidget* w : {a, b}) {
        // Ignored makes the layout disregard the buttons' own widths; with equal stretch they come
        // out the same even when one label is much longer.
        w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        h->addWidget(w, 1);
    }
    return box;
}

// An icon button as tall as the field beside it, and about as wide.
inline void squareBeside(TavixButton* b, TavixTextField* field) {
    // The height function below runs later, possibly after the field has been destroyed. It asks
    // the field each time, so the button follows a change in the field's height, and falls back to
    // 52 dp once the field is gone.
    QPointer<TavixTextField> f(field);
    b->setHeightFn([f](const QWidget* w) { return f ? double(f->sizeHint().height()) : R::of(w).dp(52); });
    b->setPadding(R::of(field).dp(14), -1);
    b->setRadius(R::of(field).dp(10));
}

// A label, stretch, then trailing widgets, in one row.
inline QWidget* headRow(QWidget* lead, const QList<QWidget*>& trailing, int gap) {
    auto* box = transparentBox();
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
    // The lead takes all the spare width, which pushes the trailing widgets to the right edge.
    h->addWidget(lead, 1, Qt::AlignVCenter);
    for (QWidget* w : trailing) h->addWidget(w, 0, Qt::AlignVCenter);
    return box;
}

// The body while the first load runs: a centred loader.
inline QWidget* loaderBody() {
    auto* box = transparentBox();
    box->setObjectName(QStringLiteral("SessionLoading"));
    auto* l = new QVBoxLayout(box);
    // Equal stretches above and below the loader keep it in the middle at any height.
    l->addStretch(1);
    l->addWidget(new TavixLoader(48), 0, Qt::AlignHCenter);
    l->addStretch(1);
    box->setMinimumHeight(240);
    return box;
}

}  // namespace tavix::eventdetailkit
