#include "app/screens/managed/admin_panel.h"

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
#include "engine/ui/media.h"

namespace tavix {

namespace {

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

const QColor kRed = colors::dangerRed();
const QColor kDarkRed(0xFFC62828u);

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

int dp(const QWidget* w, double x) {
    return int(std::lround(R::of(w).dp(x)));
}

QWidget* column(const QList<QWidget*>& items, int spacing) {
    return managedkit::column(items, spacing);
}

KitText* styled(const QString& text, double size, int weight, bool muted, bool grotesk = false) {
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

KitText* colored(const QString& text, double size, int weight, QColor color) {
    auto* t = new KitText(text, [size, weight, color](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope, R::of(w).sp(size), weight, 0, 1.3, color};
    });
    t->setWordWrap(true);
    return t;
}

// A single line cut with an ellipsis.
KitText* oneLine(KitText* t) {
    t->setMaxLines(1);
    t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    t->setMinimumWidth(1);
    return t;
}

// Heading and one line under it, as each section starts.
QWidget* sectionHeading(const QString& title, const QString& line) {
    auto* box = column({shieldTitle(title, 20, 800), shieldText(line, 13.5)}, 4);
    return box;
}

// A rounded block: tinted with a colour (accent notices), or outlined on the card (inset blocks).
class Block : public KitWidget, public KitFill {
  public:
    explicit Block(std::optional<QColor> tint, double padding = 14) : tint_(tint) {
        auto* v = new QVBoxLayout(this);
        const int pad = dp(this, padding);
        v->setContentsMargins(pad, pad, pad, pad);
        v->setSpacing(dp(this, 10));
    }
    QVBoxLayout* box() const { return static_cast<QVBoxLayout*>(layout()); }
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
        const QRectF dot(width() - d - 1, height() - d - 1, d, d);
        p.setPen(QPen(TavixPalette::tavixSurface(this), 2));
        p.setBrush(online_ ? currentModeAccent() : TavixPalette::tavixOnSurfaceVariant(this));
        p.drawEllipse(dot);
    }

  private:
    bool online_;
};

// An entry of the side navigation: icon and label, highlighted when it is the shown section.
class NavEntry : public QAbstractButton {
  public:
    NavEntry(ui::IconGlyph icon, const QString& label) : icon_(icon) {
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        useKeyboardFocusRing(this);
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
        if (showsFocusRing(this)) {
            p.setPen(QPen(colors::withAlpha(accent, 0.9), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), r, r);
        }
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
        const double tx = x + icon + dp(this, 12);
        p.drawText(QRectF(tx, 0, width() - tx - 4, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

  private:
    ui::IconGlyph icon_;
};

// A segment of the narrow layout's segmented control.
class Segment : public QAbstractButton {
  public:
    Segment(const QString& label, bool first, bool last) : first_(first), last_(last) {
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        useKeyboardFocusRing(this);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        QFont f = font();
        f.setPixelSize(int(R::of(this).sp(14)));
        f.setWeight(QFont::Bold);
        QFontMetrics m(f);
        return {std::max(dp(this, 112), m.horizontalAdvance(text()) + dp(this, 36)), dp(this, 40)};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = currentModeAccent();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double r = box.height() / 2;
        QPainterPath path;
        // Rounded only at the control's two ends.
        const double lr = first_ ? r : 0, rr = last_ ? r : 0;
        path.moveTo(box.left() + lr, box.top());
        path.lineTo(box.right() - rr, box.top());
        if (rr > 0)
            path.arcTo(QRectF(box.right() - 2 * rr, box.top(), 2 * rr, 2 * rr), 90, -180);
        else
            path.lineTo(box.right(), box.bottom());
        path.lineTo(box.left() + lr, box.bottom());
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
        if (showsFocusRing(this)) {
            p.setPen(QPen(colors::withAlpha(accent, 0.9), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(3, 3, -3, -3), r - 3, r - 3);
        }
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
QWidget* denseRow(QWidget* leading, const QList<QWidget*>& lines, QWidget* trailing) {
    auto* row = new QWidget;
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, dp(row, 6), 0, dp(row, 6));
    h->setSpacing(dp(row, 12));
    if (leading) h->addWidget(leading, 0, Qt::AlignVCenter);
    auto* text = column(lines, 2);
    h->addWidget(text, 1);
    if (trailing) h->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

TavixButton* redTextButton(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Text, label);
    b->setTextColor(kRed);
    return b;
}

// A dialog with a title, a message, optional extra controls and two actions; the confirming action is
// red. The dialog closes with false on cancel and with confirmResult() on confirm.
ui::Future<QVariant> actionDialog(const QWidget* context, const QString& title, const QString& message,
                                  std::function<QWidget*()> extra, const QString& cancelLabel,
                                  const QString& confirmLabel, std::function<bool()> confirmResult) {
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
        QObject::connect(cancel, &QAbstractButton::clicked, box,
                         [box] { closeTavixOverlay(box, QVariant(false)); });
        QObject::connect(confirm, &QAbstractButton::clicked, box,
                         [box, confirmResult] { closeTavixOverlay(box, QVariant(confirmResult())); });
        auto* surface = new ObsidianSurface(box);
        surface->setPaddingPx(QMarginsF(0, 0, 0, 0));
        return surface;
    });
}

// Puts a list's new body (placeholder, empty state or rows) where the last one stood.
void swapBody(QVBoxLayout* layout, QWidget*& current, QWidget* next) {
    if (current) {
        layout->removeWidget(current);
        current->hide();
        current->deleteLater();
    }
    current = next;
    layout->addWidget(current);
}

QWidget* compactEmptyState(ui::IconGlyph icon, const QString& title, const QString& message,
                           const QString& name) {
    EmptyStateOptions o;
    o.icon = icon;
    o.title = title;
    o.message = message;
    o.compact = true;
    auto* state = new TavixEmptyState(o);
    state->setObjectName(name);
    return state;
}

}  // namespace

// ---- Labels

QString orgDayLabel(int index, int days, const DateTime& now) {
    static const char* const kLetters[] = {"S", "M", "T", "W", "T", "F", "S"};
    // Calendar days back from today, so that a day of 23 or 25 hours keeps its own letter.
    const std::int64_t day = localDayNumber(now) - (days - index - 1);
    return QString::fromLatin1(kLetters[weekdaySunday0OfDayNumber(day)]);
}

bool DeviceList::isOnline(const std::optional<DateTime>& lastSeen, const DateTime& now) {
    if (!lastSeen) return false;
    return now - *lastSeen < std::chrono::seconds(180);
}

QString DeviceList::lastSeenLabel(const std::optional<DateTime>& lastSeen, const DateTime& now) {
    if (!lastSeen) return QStringLiteral("Never checked in");
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *lastSeen).count();
    if (seconds < 180) return QStringLiteral("Online now");
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60) return QStringLiteral("Seen %1m ago").arg(minutes);
    const std::int64_t hours = seconds / 3600;
    if (hours > 23) return QStringLiteral("Seen %1d ago").arg(seconds / 86400);
    return QStringLiteral("Seen %1h ago").arg(hours);
}

QString DeviceList::permissionText(int k) {
    return QString::number(k) + QStringLiteral(" device") + (k == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" can't block yet \u2014 permission not granted on the device.");
}

QString EventList::fmtTime(const DateTime& instant) {
    const auto f = instant.toLocal().fields();
    return QStringLiteral("%1/%2 %3:%4")
        .arg(f.month, 2, 10, QLatin1Char('0'))
        .arg(f.day, 2, 10, QLatin1Char('0'))
        .arg(f.hour, 2, 10, QLatin1Char('0'))
        .arg(f.minute, 2, 10, QLatin1Char('0'));
}

QString EventList::titleOf(const EnforcementEvent& event) {
    if (event.appName && !event.appName->empty()) return q(*event.appName);
    return q(event.eventType);
}

QString OrgAnalyticsCard::compliantText(const OrgAnalytics& analytics,
                                        const std::vector<OrgDevice>& devices) {
    const auto n = static_cast<std::int64_t>(devices.size());
    if (n == 0) return QStringLiteral("\u2014");
    std::int64_t withEvents = 0;
    for (const auto& d : devices) {
        auto it = analytics.byDevice.find(d.id);
        if (it != analytics.byDevice.end() && it->second > 0) ++withEvents;
    }
    return QString::number(std::clamp<std::int64_t>(n - withEvents, 0, n)) + QStringLiteral("/") +
           QString::number(n);
}

std::optional<QString> AdminPanel::seatText(const Organization& org) {
    if (!org.deviceLimit) return std::nullopt;
    const QString count = org.deviceCount ? QString::number(*org.deviceCount) : QStringLiteral("\u2014");
    return count + QStringLiteral("/") + QString::number(*org.deviceLimit) + QStringLiteral(" devices");
}

bool AdminPanel::atSeatLimit(const Organization& org) {
    return org.deviceCount && org.deviceLimit && *org.deviceCount >= *org.deviceLimit;
}

// ---- Chart

OrgBarChart::OrgBarChart(QWidget* parent) : KitWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toDouble();
        update();
    });
}

