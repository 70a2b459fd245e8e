/*
 * Walks the user through four steps that collect a session draft, and hands the draft to whoever
 * opened the page. The choices live in plain members for range, days, times, apps and sites, while
 * the name stays in its text field. A handler changes a member and then calls refresh(), which
 * writes the state into the widgets of every step at once. The layout switches between a step list
 * and a progress line, and moves the step panel in or out of its own scroll area. All ways out end
 * in finish(), which sets closed_ so that the page is popped once and late picker results are
 * ignored.
 */
#include "app/screens/managed/managed_session_builder.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/common/current_mode.h"
#include "app/screens/common/exe_picker.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/managed/managed_kit.h"
#include "app/theme/colors.h"
#include "app/utils/date_time.h"
#include "app/utils/domain.h"
#include "app/widgets/buttons.h"
#include "app/widgets/date_range_picker.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/text_field.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/navigator.h"
#include "engine/ui/notice_host.h"

namespace tavix {

// The position in this table is the step number, also used for pages_ and the list entries.
// Another step would need the limits in setStep() and refresh(), the last-step tests and the "OF
// 4" text changed as well.
const std::array<ManagedWizardStep, 4> kManagedWizardSteps = {{
    {0, "Name", "Name this class, exam, event, or shift"},
    {1, "Schedule", "Choose dates, repeating days, and time"},
    {2, "Block", "Choose apps and websites"},
    {3, "Review", "Create the session, then enroll devices with its QR"},
}};

namespace {

constexpr ui::IconGlyph kAddLink{0xe178};

// The size is scaled for the given widget. A sizeHint() and its paintEvent() must ask for the same
// size and weight, or the measured width will not fit the drawn text.
QFont fontAt(const QWidget* w, double size, int weight,
             TextStyle::Family family = TextStyle::Family::Manrope) {
    return TextStyle{family, R::of(w).sp(size), weight}.font();
}

QColor accentColour() {
    // Asked for anew on each call, so code that paints with it takes up a changed accent at its
    // next repaint.
    return currentModeAccent();
}

// White or the dark ink, whichever reads better on the fill.
QColor inkOn(const QColor& fill) {
    const QColor white(Qt::white), ink = colors::ink();
    // A tie goes to white.
    return colors::contrast(white, fill) >= colors::contrast(ink, fill) ? white : ink;
}

using managedkit::column;

// A thin vertical line.
class VerticalDivider : public QWidget {
  public:
    VerticalDivider() { setFixedWidth(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), TavixPalette::tavixDivider(this));
    }
};

// The date-range row: calendar icon, the label and a chevron on an outlined surface.
class RangeRow : public QAbstractButton {
  public:
    RangeRow() {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setObjectName(QStringLiteral("ManagedRangeRow"));
    }
    // The text decides the width in sizeHint(), so the layout is told as well as the painter. The
    // accessible name follows the visible label.
    void setLabel(const QString& label) {
        setText(label);
        setAccessibleName(label);
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        const R m = R::of(this);
        // The 96 dp cover what paintEvent() puts around the text: 16 + 20 + 12 on the left and 8 +
        // 20 + 16 on the right make 92, with 4 to spare for rounding.
        return {int(QFontMetrics(fontAt(this, 15, 700)).horizontalAdvance(text()) + m.dp(96)), int(m.dp(56))};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        // Half a pixel inwards on each side puts the centre of the one-pixel outline on whole
        // pixels, so it is drawn sharp and is not cut off at the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(
            underMouse() ? colors::withAlpha(accentColour(), 0.7) : TavixPalette::tavixOutline(this), 1));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(box, m.dp(10), m.dp(10));
        const double icon = m.dp(20);
        ui::paintIcon(p, QRectF(m.dp(16), 0, icon, height()), icons::calendar, icon, accentColour());
        const QRectF chevron(width() - m.dp(16) - icon, 0, icon, height());
        ui::paintIcon(p, chevron, icons::chevronRight, icon, TavixPalette::tavixOnSurfaceVariant(this));
        const double x = m.dp(16) + icon + m.dp(12);
        const QFont f = fontAt(this, 15, 700);
        p.setFont(f);
        p.setPen(readableTextColor(this, TavixPalette::tavixOnSurface(this), f.pixelSize(), 700));
        // The text gets what lies between the two icons. At one pixel per dp and a width of 400,
        // the chevron starts at 364 and the text at 48, which leaves 364 - 8 - 48 = 308; a longer
        // label is cut with an ellipsis.
        const QRectF textBox(x, 0, chevron.left() - m.dp(8) - x, height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(f).elidedText(text(), Qt::ElideRight, int(textBox.width())));
    }
    bool event(QEvent* e) override {
        // The outline colour depends on underMouse(), so entering and leaving must trigger a
        // repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }
};

