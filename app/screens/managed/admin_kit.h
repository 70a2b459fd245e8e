/*
 * Gives the admin views one look by building their small widgets and dialogs from shared theme
 * lookups. Sizes go through dp or the R scale, and colours are mostly asked of the palette for the
 * widget being painted, so paint code follows the current theme and accent. The free functions
 * return new widgets without a parent, which the caller has to place in a layout. The two
 * checkable buttons only draw their state, so the view that owns them decides which one is
 * selected.
 */
#pragma once
// The admin console's own small parts, shared by the files of its views: text and colour helpers, the
// tinted block, the rules, the device glyph, the side navigation entry and segment, the dense row,
// the confirm dialog and the compact empty state.
#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/providers/managed_mode_provider.h"
#include "app/screens/common/current_mode.h"
#include "app/screens/managed/events_section.h"
#include "app/screens/managed/managed_kit.h"
#include "app/services/enforcement/device_protection.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/media.h"

#include "app/screens/managed/admin_panel.h"

namespace tavix::adminkit {

namespace glyph {
constexpr ui::IconGlyph dashboard{0xe871};
constexpr ui::IconGlyph devices{0xe1b1};
constexpr ui::IconGlyph computer{0xe30a};
constexpr ui::IconGlyph print{0xe8ad};
constexpr ui::IconGlyph shieldWarning{0xf014};
constexpr ui::IconGlyph personCheck{0xe174};
constexpr ui::IconGlyph deleteIcon{0xe872};
constexpr ui::IconGlyph dot{0xe061};
}  // namespace glyph

inline const QColor kRed = colors::dangerRed();
// This QColor constructor ignores the alpha byte, so the colour is opaque whatever its top two
// digits are.
inline const QColor kDarkRed(0xFFC62828u);

// The bytes are read as UTF-8.
inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Rounds to the nearest pixel instead of cutting off: a scaled 10.6 becomes 11.
inline int dp(const QWidget* w, double x) {
    return int(std::lround(R::of(w).dp(x)));
}

inline QWidget* column(const QList<QWidget*>& items, int spacing) {
    return managedkit::column(items, spacing);
}

// Size and colour are worked out inside the function handed to KitText, from the widget it is
// given, and are not fixed when the label is made. muted picks the quieter text colour, and
// grotesk switches the font family.
inline KitText* styled(const QString& text, double size, int weight, bool muted, bool grotesk = false) {
    auto* t = new KitText(text, [size, weight, muted, grotesk](const QWidget* w) {
        return TextStyle{grotesk ? TextStyle::Family::SpaceGrotesk : TextStyle::Family::Manrope,
                         R::of(w).sp(size),
                         weight,
                         0,
                         1.3,
                         muted ? TavixPalette::tavixOnSurfaceVariant(w) : TavixPalette::tavixOnSurface(w)};
    });
    t->setWordWrap(true);
    return t;
}

// Unlike styled, the colour is captured as it is and does not follow the palette; only the size
// still depends on the widget. Use it for text whose colour carries a meaning of its own.
inline KitText* colored(const QString& text, double size, int weight, QColor color) {
    auto* t = new KitText(text, [size, weight, color](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(size), weight, 0, 1.3, color};
    });
    t->setWordWrap(true);
    return t;
}

// A single line cut with an ellipsis.
inline KitText* oneLine(KitText* t) {
    // The ignored width policy and the minimum of 1 belong with the single line: without them a
    // long text would ask for its full width and push its neighbours aside instead of being cut.
    t->setMaxLines(1);
    t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    t->setMinimumWidth(1);
    return t;
}

// Heading and one line under it, as each section starts.
inline QWidget* sectionHeading(const QString& title, const QString& line) {
    auto* box = column({shieldTitle(title, 20, 800), shieldText(line, 13.5)}, 4);
    return box;
}

