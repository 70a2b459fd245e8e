/*
 * Builds the widgets of the sign-in pages: a message banner, a filled button that can wait, and
 * cards for choosing a mode. The page drives them through their setters, and each setter brings
 * the visible parts in line with the stored state. Banner and card paint only their box and leave
 * texts and marks to child widgets, whose style functions read the theme. A card is built from one
 * entry of modeOptions() and knows only its own selected flag, so keeping a single card selected
 * is up to the code that holds them.
 */
#include "app/screens/auth/auth_kit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/theme/colors.h"
#include "engine/async.h"
#include "engine/ui/announce.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"

namespace tavix {

// ---- Banner ----

KitText::StyleFn AuthBanner::bannerStyle(const AuthBanner* banner) {
    // The banner is asked for its colour whenever the style runs, so the text follows its current
    // kind. The captured pointer stays valid because the text is a child of the banner.
    return [banner](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodyMedium.withSize(R::of(w).sp(13))
            .withWeight(600)
            .withColor(banner->textColour());
    };
}

AuthBanner::AuthBanner(Kind kind, QWidget* parent) : KitWidget(parent), kind_(kind) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(12, 10, 12, 10);
    l->setSpacing(10);
    mark_ = new ui::IconView(kind == Kind::error ? icons::errorOutline : icons::info, 18);
    l->addWidget(mark_, 0, Qt::AlignTop);
    text_ = new KitText(QString(), bannerStyle(this));
    text_->setWordWrap(true);
    l->addWidget(text_, 1);
    // Comes after both children exist, since setKind() uses the mark and the text. The banner then
    // stays hidden until setMessage() gets a text that is not empty.
    setKind(kind);
    setVisible(false);
}

QColor AuthBanner::tint() const {
    return kind_ == Kind::error ? authErrorRed() : authAccent();
}

QColor AuthBanner::textColour() const {
    if (kind_ == Kind::info) return TavixPalette::tavixOnSurface(this);
    return colors::readableShade(authErrorRed(), TavixPalette::tavixPageBackground(this), 4.5);
}

QColor AuthBanner::fillColour() const {
    // Information sits on the plain surface, never on a tint the error's red could be taken for.
    if (kind_ == Kind::info) return TavixPalette::tavixSurface(this);
    return colors::withAlpha(tint(), 0.12);
}

// No value and an empty string both hide the banner. The same text set twice in a row is announced
// once; set, cleared and set again, it is announced twice, because clearing also forgets what was
// said.
void AuthBanner::setMessage(std::optional<QString> text) {
    const bool show = text && !text->isEmpty();
    text_->setText(show ? *text : QString());
    setVisible(show);
    // A message that appears (an error after a press, a code sent) is read out once: the focus
    // stays where it was and never reaches the banner.
    if (!show) {
        said_.clear();
    } else if (*text != said_) {
        said_ = *text;
        ui::announce(this, said_);
    }
}

// Also called by restyle() with the unchanged kind to pick up new theme colours, so it must stay
// free of effects beyond the look, such as announcing. The kind is stored first because
// textColour() reads it.
void AuthBanner::setKind(Kind kind) {
    kind_ = kind;
    mark_->setGlyph(kind == Kind::error ? icons::errorOutline : icons::info);
    mark_->setColor(kind == Kind::error ? textColour()
                                        : colors::readableShade(authAccent(), TavixPalette::tavixSurface(this), 3.0));
    text_->setStyleFn(bannerStyle(this));
    update();
}

QString AuthBanner::message() const {
    // isVisibleTo() looks only at hiding between the banner and its parent, so a message set while
    // the whole page is still off screen is returned too.
    return isVisibleTo(parentWidget()) || isVisible() ? text_->text() : QString();
}

void AuthBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor border = kind_ == Kind::error ? colors::withAlpha(tint(), 0.45) : TavixPalette::tavixOutline(this);
    p.setPen(QPen(border, 1));
    p.setBrush(fillColour());
    // The half-pixel inset keeps the 1-pixel border inside the widget instead of half of it being
    // cut off at the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

// ---- Busy button ----

BusyButton::BusyButton(const QString& label, QWidget* parent)
    : TavixButton(Kind::Filled, label, parent), label_(label) {
    setFullWidth(true);
    setHeightFn([](const QWidget* w) { return R::of(w).dp(52); });
    // The spinner is in no layout; resizeEvent() places it.
    spinner_ = new TavixSpinner(this);
    spinner_->setColor(Qt::black);
    spinner_->setStroke(2);
    spinner_->hide();
}