// A selectable weekday chip.
class DayChip : public QAbstractButton {
  public:
    // Being checkable, the chip flips by itself on a click. That is provisional: the click handler
    // leads to refresh(), which sets every chip from days_.
    explicit DayChip(const QString& label) {
        setText(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const R m = R::of(this);
        const int h = int(m.dp(40));
        // The width is at least the height, so a short label gives a round chip of 40 by 40 dp and
        // a longer one stretches it into a pill.
        return {std::max(h, QFontMetrics(fontAt(this, 14, 800)).horizontalAdvance(text()) + int(m.dp(16))),
                h};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QColor accent = accentColour();
        QColor textColour;
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
            // The accent can be light or dark, so the text colour is chosen by contrast instead of
            // being fixed.
            textColour = inkOn(accent);
        } else {
            p.setPen(QPen(TavixPalette::tavixOutline(this), 1));
            p.setBrush(TavixPalette::tavixSurfaceLow(this));
            textColour = TavixPalette::tavixOnSurface(this);
        }
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QFont f = fontAt(this, 14, 800);
        p.setFont(f);
        p.setPen(textColour);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// A chosen site: its name and a cross; a tap removes it.
class SiteChip : public QAbstractButton {
  public:
    explicit SiteChip(const QString& site) {
        setText(site);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Remove ") + site);
        // A tooltip may be read as rich text, so the name is escaped here. The label needs no
        // escaping because paintEvent() draws it as plain text.
        setToolTip(QStringLiteral("Remove ") + site.toHtmlEscaped());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const R m = R::of(this);
        // The sum is the left margin, the gap, the cell of the cross and the right margin.
        // paintEvent() subtracts the same 50 dp, so the two must change together.
        return {QFontMetrics(fontAt(this, 13.5, 700)).horizontalAdvance(text()) + int(m.dp(14 + 8 + 18 + 10)),
                int(m.dp(36))};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const QColor accent = accentColour();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(TavixPalette::tavixTintBorder(this, accent), 1));
        p.setBrush(TavixPalette::tavixTint(this, accent));
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QFont f = fontAt(this, 13.5, 700);
        p.setFont(f);
        p.setPen(TavixPalette::tavixOnSurface(this));
        // At one pixel per dp and a width of 150, the text runs from 14 to 114 and the cell of the
        // cross from 122 to 140, which leaves the gap of 8 between them.
        const QRectF textBox(m.dp(14), 0, width() - m.dp(14 + 8 + 18 + 10), height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, text());
        const QRectF cross(width() - m.dp(10) - m.dp(18), 0, m.dp(18), height());
        ui::paintIcon(p, cross, icons::close, m.dp(16), TavixPalette::tavixOnSurfaceVariant(this));
    }
};

// A full-width outlined button with a leading icon.
class IconOutlineButton : public QAbstractButton {
  public:
    IconOutlineButton(ui::IconGlyph icon, const QString& label) : icon_(icon) {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Sets the accessible name along with the text, so a screen reader hears the current count of
    // chosen apps.
    void setLabel(const QString& label) {
        setText(label);
        setAccessibleName(label);
        update();
    }
    QSize sizeHint() const override {
        const R m = R::of(this);
        return {int(QFontMetrics(fontAt(this, 15, 800)).horizontalAdvance(text()) + m.dp(72)), int(m.dp(52))};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const QColor accent = accentColour();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(underMouse() ? accent : TavixPalette::tavixOutline(this), 1));
        // At rest the button has no fill and shows what lies behind it; the tint appears under the
        // mouse.
        p.setBrush(underMouse() ? TavixPalette::tavixTint(this, accent, 0.06, 0.10) : Qt::transparent);
        p.drawRoundedRect(box, m.dp(10), m.dp(10));
        const QFont f = fontAt(this, 15, 800);
        const double tw = QFontMetrics(f).horizontalAdvance(text());
        const double icon = m.dp(20), gap = m.dp(10);
        // Icon and text are centred as one group. With a width of 300 and a text of 100 at one
        // pixel per dp, x is (300 - 100 - 20 - 10) / 2 = 85 and the text starts at 115. When the
        // group is too wide the result would fall below the margin, so 12 dp is the floor and the
        // text is shortened.
        double x = std::max(m.dp(12), (width() - tw - icon - gap) / 2);
        ui::paintIcon(p, QRectF(x, 0, icon, height()), icon_, icon, accent);
        x += icon + gap;
        p.setFont(f);
        p.setPen(readableTextColor(this, TavixPalette::tavixOnSurface(this), f.pixelSize(), 800));
        p.drawText(QRectF(x, 0, width() - x - m.dp(12), height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(f).elidedText(text(), Qt::ElideRight, int(width() - x - m.dp(12))));
    }
    bool event(QEvent* e) override {
        // Both the outline and the fill depend on underMouse(), so they need a repaint when the
        // mouse comes or goes.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }

  private:
    ui::IconGlyph icon_;
};

QDate localToday() {
    // Converted to local time before it is split into fields, because near midnight the calendar
    // day differs between time zones.
    const DateTime::Fields f = DateTime::now().toLocal().fields();
    return QDate(f.year, f.month, f.day);
}

// "09:30" -> (9, 30); the hour falls back to `hourFallback`, the minute to 0.
std::pair<int, int> readTime(const std::string& text, int hourFallback) {
    // value() gives an empty string for a part that is not there, so an empty text ends at the
    // fallback hour. "9" gives (9, 0), and "ab:30" with a fallback of 9 gives (9, 30). The range
    // is not checked: "25:70" comes back as (25, 70), and pickTime() clamps it.
    const QStringList parts = QString::fromStdString(text).split(QLatin1Char(':'));
    bool ok = false;
    int hour = parts.value(0).trimmed().toInt(&ok);
    if (!ok) hour = hourFallback;
    int minute = 0;
    if (parts.size() > 1) {
        minute = parts.value(1).trimmed().toInt(&ok);
        if (!ok) minute = 0;
    }
    return {hour, minute};
}

}  // namespace

// ---- WizardFooter

WizardFooter::WizardFooter(int step, std::function<void()> onBack, std::function<void()> onNext,
                           QWidget* parent)
    : KitWidget(parent) {
    // Holds only the two buttons and passes clicks on. What Back and Continue mean at a given step
    // is decided by the callbacks, not here.
    setObjectName(QStringLiteral("WizardFooter"));
    auto* row = new QWidget;
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(int(r().dp(12)));
    back_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Cancel"));
    back_->setObjectName(QStringLiteral("WizardBack"));
    // The height is given as a function of the widget, so it can be worked out again instead of
    // being frozen at the scale of this moment.
    back_->setHeightFn([](const QWidget* w) { return R::of(w).dp(48); });
    back_->setPadding(22, 0);
    next_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Continue"));
    next_->setObjectName(QStringLiteral("WizardNext"));
    next_->setHeightFn([](const QWidget* w) { return R::of(w).dp(48); });
    next_->setPadding(26, 0);
    next_->setFillColor(accentColour());
    next_->setTextColor(onAccentColor(accentColour()));
    h->addWidget(back_);
    h->addStretch(1);
    h->addWidget(next_);
    auto* box = new MaxWidthBox(row, [](const QWidget* w) { return R::of(w).contentMaxWidth(); });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(box);
    // The callback is copied into the connection and may be empty, in which case a click does
    // nothing.
    connect(back_, &QAbstractButton::clicked, this, [onBack] {
        if (onBack) onBack();
    });
    connect(next_, &QAbstractButton::clicked, this, [onNext] {
        if (onNext) onNext();
    });
    // Replaces the labels the buttons were made with by those of the given step.
    setStep(step);
}

void WizardFooter::setStep(int step) {
    // Step 0 has nothing before it, so going back there means cancelling, in line with
    // ManagedSessionBuilder::back(). Step 3 is the last, where the next button creates the
    // session.
    back_->setLabel(step == 0 ? QStringLiteral("Cancel") : QStringLiteral("Back"));
    next_->setLabel(step == 3 ? QStringLiteral("Create session") : QStringLiteral("Continue"));
}

// Draws nothing of its own; the buttons are child widgets and paint themselves.
void WizardFooter::paintEvent(QPaintEvent*) {}

// ---- ReviewLine

ReviewLine::ReviewLine(const QString& label, const QString& value, QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("ReviewLine"));
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(int(r().dp(12)));
    label_ = shieldText(label, 14);
    // The label stays on one line in its fixed column, while the value takes the remaining width.
    label_->setWordWrap(false);
    value_ = shieldTitle(value, 15, 700);
    h->addWidget(label_, 0, Qt::AlignTop);
    h->addWidget(value_, 1);
    restyle();
}

void ReviewLine::setValue(const QString& value) {
    value_->setText(value);
}
QString ReviewLine::label() const {
    return label_->text();
}
QString ReviewLine::value() const {
    return value_->text();
}

void ReviewLine::restyle() {
    // The same fixed width in every row makes the values of stacked rows start at the same x. It
    // is set here rather than once, so that it can follow a change of scale.
    if (label_) label_->setFixedWidth(int(r().dp(110)));
}

// ---- WizardStepEntry

WizardStepEntry::WizardStepEntry(int index, QWidget* parent) : QAbstractButton(parent), index_(index) {
    // The index must be 0 to 3: it goes into the step table without a check, here and in
    // paintEvent().
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("WizardStep%1").arg(index));
    setAccessibleName(QLatin1String(kManagedWizardSteps[static_cast<size_t>(index)].title));
}

