/*
 * Lays out the body of the "New rule" sheet as three equal painted cards, one for each rule type
 * offered. Each card is a button whose click closes the overlay it sits in and hands back the
 * index of its type as the result. The round close action in the sheet's header closes the same
 * overlay without passing a value. Nothing is stored here: the choice leaves only through that
 * result.
 */
#include "app/screens/rules/type_picker_sheet.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/models/focus_rule.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/icons.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {

QFont fontOf(const QWidget* w, double size, int weight) {
    return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(size), weight}.font();
}

class TypeCard : public QAbstractButton {
  public:
    TypeCard(ui::IconGlyph icon, const QString& title, const QString& example, std::function<void()> onTap)
        : icon_(icon), title_(title), example_(example) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        setAccessibleDescription(example);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // An empty callback is left unconnected, because calling an empty std::function throws.
        // typeCards() passes none and connects the click itself, since its handler needs the
        // finished card's pointer.
        if (onTap) connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
    }
    QSize sizeHint() const override { return QSize(100, static_cast<int>(R::of(this).dp(128))); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        // The 1-pixel pen is centred on the path, so half a pixel of inset keeps the whole outline
        // inside the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), underMouse() ? 0.9 : 0.5), 1));
        p.setBrush(TavixPalette::tavixSurface(this));
        p.drawRoundedRect(r, 18, 18);
        const double pad = m.dp(14);
        ui::paintIcon(p, QRectF(r.left() + pad, r.top() + pad, m.dp(26), m.dp(26)), icon_, m.dp(26),
                      sheetAccent());
        const QFont tf = fontOf(this, 15, 800);
        const QFont ef = fontOf(this, 11, 500);
        const QFontMetrics tm(tf), em(ef);
        const double w = r.width() - 2 * pad;
        p.setFont(ef);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        const double ey = r.bottom() - pad - em.height();
        p.drawText(QRectF(r.left() + pad, ey, w, em.height()), Qt::AlignLeft,
                   em.elidedText(example_, Qt::ElideRight, static_cast<int>(w)));
        p.setFont(tf);
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(r.left() + pad, ey - tm.height() - 2, w, tm.height()), Qt::AlignLeft,
                   tm.elidedText(title_, Qt::ElideRight, static_cast<int>(w)));
    }

  private:
    ui::IconGlyph icon_;
    QString title_, example_;
};

QWidget* typeCards() {
    auto* w = new QWidget();
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(18, 4, 18, 8);
    l->setSpacing(10);
    struct T {
        ui::IconGlyph icon;
        const char* title;
        const char* example;
        FocusRuleType type;
    };
    const T types[] = {{icons::calendar, "Schedule", "e.g. 9-5, Daily", FocusRuleType::schedule},
                       {icons::hourglass, "Time limit", "e.g. 45m/day", FocusRuleType::timeLimit},
                       {icons::lock, "Open limit", "e.g. 5 opens", FocusRuleType::openLimit}};
    for (const T& t : types) {
        // The index is the enum's own value, not the card's position, so reordering the cards
        // leaves the result unchanged.
        const int index = static_cast<int>(t.type);
        auto* card =
            new TypeCard(t.icon, QString::fromLatin1(t.title), QString::fromLatin1(t.example), nullptr);
        QObject::connect(card, &QAbstractButton::clicked, card,
                         [card, index] { ui::OverlayHost::close(card, QVariant(index)); });
        l->addWidget(card, 1);
    }
    return w;
}

}  // namespace

TypePickerSheet::TypePickerSheet()
    : SheetShell(QStringLiteral("New rule"), typeCards(), new RoundAction(icons::close, nullptr)) {
    // The round action was built without a callback in the base initializer, so its click is
    // connected here. typeCards() adds no RoundAction of its own, so the search has just the
    // header's to find.
    connect(findChild<RoundAction*>(), &QAbstractButton::clicked, this,
            [this] { ui::OverlayHost::close(this); });
}

}  // namespace tavix