void OrgBarChart::setData(std::vector<std::int64_t> values, std::vector<QString> letters) {
    // The bars grow from where they are now (from 0 for new ones).
    std::vector<double> from(values.size(), 0.0);
    for (size_t i = 0; i < values.size() && i < values_.size(); ++i) {
        const double old =
            i < from_.size() ? from_[i] + (values_[i] - from_[i]) * progress_ : double(values_[i]);
        from[i] = old;
    }
    values_ = std::move(values);
    letters_ = std::move(letters);
    from_ = std::move(from);
    anim_->stop();
    const int ms = ui::MediaInfo::instance().animationMs(150);
    if (ms <= 0) {
        progress_ = 1.0;
        update();
        return;
    }
    progress_ = 0.0;
    anim_->setDuration(ms);
    anim_->start();
}

double OrgBarChart::scaleMax() const {
    std::int64_t peak = 0;
    for (auto v : values_) peak = std::max(peak, v);
    return 1.25 * double(peak == 0 ? 1 : peak);
}

QSize OrgBarChart::sizeHint() const {
    return {dp(this, 280), dp(this, 124)};
}
QSize OrgBarChart::minimumSizeHint() const {
    return {dp(this, 120), dp(this, 124)};
}

QRectF OrgBarChart::plotRect() const {
    QFont f = font();
    f.setPixelSize(int(R::of(this).sp(11)));
    const double letters = QFontMetricsF(f).height() + R::of(this).dp(6);
    return QRectF(0, R::of(this).dp(4), width(), std::max(1.0, height() - R::of(this).dp(4) - letters));
}

double OrgBarChart::slot() const {
    return values_.empty() ? 0 : plotRect().width() / double(values_.size());
}

QRectF OrgBarChart::trackRect(int i) const {
    const QRectF plot = plotRect();
    const double w = R::of(this).dp(12);
    const double cx = plot.left() + slot() * (i + 0.5);
    return QRectF(cx - w / 2, plot.top(), w, plot.height());
}

QRectF OrgBarChart::barRect(int i) const {
    const QRectF track = trackRect(i);
    const double h = track.height() * std::clamp(double(values_[size_t(i)]) / scaleMax(), 0.0, 1.0);
    return QRectF(track.left(), track.bottom() - h, track.width(), h);
}

int OrgBarChart::barAt(const QPointF& p) const {
    for (int i = 0; i < int(values_.size()); ++i) {
        // The bar's whole column counts, a little wider than the bar itself.
        const QRectF t = trackRect(i).adjusted(-R::of(this).dp(6), 0, R::of(this).dp(6), 0);
        if (t.contains(p)) return i;
    }
    return -1;
}

QString OrgBarChart::valueTipAt(const QPointF& p) const {
    const int i = barAt(p);
    return i < 0 ? QString() : QString::number(values_[size_t(i)]);
}