// Takes the wizard's step, not a yes or no, since the badge also has to know whether this entry
// lies before or after it. The current entry is taller, 68 dp against 52, so the layout must
// measure again.
void WizardStepEntry::setCurrent(int current) {
    current_ = current;
    updateGeometry();
    update();
}

QSize WizardStepEntry::sizeHint() const {
    const R m = R::of(this);
    return {int(m.dp(240)), int(m.dp(isCurrentStep() ? 68 : 52))};
}

void WizardStepEntry::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const R m = R::of(this);
    const QColor accent = accentColour();
    const auto& step = kManagedWizardSteps[static_cast<size_t>(index_)];
    const bool current = isCurrentStep();
    if (current || underMouse()) {
        // The current step gets a tinted and outlined background, and an entry under the mouse
        // just a faint fill without an outline.
        p.setPen(current ? QPen(TavixPalette::tavixTintBorder(this, accent), 1) : Qt::NoPen);
        p.setBrush(current ? TavixPalette::tavixTint(this, accent, 0.10, 0.14)
                           : colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.04));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m.dp(10), m.dp(10));
    }
    const double badge = m.dp(28);
    const QRectF circle(m.dp(12), (height() - badge) / 2, badge, badge);
    // Steps up to and including the current one have a filled badge. With current_ at 2, entries 0
    // and 1 show a check mark, entry 2 a filled "3" and entry 3 an outlined "4".
    const bool filled = index_ <= current_;
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
    } else {
        p.setPen(QPen(TavixPalette::tavixOutline(this), 1.2));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
    }
    p.drawEllipse(circle);
    const QColor badgeText = filled ? inkOn(accent) : TavixPalette::tavixOnSurfaceVariant(this);
    if (index_ < current_) {
        ui::paintIcon(p, circle, icons::check, m.dp(16), badgeText);
    } else {
        p.setFont(fontAt(this, 13, 800));
        p.setPen(badgeText);
        p.drawText(circle, Qt::AlignCenter, QString::number(index_ + 1));
    }
    // At one pixel per dp the badge ends at 12 + 28 = 40, so the text starts at 52; an entry 240
    // wide leaves 240 - 52 - 12 = 176 for it.
    const double x = circle.right() + m.dp(12);
    const double w = width() - x - m.dp(12);
    const QFont titleFont = fontAt(this, 15, 800, TextStyle::Family::SpaceGrotesk);
    const QColor on = TavixPalette::tavixOnSurface(this);
    p.setFont(titleFont);
    p.setPen(on);
    const QString title = QLatin1String(step.title);
    // Other entries show the title alone, centred in the lower row, and are finished here.
    if (!current) {
        p.drawText(QRectF(x, 0, w, height()), Qt::AlignVCenter | Qt::AlignLeft, title);
        return;
    }
    const QFont subFont = fontAt(this, 12.5, 500);
    const QFontMetrics tm(titleFont), sm(subFont);
    // Title and subtitle are centred as one block. With line heights of 20 and 16 and a gap of 2
    // the block is 38 high, so in an entry of 68 it starts at 15 and the subtitle at 37.
    const double total = tm.height() + m.dp(2) + sm.height();
    const double top = (height() - total) / 2;
    p.drawText(QRectF(x, top, w, tm.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
    p.setFont(subFont);
    p.setPen(readableTextColor(this, TavixPalette::tavixOnSurfaceVariant(this), subFont.pixelSize(), 500));
    p.drawText(QRectF(x, top + tm.height() + m.dp(2), w, sm.height()), Qt::AlignVCenter | Qt::AlignLeft,
               sm.elidedText(QLatin1String(step.subtitle), Qt::ElideRight, int(w)));
}

// ---- ManagedSessionBuilder

QString ManagedSessionBuilder::timeLabel(const std::optional<std::string>& time) {
    // An unset time means that side of the daily window has no limit, and this is how setAllDay()
    // leaves both.
    if (!time) return QStringLiteral("All day");
    const auto [hour, minute] = readTime(*time, 0);
    // The double remainder keeps the result in 0 to 11 even for a negative hour, and 0 is then
    // shown as 12. "13:05" becomes "1:05 PM", "00:30" becomes "12:30 AM" and "12:00" becomes
    // "12:00 PM".
    int h12 = ((hour % 12) + 12) % 12;
    if (h12 == 0) h12 = 12;
    return QStringLiteral("%1:%2 %3")
        .arg(h12)
        .arg(minute, 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString ManagedSessionBuilder::dateRangeLabel(const std::optional<std::pair<QDate, QDate>>& range) {
    if (!range) return QStringLiteral("No end date");
    // The page's texts are in English, so day and month names are fixed to English too and do not
    // follow the system language. The result looks like "Mon, Jan 5 – Fri, Jan 9", without the
    // year.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QString format = QStringLiteral("ddd, MMM d");
    return english.toString(range->first, format) + QStringLiteral(" \u2013 ") +
           english.toString(range->second, format);
}

std::pair<QDate, QDate> ManagedSessionBuilder::rangeBounds(const QDate& today) {
    // The limits offered to the date picker, as whole years around today. Any day in 2030 gives 1
    // January 2029 to 1 January 2035.
    return {QDate(today.year() - 1, 1, 1), QDate(today.year() + 5, 1, 1)};
}

ManagedSessionBuilder::ManagedSessionBuilder(QWidget* parent)
    : ObsidianScaffold(QStringLiteral("MANAGED SESSION"), QStringLiteral("Create session"), nullptr, parent) {
    setObjectName(QStringLiteral("ManagedSessionBuilder"));
    setSubtitle(QStringLiteral("Create the policy, then enroll devices with one session QR."));
    auto* close = new ObsidianIconButton(icons::close);
    close->setToolTip(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("WizardClose"));
    // The close button is a plain cancel at any step, unlike Back, which goes one step back first.
    connect(close, &QAbstractButton::clicked, this, [this] { cancel(); });
    setLeading(close);
    close_ = close;

    // Made early because refresh(), called at the end of the constructor, writes its labels. The
    // callbacks hold the page, which lives at least as long as the footer inside it.
    footer_ = new WizardFooter(
        0, [this] { back(); }, [this] { continueStep(); });
    setBottomBar(footer_);

    const R m = r();

    // Fields.
    name_ = new TavixTextField();
    name_->setObjectName(QStringLiteral("SessionName"));
    name_->setHint(QStringLiteral("e.g. Final exam \u2014 Hall B"));
    site_ = new TavixTextField();
    site_->setObjectName(QStringLiteral("SessionWebsite"));
    site_->setHint(QStringLiteral("e.g. youtube.com"));
    site_->edit()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    // Pressing Enter in the field does the same as the add button.
    connect(site_, &TavixTextField::submitted, this, [this] { addSite(); });

    // Step 0: the name.
    auto* nameLabel = shieldTitle(QStringLiteral("Session name"), 14, 700);
    // The visible label is a separate widget, so the field is given its text as a name and is also
    // linked to it. Otherwise assistive tools would have only the hint to go by.
    name_->edit()->setAccessibleName(nameLabel->text());
    ui::setLabelFor(nameLabel, name_->edit());
    pages_[0] = column({nameLabel, name_}, int(m.dp(8)));

    // Step 1: dates, days and the daily window.
    auto* rangeRow = new RangeRow();
    rangeRow_ = rangeRow;
    connect(rangeRow, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickRange(), "[Events] date range"); });
    auto* daysBox = new QWidget;
    daysBox->setAttribute(Qt::WA_TranslucentBackground);
    auto* daysLayout = new WrapLayout(daysBox);
    daysLayout->setContentsMargins(0, 0, 0, 0);
    daysLayout->setSpacings(int(m.dp(6)), int(m.dp(8)));
    // The position is the value kept in days_, with Sunday as 0. Reordering the names would change
    // the meaning of the stored days.
    const QStringList dayNames = {QStringLiteral("Su"), QStringLiteral("Mo"), QStringLiteral("Tu"),
                                  QStringLiteral("We"), QStringLiteral("Th"), QStringLiteral("Fr"),
                                  QStringLiteral("Sa")};
    for (int d = 0; d < 7; ++d) {
        auto* chip = new DayChip(dayNames[d]);
        chip->setObjectName(QStringLiteral("DayChip%1").arg(d));
        // d is captured by value, so each chip keeps its own day after the loop has moved on.
        connect(chip, &QAbstractButton::clicked, this, [this, d] { toggleDay(d); });
        daysLayout->addWidget(chip);
        dayChips_.push_back(chip);
    }
    auto* timesBox = new QWidget;
    timesBox->setAttribute(Qt::WA_TranslucentBackground);
    auto* timesLayout = new WrapLayout(timesBox);
    timesLayout->setContentsMargins(0, 0, 0, 0);
    timesLayout->setSpacings(int(m.dp(10)), int(m.dp(10)));
    // Both time buttons start without a label; refresh() fills it from start_ and end_.
    from_ = new TavixButton(TavixButton::Kind::Outlined, QString());
    from_->setObjectName(QStringLiteral("TimeFrom"));
    to_ = new TavixButton(TavixButton::Kind::Outlined, QString());
    to_->setObjectName(QStringLiteral("TimeTo"));
    allDay_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("All day"));
    allDay_->setObjectName(QStringLiteral("TimeAllDay"));
    allDay_->setTextColor(accentColour());
    for (TavixButton* b : {from_, to_, allDay_}) {
        b->setHeightFn([](const QWidget* w) { return R::of(w).dp(44); });
        b->setPadding(16, 0);
        timesLayout->addWidget(b);
    }
    connect(from_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickTime(true), "[Events] start time"); });
    connect(to_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(pickTime(false), "[Events] end time"); });
    connect(allDay_, &QAbstractButton::clicked, this, [this] { setAllDay(); });
    // Controls stand closer to their own heading than to the next group, which makes the groups
    // readable without lines.
    const int inGroup = int(m.dp(8)), betweenGroups = int(m.dp(22));
    pages_[1] = column({column({shieldTitle(QStringLiteral("Dates"), 14, 700), rangeRow}, inGroup),
                        column({shieldTitle(QStringLiteral("Repeats on"), 14, 700), daysBox}, inGroup),
                        column({shieldTitle(QStringLiteral("Daily time"), 14, 700), timesBox}, inGroup)},
                       betweenGroups);

    // Step 2: programs and sites.
    auto* apps = new IconOutlineButton(icons::apps, QStringLiteral("Choose apps"));
    apps->setObjectName(QStringLiteral("ChooseApps"));
    appsButton_ = apps;
    connect(apps, &QAbstractButton::clicked, this, [this] { fireAndForget(pickApps(), "[Events] apps"); });
    // This local variable hides the member function of the same name for the rest of the
    // constructor, which is why the handler below says this->addSite().
    auto* addSite = new ObsidianIconButton(kAddLink);
    addSite->setObjectName(QStringLiteral("AddSite"));
    addSite->setToolTip(QStringLiteral("Add website"));
    addSite->setIconColor(accentColour());
    addSite_ = addSite;
    connect(addSite, &QAbstractButton::clicked, this, [this] { this->addSite(); });
    auto* siteRow = new QWidget;
    siteRow->setAttribute(Qt::WA_TranslucentBackground);
    auto* siteLayout = new QHBoxLayout(siteRow);
    siteLayout->setContentsMargins(0, 0, 0, 0);
    siteLayout->setSpacing(int(m.dp(10)));
    siteLayout->addWidget(site_, 1);
    siteLayout->addWidget(addSite, 0, Qt::AlignVCenter);
    // An empty box for now; rebuildSiteChips() fills it, and hides it while there are no sites.
    siteChipBox_ = new QWidget;
    siteChipBox_->setAttribute(Qt::WA_TranslucentBackground);
    siteChipLayout_ = new WrapLayout(siteChipBox_);
    siteChipLayout_->setContentsMargins(0, 0, 0, 0);
    siteChipLayout_->setSpacings(int(m.dp(8)), int(m.dp(8)));
    // The field is called by the label above it; its example stays a hint.
    auto* siteLabel = shieldTitle(QStringLiteral("Website domain"), 14, 700);
    site_->edit()->setAccessibleName(siteLabel->text());
    ui::setLabelFor(siteLabel, site_->edit());
    pages_[2] = column({column({shieldTitle(QStringLiteral("Apps"), 14, 700), apps}, inGroup),
                        column({siteLabel, siteRow, siteChipBox_}, int(m.dp(10)))},
                       betweenGroups);

    // Step 3: the review.
    for (const char* label : {"Name", "Date range", "Time", "Apps", "Websites"})
        review_ << new ReviewLine(QLatin1String(label), QString());
    // The rows are gathered as plain widgets because column() takes those. review_ keeps the typed
    // pointers in the order in which refresh() fills them.
    QList<QWidget*> reviewItems;
    for (ReviewLine* line : review_) reviewItems << line;
    auto* reviewCard = new ObsidianSurface(column(reviewItems, int(m.dp(12))));
    reviewCard->setPaddingDp(QMarginsF(18, 16, 18, 16));
    auto* note = shieldText(
        QStringLiteral("After creation, share the session's code or its printed QR. Entering the code "
                       "enrolls the device, assigns this session, and starts readiness tracking."),
        13);
    note->setObjectName(QStringLiteral("ReviewNote"));
    pages_[3] = column({reviewCard, note}, int(m.dp(14)));

    // The step panel: title, subtitle and the current step's controls.
    panelTitle_ = shieldTitle(QString(), 22, 800);
    panelTitle_->setObjectName(QStringLiteral("StepTitle"));
    panelSubtitle_ = shieldText(QString(), 14);
    panelSubtitle_->setObjectName(QStringLiteral("StepSubtitle"));
    auto* panel = new QWidget;
    panel->setAttribute(Qt::WA_TranslucentBackground);
    auto* pl = new QVBoxLayout(panel);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    pl->addWidget(panelTitle_);
    pl->addSpacing(int(m.dp(4)));
    pl->addWidget(panelSubtitle_);
    pl->addSpacing(int(m.dp(20)));
    // All four pages sit in the one layout for good, and refresh() shows just one. What was typed
    // in a step is therefore still there when the user comes back to it.
    for (QWidget* page : pages_) pl->addWidget(page);
    pl->addStretch(1);
    // The limit is a plain 720 here, not scaled like the other sizes, and the panel keeps to the
    // left edge instead of being centred.
    auto* panelBox = new MaxWidthBox(panel, [](const QWidget*) { return 720.0; });
    panelBox->setCentered(false);
    panelBox_ = panelBox;

    // The wide layout's step list.
    stepList_ = new QWidget;
    stepList_->setObjectName(QStringLiteral("WizardStepList"));
    stepList_->setAttribute(Qt::WA_TranslucentBackground);
    auto* sl = new QVBoxLayout(stepList_);
    sl->setContentsMargins(0, 0, int(m.dp(16)), 0);
    sl->setSpacing(int(m.dp(6)));
    for (int i = 0; i < 4; ++i) {
        auto* entry = new WizardStepEntry(i);
        // The number is captured by value. An entry goes straight to its step in either direction,
        // without passing through those between.
        connect(entry, &QAbstractButton::clicked, this, [this, i] { setStep(i); });
        entries_.push_back(entry);
        sl->addWidget(entry);
    }
    sl->addStretch(1);
    stepList_->setFixedWidth(int(m.dp(300)));
    divider_ = new VerticalDivider();

    // The narrow layout's step line and progress.
    narrowHead_ = new QWidget;
    narrowHead_->setAttribute(Qt::WA_TranslucentBackground);
    auto* nl = new QVBoxLayout(narrowHead_);
    nl->setContentsMargins(0, 0, 0, int(m.dp(18)));
    nl->setSpacing(int(m.dp(8)));
    stepLine_ = new KitText(QString(), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(12), 800, 1.4, 1.2, accentColour()};
    });
    stepLine_->setObjectName(QStringLiteral("StepLine"));
    // A quarter is the progress of the first of four steps, the same value refresh() works out for
    // step 0.
    progress_ = new ObsidianProgressBar(0.25, accentColour(), 4);
    progress_->setObjectName(QStringLiteral("StepProgress"));
    nl->addWidget(stepLine_);
    nl->addWidget(progress_);

    panelScroll_ = new QScrollArea();
    panelScroll_->setWidgetResizable(true);
    panelScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panelScroll_->setFrameShape(QFrame::NoFrame);
    styleScrollArea(panelScroll_, this);
    // Starts empty and hidden. applyLayout() puts the panel into it when the page's own body does
    // not scroll.
    panelScroll_->hide();

    auto* right = new QWidget;
    right->setAttribute(Qt::WA_TranslucentBackground);
    rightLayout_ = new QVBoxLayout(right);
    rightLayout_->setContentsMargins(0, 0, 0, 0);
    rightLayout_->setSpacing(0);
    rightLayout_->addWidget(narrowHead_);
    rightLayout_->addWidget(panelScroll_, 1);
    // The panel starts directly in this layout, below the empty scroll area, and of the two only
    // one holds it at a time.
    rightLayout_->addWidget(panelBox_, 1);

    auto* body = new QWidget;
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto* bl = new QHBoxLayout(body);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(int(m.dp(24)));
    bl->addWidget(stepList_);
    bl->addWidget(divider_);
    bl->addWidget(right, 1);
    setBody(body);

    // These three come last because they touch widgets from every part above. refresh() closes the
    // construction by filling in all the labels that were left blank.
    rebuildSiteChips();
    applyLayout();
    refresh();
}