// A rounded block: tinted with a colour (accent notices), or outlined on the card (inset blocks).
class Block : public KitWidget, public KitFill {
  public:
    // Without a tint the block is only an outline. Padding and spacing are scaled once, here, and
    // are not worked out again later.
    explicit Block(std::optional<QColor> tint, double padding = 14) : tint_(tint) {
        auto* v = new QVBoxLayout(this);
        const int pad = dp(this, padding);
        v->setContentsMargins(pad, pad, pad, pad);
        v->setSpacing(dp(this, 10));
    }
    // The cast relies on the constructor having installed a QVBoxLayout; callers add their content
    // to this layout.
    QVBoxLayout* box() const { return static_cast<QVBoxLayout*>(layout()); }
    // Reports the colour that is really seen behind the content. The tint is laid over the
    // parent's background first, since the translucent tint alone would not say what text is drawn
    // on; an untinted block passes the parent's background through.
    QColor kitFill() const override {
        return tint_ ? colors::composite(fillColor(), backgroundBehind(parentWidget()))
                     : backgroundBehind(parentWidget());
    }

  protected:
    QColor fillColor() const {
        return tint_ ? TavixPalette::tavixTint(this, *tint_, 0.10, 0.12) : QColor(Qt::transparent);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the centre of the 1-pixel pen on pixel centres and keeps the
        // border inside the widget: at a width of 100 it runs from 0.5 to 99.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double r = R::of(this).dp(12);
        p.setBrush(fillColor());
        p.setPen(QPen(tint_ ? TavixPalette::tavixTintBorder(this, *tint_, 0.30, 0.30)
                            : colors::withAlpha(TavixPalette::tavixOutline(this), 0.5),
                      1));
        p.drawRoundedRect(box, r, r);
    }

  private:
    std::optional<QColor> tint_;
};

// A 1-pixel rule across (or down) the space it is given.
class Rule : public QWidget {
  public:
    // Only the thickness is fixed; the length is left to the layout.
    explicit Rule(Qt::Orientation o) : o_(o) {
        if (o == Qt::Horizontal)
            setFixedHeight(1);
        else
            setFixedWidth(1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), TavixPalette::tavixDivider(this));
    }

  private:
    Qt::Orientation o_;
};

// A computer with a small status dot at its lower right.
class DeviceGlyph : public QWidget {
  public:
    explicit DeviceGlyph(bool online) : online_(online) { setFixedSize(dp(this, 36), dp(this, 36)); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(QRectF(rect()), dp(this, 8), dp(this, 8));
        ui::paintIcon(p, QRectF(rect()), glyph::computer, width() * 0.56, TavixPalette::tavixOnSurface(this));
        const double d = width() * 0.3;
        // Leaves 1 pixel at the right and bottom for the outer half of the 2-pixel ring. At 36 px
        // the dot is 10.8 wide and runs from 24.2 to 35, so the ring ends exactly at the edge.
        const QRectF dot(width() - d - 1, height() - d - 1, d, d);
        // The ring takes the surface colour, which makes the dot look cut out of the tile and
        // keeps it apart from the computer icon.
        p.setPen(QPen(TavixPalette::tavixSurface(this), 2));
        // Online uses the accent of the current mode, so the dot's colour changes with the mode;
        // offline uses the muted text colour.
        p.setBrush(online_ ? currentModeAccent() : TavixPalette::tavixOnSurfaceVariant(this));
        p.drawEllipse(dot);
    }

  private:
    bool online_;
};