bool OrgBarChart::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const int i = barAt(help->pos());
        if (i < 0) {
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(help->globalPos(), valueTipAt(help->pos()), this,
                               trackRect(i).toAlignedRect());
        }
        return true;
    }
    if (e->type() == QEvent::MouseButtonPress) {
        // A touch or click on a bar shows its value too.
        auto* me = static_cast<QMouseEvent*>(e);
        const int i = barAt(me->position());
        if (i >= 0)
            QToolTip::showText(me->globalPosition().toPoint(), valueTipAt(me->position()), this,
                               trackRect(i).toAlignedRect());
    }
    return KitWidget::event(e);
}

void OrgBarChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double rad = R::of(this).dp(4);
    auto topRounded = [rad](const QRectF& r) {
        QPainterPath path;
        if (r.height() <= 0.25) return path;
        const double k = std::min(rad, std::min(r.height(), r.width() / 2));
        path.moveTo(r.bottomLeft());
        path.lineTo(r.left(), r.top() + k);
        path.quadTo(r.topLeft(), QPointF(r.left() + k, r.top()));
        path.lineTo(r.right() - k, r.top());
        path.quadTo(r.topRight(), QPointF(r.right(), r.top() + k));
        path.lineTo(r.bottomRight());
        path.closeSubpath();
        return path;
    };
    const QColor track =
        colors::withAlpha(TavixPalette::tavixOnSurfaceVariant(this), isLight() ? 0.14 : 0.16);
    const double top = scaleMax();
    QFont f = font();
    f.setPixelSize(int(R::of(this).sp(11)));
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const QRectF plot = plotRect();
    for (int i = 0; i < int(values_.size()); ++i) {
        const QRectF t = trackRect(i);
        p.fillPath(topRounded(t), track);
        const double from = i < int(from_.size()) ? from_[size_t(i)] : 0.0;
        const double v = from + (double(values_[size_t(i)]) - from) * progress_;
        const double h = t.height() * std::clamp(v / top, 0.0, 1.0);
        p.fillPath(topRounded(QRectF(t.left(), t.bottom() - h, t.width(), h)), kRed);
        if (i < int(letters_.size())) {
            p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
            p.drawText(QRectF(plot.left() + slot() * i, plot.bottom() + R::of(this).dp(4), slot(),
                              height() - plot.bottom()),
                       Qt::AlignHCenter | Qt::AlignTop, letters_[size_t(i)]);
        }
    }
}

// ---- Analytics card

OrgAnalyticsCard::OrgAnalyticsCard(std::string orgId, QWidget* parent)
    : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("OrgAnalyticsCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* block = new Block(std::nullopt, 16);
    outer->addWidget(block);
    auto* head = new QWidget;
    auto* h = new QHBoxLayout(head);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 8));
    h->addWidget(shieldTitle(QStringLiteral("Analytics"), 16, 800), 1, Qt::AlignVCenter);
    window_ = styled(QStringLiteral("Last 7 days"), 12.5, 600, true);
    window_->setWordWrap(false);
    h->addWidget(window_, 0, Qt::AlignVCenter);
    refresh_ = new ObsidianIconButton(icons::refresh);
    refresh_->setObjectName(QStringLiteral("AnalyticsRefresh"));
    refresh_->setToolTip(QStringLiteral("Refresh"));
    refresh_->setFitBox(R::of(this).dp(34));
    h->addWidget(refresh_, 0, Qt::AlignVCenter);
    connect(refresh_, &QAbstractButton::clicked, this, [this] {
        if (loading_) return;
        loading_ = true;
        rebuild();
        fireAndForget(load(), "[Managed] analytics");
    });
    block->box()->addWidget(head);
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    block->box()->addLayout(body_);
    rebuild();
}

void OrgAnalyticsCard::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    if (started_) return;
    started_ = true;
    fireAndForget(load(), "[Managed] analytics");
}

QCoro::Task<> OrgAnalyticsCard::load() {
    QPointer<OrgAnalyticsCard> self(this);
    std::string id = orgId_;
    auto analytics = co_await ManagedModeService::fetchAnalytics(id);
    if (!self) co_return;
    auto devices = co_await ManagedModeService::listDevices(id);
    if (!self) co_return;
    analytics_ = std::move(analytics);
    devices_ = std::move(devices);
    loading_ = false;
    rebuild();
    emit loaded();
}

void OrgAnalyticsCard::rebuild() {
    window_->setText(QStringLiteral("Last %1 days").arg(analytics_ ? analytics_->days : 7));
    refresh_->setEnabled(!loading_);
    chart_ = nullptr;
    QWidget* body = nullptr;
    if (loading_) {
        body = new TavixSkeleton(3, 40);
    } else if (analytics_ && analytics_->total > 0) {
        QList<QWidget*> items{statTiles(), chartBlock()};
        if (!analytics_->topApps().empty()) items << topApps();
        body = column(items, dp(this, 16));
    } else {
        body = shieldText(
            QStringLiteral(
                "No enforcement activity yet. Violations will appear here as devices run the policy."),
            13.5);
        body->setObjectName(QStringLiteral("AnalyticsEmpty"));
    }
    swapBody(body_, content_, body);
}

QWidget* OrgAnalyticsCard::statTiles() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("StatTiles"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 10));
    auto tile = [&](const QString& value, const QString& label, QColor color) {
        auto* t = new ObsidianMetricTile(value, label, color);
        t->setObjectName(QStringLiteral("StatTile"));
        t->setAccessibleName(label);
        t->setPaddingDp(QMarginsF(12, 10, 12, 10));
        t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(t, 1);
    };
    const QColor ink = TavixPalette::tavixOnSurface(this);
    tile(QString::number(analytics_->total), QStringLiteral("Violations"), kRed);
    tile(compliantText(*analytics_, devices_), QStringLiteral("Compliant"), ink);
    tile(QString::number(analytics_->peakDay()), QStringLiteral("Peak/day"), ink);
    return row;
}

QWidget* OrgAnalyticsCard::chartBlock() {
    chart_ = new OrgBarChart;
    chart_->setObjectName(QStringLiteral("OrgChart"));
    std::vector<QString> letters;
    const int n = static_cast<int>(analytics_->perDay.size());
    const DateTime now = DateTime::now();
    for (int i = 0; i < n; ++i) letters.push_back(orgDayLabel(i, n, now));
    chart_->setData(analytics_->perDay, std::move(letters));
    return chart_;
}