ManagedSessionBuilder::~ManagedSessionBuilder() = default;

void ManagedSessionBuilder::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    // The layout is worked out again now that the page is being shown, since the values it had in
    // the constructor may no longer hold.
    applyLayout();
    // The focus waits for the event loop, so the page is up when it is set. The field itself is
    // the timer's context, so nothing runs if it has been destroyed by then.
    if (step_ == 0) QTimer::singleShot(0, name_->edit(), [edit = name_->edit()] { edit->setFocus(); });
}

void ManagedSessionBuilder::resizeEvent(QResizeEvent* e) {
    ObsidianScaffold::resizeEvent(e);
    applyLayout();
}

// Wide from 760 of body width: the step list beside a panel with its own scrolling (the page's
// body scrolls only below desktop widths). Narrow: the step line and progress over the panel.
void ManagedSessionBuilder::applyLayout() {
    const QMarginsF in = bodyInsets();
    // What counts is the width left between the insets. A page of 1000 with insets of 100 on each
    // side has 800 and is wide; one of 900 has 700 and is narrow.
    double available = width() - in.left() - in.right();
    const R m = r();
    // On a tablet the content is capped, so the cap and not the window decides whether there is
    // room for the list.
    if (m.isTablet()) available = std::min(available, m.contentMaxWidth());
    const bool wide = available >= 760;
    if (wide != wide_) {
        wide_ = wide;
    }
    stepList_->setVisible(wide_);
    divider_->setVisible(wide_);
    narrowHead_->setVisible(!wide_);
    const bool ownScroll = !bodyScrolls();
    // The panel is moved only when the answer changes. This runs on every resize, and moving a
    // widget each time would be needless work and could disturb focus and scrolling.
    if (ownScroll != ownScroll_) {
        if (ownScroll) {
            // The panel has to leave the layout before the scroll area takes it over as its own
            // child.
            rightLayout_->removeWidget(panelBox_);
            panelScroll_->setWidget(panelBox_);
            panelScroll_->show();
        } else {
            // takeWidget() hands the panel back; without it the scroll area would still treat it
            // as its content. Changing the parent hides a widget, hence the show() at the end.
            panelScroll_->takeWidget();
            panelScroll_->hide();
            panelBox_->setParent(rightLayout_->parentWidget());
            rightLayout_->addWidget(panelBox_, 1);
            panelBox_->show();
        }
        ownScroll_ = ownScroll;
    }
}