// An entry of the side navigation: icon and label, highlighted when it is the shown section.
class NavEntry : public QAbstractButton, public ui::AccessibleCheckedTab {
  public:
    NavEntry(ui::IconGlyph icon, const QString& label) : icon_(icon) {
        setText(label);
        setAccessibleName(label);
        // Checkable, but not exclusive by itself: checking one entry does not uncheck another
        // unless the owner sees to it.
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFocusRingRadius(this, dp(this, 10));
        // Makes Qt repaint when the pointer enters or leaves; the hover fill in paintEvent depends
        // on that.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {dp(this, 190), dp(this, 44)}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = currentModeAccent();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double r = dp(this, 10);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(TavixPalette::tavixTint(this, accent, 0.12, 0.16));
            p.drawRoundedRect(box, r, r);
        } else if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.05));
            p.drawRoundedRect(box, r, r);
        }
        // The selected label passes the accent through readableTextColor for its size and weight,
        // while the icon below takes the plain accent.
        const QColor fg = isChecked() ? readableTextColor(this, accent, R::of(this).sp(14), 700)
                                      : TavixPalette::tavixOnSurfaceVariant(this);
        const double icon = R::of(this).dp(20);
        const double x = dp(this, 12);
        ui::paintIcon(p, QRectF(x, (height() - icon) / 2, icon, icon), icon_, icon,
                      isChecked() ? accent : TavixPalette::tavixOnSurfaceVariant(this));
        QFont f = font();
        f.setPixelSize(int(R::of(this).sp(14)));
        f.setWeight(isChecked() ? QFont::Bold : QFont::Medium);
        p.setFont(f);
        p.setPen(fg);
        // At scale 1 the text starts at 12 + 20 + 12 = 44, which leaves 190 - 44 - 4 = 142 px for
        // the label at the hinted width.
        const double tx = x + icon + dp(this, 12);
        p.drawText(QRectF(tx, 0, width() - tx - 4, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

  private:
    ui::IconGlyph icon_;
};

// A segment of the narrow layout's segmented control.
class Segment : public QAbstractButton, public ui::AccessibleCheckedTab {
  public:
    // first and last say which ends are rounded. A control with a single segment passes true for
    // both and becomes a full pill.
    Segment(const QString& label, bool first, bool last) : first_(first), last_(last) {
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFocusRingRadius(this, -1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QFont f = font();
        f.setPixelSize(int(R::of(this).sp(14)));
        // Measured in bold even when unchecked, because the checked label is drawn bold; otherwise
        // the segment would change width on selection or cut its text.
        f.setWeight(QFont::Bold);
        QFontMetrics m(f);
        // The width is never below 112 units. At scale 1 a 60 px label needs only 96 and gets 112,
        // while a 100 px label gets 136.
        return {std::max(dp(this, 112), m.horizontalAdvance(text()) + dp(this, 36)), dp(this, 40)};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = currentModeAccent();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Half the height turns an end into a semicircle: a 40 px segment has a 39 px box and a
        // radius of 19.5.
        const double r = box.height() / 2;
        QPainterPath path;
        // Rounded only at the control's two ends.
        const double lr = first_ ? r : 0, rr = last_ ? r : 0;
        // The outline runs clockwise from the top left, so each piece has to begin where the one
        // before it ended.
        path.moveTo(box.left() + lr, box.top());
        path.lineTo(box.right() - rr, box.top());
        // Qt counts angles counter-clockwise from three o'clock, so 90 is the top and a sweep of
        // -180 goes round the right side to the bottom. A square end is one straight line down.
        if (rr > 0)
            path.arcTo(QRectF(box.right() - 2 * rr, box.top(), 2 * rr, 2 * rr), 90, -180);
        else
            path.lineTo(box.right(), box.bottom());
        path.lineTo(box.left() + lr, box.bottom());
        // The mirror of the right end: from the bottom at 270 round the left side back to the top,
        // where the path closes.
        if (lr > 0)
            path.arcTo(QRectF(box.left(), box.top(), 2 * lr, 2 * lr), 270, -180);
        else
            path.lineTo(box.left(), box.top());
        path.closeSubpath();
        p.setBrush(isChecked() ? TavixPalette::tavixTint(this, accent, 0.16, 0.20) : QColor(Qt::transparent));
        p.setPen(QPen(isChecked() ? colors::withAlpha(accent, 0.8)
                                  : colors::withAlpha(TavixPalette::tavixOutline(this), 0.8),
                      1));
        p.drawPath(path);
        QFont f = font();
        f.setPixelSize(int(R::of(this).sp(14)));
        f.setWeight(isChecked() ? QFont::Bold : QFont::Medium);
        p.setFont(f);
        p.setPen(isChecked() ? readableTextColor(this, accent, f.pixelSize(), 700)
                             : TavixPalette::tavixOnSurfaceVariant(this));
        p.drawText(box, Qt::AlignCenter, text());
    }

  private:
    bool first_, last_;
};

// A list row: leading widget, title and lines under it, trailing widget.
inline QWidget* denseRow(QWidget* leading, const QList<QWidget*>& lines, QWidget* trailing) {
    auto* row = new QWidget;
    // Lets the background of whatever holds the row show through.
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, dp(row, 6), 0, dp(row, 6));
    h->setSpacing(dp(row, 12));
    // Both side widgets are optional; null leaves no gap behind. The text column has the only
    // stretch, so it takes the width they do not use.
    if (leading) h->addWidget(leading, 0, Qt::AlignVCenter);
    auto* text = column(lines, 2);
    h->addWidget(text, 1);
    if (trailing) h->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

inline TavixButton* redTextButton(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Text, label);
    b->setTextColor(kRed);
    return b;
}

// A dialog with a title, a message, optional extra controls and two actions; the confirming action is
// red. The dialog closes with false on cancel and with confirmResult() on confirm.
inline ui::Future<QVariant> actionDialog(const QWidget* context, const QString& title, const QString& message,
                                         std::function<QWidget*()> extra, const QString& cancelLabel,
                                         const QString& confirmLabel, std::function<bool()> confirmResult) {
    // Everything is captured by value because the builder may outlive this call's arguments. The
    // extra controls are made inside it, and their function may be empty or return null when there
    // is nothing to add.
    return showTavixDialog(context, [=]() -> QWidget* {
        auto* box = new KitWidget;
        box->setObjectName(QStringLiteral("AdminDialog"));
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(dp(box, 22), dp(box, 20), dp(box, 22), dp(box, 14));
        v->setSpacing(dp(box, 12));
        v->addWidget(shieldTitle(title, 19, 800));
        v->addWidget(shieldText(message, 14));
        if (extra)
            if (QWidget* w = extra()) v->addWidget(w);
        auto* actions = new QHBoxLayout;
        actions->setSpacing(dp(box, 8));
        actions->addStretch(1);
        auto* cancel = new TavixButton(TavixButton::Kind::Text, cancelLabel);
        cancel->setObjectName(QStringLiteral("DialogCancel"));
        auto* confirm = new TavixButton(TavixButton::Kind::Filled, confirmLabel);
        confirm->setObjectName(QStringLiteral("DialogConfirm"));
        confirm->setFillColor(kRed);
        confirm->setTextColor(Qt::white);
        actions->addWidget(cancel);
        actions->addWidget(confirm);
        v->addLayout(actions);
        // box is also the context of both connections, so they end with it, and it is what tells
        // closeTavixOverlay which dialog to close.
        QObject::connect(cancel, &QAbstractButton::clicked, box,
                         [box] { closeTavixOverlay(box, QVariant(false)); });
        // confirmResult runs at the click, before the dialog is told to close, so it can still
        // read the extra controls. Its answer becomes the result; when it returns false, the
        // caller sees the same value as after a cancel.
        QObject::connect(confirm, &QAbstractButton::clicked, box,
                         [box, confirmResult] { closeTavixOverlay(box, QVariant(confirmResult())); });
        auto* surface = new ObsidianSurface(box);
        // The box already has its own margins, so the surface adds none.
        surface->setPaddingPx(QMarginsF(0, 0, 0, 0));
        return surface;
    });
}

// Puts a list's new body (placeholder, empty state or rows) where the last one stood.
inline void swapBody(QVBoxLayout* layout, QWidget*& current, QWidget* next) {
    // The first call finds null and only adds. The reference must belong to the caller's own
    // pointer, which this function keeps up to date for the next swap.
    if (current) {
        layout->removeWidget(current);
        // deleteLater leaves the old body alive until control returns to the event loop; hiding it
        // now keeps it from being drawn along with the new one. The delay also lets a swap be
        // started by a signal from inside the old body.
        current->hide();
        current->deleteLater();
    }
    current = next;
    // Adds at the end of the layout, so the body has to be its last item to keep its place.
    layout->addWidget(current);
}

inline QWidget* compactEmptyState(ui::IconGlyph icon, const QString& title, const QString& message,
                                  const QString& name) {
    EmptyStateOptions o;
    o.icon = icon;
    o.title = title;
    o.message = message;
    o.compact = true;
    auto* state = new TavixEmptyState(o);
    // The object name lets the view find this state among its children.
    state->setObjectName(name);
    return state;
}

}  // namespace tavix::adminkit