QWidget* OrgAnalyticsCard::topApps() {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("TopApps"));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(dp(this, 12));
    grid->setVerticalSpacing(dp(this, 10));
    auto* caption = new KitText(QStringLiteral("MOST BLOCKED"), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(11),
                         800,
                         1.2,
                         1.2,
                         TavixPalette::tavixOnSurfaceVariant(w)};
    });
    grid->addWidget(caption, 0, 0, 1, 3);
    const auto top = analytics_->topApps();
    const std::int64_t first = top.empty() ? 0 : top.front().second;
    for (size_t k = 0; k < top.size() && k < 3; ++k) {
        const int r = int(k) + 1;
        auto* name = oneLine(styled(q(top[k].first), 13.5, 600, false));
        name->setObjectName(QStringLiteral("TopAppName"));
        grid->addWidget(name, r, 0);
        auto* bar = new ObsidianProgressBar(first > 0 ? double(top[k].second) / double(first) : 0.0, kRed, 6);
        grid->addWidget(bar, r, 1, Qt::AlignVCenter);
        auto* count = styled(QString::number(top[k].second), 13.5, 700, false);
        count->setWordWrap(false);
        count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(count, r, 2);
    }
    grid->setColumnStretch(0, 5);
    grid->setColumnStretch(1, 6);
    grid->setColumnStretch(2, 0);
    return box;
}

QString OrgAnalyticsCard::tileValue(const QString& label) const {
    for (auto* t : findChildren<ObsidianMetricTile*>())
        if (t->labelText()->text() == label) return t->valueText()->text();
    return {};
}

QStringList OrgAnalyticsCard::topAppNames() const {
    QStringList out;
    if (auto* box = findChild<QWidget*>(QStringLiteral("TopApps")))
        for (auto* t : box->findChildren<KitText*>(QStringLiteral("TopAppName"))) out << t->text();
    return out;
}

// ---- Devices

DeviceList::DeviceList(std::string orgId, QWidget* parent) : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("DeviceList"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(dp(this, 10));
    headRow_ = new QWidget;
    auto* h = new QHBoxLayout(headRow_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 8));
    heading_ = shieldTitle(QStringLiteral("Enrolled devices (0)"), 17, 800);
    h->addWidget(heading_, 1);
    layout_->addWidget(headRow_);
    reload();
}

void DeviceList::reload() {
    ++generation_;
    loading_ = true;
    rebuild();
    fireAndForget(load(), "[Managed] listDevices");
}

QCoro::Task<> DeviceList::load() {
    QPointer<DeviceList> self(this);
    const int generation = generation_;
    std::string id = orgId_;
    auto list = co_await ManagedModeService::listDevices(id);
    if (!self || generation != generation_) co_return;
    devices_ = std::move(list);
    loading_ = false;
    rebuild();
    emit loaded();
}

QString DeviceList::onlineText() const {
    const DateTime now = DateTime::now();
    const auto online = std::count_if(devices_.begin(), devices_.end(),
                                      [&](const OrgDevice& d) { return isOnline(d.lastSeenAt, now); });
    return QString::number(online) + QStringLiteral(" online");
}

void DeviceList::rebuild() {
    // The heading keeps the counts of the last result while a load runs.
    heading_->setText(QStringLiteral("Enrolled devices (%1)").arg(devices_.size()));
    if (online_) {
        online_->hide();
        online_->deleteLater();
        online_ = nullptr;
    }
    if (!devices_.empty()) {
        const DateTime now = DateTime::now();
        const bool any = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const OrgDevice& d) { return isOnline(d.lastSeenAt, now); });
        auto* pill = new managedkit::Pill(
            onlineText(), any ? currentModeAccent() : TavixPalette::tavixOnSurfaceVariant(this), glyph::dot);
        pill->setObjectName(QStringLiteral("OnlinePill"));
        online_ = pill;
        static_cast<QHBoxLayout*>(headRow_->layout())->addWidget(pill, 0, Qt::AlignVCenter);
    }
    if (strip_) {
        layout_->removeWidget(strip_);
        strip_->hide();
        strip_->deleteLater();
        strip_ = nullptr;
    }
    const int k = static_cast<int>(std::count_if(devices_.begin(), devices_.end(), [](const OrgDevice& d) {
        return d.enforcementReady.has_value() && !*d.enforcementReady;
    }));
    if (k > 0) {
        auto* strip = new Block(currentModeAccent(), 12);
        strip->setObjectName(QStringLiteral("PermissionStrip"));
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 10));
        auto* icon = new ui::IconView(glyph::shieldWarning, R::of(this).dp(20));
        icon->setColor(currentModeAccent());
        h->addWidget(icon, 0, Qt::AlignTop);
        auto* text = styled(permissionText(k), 13.5, 600, false);
        text->setObjectName(QStringLiteral("PermissionText"));
        h->addWidget(text, 1);
        strip->box()->addWidget(row);
        strip_ = strip;
        layout_->insertWidget(1, strip_);
    }
    QWidget* body = nullptr;
    if (loading_) {
        body = new TavixSkeleton(2, 48);
    } else if (devices_.empty()) {
        body = compactEmptyState(
            glyph::devices, QStringLiteral("No devices enrolled yet"),
            QStringLiteral(
                "Open a session and share its QR or code. Devices appear here as soon as they join."),
            QStringLiteral("DevicesEmpty"));
    } else {
        QList<QWidget*> rows;
        for (const auto& d : devices_) rows << deviceRow(d);
        body = column(rows, 0);
    }
    swapBody(layout_, content_, body);
}