void ManagedSessionBuilder::setStep(int step) {
    // After finish() the page is on its way out, and a late click must not change the step or take
    // the focus.
    if (closed_) return;
    // Keeps the step within the table and the pages, whatever the caller passes.
    step_ = std::clamp(step, 0, 3);
    refresh();
    if (step_ == 0 && isVisible()) name_->edit()->setFocus();
    // Either the panel's own area or the page's may be doing the scrolling, so both go to the top.
    // Otherwise a new step could open halfway down.
    panelScroll_->verticalScrollBar()->setValue(0);
    scrollArea()->verticalScrollBar()->setValue(0);
}

void ManagedSessionBuilder::refresh() {
    // Everything shown is derived from the members here, so a handler has only to change its
    // member and call this. It writes to all steps, hidden ones included, and the review is
    // therefore up to date when it is opened.
    const auto& step = kManagedWizardSteps[static_cast<size_t>(step_)];
    panelTitle_->setText(QLatin1String(step.title));
    panelSubtitle_->setText(QLatin1String(step.subtitle));
    for (int i = 0; i < 4; ++i) pages_[static_cast<size_t>(i)]->setVisible(i == step_);
    for (WizardStepEntry* e : entries_) e->setCurrent(step_);
    // step_ counts from 0 and the text from 1: step_ 1 shows "STEP 2 OF 4" with a progress of 2 /
    // 4 = 0.5.
    stepLine_->setText(QStringLiteral("STEP %1 OF 4").arg(step_ + 1));
    progress_->setValue((step_ + 1) / 4.0);
    footer_->setStep(step_);

    // RangeRow is known only in this source, so the member holds a more general type. The cast is
    // right because the constructor stores exactly such a row there.
    static_cast<RangeRow*>(rangeRow_)->setLabel(dateRangeLabel(range_));
    for (int d = 0; d < 7; ++d)
        dayChips_[static_cast<size_t>(d)]->setChecked(std::find(days_.begin(), days_.end(), d) !=
                                                      days_.end());
    // An unset time reads "All day" on its button as well, so after setAllDay() the two say "From
    // All day" and "To All day".
    from_->setLabel(QStringLiteral("From ") + timeLabel(start_));
    to_->setLabel(QStringLiteral("To ") + timeLabel(end_));
    static_cast<IconOutlineButton*>(appsButton_)
        ->setLabel(apps_.empty() ? QStringLiteral("Choose apps")
                                 : QStringLiteral("Edit %1 selected apps").arg(apps_.size()));

    // The indexes follow the order in which the constructor adds the rows: name, date range, time,
    // apps, websites. The name is read from the field each time, since it has no member of its
    // own.
    review_[0]->setValue(name_->text().trimmed());
    review_[1]->setValue(dateRangeLabel(range_));
    review_[2]->setValue(timeLabel(start_) + QStringLiteral(" \u2013 ") + timeLabel(end_));
    review_[3]->setValue(QStringLiteral("%1 selected").arg(apps_.size()));
    review_[4]->setValue(QStringLiteral("%1 selected").arg(sites_.size()));
}