// Going busy swaps the label for the spinner, disables the button and notes where the focus went.
// Coming back reverses this and may reclaim the focus. Repeating the current state leaves the
// focus notes alone but still sets the enabled state, so setBusy(false) on an idle button enables
// it.
void BusyButton::setBusy(bool busy) {
    const bool was = busy_;
    busy_ = busy;
    TavixButton::setLabel(busy ? QString() : label_);
    spinner_->setVisible(busy);
    if (busy && !was) {
        // Has to be read before the button is disabled, because disabling takes the focus away.
        // The widget that received it can only be asked for afterwards.
        refocus_ = hasFocus();
        setEnabled(false);
        handedTo_ = refocus_ ? QApplication::focusWidget() : nullptr;
    } else if (!busy && was) {
        setEnabled(true);
        // After the event that ended the wait, so that a key still on its way is not taken as a
        // press of this button.
        if (refocus_)
            QTimer::singleShot(0, this, [this, handedTo = handedTo_, wasNothing = handedTo_.isNull()] {
                // Runs on a later turn of the event loop, when the button may be busy again,
                // hidden or disabled, so all three are checked anew. The lambda has its own copies
                // because the members are reset right after it is scheduled.
                QWidget* now = QApplication::focusWidget();
                if (busy_ || !isVisible() || !isEnabled()) return;
                // A null handedTo has two meanings, which wasNothing tells apart: no widget took
                // the focus, or the one that did has since been destroyed. In the second case the
                // focus is left where it is.
                if (wasNothing ? now == nullptr : (handedTo && now == handedTo.data())) setFocus(Qt::OtherFocusReason);
            });
        refocus_ = false;
        handedTo_ = nullptr;
    } else {
        setEnabled(!busy);
    }
}

// While busy the new label is only stored, and setBusy(false) shows it later.
void BusyButton::setText(const QString& label) {
    label_ = label;
    if (!busy_) TavixButton::setLabel(label);
}

void BusyButton::resizeEvent(QResizeEvent* e) {
    TavixButton::resizeEvent(e);
    const int s = 20;
    // Centres the 20-pixel square: a button of 300 by 52 puts it at x 140, y 16.
    spinner_->setGeometry((width() - s) / 2, (height() - s) / 2, s, s);
}

// ---- Mode cards ----

const std::vector<ModeOption>& modeOptions() {
    // Texts are later read with fromLatin1(), so characters outside Latin-1 would come out
    // garbled. Colours are 0xAARRGGBB, and the alpha byte must be FF for a solid colour.
    static const std::vector<ModeOption> options = {
        {"gentle", "GENTLE", "15%", "Pauses apps, but you can override it easily.", ui::IconGlyph{0xea35},
         0xFF2ECC71, false},
        {"balanced", "BALANCED", "50%", "Limits distractions while allowing scheduled breaks.", ui::IconGlyph{0xeaf6},
         0xFFFF6A3D, true},
        {"strict", "STRICT", "80%", "Requires effort to bypass blocked apps.", icons::shield, 0xFF3A7BFF, false},
        {"beast", "BEAST", "100%", "No bypasses until your session or run ends.", icons::bolt, 0xFFE74C3C, false},
    };
    return options;
}

namespace {

class ModeTile : public QWidget {
  public:
    ModeTile(ui::IconGlyph glyph, QColor color) : glyph_(glyph), color_(color) { setFixedSize(44, 44); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor bg = color_;
        bg.setAlphaF(0.16);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), 4, 4);
        ui::paintIcon(p, QRectF(rect()), glyph_, 22, color_);
    }

  private:
    ui::IconGlyph glyph_;
    QColor color_;
};

// The accent "RECOMMENDED" badge.
class Badge : public QWidget {
  public:
    Badge() { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
    QSize sizeHint() const override {
        // Measured with the font that paintEvent() uses, letter spacing included, so the text
        // fits. The extra 12 and 4 leave 6 pixels at each side and 2 above and below.
        const QFontMetrics fm(font_());
        return QSize(fm.horizontalAdvance(QStringLiteral("RECOMMENDED")) + 12, fm.height() + 4);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(authAccent());
        p.drawRoundedRect(QRectF(rect()), 3, 3);
        p.setFont(font_());
        p.setPen(Qt::black);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("RECOMMENDED"));
    }

  private:
    QFont font_() const {
        QFont f = Theme::of(this).textTheme.labelSmall.withSize(R::of(this).sp(10)).withWeight(800).font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        return f;
    }
};