QWidget* DeviceList::deviceRow(const OrgDevice& device) {
    const DateTime now = DateTime::now();
    QList<QWidget*> lines;
    lines << oneLine(styled(q(device.deviceName), 14.5, 700, false));
    lines << styled(q(device.platform) + QStringLiteral(" \u00b7 ") + lastSeenLabel(device.lastSeenAt, now),
                    12.5, 500, true);
    if (device.enforcementReady.has_value() && !*device.enforcementReady) {
        auto* tag = new managedkit::Pill(QStringLiteral("No permission"), currentModeAccent());
        tag->setObjectName(QStringLiteral("NoPermissionTag"));
        auto* holder = new QWidget;
        auto* h = new QHBoxLayout(holder);
        h->setContentsMargins(0, dp(this, 3), 0, 0);
        h->addWidget(tag);
        h->addStretch(1);
        lines << holder;
    }
    auto* remove = new ObsidianIconButton(icons::close);
    remove->setObjectName(QStringLiteral("RemoveDevice"));
    remove->setProperty("deviceId", q(device.id));
    remove->setToolTip(QStringLiteral("Remove device"));
    remove->setAccessibleName(QStringLiteral("Remove device"));
    remove->setFitBox(R::of(this).dp(34));
    const OrgDevice copy = device;
    connect(remove, &QAbstractButton::clicked, this,
            [this, copy] { fireAndForget(confirmRemove(copy), "[Managed] removeDevice"); });
    auto* row = denseRow(new DeviceGlyph(isOnline(device.lastSeenAt, now)), lines, remove);
    row->setObjectName(QStringLiteral("DeviceRow"));
    return row;
}

QAbstractButton* DeviceList::removeButton(const std::string& deviceId) const {
    for (auto* b : findChildren<QAbstractButton*>(QStringLiteral("RemoveDevice")))
        if (b->property("deviceId").toString() == q(deviceId) && b->isVisible()) return b;
    return nullptr;
}

QCoro::Task<> DeviceList::confirmRemove(OrgDevice device) {
    QPointer<DeviceList> self(this);
    const QString name = QStringLiteral("\"") + q(device.deviceName) + QStringLiteral("\"");
    ui::Future<QVariant> shown = actionDialog(
        this, QStringLiteral("Remove device?"),
        QStringLiteral("Remove ") + name +
            QStringLiteral(" from this organization? It stops receiving the policy and frees a seat. The "
                           "device can re-enroll later with a code."),
        nullptr, QStringLiteral("Cancel"), QStringLiteral("Remove"), [] { return true; });
    const std::optional<QVariant> result = co_await shown;
    if (!self || !result || !result->toBool()) co_return;
    std::string id = device.id;
    const bool removed = co_await ManagedModeService::removeDevice(id);
    if (!self) co_return;
    if (removed) {
        reload();
    } else {
        showTavixSnack(this, QStringLiteral("Couldn't remove ") + name +
                                 QStringLiteral(". Check your connection and try again."));
    }
}

// ---- Recent activity

EventList::EventList(std::string orgId, QWidget* parent) : KitWidget(parent), orgId_(std::move(orgId)) {
    setObjectName(QStringLiteral("EventList"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(dp(this, 10));
    heading_ = shieldTitle(QStringLiteral("Recent activity (0)"), 17, 800);
    layout_->addWidget(heading_);
    reload();
}

void EventList::reload() {
    ++generation_;
    loading_ = true;
    // After the first answer the rows stay on screen while the list is queried again, so that a
    // rebuild of the page does not flash the placeholder.
    if (!answered_) rebuild();
    fireAndForget(load(), "[Managed] listEvents");
}

QCoro::Task<> EventList::load() {
    QPointer<EventList> self(this);
    const int generation = generation_;
    std::string id = orgId_;
    auto list = co_await ManagedModeService::listEvents(id);
    if (!self || generation != generation_) co_return;
    events_ = std::move(list);
    loading_ = false;
    answered_ = true;
    rebuild();
    emit loaded();
}

void EventList::rebuild() {
    // A new query keeps the last count in the heading until it answers.
    heading_->setText(QStringLiteral("Recent activity (%1)").arg(events_.size()));
    QWidget* body = nullptr;
    if (loading_) {
        body = new TavixSkeleton(2, 44);
    } else if (events_.empty()) {
        body = compactEmptyState(
            icons::shield, QStringLiteral("Nothing blocked yet"),
            QStringLiteral("When an enrolled device tries to open a blocked app, it shows up here."),
            QStringLiteral("EventsEmpty"));
    } else {
        QList<QWidget*> rows;
        const QColor accent = currentModeAccent();
        for (const auto& e : events_) {
            ui::IconGlyph icon = icons::shield;
            QColor color = accent;
            if (e.eventType == "terminated") {
                icon = icons::block;
                color = kDarkRed;
            } else if (e.eventType == "tamper") {
                icon = icons::warning;
            } else if (e.eventType == "enrolled") {
                icon = glyph::personCheck;
            }
            auto* iv = new ui::IconView(icon, R::of(this).dp(22));
            iv->setColor(color);
            iv->setObjectName(QStringLiteral("EventIcon"));
            auto* title = oneLine(styled(titleOf(e), 14, 700, false));
            title->setObjectName(QStringLiteral("EventTitle"));
            auto* sub =
                styled(q(e.eventType) + QStringLiteral(" \u00b7 ") + fmtTime(e.occurredAt), 12.5, 500, true);
            sub->setObjectName(QStringLiteral("EventSubtitle"));
            auto* row = denseRow(iv, {title, sub}, nullptr);
            row->setObjectName(QStringLiteral("EventRow"));
            rows << row;
        }
        body = column(rows, 0);
    }
    swapBody(layout_, content_, body);
}

QList<QPair<QString, QString>> EventList::rows() const {
    QList<QPair<QString, QString>> out;
    if (!content_) return out;
    for (auto* row : content_->findChildren<QWidget*>(QStringLiteral("EventRow"))) {
        auto* t = row->findChild<KitText*>(QStringLiteral("EventTitle"));
        auto* s = row->findChild<KitText*>(QStringLiteral("EventSubtitle"));
        if (t && s) out.append({t->text(), s->text()});
    }
    return out;
}

// ---- Guard service (the card the Windows build calls AppLocker)

AdvancedProtectionCard::AdvancedProtectionCard(Variant variant, QWidget* parent)
    : KitWidget(parent), variant_(variant) {
    setObjectName(QStringLiteral("AdvancedProtectionCard"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 10));
    enable_ = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Install guard service"));
    enable_->setObjectName(QStringLiteral("EnableAppLocker"));
    enable_->setIcon(icons::lock);
    disable_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Remove guard service"));
    disable_->setObjectName(QStringLiteral("DisableAppLocker"));
    disable_->setIcon(icons::lockOpen);
    connect(enable_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(run(true), "[Enterprise] AppLocker"); });
    connect(disable_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(run(false), "[Enterprise] AppLocker"); });
    if (variant_ == Variant::console) {
        v->addWidget(shieldTitle(QStringLiteral("Guard service for every user"), 17, 800));
        v->addWidget(
            shieldText(QStringLiteral("Install and start the Tavix guard service for every user of this "
                                      "computer, so managed sessions keep blocking while Tavix is closed. "
                                      "Removing it stops the service and restores the hosts file."),
                       13.5));
        auto* buttons = new QWidget;
        auto* wrap = new WrapLayout(buttons);
        wrap->setContentsMargins(0, 0, 0, 0);
        wrap->setSpacings(dp(this, 10), dp(this, 10));
        wrap->addWidget(enable_);
        wrap->addWidget(disable_);
        v->addWidget(buttons);
    } else {
        auto* head = new QWidget;
        auto* h = new QHBoxLayout(head);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 10));
        auto* icon = new ui::IconView(icons::shield, R::of(this).dp(22));
        icon->setColor(currentModeAccent());
        h->addWidget(icon, 0, Qt::AlignVCenter);
        h->addWidget(shieldTitle(QStringLiteral("Guard service for every user"), 16), 1);
        v->addWidget(head);
        v->addWidget(
            shieldText(QStringLiteral("Managed Mode blocks through the Tavix guard. Install and start its "
                                      "service for every user of this computer, or stop and remove it "
                                      "(the hosts file is restored)."),
                       13));
        enable_->setFullWidth(true);
        disable_->setFullWidth(true);
        v->addWidget(enable_);
        v->addWidget(disable_);
    }
}