void ManagedSessionBuilder::rebuildSiteChips() {
    // takeAt() gives up the layout item, so it is deleted here. The chip itself is deleted later,
    // in case one of its events is still being handled.
    while (QLayoutItem* item = siteChipLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const std::string& site : sites_) {
        auto* chip = new SiteChip(QString::fromStdString(site));
        chip->setObjectName(QStringLiteral("SiteChip"));
        // The name is captured by value because the set's element is erased by the removal it
        // starts. The timer lets the click finish before the chips are rebuilt.
        connect(chip, &QAbstractButton::clicked, this,
                [this, site] { QTimer::singleShot(0, this, [this, site] { removeSite(site); }); });
        siteChipLayout_->addWidget(chip);
    }
    // Hidden when empty, so the column leaves no gap for it.
    siteChipBox_->setVisible(!sites_.empty());
    siteChipBox_->updateGeometry();
}

QList<QAbstractButton*> ManagedSessionBuilder::siteChips() const {
    // Gives the chips in layout order, which is the sorted order of sites_.
    QList<QAbstractButton*> out;
    for (int i = 0; i < siteChipLayout_->count(); ++i)
        if (auto* b = qobject_cast<QAbstractButton*>(siteChipLayout_->itemAt(i)->widget())) out << b;
    return out;
}