// Reads the card's flag through a pointer, so there is no second copy to keep in step. The flag
// must outlive the mark's painting, and a change shows only after a repaint, which
// ModeCard::setSelected() requests.
class RadioMark : public QWidget {
  public:
    RadioMark(QColor color, const bool* selected) : color_(color), selected_(selected) { setFixedSize(22, 22); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 22-pixel widget gives a ring 18 across, which leaves room for the pen, and the
        // selected dot inside it is 10 across.
        const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (*selected_) {
            p.setPen(QPen(color_, 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(r);
            p.setPen(Qt::NoPen);
            p.setBrush(color_);
            p.drawEllipse(r.adjusted(4, 4, -4, -4));
        } else {
            p.setPen(QPen(TavixPalette::tavixOutline(this), 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(r);
        }
    }

  private:
    QColor color_;
    const bool* selected_;
};

}  // namespace

ModeCard::ModeCard(const ModeOption& option, QWidget* parent) : QAbstractButton(parent), option_(option) {
    setObjectName(QStringLiteral("ModeCard_") + QString::fromLatin1(option.key));
    setCursor(Qt::PointingHandCursor);
    const QColor color = QColor::fromRgba(option.color);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    tile_ = new ModeTile(option.icon, color);
    row->addWidget(tile_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* headBox = new QWidget();
    auto* head = new WrapLayout(headBox);
    head->setSpacings(8, 4);
    label_ = new KitText(QString::fromLatin1(option.label), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleMedium.withSize(R::of(w).sp(15)).withWeight(800).withSpacing(0.8).withColor(
            TavixPalette::tavixOnSurface(w));
    });
    head->addWidget(label_);
    strength_ = new KitText(QString::fromLatin1(option.strength), [color](const QWidget* w) {
        return Theme::of(w).textTheme.labelLarge.withSize(R::of(w).sp(13)).withWeight(800).withColor(color);
    });
    head->addWidget(strength_);
    badge_ = new Badge();
    badge_->setVisible(option.recommended);
    head->addWidget(badge_);
    // Name and percentage keep their full width on one line, so only the description wraps its
    // text.
    for (KitText* t : {label_, strength_}) {
        t->setWordWrap(false);
        t->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    }
    texts->addWidget(headBox);
    description_ = new KitText(QString::fromLatin1(option.description), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(R::of(w).sp(13)).withHeight(1.35).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    description_->setWordWrap(true);
    texts->addWidget(description_);
    row->addLayout(texts, 1);
    radio_ = new RadioMark(color, &selected_);
    row->addWidget(radio_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The flag is separate from QAbstractButton's own checked state, so a click alone does not change
// it. Accessibility clients are told only when the value really changes.
void ModeCard::setSelected(bool on) {
    if (on != selected_) {
        selected_ = on;
        QAccessible::State changed;
        // Marks which state changed, not its new value, so it is true on deselecting as well; the
        // value itself comes from addAccessibleState().
        changed.checked = true;
        ui::notifyAccessibleState(this, changed);
    }
    update();
    radio_->update();
}

void ModeCard::setRecommendedMark(bool on) {
    // Changes only the badge; option().recommended keeps its value.
    badge_->setVisible(on);
}

QSize ModeCard::sizeHint() const {
    return layout()->sizeHint();
}

int ModeCard::heightForWidth(int w) const {
    return layout()->heightForWidth(w);
}

// If the layout's minimum is 70 high but the description wraps to a height of 96 at the current
// width, the result is 96. A width of 0 is replaced by the hint's width.
QSize ModeCard::minimumSizeHint() const {
    const QSize least = layout()->minimumSize();
    return {least.width(),
            std::max(least.height(), heightForWidth(width() > 0 ? width() : sizeHint().width()))};
}

void ModeCard::resizeEvent(QResizeEvent* e) {
    QAbstractButton::resizeEvent(e);
}

void ModeCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = QColor::fromRgba(option_.color);
    // The box is inset by half the pen, 0.8 when selected and 0.5 otherwise, so the thicker border
    // also stays inside the card.
    const double bw = selected_ ? 1.6 : 1.0;
    QColor fill = selected_ ? color : TavixPalette::tavixSurfaceLow(this);
    if (selected_) fill.setAlphaF(0.10);
    p.setPen(QPen(selected_ ? color : TavixPalette::tavixOutline(this), bw));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), 4, 4);
}

}  // namespace tavix