QCoro::Task<> AdvancedProtectionCard::run(bool apply) {
    QPointer<AdvancedProtectionCard> self(this);
    if (running_) co_return;
    // One administrator prompt at a time; the buttons wait for its outcome.
    running_ = true;
    enable_->setEnabled(false);
    disable_->setEnabled(false);
    std::optional<std::string> error;
    if (apply)
        error = co_await EnterpriseEnforcementService::applyAppLocker();
    else
        error = co_await EnterpriseEnforcementService::clearAppLocker();
    if (!self) co_return;
    running_ = false;
    enable_->setEnabled(true);
    disable_->setEnabled(true);
    if (!isVisible()) co_return;
    const QString done =
        apply ? QStringLiteral("Guard service installed and started for every user.")
              : QStringLiteral("Guard service stopped and removed. The hosts file is restored.");
    showTavixSnack(this, error ? q(*error) : done);
}

// ---- Panel

AdminPanel::AdminPanel(Organization org, std::function<QCoro::Task<>()> reload, ManagedModeProvider* state,
                       QWidget* parent)
    : KitWidget(parent), org_(std::move(org)), reload_(std::move(reload)), state_(state) {
    setObjectName(QStringLiteral("AdminPanel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget;
    auto* v = new QVBoxLayout(inner);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 8));
    headRow_ = new QWidget;
    auto* h = new QHBoxLayout(headRow_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 12));
    title_ = shieldTitle(QString(), 22, 800);
    title_->setObjectName(QStringLiteral("AdminTitle"));
    h->addWidget(title_, 1);
    v->addWidget(headRow_);
    limitLine_ =
        colored(QStringLiteral("This organization is at its device limit. Remove a device to free a seat."),
                13.5, 600, kRed);
    limitLine_->setObjectName(QStringLiteral("SeatLimitLine"));
    v->addWidget(limitLine_);
    if (state_) {
        v->addSpacing(dp(this, 8));
        v->addWidget(thisDevice_ = buildThisDevice());
        connect(state_, &ManagedModeProvider::changed, this, [this] { refreshThisDevice(); });
        refreshThisDevice();
    }
    v->addSpacing(dp(this, 10));
    console_ = new QWidget;
    console_->setAttribute(Qt::WA_TranslucentBackground);
    auto* cl = new QVBoxLayout(console_);
    cl->setContentsMargins(0, 0, 0, 0);
    v->addWidget(console_, 1);
    auto* card = new ObsidianSurface(inner);
    card->setObjectName(QStringLiteral("AdminCard"));
    outer->addWidget(card);
    refreshHeading();
    wide_ = windowIsWide();
    arrangeConsole();
}

// While this computer is enrolled (in this organisation or another), the console says so and offers
// Leave, as the member's own view does.
QWidget* AdminPanel::buildThisDevice() {
    auto* block = new Block(currentModeAccent(), 14);
    block->setObjectName(QStringLiteral("ThisDeviceRow"));
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(dp(this, 12));
    auto* icon = new ui::IconView(icons::shield, R::of(this).dp(22));
    icon->setColor(currentModeAccent());
    h->addWidget(icon, 0, Qt::AlignVCenter);
    thisDeviceText_ = styled(QString(), 14, 700, false);
    thisDeviceText_->setObjectName(QStringLiteral("ThisDeviceText"));
    h->addWidget(thisDeviceText_, 1, Qt::AlignVCenter);
    leave_ = redTextButton(QStringLiteral("Leave"));
    leave_->setObjectName(QStringLiteral("LeaveThisDevice"));
    leave_->setIcon(icons::logout);
    connect(leave_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(leaveThisDevice(), "[Managed] unenroll"); });
    h->addWidget(leave_, 0, Qt::AlignVCenter);
    block->box()->addWidget(row);
    return block;
}

void AdminPanel::refreshThisDevice() {
    if (!thisDevice_ || !state_) return;
    const bool enrolled = state_->isEnrolled();
    thisDevice_->setVisible(enrolled);
    if (!enrolled) return;
    const QString org = state_->orgName() ? q(*state_->orgName()) : QStringLiteral("organization");
    thisDeviceText_->setText(QStringLiteral("This device is enrolled in ") + org);
    leave_->setEnabled(!state_->busy() && !leaving_);
}