void ManagedSessionBuilder::toggleDay(std::int64_t day) {
    // days_ is changed first and the chips are then set from it, which overrides the flip the
    // clicked chip made on its own.
    managedkit::toggleWeekday(days_, day);
    refresh();
}

void ManagedSessionBuilder::setAllDay() {
    // Both sides are cleared together, so no half-open window is left behind.
    start_.reset();
    end_.reset();
    refresh();
}

void ManagedSessionBuilder::addSite() {
    const std::string domain = normalizeDomain(site_->text().toStdString());
    // A text that does not come down to a domain is left in the field, so the user can correct it.
    if (domain.empty()) return;
    // sites_ is a set, so adding a site again changes nothing, yet the field is still cleared as
    // for a new one.
    sites_.insert(domain);
    site_->setText(QString());
    rebuildSiteChips();
    refresh();
}

void ManagedSessionBuilder::removeSite(const std::string& site) {
    // Removals arrive through a timer, so two quick clicks on one chip can queue two. The second
    // finds nothing to erase and stops here.
    if (sites_.erase(site) == 0) return;
    rebuildSiteChips();
    refresh();
}

QCoro::Task<> ManagedSessionBuilder::pickTime(bool isStart) {
    QPointer<ManagedSessionBuilder> self(this);
    const std::optional<std::string> held = isStart ? start_ : end_;
    // The picker opens at 9:00 for the start and 17:00 for the end when no time is set yet.
    int hour = isStart ? 9 : 17, minute = 0;
    if (held) std::tie(hour, minute) = readTime(*held, 9);
    // The sheet works in minutes of the day: 17:00 is 17 * 60 = 1020. Clamping keeps an odd stored
    // value in range, so "25:70" opens at 23 * 60 + 59 = 1439.
    const std::int64_t minuteOfDay = std::int64_t(std::clamp(hour, 0, 23)) * 60 + std::clamp(minute, 0, 59);
    const QString title = isStart ? QStringLiteral("From") : QStringLiteral("To");
    auto shown = showSheet(this, [title, minuteOfDay] { return new TimePickerSheet(title, minuteOfDay); });
    const std::optional<QVariant> picked = co_await shown;
    // Three reasons to drop the result: the page is gone, the sheet was dismissed without a
    // choice, or the wizard has closed meanwhile.
    if (!self || !picked || self->closed_) co_return;
    const qlonglong m = picked->toLongLong();
    // A day has 1440 minutes, so 0 to 1439 are accepted and anything else leaves the stored time
    // as it was.
    if (m < 0 || m >= 1440) co_return;
    // Stored with two digits on each side, the form readTime() splits at the colon. 545 gives 545
    // / 60 = 9 and 545 % 60 = 5, so "09:05".
    const std::string text = QStringLiteral("%1:%2")
                                 .arg(m / 60, 2, 10, QLatin1Char('0'))
                                 .arg(m % 60, 2, 10, QLatin1Char('0'))
                                 .toStdString();
    (isStart ? self->start_ : self->end_) = text;
    self->refresh();
}

QCoro::Task<> ManagedSessionBuilder::pickRange() {
    QPointer<ManagedSessionBuilder> self(this);
    const QDate today = localToday();
    const auto [first, last] = rangeBounds(today);
    // An invalid QDate stands for "nothing chosen yet" in the picker.
    const QDate start = range_ ? range_->first : QDate();
    const QDate end = range_ ? range_->second : QDate();
    auto shown = showTavixDialog(this, [start, end, first, last, today] {
        auto* picker = new DateRangePicker(start, end, first, last, QStringLiteral("Session dates"));
        picker->setObjectName(QStringLiteral("SessionDateRange"));
        // With no range held, today is marked in the calendar as a starting point; it is not
        // stored unless the user confirms a range.
        if (!start.isValid()) picker->calendar()->setSelectedDate(today);
        return picker;
    });
    const std::optional<QVariant> picked = co_await shown;
    if (!self || !picked || self->closed_) co_return;
    const QVariantList range = picked->toList();
    // The result must be two valid dates in order. The same day twice passes and makes a one-day
    // range, while anything else leaves the old range in place.
    if (range.size() != 2) co_return;
    const QDate a = range[0].toDate(), b = range[1].toDate();
    if (!a.isValid() || !b.isValid() || b < a) co_return;
    self->range_ = std::make_pair(a, b);
    self->refresh();
}

QCoro::Task<> ManagedSessionBuilder::pickApps() {
    QPointer<ManagedSessionBuilder> self(this);
    // The picker takes a vector, so it starts from the present choice in sorted order.
    std::vector<std::string> chosen(apps_.begin(), apps_.end());
    auto shown = BlockedExePicker::show(this, chosen);
    const std::optional<std::vector<std::string>> picked = co_await shown;
    if (!self || !picked || self->closed_) co_return;
    // The result replaces the whole choice instead of adding to it, so apps unticked in the picker
    // drop out and an empty result clears the set. Turning it into a set also removes duplicates.
    self->apps_ = std::set<std::string>(picked->begin(), picked->end());
    self->refresh();
}

ManagedSessionDraft ManagedSessionBuilder::draft() const {
    // Takes a snapshot of the state without changing it. Unset optionals are passed on as they
    // are, for no end date and for all day, and the apps and sites come out sorted because they
    // are kept in sets.
    ManagedSessionDraft d;
    d.name = name_->text().trimmed().toStdString();
    d.dateRange = range_;
    d.days = days_;
    d.startTime = start_;
    d.endTime = end_;
    d.blockedApps.assign(apps_.begin(), apps_.end());
    d.blockedSites.assign(sites_.begin(), sites_.end());
    return d;
}

void ManagedSessionBuilder::continueStep() {
    if (closed_) return;
    // The name is checked when the user continues from its own step, so the notice appears beside
    // the field it is about. A name of blanks counts as empty.
    if (step_ == 0 && name_->text().trimmed().isEmpty()) {
        // The notice floats above the footer, never over its buttons.
        if (ui::NoticeHost* host = ui::NoticeHost::of(this))
            host->setBottomInset(footer_->parentWidget() ? footer_->parentWidget()->height()
                                                         : footer_->height());
        SnackOptions options;
        options.durationMs = 4000;
        showTavixSnack(this, QStringLiteral("Give this session a name."), options);
        return;
    }
    // Steps 0 to 2 move on by one; from step 3 the draft is built and the page closes with it.
    if (step_ < 3) {
        setStep(step_ + 1);
        return;
    }
    finish(draft());
}

void ManagedSessionBuilder::back() {
    if (closed_) return;
    // Back on the first step leaves the wizard, which is why the footer labels the button "Cancel"
    // there.
    if (step_ == 0) {
        cancel();
        return;
    }
    setStep(step_ - 1);
}

void ManagedSessionBuilder::cancel() {
    // No draft means cancelled, and finish() then pops the page without a result.
    finish(std::nullopt);
}

void ManagedSessionBuilder::finish(std::optional<ManagedSessionDraft> draft) {
    if (closed_) return;
    // Set before the pop, so anything the pop sets off finds the page already closed and a second
    // call returns at the top.
    closed_ = true;
    if (draft)
        ui::Navigator::popPage(this, QVariant::fromValue(*draft));
    else
        ui::Navigator::popPage(this);
}

}  // namespace tavix