QCoro::Task<> AdminPanel::leaveThisDevice() {
    if (!state_ || leaving_) co_return;
    QPointer<AdminPanel> self(this);
    leaving_ = true;
    refreshThisDevice();
    ManagedModeProvider* state = state_;
    co_await state->unenroll();
    if (!self) co_return;
    leaving_ = false;
    refreshThisDevice();
    showTavixSnack(this, QStringLiteral("Device unenrolled."));
    if (devices_) devices_->reload();
    if (reload_) {
        auto reload = reload_;
        co_await reload();
    }
}

bool AdminPanel::windowIsWide() const {
    return R::of(this).w() > 720;
}

void AdminPanel::refreshHeading() {
    title_->setText(QStringLiteral("Admin \u2014 ") + q(org_.name));
    if (pill_) {
        pill_->hide();
        pill_->deleteLater();
        pill_ = nullptr;
    }
    if (auto seats = seatText(org_)) {
        auto* pill = new managedkit::Pill(*seats, atSeatLimit(org_) ? kRed : currentModeAccent());
        pill->setObjectName(QStringLiteral("SeatPill"));
        pill_ = pill;
        static_cast<QHBoxLayout*>(headRow_->layout())->addWidget(pill_, 0, Qt::AlignVCenter);
    }
    limitLine_->setVisible(atSeatLimit(org_));
}

void AdminPanel::setOrganization(const Organization& org) {
    org_ = org;
    refreshHeading();
    if (events_) events_->reload();
}

void AdminPanel::restyle() {
    if (windowIsWide() != wide_) {
        wide_ = windowIsWide();
        arrangeConsole();
    }
    if (hintRow_) hintRow_->setDirection(wide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void AdminPanel::setFillHeight(bool on) {
    if (on == fill_) return;
    fill_ = on;
    arrangeConsole();
}

void AdminPanel::setTab(int tab) {
    tab = tab == 1 ? 1 : 0;
    const bool changed = tab != tab_;
    tab_ = tab;
    showTab();
    // Showing the Overview again builds the recent activity again.
    if (changed && tab_ == 0 && events_) events_->reload();
}

QWidget* AdminPanel::sessionsSection() {
    if (!state_) return nullptr;
    sessions_ = new EventsSection(org_.id, org_.name, org_.enrollCode, *state_);
    return sessions_;
}

QWidget* AdminPanel::buildOverview() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("OverviewSection"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 18));
    v->addWidget(sectionHeading(
        QStringLiteral("Overview"),
        QStringLiteral("See what is active, what was blocked, and which devices need attention.")));
    analytics_ = new OrgAnalyticsCard(org_.id);
    v->addWidget(analytics_);
    v->addWidget(new Rule(Qt::Horizontal));
    if (QWidget* sessions = sessionsSection()) {
        v->addWidget(sessions);
        v->addWidget(new Rule(Qt::Horizontal));
    }
    events_ = new EventList(org_.id);
    v->addWidget(events_);
    return page;
}

QWidget* AdminPanel::buildDevices() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("DevicesSection"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(dp(this, 18));
    v->addWidget(
        sectionHeading(QStringLiteral("Devices"),
                       QStringLiteral("Enroll devices and fix permission or connectivity problems.")));

    auto* hint = new Block(currentModeAccent(), 14);
    hint->setObjectName(QStringLiteral("EnrollmentHint"));
    auto* hintRow = new QWidget;
    auto* hh = new QHBoxLayout(hintRow);
    hh->setContentsMargins(0, 0, 0, 0);
    hh->setSpacing(dp(this, 12));
    auto* qr = new ui::IconView(icons::qrCode, R::of(this).dp(24));
    qr->setColor(currentModeAccent());
    hh->addWidget(qr, 0, Qt::AlignTop);
    hh->addWidget(
        column({styled(QStringLiteral("Enrollment happens inside a session"), 14.5, 800, false),
                styled(QStringLiteral("Create or open a session to share its single QR and code. Each device "
                                      "that joins is assigned to that session automatically."),
                       13, 500, true)},
               4),
        1);
    hint->box()->addWidget(hintRow);
    openSession_ =
        new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("Open a session to print its QR"));
    openSession_->setObjectName(QStringLiteral("OpenSessionForQr"));
    openSession_->setIcon(glyph::print);
    openSession_->setFullWidth(true);
    connect(openSession_, &QAbstractButton::clicked, this, [this] { setTab(0); });
    auto* hintBox = new QWidget;
    hintRow_ = new QBoxLayout(wide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, hintBox);
    hintRow_->setContentsMargins(0, 0, 0, 0);
    hintRow_->setSpacing(dp(this, 12));
    hintRow_->addWidget(hint, 3);
    hintRow_->addWidget(openSession_, 2, Qt::AlignVCenter);
    v->addWidget(hintBox);

    v->addWidget(new Rule(Qt::Horizontal));
    devices_ = new DeviceList(org_.id);
    v->addWidget(devices_);
    v->addWidget(new Rule(Qt::Horizontal));
    protection_ = new AdvancedProtectionCard(AdvancedProtectionCard::Variant::console);
    v->addWidget(protection_);
    v->addWidget(new Rule(Qt::Horizontal));
    delete_ = redTextButton(QStringLiteral("Delete organization"));
    delete_->setObjectName(QStringLiteral("DeleteOrganization"));
    delete_->setIcon(glyph::deleteIcon);
    connect(delete_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(confirmDelete(), "[Managed] deleteOrganization"); });
    auto* line = new QWidget;
    auto* dl = new QHBoxLayout(line);
    dl->setContentsMargins(0, 0, 0, 0);
    dl->addWidget(delete_);
    dl->addStretch(1);
    v->addWidget(line);
    refreshDeleteButton();
    return page;
}

void AdminPanel::refreshDeleteButton() {
    if (!delete_) return;
    delete_->setLabel(deleting_ ? QStringLiteral("Deleting...") : QStringLiteral("Delete organization"));
    delete_->setBusy(deleting_);
    delete_->setEnabled(!deleting_);
    delete_->setDisabledColors(std::nullopt, colors::withAlpha(kRed, 0.6));
}

QWidget* AdminPanel::consoleContent() {
    if (!sections_) {
        sections_ = new QWidget;
        sections_->setObjectName(QStringLiteral("ConsoleContent"));
        auto* v = new QVBoxLayout(sections_);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
    }
    showTab();
    return sections_;
}

// Builds a section the first time it is shown; only the shown one takes space.
void AdminPanel::showTab() {
    if (!sections_) return;
    auto* v = static_cast<QVBoxLayout*>(sections_->layout());
    if (tab_ == 0 && !overview_) v->insertWidget(0, overview_ = buildOverview());
    if (tab_ == 1 && !devicesPage_) v->addWidget(devicesPage_ = buildDevices());
    if (overview_) overview_->setVisible(tab_ == 0);
    if (devicesPage_) devicesPage_->setVisible(tab_ == 1);
    for (int i = 0; i < sectionButtons_.size(); ++i) {
        sectionButtons_[i]->setChecked(i == tab_);
        sectionButtons_[i]->update();
    }
    if (scroll_) scroll_->verticalScrollBar()->setValue(0);
}

void AdminPanel::arrangeConsole() {
    QWidget* content = consoleContent();
    auto* holder = static_cast<QVBoxLayout*>(console_->layout());
    QLayoutItem* old = holder->takeAt(0);
    content->setParent(console_);
    if (old) {
        if (QWidget* w = old->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete old;
    }
    scroll_ = nullptr;
    sectionButtons_.clear();
    auto* frame = new QWidget;
    frame->setAttribute(Qt::WA_TranslucentBackground);
    const QStringList labels{QStringLiteral("Overview"), QStringLiteral("Devices")};
    if (wide_) {
        auto* h = new QHBoxLayout(frame);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(dp(this, 18));
        auto* nav = new QWidget;
        nav->setObjectName(QStringLiteral("SideNav"));
        nav->setFixedWidth(dp(this, 210));
        auto* nv = new QVBoxLayout(nav);
        nv->setContentsMargins(0, 0, 0, 0);
        nv->setSpacing(dp(this, 4));
        const ui::IconGlyph navIcons[] = {glyph::dashboard, glyph::devices};
        for (int i = 0; i < 2; ++i) {
            auto* entry = new NavEntry(navIcons[i], labels[i]);
            entry->setObjectName(i == 0 ? QStringLiteral("NavOverview") : QStringLiteral("NavDevices"));
            connect(entry, &QAbstractButton::clicked, this, [this, i] { setTab(i); });
            nv->addWidget(entry);
            sectionButtons_ << entry;
        }
        nv->addStretch(1);
        h->addWidget(nav);
        h->addWidget(new Rule(Qt::Vertical));
        if (fill_) {
            scroll_ = new QScrollArea;
            scroll_->setObjectName(QStringLiteral("ConsoleScroll"));
            scroll_->setWidgetResizable(true);
            scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            styleScrollArea(scroll_, this);
            scroll_->setWidget(content);
            // Room for the scroll bar beside the content.
            content->setContentsMargins(0, 0, dp(this, 14), 0);
            content->setAutoFillBackground(false);
            scroll_->viewport()->setAutoFillBackground(false);
            h->addWidget(scroll_, 1);
        } else {
            content->setContentsMargins(0, 0, 0, 0);
            h->addWidget(content, 1);
        }
    } else {
        auto* v = new QVBoxLayout(frame);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(dp(this, 18));
        auto* bar = new QScrollArea;
        bar->setObjectName(QStringLiteral("SegmentScroll"));
        bar->setWidgetResizable(true);
        bar->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        styleScrollArea(bar, this);
        auto* segments = new QWidget;
        segments->setAttribute(Qt::WA_TranslucentBackground);
        auto* sh = new QHBoxLayout(segments);
        sh->setContentsMargins(0, 0, 0, 0);
        sh->setSpacing(0);
        for (int i = 0; i < 2; ++i) {
            auto* seg = new Segment(labels[i], i == 0, i == 1);
            seg->setObjectName(i == 0 ? QStringLiteral("SegmentOverview") : QStringLiteral("SegmentDevices"));
            connect(seg, &QAbstractButton::clicked, this, [this, i] { setTab(i); });
            sh->addWidget(seg);
            sectionButtons_ << seg;
        }
        sh->addStretch(1);
        bar->setWidget(segments);
        segments->setAutoFillBackground(false);
        bar->viewport()->setAutoFillBackground(false);
        bar->setFixedHeight(segments->sizeHint().height());
        v->addWidget(bar);
        content->setContentsMargins(0, 0, 0, 0);
        v->addWidget(content, 1);
    }
    holder->addWidget(frame);
    content->show();
    showTab();
}

QCoro::Task<> AdminPanel::confirmDelete() {
    QPointer<AdminPanel> self(this);
    const QString name = q(org_.name);
    auto field = std::make_shared<QPointer<TavixTextField>>();
    ui::Future<QVariant> shown = actionDialog(
        this, QStringLiteral("Delete this organization?"),
        QStringLiteral("Every enrolled device stops being managed, and the policy, devices and audit history "
                       "are removed. "
                       "This cannot be undone."),
        [field, self, name]() -> QWidget* {
            auto* f = new TavixTextField;
            f->setObjectName(QStringLiteral("DeleteConfirmField"));
            f->setHint(QStringLiteral("Type ") + name + QStringLiteral(" to confirm"));
            *field = f;
            if (self) self->deleteField_ = f;
            QTimer::singleShot(0, f, [f] { f->edit()->setFocus(Qt::OtherFocusReason); });
            return f;
        },
        QStringLiteral("Keep it"), QStringLiteral("Delete"),
        [field, name] { return *field && (*field)->text().trimmed().toLower() == name.trimmed().toLower(); });
    const std::optional<QVariant> result = co_await shown;
    if (!self) co_return;
    deleteField_ = nullptr;
    if (!result || !result->toBool()) co_return;
    deleting_ = true;
    refreshDeleteButton();
    std::string id = org_.id;
    const std::optional<std::string> error = co_await ManagedModeService::deleteOrganization(id);
    if (!self) co_return;
    deleting_ = false;
    refreshDeleteButton();
    showTavixSnack(this, error ? q(*error) : QStringLiteral("Organization deleted."));
    if (error || !reload_) co_return;
    auto reload = reload_;
    co_await reload();
}

}  // namespace tavix
