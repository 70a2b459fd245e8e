#include "app/screens/wrap/focus_wrap_screen.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <set>

#include "app/providers/focus_rules_provider.h"
#include "app/widgets/icon_label_button.h"
#include "app/widgets/share_card.h"
#include "app/services/database/database_service.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/utils/env_config.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/curves.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kClock{0xe8b5};
constexpr ui::IconGlyph kEventCheck{0xe614};
constexpr ui::IconGlyph kBolt{0xea0b};
constexpr ui::IconGlyph kLoop{0xe863};
constexpr ui::IconGlyph kFlame{0xef55};
constexpr ui::IconGlyph kSun{0xe430};
constexpr ui::IconGlyph kShield{0xe9e0};
constexpr ui::IconGlyph kPie{0xe6c4};
constexpr ui::IconGlyph kArrowRight{0xe5c8};

QColor argb(quint32 v) {
    return QColor::fromRgba(v);
}
QColor white(double alpha = 1.0) {
    return colors::withAlpha(Qt::white, alpha);
}
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QFont wfont(double size, int weight, double spacing = 0, TextStyle::Family family = TextStyle::Family::Manrope) {
    return TextStyle{family, size, weight, spacing, 0, {}}.font();
}
QFont display(double size, int weight, double spacing = 0) {
    return wfont(size, weight, spacing, TextStyle::Family::SpaceGrotesk);
}

// The font shrunk (down to 30 %) until the text fits the width on one line.
QFont fitted(QFont f, const QString& text, double width) {
    const double size = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF();
    for (double scale = 1.0; scale > 0.3; scale -= 0.04) {
        QFont g = f;
        if (f.pixelSize() > 0)
            g.setPixelSize(std::max(1, int(std::floor(size * scale))));
        else
            g.setPointSizeF(size * scale);
        if (QFontMetricsF(g).horizontalAdvance(text) <= width) return g;
    }
    return f;
}

double easeOutCubic(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return 1 - std::pow(1 - t, 3);
}

// The part of an animation at t that runs from a to b, on an ease-out cubic curve.
double interval(double t, double a, double b) {
    return easeOutCubic((t - a) / (b - a));
}

std::string periodLabelFallback(WrapPeriod p) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTime::Fields f = DateTime::now().fields();
    switch (p) {
        case WrapPeriod::week:
            return "Last 7 days";
        case WrapPeriod::month:
            return std::string(kMonths[f.month - 1]) + " " + std::to_string(f.year);
        case WrapPeriod::year:
            return std::to_string(f.year);
        case WrapPeriod::allTime:
            return "All time";
    }
    return "All time";
}

// Runs a function whenever the widget is resized (places floating children).
class PlacingBox : public QWidget {
  public:
    explicit PlacingBox(std::function<void(QWidget*)> place, QWidget* parent = nullptr)
        : QWidget(parent), place_(std::move(place)) {}

  protected:
    void resizeEvent(QResizeEvent*) override { place_(this); }

  private:
    std::function<void(QWidget*)> place_;
};

// The story's round close button: white at 12 % with a white cross.
class CloseCircle : public QAbstractButton {
  public:
    explicit CloseCircle(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Close"));
        setAccessibleName(QStringLiteral("Close"));
    }
    QSize sizeHint() const override {
        const int d = int(std::clamp(R::of(this).dp(38), 34.0, 42.0));
        return {d, d};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(white(isDown() ? 0.2 : 0.12));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        ui::paintIcon(p, QRectF(rect()), icons::close, 16, Qt::white);
    }
};

// Nine segments: lit up to and including the current slide.
class StoryProgress : public QWidget {
  public:
    explicit StoryProgress(int count, QWidget* parent = nullptr) : QWidget(parent), lit_(count, 0.0) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        anim_ = new QVariantAnimation(this);
        anim_->setStartValue(0.0);
        anim_->setEndValue(1.0);
        connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const double t = v.toDouble();
            for (int i = 0; i < lit_.size(); ++i) lit_[i] = from_[i] + (target(i) - from_[i]) * t;
            update();
        });
    }
    void setCurrent(int index, bool animate) {
        current_ = index;
        from_ = lit_;
        anim_->stop();
        const int ms = animate ? ui::MediaInfo::instance().animationMs(280) : 0;
        if (ms <= 0) {
            for (int i = 0; i < lit_.size(); ++i) lit_[i] = target(i);
            update();
            return;
        }
        anim_->setDuration(ms);
        anim_->start();
    }
    QList<bool> litStates() const {
        QList<bool> out;
        for (int i = 0; i < lit_.size(); ++i) out << (i <= current_);
        return out;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const int n = lit_.size();
        const double gap = 2;
        const double w = (width() - gap * (n - 1)) / n;
        p.setPen(Qt::NoPen);
        for (int i = 0; i < n; ++i) {
            p.setBrush(white(0.25 + 0.75 * lit_[i]));
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 3), 2, 2);
        }
    }

  private:
    double target(int i) const { return i <= current_ ? 1.0 : 0.0; }
    QList<double> lit_, from_;
    int current_ = 0;
    QVariantAnimation* anim_;
};

// The wide layout's chapter row: "01" and the chapter name.
class ChapterRow : public QAbstractButton {
  public:
    ChapterRow(int number, const QString& name, QWidget* parent = nullptr)
        : QAbstractButton(parent), number_(number), name_(name) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(name);
        setCheckable(true);
        setAutoExclusive(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QString name() const { return name_; }
    QSize sizeHint() const override {
        return {200, int(QFontMetricsF(wfont(13, 600)).height() + 20)};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        p.setPen(Qt::NoPen);
        p.setBrush(on ? colors::withAlpha(colors::accent(), 0.13)
                      : (underMouse() ? colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.05) : Qt::transparent));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        const QColor variant = TavixPalette::tavixOnSurfaceVariant(this);
        const QFont f = wfont(13, on ? 800 : 600);
        p.setFont(f);
        p.setPen(on ? readableTextColor(this, colors::accent(), 13, 800) : variant);
        p.drawText(QRectF(12, 0, 34, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::number(number_).rightJustified(2, QLatin1Char('0')));
        p.setPen(on ? TavixPalette::tavixOnSurface(this) : variant);
        const QRectF nameRect(46, 0, width() - 58, height());
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(f).elidedText(name_, Qt::ElideRight, nameRect.width()));
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }

  private:
    int number_;
    QString name_;
};

// Paints the page background over the corners outside a rounded rectangle (the canvas' corners).
class CornerMask : public QWidget {
  public:
    CornerMask(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath outer;
        outer.addRect(QRectF(rect()));
        QPainterPath inner;
        inner.addRoundedRect(QRectF(rect()), radius_, radius_);
        p.fillPath(outer.subtracted(inner), TavixPalette::tavixPageBackground(this));
    }

  private:
    double radius_;
};

// A period chip of the intro slide.
class PeriodChip : public QAbstractButton {
  public:
    PeriodChip(const QString& label, bool selected, QWidget* parent)
        : QAbstractButton(parent), selected_(selected) {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
    }
    bool selected() const { return selected_; }
    QSize sizeHint() const override {
        const QFontMetricsF fm(chipFont());
        return {int(fm.horizontalAdvance(text()) + 26), int(fm.height() + 14)};
    }

  protected:
    QFont chipFont() const { return wfont(R::of(this).sp(10), selected_ ? 800 : 500, 1); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = colors::accent();
        p.setPen(QPen(selected_ ? colors::withAlpha(accent, 0.5) : white(0.12), 1));
        p.setBrush(selected_ ? colors::withAlpha(accent, 0.2) : white(0.07));
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(r, std::min(20.0, r.height() / 2), std::min(20.0, r.height() / 2));
        p.setFont(chipFont());
        p.setPen(selected_ ? accent : white());
        p.drawText(QRectF(rect()), Qt::AlignCenter, text());
    }

  private:
    bool selected_;
};

}  // namespace

// ---- Figures and texts ----

bool wrapShowsStarted(const FocusWrapModel& m) {
    return m.completedSessions == 0 && m.totalSessions > 0;
}

std::int64_t wrapSessionsFigure(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? m.totalSessions : m.completedSessions;
}

QString wrapSessionsLabel(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? QStringLiteral("SESSIONS STARTED") : QStringLiteral("SESSIONS COMPLETED");
}

QString wrapSessionsLine(const FocusWrapModel& m) {
    return wrapShowsStarted(m) ? QStringLiteral("focus blocks captured.") : QStringLiteral("times you chose to show up.");
}

QString wrapFocusLine(const FocusWrapModel& m) {
    return m.totalSessions > 0 ? QStringLiteral("of deep, uninterrupted focus.") : QStringLiteral("No sessions logged yet.");
}

int wrapEnabledRules(const std::vector<FocusRule>& rules) {
    return int(std::count_if(rules.begin(), rules.end(), [](const FocusRule& r) { return r.enabled; }));
}

QString wrapRulesLine(const std::vector<FocusRule>& rules) {
    if (wrapEnabledRules(rules) == 0) return QStringLiteral("No rules yet — blocking still needs you to start it.");
    std::set<std::string> apps;
    for (const FocusRule& r : rules)
        if (r.enabled && !r.isAllowOnly) apps.insert(r.apps.begin(), r.apps.end());
    const auto n = apps.size();
    return QStringLiteral("covering %1 %2, on schedule, without you lifting a finger.")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("app") : QStringLiteral("apps"));
}

QString wrapPeriodChipLabel(WrapPeriod p) {
    switch (p) {
        case WrapPeriod::week:
            return QStringLiteral("WEEK");
        case WrapPeriod::month:
            return QStringLiteral("MONTH");
        case WrapPeriod::year:
            return QStringLiteral("YEAR");
        case WrapPeriod::allTime:
            return QStringLiteral("ALL TIME");
    }
    return {};
}

QString wrapModeName(SessionMode mode) {
    switch (mode) {
        case SessionMode::none:
            return QStringLiteral("NONE");
        case SessionMode::minimalist:
            return QStringLiteral("MINIMALIST");
        case SessionMode::blocking:
            return QStringLiteral("BLOCKING");
        case SessionMode::both:
            return QStringLiteral("BOTH");
    }
    return QStringLiteral("NONE");
}

QColor wrapModeColor(SessionMode mode) {
    switch (mode) {
        case SessionMode::none:
            return argb(0xFF8A8A8A);
        case SessionMode::minimalist:
            return argb(0xFF4D88FF);
        case SessionMode::blocking:
            return argb(0xFFFF6A3D);
        case SessionMode::both:
            return argb(0xFF00C8BC);
    }
    return argb(0xFF8A8A8A);
}

QString wrapShareText(const FocusWrapModel& m) {
    return QStringLiteral("My %1 Focus Wrap: %2 focused, %3 sessions, %4-day streak. #Tavix #FocusWin")
        .arg(q(m.periodLabel), q(m.focusTimeLabel()))
        .arg(wrapSessionsFigure(m))
        .arg(m.longestStreakDays);
}

QStringList wrapChapters() {
    return {QStringLiteral("Overview"), QStringLiteral("Focus time"), QStringLiteral("Rules"),
            QStringLiteral("Sessions"), QStringLiteral("Pomodoros"),  QStringLiteral("Streak"),
            QStringLiteral("Peak window"), QStringLiteral("Discipline"), QStringLiteral("Summary")};
}

QString wrapWebAddress() {
    const std::string v = EnvConfig::value("WEB_ADDRESS");
    return v.empty() ? QStringLiteral("tavix.app") : q(v);
}

// ---- ActiveScope ----

ActiveScope::ActiveScope(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
    child_->setParent(this);
}

void ActiveScope::setActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    for (StatSlide* s : findChildren<StatSlide*>()) s->scopeChanged();
}

bool ActiveScope::of(const QWidget* w) {
    for (const QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* scope = qobject_cast<const ActiveScope*>(p)) return scope->active();
    return true;
}

void ActiveScope::resizeEvent(QResizeEvent*) {
    child_->setGeometry(rect());
}

// ---- StatSlide ----

StatSlide::StatSlide(Spec spec, QWidget* parent) : QWidget(parent), spec_(std::move(spec)) {
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    anim_->setDuration(720);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void StatSlide::setSpec(Spec spec) {
    spec_ = std::move(spec);
    update();
}

double StatSlide::progress() const {
    if (!spec_.animated) return 1.0;
    if (anim_->state() == QAbstractAnimation::Running) return anim_->currentValue().toDouble();
    return lastActive_ ? 1.0 : 0.0;
}

void StatSlide::scopeChanged() {
    const bool now = ActiveScope::of(this);
    if (now && !lastActive_) {
        ++plays_;
        const int ms = ui::MediaInfo::instance().animationMs(720);
        anim_->stop();
        if (ms > 0 && spec_.animated) {
            anim_->setDuration(ms);
            anim_->start();
        }
    } else if (!now && lastActive_) {
        anim_->stop();
    }
    lastActive_ = now;
    update();
}

void StatSlide::showEvent(QShowEvent*) {
    scopeChanged();
}

void StatSlide::hideEvent(QHideEvent*) {
    // Outside a scope a slide plays each time its page comes into view.
    bool scoped = false;
    for (const QWidget* p = parentWidget(); p && !scoped; p = p->parentWidget())
        scoped = qobject_cast<const ActiveScope*>(p) != nullptr;
    if (scoped) return;
    anim_->stop();
    lastActive_ = false;
}

void StatSlide::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF area(rect());
    QLinearGradient g(spec_.fromTopCentre ? QPointF(area.width() / 2, 0) : QPointF(0, 0),
                      QPointF(area.width(), area.height()));
    g.setColorAt(0, spec_.from);
    g.setColorAt(1, spec_.to);
    p.fillRect(area, g);

    const R r = R::of(this);
    const double side = width() < 360 ? 28 : 40;
    const double w = std::max(10.0, area.width() - 2 * side);
    const QFont labelFont = wfont(r.sp(11), 800, 3);
    const QFont valueFont = fitted(display(r.sp(spec_.valueSize), 900, spec_.valueSpacing), spec_.value, w);
    const QFont lineFont = wfont(r.sp(22), 400);
    const QFontMetricsF lfm(labelFont), vfm(valueFont), nfm(lineFont);
    const QRectF lineBox = nfm.boundingRect(QRectF(0, 0, w, 10000), Qt::TextWordWrap, spec_.line);
    const double valueH = valueFont.pixelSize() > 0 ? valueFont.pixelSize() * 1.08 : vfm.height();
    const double total = 30 + 22 + lfm.height() + 10 + valueH + 14 + lineBox.height();
    double y = std::max(24.0, (area.height() - total) / 2);
    const double t = progress();
    auto part = [&](double a, double b, const std::function<void()>& draw) {
        const double v = spec_.animated ? interval(t, a, b) : 1.0;
        p.save();
        p.setOpacity(std::clamp(v, 0.0, 1.0));
        p.translate(0, (1 - v) * 24);
        draw();
        p.restore();
    };
    part(0.0, 0.5, [&] { ui::paintIcon(p, QRectF(side, y, 30, 30), spec_.icon, 30, spec_.accent); });
    y += 30 + 22;
    part(0.1, 0.6, [&] {
        p.setFont(labelFont);
        p.setPen(spec_.accent);
        p.drawText(QRectF(side, y, w, lfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   lfm.elidedText(spec_.label, Qt::ElideRight, w));
    });
    y += lfm.height() + 10;
    part(0.2, 0.8, [&] {
        p.setFont(valueFont);
        p.setPen(Qt::white);
        p.drawText(QRectF(side, y, w + 10, valueH), Qt::AlignLeft | Qt::AlignVCenter, spec_.value);
    });
    y += valueH + 14;
    part(0.35, 1.0, [&] {
        p.setFont(lineFont);
        p.setPen(Qt::white);
        p.drawText(QRectF(side, y, w, lineBox.height() + 4), Qt::AlignLeft | Qt::TextWordWrap, spec_.line);
    });
}

// ---- ModeSlide ----

StatSlide::Spec ModeSlide::specFor(const FocusWrapModel& m) {
    Spec s;
    switch (m.topMode) {
        case SessionMode::none:
            s.from = argb(0xFF1A1A1A), s.to = argb(0xFF0D0D0D);
            break;
        case SessionMode::minimalist:
            s.from = argb(0xFF001A50), s.to = argb(0xFF000D28);
            break;
        case SessionMode::blocking:
            s.from = argb(0xFF3D1200), s.to = argb(0xFF180800);
            break;
        case SessionMode::both:
            s.from = argb(0xFF003030), s.to = argb(0xFF001818);
            break;
    }
    s.label = QStringLiteral("TOP PROTECTION MODE");
    s.value = wrapModeName(m.topMode);
    s.line = QStringLiteral("You kept your sessions on track.");
    s.icon = kShield;
    s.accent = wrapModeColor(m.topMode);
    s.valueSize = 60;
    s.valueSpacing = -2;
    s.animated = false;
    return s;
}

ModeSlide::ModeSlide(const FocusWrapModel& m, QWidget* parent) : StatSlide(specFor(m), parent) {}

// ---- IntroSlide ----

IntroSlide::IntroSlide(const FocusWrapModel& m, WrapPeriod selected, bool wide, QWidget* parent)
    : QWidget(parent), period_(q(m.periodLabel).toUpper()), wide_(wide) {
    for (WrapPeriod p : {WrapPeriod::week, WrapPeriod::month, WrapPeriod::year, WrapPeriod::allTime}) {
        auto* chip = new PeriodChip(wrapPeriodChipLabel(p), p == selected, this);
        chip->setObjectName(QStringLiteral("periodChip"));
        connect(chip, &QAbstractButton::clicked, this, [this, p] { emit periodChosen(p); });
        chips_[static_cast<int>(p)] = chip;
    }
}

void IntroSlide::resizeEvent(QResizeEvent*) {
    int total = 0;
    for (auto* c : chips_) total += c->sizeHint().width();
    const int gap = 8;
    total += gap * 3;
    int x = std::max(8, (width() - total) / 2);
    for (auto* c : chips_) {
        const QSize s = c->sizeHint();
        c->setGeometry(x, 52, s.width(), s.height());
        x += s.width() + gap;
    }
}

void IntroSlide::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    QLinearGradient g(QPointF(0, 0), QPointF(area.width(), area.height()));
    g.setColorAt(0, argb(0xFF0D1017));
    g.setColorAt(1, argb(0xFF07090D));
    p.fillRect(area, g);
    const QPointF c = area.center();
    QRadialGradient glow(c, 160);
    glow.setColorAt(0, colors::withAlpha(colors::accent(), 0.18));
    glow.setColorAt(1, colors::withAlpha(colors::accent(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, 160, 160);

    const R r = R::of(this);
    const double side = 36;
    const double w = std::max(10.0, area.width() - 2 * side);
    const QFont periodFont = wfont(r.sp(11), 800, 3.5);
    const QFont titleFont = fitted(display(wide_ ? 66 : r.sp(80), 900, -3), QStringLiteral("FOCUS WRAP"), w);
    const QFont subFont = wfont(r.sp(17), 400);
    const QFont hintFont = wfont(r.sp(10), 700, 2);
    const QFontMetricsF pfm(periodFont), tfm(titleFont), sfm(subFont), hfm(hintFont);
    const QString sub = QStringLiteral("Your focus story, by the numbers.");
    const QRectF subBox = sfm.boundingRect(QRectF(0, 0, w, 1000), Qt::TextWordWrap, sub);
    const double titleH = titleFont.pixelSize() * 0.95;
    const double total = pfm.height() + 12 + titleH + 14 + subBox.height() + 64 + hfm.height();
    double y = std::max(52.0 + 40, (area.height() - total) / 2);
    p.setFont(periodFont);
    p.setPen(colors::accent());
    p.drawText(QRectF(side, y, w, pfm.height()), Qt::AlignLeft | Qt::AlignVCenter, period_);
    y += pfm.height() + 12;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(side, y, w + 8, titleH), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("FOCUS WRAP"));
    y += titleH + 14;
    p.setFont(subFont);
    p.drawText(QRectF(side, y, w, subBox.height() + 2), Qt::AlignLeft | Qt::TextWordWrap, sub);
    y += subBox.height() + 64;
    const QString hint = wide_ ? QStringLiteral("USE CHAPTERS TO EXPLORE") : QStringLiteral("SWIPE TO EXPLORE");
    p.setFont(hintFont);
    p.drawText(QRectF(side, y, w, hfm.height()), Qt::AlignLeft | Qt::AlignVCenter, hint);
    const double hw = hfm.horizontalAdvance(hint);
    ui::paintIcon(p, QRectF(side + hw + 6, y + (hfm.height() - 14) / 2, 14, 14), kArrowRight, 14, white(0.35));
}

// ---- WrapShareCard ----

WrapShareCard::WrapShareCard(const FocusWrapModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void WrapShareCard::setModel(const FocusWrapModel& m) {
    m_ = m;
    updateGeometry();
    update();
}

int WrapShareCard::heightForWidth(int width) const {
    return int(std::ceil(layout(nullptr, width)));
}

QSize WrapShareCard::sizeHint() const {
    return {380, heightForWidth(380)};
}

QSize WrapShareCard::minimumSizeHint() const {
    return {240, heightForWidth(240)};
}

QStringList WrapShareCard::texts() const {
    return {QStringLiteral("TAVIX"),
            q(m_.periodLabel).toUpper(),
            QStringLiteral("FOCUS TIME"),
            q(m_.focusTimeLabel()),
            QString::number(m_.totalSessions),
            QStringLiteral("Started"),
            QString::number(m_.activeDays) + QStringLiteral("d"),
            QStringLiteral("Active days"),
            QString::number(m_.longestStreakDays) + QStringLiteral("d"),
            QStringLiteral("Top streak"),
            QString::number(m_.pomodoroRounds),
            QStringLiteral("Pomodoro rounds"),
            q(m_.peakTimeLabel),
            QStringLiteral("Peak window"),
            wrapWebAddress() + QStringLiteral(" · Focus. Win. Excel.")};
}

double WrapShareCard::layout(QPainter* p, double width) const {
    const R r = R::of(this);
    const QColor accent = colors::accent();
    const double pad = 26;
    const double inner = std::max(10.0, width - 2 * pad);
    const QStringList t = texts();
    const QFont brandFont = display(std::max(12.0, r.sp(12)), 800, 1.5);
    const QFont chipFont = wfont(r.sp(10), 800, 1);
    const QFont eyebrowFont = wfont(r.sp(11), 800, 3);
    const QFont bigFont = fitted(display(r.sp(52), 900, -2), t[3], inner);
    const QFont valueFont = display(r.sp(19), 800);
    const QFont labelFont = wfont(r.sp(9.5), 500, 0.3);
    const QFont footFont = wfont(r.sp(9), 600, 0.8);
    const QFontMetricsF bfm(brandFont), cfm(chipFont), efm(eyebrowFont), vfm(valueFont), lfm(labelFont),
        ffm(footFont);
    double y = pad;
    const double chipH = cfm.height() + 8;
    const double rowH = std::max(bfm.height(), chipH);
    if (p) {
        p->setFont(brandFont);
        p->setPen(accent);
        p->drawText(QRectF(pad, y, inner / 2, rowH), Qt::AlignLeft | Qt::AlignVCenter, t[0]);
        const double chipW = std::min(inner * 0.6, cfm.horizontalAdvance(t[1]) + 20);
        const QRectF chip(pad + inner - chipW, y + (rowH - chipH) / 2, chipW, chipH);
        p->setPen(QPen(colors::withAlpha(accent, 0.4), 1));
        p->setBrush(colors::withAlpha(accent, 0.16));
        p->drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), chipH / 2, chipH / 2);
        p->setFont(chipFont);
        p->setPen(accent);
        p->drawText(chip, Qt::AlignCenter, cfm.elidedText(t[1], Qt::ElideRight, chip.width() - 12));
    }
    y += rowH + r.dp(26);
    if (p) {
        p->setFont(eyebrowFont);
        p->setPen(accent);
        p->drawText(QRectF(pad, y, inner, efm.height()), Qt::AlignLeft | Qt::AlignVCenter, t[2]);
    }
    y += efm.height() + r.dp(6);
    const double bigH = bigFont.pixelSize() * 1.05;
    if (p) {
        p->setFont(bigFont);
        p->setPen(Qt::white);
        p->drawText(QRectF(pad, y, inner + 8, bigH), Qt::AlignLeft | Qt::AlignVCenter, t[3]);
    }
    y += bigH + r.dp(24);
    if (p) p->fillRect(QRectF(pad, y, inner, 1), white(0.12));
    y += 1 + r.dp(20);
    const double cellW = inner / 3;
    const double cellH = vfm.height() + 4 + lfm.height();
    auto cells = [&](int first, int count) {
        if (!p) return;
        for (int i = 0; i < count; ++i) {
            const double x = pad + i * cellW;
            const double cw = cellW - 8;
            p->setFont(valueFont);
            p->setPen(Qt::white);
            p->drawText(QRectF(x, y, cw, vfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        vfm.elidedText(t[first + 2 * i], Qt::ElideRight, cw));
            // Labels shrink a little rather than lose their end.
            const QFont lf = fitted(labelFont, t[first + 2 * i + 1], cw);
            p->setFont(lf);
            p->setPen(white(0.55));
            p->drawText(QRectF(x, y + vfm.height() + 4, cw, lfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        QFontMetricsF(lf).elidedText(t[first + 2 * i + 1], Qt::ElideRight, cw));
        }
    };
    cells(4, 3);
    y += cellH + r.dp(18);
    cells(10, 2);
    y += cellH + r.dp(24);
    if (p) {
        p->setFont(footFont);
        p->setPen(white(0.6));
        p->drawText(QRectF(pad, y, inner, ffm.height()), Qt::AlignRight | Qt::AlignVCenter,
                    ffm.elidedText(t[14], Qt::ElideRight, inner));
    }
    y += ffm.height() + pad;
    return y;
}

void WrapShareCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(area, 20, 20);
    p.save();
    p.setClipPath(clip);
    QLinearGradient g(area.topLeft(), area.bottomRight());
    g.setColorAt(0, argb(0xFF2A1206));
    g.setColorAt(1, argb(0xFF0B0E15));
    p.fillRect(area, g);
    // The glow sticks out past the top right corner and is cut there.
    const QPointF glowCentre(area.right() + 50 - 100, area.top() - 70 + 100);
    QRadialGradient glow(glowCentre, 100);
    glow.setColorAt(0, colors::withAlpha(colors::accent(), 0.38));
    glow.setColorAt(1, colors::withAlpha(colors::accent(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(glowCentre, 100, 100);
    layout(&p, width());
    p.restore();
    p.setPen(QPen(colors::withAlpha(colors::accent(), 0.3), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(clip);
}

// ---- SummarySlide ----

SummarySlide::SummarySlide(const FocusWrapModel& m, QWidget* parent) : QWidget(parent) {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    styleScrollArea(scroll, this);
    auto* column = new QWidget();
    column->setAttribute(Qt::WA_TranslucentBackground);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(24, 56, 24, 24);
    col->setSpacing(0);
    col->addStretch(1);
    card_ = new WrapShareCard(m);
    card_->setObjectName(QStringLiteral("wrapShareCard"));
    auto* cardBox = new MaxWidthBox(card_, [](const QWidget*) { return 440.0; });
    col->addWidget(cardBox);
    col->addSpacing(28);
    auto* share = new IconLabelButton(IconLabelButton::Kind::Filled, icons::share, QStringLiteral("SHARE YOUR WRAP"));
    share->setColor(colors::accent());
    share->setForeground(Qt::black);
    share->setPadding(18, 16);
    share->setRadius(14);
    share->setLetterSpacing(1.2);
    share->setFullWidth(true);
    share->setObjectName(QStringLiteral("shareWrap"));
    share_ = share;
    col->addWidget(new MaxWidthBox(share, [](const QWidget*) { return 440.0; }));
    col->addStretch(1);
    scroll->setWidget(column);
    column->setAutoFillBackground(false);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
    connect(share, &QAbstractButton::clicked, this, &SummarySlide::shareRequested);
}

void SummarySlide::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), argb(0xFF070A0D));
}

// ---- StoryPager ----

StoryPager::StoryPager(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    anim_ = new QVariantAnimation(this);
    anim_->setEasingCurve(ui::curves::easeOutCubic());
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setOffset(v.toDouble()); });
}

void StoryPager::setPages(const QList<QWidget*>& pages) {
    pages_ = pages;
    for (QWidget* p : pages_) p->setParent(this);
    place();
}

void StoryPager::jumpTo(int index) {
    anim_->stop();
    setOffset(std::clamp(index, 0, std::max(0, count() - 1)));
}

void StoryPager::animateTo(int index) {
    index = std::clamp(index, 0, std::max(0, count() - 1));
    const int ms = ui::MediaInfo::instance().animationMs(280);
    anim_->stop();
    if (ms <= 0 || std::abs(offset_ - index) < 1e-6) {
        setOffset(index);
        return;
    }
    anim_->setDuration(ms);
    anim_->setStartValue(offset_);
    anim_->setEndValue(double(index));
    anim_->start();
}

void StoryPager::setOffset(double offset) {
    offset_ = std::clamp(offset, 0.0, double(std::max(0, count() - 1)));
    place();
    const int nearest = int(std::lround(offset_));
    if (nearest != index_) {
        index_ = nearest;
        emit currentChanged(index_);
    }
}

void StoryPager::place() {
    const int w = width();
    for (int i = 0; i < pages_.size(); ++i) {
        QWidget* p = pages_[i];
        const double d = i - offset_;
        const bool inView = std::abs(d) < 0.999;
        p->setGeometry(int(std::lround(d * w)), 0, w, height());
        if (p->isVisibleTo(this) != inView) p->setVisible(inView);
    }
}

void StoryPager::resizeEvent(QResizeEvent*) {
    place();
}

void StoryPager::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    anim_->stop();
    pressAt_ = e->position();
    pressOffset_ = offset_;
}

void StoryPager::mouseMoveEvent(QMouseEvent* e) {
    if (!pressAt_ || width() <= 0) return;
    setOffset(pressOffset_ - (e->position().x() - pressAt_->x()) / width());
}

void StoryPager::mouseReleaseEvent(QMouseEvent* e) {
    if (!pressAt_) return;
    const double dx = e->position().x() - pressAt_->x();
    pressAt_.reset();
    // A swipe past half way turns the page.
    animateTo(int(std::lround(offset_)));
    Q_UNUSED(dx);
}

void StoryPager::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Right) {
        animateTo(index_ + 1);
    } else if (e->key() == Qt::Key_Left) {
        animateTo(index_ - 1);
    } else {
        QWidget::keyPressEvent(e);
    }
}

void StoryPager::wheelEvent(QWheelEvent* e) {
    const QPoint d = e->angleDelta();
    wheelAccum_ += std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
    if (wheelAccum_ <= -120) {
        wheelAccum_ = 0;
        animateTo(index_ + 1);
    } else if (wheelAccum_ >= 120) {
        wheelAccum_ = 0;
        animateTo(index_ - 1);
    }
    e->accept();
}

// ---- FocusWrapScreen ----

FocusWrapScreen::FocusWrapScreen(FocusRulesProvider* rules, QWidget* parent)
    : KitWidget(parent), rulesProvider_(rules) {
    setObjectName(QStringLiteral("FocusWrapScreen"));
    host_ = new ui::NoticeHost(this);
    contentHolder_ = new QWidget();
    auto* l = new QVBoxLayout(contentHolder_);
    l->setContentsMargins(0, 0, 0, 0);
    host_->setContent(contentHolder_);
    wide_ = r().useNavRail();
    if (rulesProvider_) {
        connect(rulesProvider_, &FocusRulesProvider::changed, this, [this] {
            for (const auto& s : rulesSlides_) {
                if (!s) continue;
                StatSlide::Spec spec = s->spec();
                spec.value = QString::number(wrapEnabledRules(this->rules()));
                spec.line = wrapRulesLine(this->rules());
                s->setSpec(spec);
            }
        });
    }
    fireAndForget(load(), "[Wrap] load");
}

FocusWrapScreen::~FocusWrapScreen() = default;

const std::vector<FocusRule>& FocusWrapScreen::rules() const {
    static const std::vector<FocusRule> none;
    return rulesProvider_ ? rulesProvider_->rules() : none;
}

QCoro::Task<> FocusWrapScreen::load() {
    AliveGuard<FocusWrapScreen> alive(this);
    const std::uint64_t generation = ++generation_;
    auto current = [&] { return alive && generation == generation_; };
    loading_ = true;
    ++loadingViews_;
    rebuild();
    DatabaseService* db = nullptr;
    FocusWrapModel model;
    try {
        db = co_await DatabaseService::getInstance();
        if (!current()) co_return;
        model = co_await db->computeFocusWrap(period_);
    } catch (const std::exception& e) {
        // The page shows an empty wrap rather than loading for ever.
        log::debug(std::string("[Wrap] compute error: ") + e.what());
        model = FocusWrapModel::empty(periodLabelFallback(period_));
        db = nullptr;
    }
    if (!current()) co_return;
    model_ = model;
    loading_ = false;
    rebuild();
    if (!db) co_return;
    int merged = 0;
    try {
        merged = co_await db->mergeFocusSessionsFromCloud();
        if (!current() || merged <= 0) co_return;
        model = co_await db->computeFocusWrap(period_);
    } catch (const std::exception& e) {
        log::debug(std::string("[Wrap] cloud merge error: ") + e.what());
        co_return;
    }
    if (!current()) co_return;
    model_ = model;
    rebuild();
}

void FocusWrapScreen::setPeriod(WrapPeriod p) {
    period_ = p;
    fireAndForget(load(), "[Wrap] load");
}

void FocusWrapScreen::goToSlide(int index) {
    if (pager_) pager_->animateTo(index);
}

void FocusWrapScreen::close() {
    if (auto* router = ui::Router::of(this)) {
        if (!router->pop()) router->go(QStringLiteral("/dashboard"));
    }
}

std::optional<QString> FocusWrapScreen::share() {
    try {
        WrapShareCard* card = shareCard();
        if (!card || !card->isVisible() || !model_) return std::nullopt;
        const QByteArray png = renderWidgetPng(card, 3.0);
        if (png.isEmpty()) return std::nullopt;
        QString error;
        const auto path = writeShareFile(QStringLiteral("tavix_focus_wrap.png"), png, &error);
        if (!path) {
            log::debug("Share wrap error: " + error.toStdString());
            return std::nullopt;
        }
        announceSharedCard(host_, *path, wrapShareText(*model_));
        return path;
    } catch (const std::exception& e) {
        log::debug(std::string("Share wrap error: ") + e.what());
    }
    return std::nullopt;
}

QList<QWidget*> FocusWrapScreen::slides() const {
    QList<QWidget*> out;
    if (!pager_) return out;
    for (int i = 0; i < pager_->count(); ++i) {
        QWidget* p = pager_->page(i);
        if (auto* scope = qobject_cast<ActiveScope*>(p)) p = scope->child();
        out << p;
    }
    return out;
}

QList<bool> FocusWrapScreen::litSegments() const {
    if (auto* bar = dynamic_cast<StoryProgress*>(progress_.data())) return bar->litStates();
    return {};
}

QList<QAbstractButton*> FocusWrapScreen::chapterRows() const {
    return chapters_;
}

QStringList FocusWrapScreen::glanceValues() const {
    QStringList out;
    for (KitText* t : glance_) out << t->text();
    return out;
}

WrapShareCard* FocusWrapScreen::shareCard() const {
    const QList<QWidget*> all = slides();
    if (all.isEmpty()) return nullptr;
    auto* summary = qobject_cast<SummarySlide*>(all.last());
    return summary ? summary->card() : nullptr;
}

QList<QWidget*> FocusWrapScreen::buildSlides(const FocusWrapModel& m) {
    rulesSlides_.clear();
    QList<QWidget*> out;
    auto* intro = new IntroSlide(m, period_, wide_);
    connect(intro, &IntroSlide::periodChosen, this, [this](WrapPeriod p) { setPeriod(p); });
    out << intro;
    auto stat = [](QColor from, QColor to, QString label, QString value, QString line, ui::IconGlyph icon,
                   QColor accent, bool topCentre = false) {
        StatSlide::Spec s;
        s.from = from, s.to = to, s.label = label, s.value = value, s.line = line, s.icon = icon,
        s.accent = accent, s.fromTopCentre = topCentre;
        return new StatSlide(s);
    };
    out << stat(argb(0xFF3D1200), argb(0xFF180800), QStringLiteral("TOTAL FOCUS TIME"), q(m.focusTimeLabel()),
                wrapFocusLine(m), kClock, argb(0xFFFF6A3D));
    auto* rulesSlide = stat(argb(0xFF2A1A00), argb(0xFF140C00), QStringLiteral("RULES STANDING GUARD"),
                            QString::number(wrapEnabledRules(rules())), wrapRulesLine(rules()), kEventCheck,
                            argb(0xFFFF6A3D));
    rulesSlides_ << rulesSlide;
    out << rulesSlide;
    out << stat(argb(0xFF001A50), argb(0xFF000D28), wrapSessionsLabel(m), QString::number(wrapSessionsFigure(m)),
                wrapSessionsLine(m), kBolt, argb(0xFF4D88FF), true);
    out << stat(argb(0xFF003030), argb(0xFF001818), QStringLiteral("POMODORO ROUNDS"), QString::number(m.pomodoroRounds),
                QStringLiteral("focus blocks locked in."), kLoop, argb(0xFF00C8BC));
    out << stat(argb(0xFF2A1A00), argb(0xFF120C00), QStringLiteral("LONGEST STREAK"),
                QString::number(m.longestStreakDays) + QStringLiteral("d"), QStringLiteral("consecutive days of focus."),
                kFlame, argb(0xFFFFD700));
    out << stat(argb(0xFF1A0038), argb(0xFF0D001C), QStringLiteral("PEAK FOCUS WINDOW"), q(m.peakTimeLabel),
                QStringLiteral("is when you perform best."), kSun, argb(0xFFC084FC));
    out << new ModeSlide(m);
    auto* summary = new SummarySlide(m);
    connect(summary, &SummarySlide::shareRequested, this, [this] { share(); });
    out << summary;
    return out;
}

void FocusWrapScreen::indexChanged(int index) {
    index_ = index;
    if (!pager_) return;
    for (int i = 0; i < pager_->count(); ++i)
        if (auto* scope = qobject_cast<ActiveScope*>(pager_->page(i))) scope->setActive(i == index);
    if (auto* bar = dynamic_cast<StoryProgress*>(progress_.data())) bar->setCurrent(index, true);
    for (int i = 0; i < chapters_.size(); ++i) chapters_[i]->setChecked(i == index);
}

QWidget* FocusWrapScreen::storyStack(const FocusWrapModel& m) {
    auto* pager = new StoryPager();
    pager->setObjectName(QStringLiteral("storyPager"));
    QList<QWidget*> pages;
    const QList<QWidget*> built = buildSlides(m);
    for (int i = 0; i < built.size(); ++i) pages << new ActiveScope(built[i]);
    auto* progress = new StoryProgress(int(built.size()));
    auto* closeButton = new CloseCircle();
    closeButton->setObjectName(QStringLiteral("wrapClose"));
    connect(closeButton, &QAbstractButton::clicked, this, [this] { close(); });
    auto* box = new PlacingBox([pager, progress, closeButton](QWidget* self) {
        pager->setGeometry(self->rect());
        const R r = R::of(self);
        const int sideL = r.isCompactPhone() ? 12 : 16;
        const int sideR = r.isCompactPhone() ? 12 : 16;
        progress->setGeometry(sideL, 12, std::max(10, self->width() - sideL - 56), 3);
        const QSize cs = closeButton->sizeHint();
        closeButton->setGeometry(self->width() - sideR - cs.width(), 6, cs.width(), cs.height());
        progress->raise();
        closeButton->raise();
    });
    pager->setParent(box);
    progress->setParent(box);
    closeButton->setParent(box);
    pager->setPages(pages);
    pager_ = pager;
    progress_ = progress;
    closeButton_ = closeButton;
    connect(pager, &StoryPager::currentChanged, this, [this](int i) { indexChanged(i); });
    return box;
}

QWidget* FocusWrapScreen::desktopStoryCanvas(const FocusWrapModel& m) {
    auto* pager = new StoryPager();
    pager->setObjectName(QStringLiteral("storyPager"));
    pager->setPages(buildSlides(m));
    pager_ = pager;
    connect(pager, &StoryPager::currentChanged, this, [this](int i) { indexChanged(i); });
    auto* mask = new CornerMask(20, nullptr);
    auto* box = new PlacingBox([pager, mask](QWidget* self) {
        const int h = self->height();
        const int w = int(std::clamp(0.76 * h, 420.0, 590.0));
        const QRect r((self->width() - std::min(w, self->width())) / 2, 0, std::min(w, self->width()), h);
        pager->setGeometry(r);
        mask->setGeometry(r);
        mask->raise();
    });
    pager->setParent(box);
    mask->setParent(box);
    return box;
}

QWidget* FocusWrapScreen::desktopWrap(const FocusWrapModel& m) {
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(28, 28, 28, 28);
    col->setSpacing(22);

    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    auto* badge = new ObsidianSurface(new ui::IconView(kPie, 20));
    badge->setColor(colors::withAlpha(colors::accent(), 0.14));
    badge->setBorderColor(Qt::transparent);
    badge->setPaddingPx(QMarginsF(9, 9, 9, 9));
    badge->findChild<ui::IconView*>()->setColor(colors::accent());
    badge->setFixedSize(38, 38);
    header->addWidget(badge, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(new KitText(QStringLiteral("Focus Wrap"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    }));
    auto* sub = new KitText(q(m.periodLabel) + QStringLiteral(" performance story"), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(12).withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    titles->addWidget(sub);
    header->addLayout(titles, 1);
    auto* shareButton = new IconLabelButton(IconLabelButton::Kind::Outlined, icons::share, QStringLiteral("Share wrap"));
    shareButton->setObjectName(QStringLiteral("headerShare"));
    shareButton->setRadius(10);
    connect(shareButton, &QAbstractButton::clicked, this, [this] { share(); });
    header->addWidget(shareButton, 0, Qt::AlignVCenter);
    auto* closeButton = new ObsidianIconButton(icons::close);
    closeButton->setToolTip(QStringLiteral("Close"));
    closeButton->setObjectName(QStringLiteral("wrapClose"));
    connect(closeButton, &QAbstractButton::clicked, this, [this] { close(); });
    header->addWidget(closeButton, 0, Qt::AlignVCenter);
    headerShare_ = shareButton;
    closeButton_ = closeButton;
    col->addLayout(header);

    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    // Chapter list.
    auto* listBox = new QWidget();
    auto* list = new QVBoxLayout(listBox);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(5);
    chapters_.clear();
    const QStringList names = wrapChapters();
    for (int i = 0; i < names.size(); ++i) {
        auto* rowButton = new ChapterRow(i + 1, names[i]);
        rowButton->setChecked(i == index_);
        connect(rowButton, &QAbstractButton::clicked, this, [this, i] {
            goToSlide(i);
            indexChanged(pager_ ? pager_->currentIndex() : i);
        });
        chapters_ << rowButton;
        list->addWidget(rowButton);
    }
    list->addStretch(1);
    auto* listScroll = new QScrollArea();
    listScroll->setWidgetResizable(true);
    styleScrollArea(listScroll, this);
    listScroll->setWidget(listBox);
    listBox->setAutoFillBackground(false);
    auto* chapterPanel = new ObsidianSurface(listScroll);
    chapterPanel->setColor(TavixPalette::tavixSurfaceLow(this));
    chapterPanel->setBorderColor(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5));
    chapterPanel->setPaddingPx(QMarginsF(14, 14, 14, 14));
    chapterPanel->setFixedWidth(250);
    row->addWidget(chapterPanel);

    row->addWidget(desktopStoryCanvas(m), 1);

    // At a glance.
    auto* glanceBox = new QWidget();
    auto* glance = new QVBoxLayout(glanceBox);
    glance->setContentsMargins(0, 0, 0, 0);
    glance->setSpacing(0);
    auto* eyebrow = new KitText(QStringLiteral("AT A GLANCE"), [](const QWidget* w) {
        return Theme::of(w).textTheme.labelSmall.withSpacing(1.2).withColor(colors::accent());
    });
    glance->addWidget(eyebrow);
    glance->addSpacing(18);
    glance_.clear();
    const std::pair<QString, QString> metrics[] = {
        {QStringLiteral("Focus time"), q(m.focusTimeLabel())},
        {QStringLiteral("Sessions"), QString::number(wrapSessionsFigure(m))},
        {QStringLiteral("Longest streak"), QString::number(m.longestStreakDays) + QStringLiteral("d")},
        {QStringLiteral("Peak window"), q(m.peakTimeLabel)}};
    for (const auto& [label, value] : metrics) {
        glance->addWidget(new KitText(label, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withSize(12).withColor(TavixPalette::tavixOnSurfaceVariant(w));
        }));
        glance->addSpacing(2);
        auto* v = new KitText(value, [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        });
        v->setMaxLines(2);
        glance_ << v;
        glance->addWidget(v);
        glance->addSpacing(18);
    }
    glance->addStretch(1);
    auto* foot = new KitText(QStringLiteral("Use the chapter list to explore the story, then share the final card."),
                             [](const QWidget* w) {
                                 return Theme::of(w).textTheme.bodySmall.withSize(13).withHeight(1.45).withColor(
                                     TavixPalette::tavixOnSurfaceVariant(w));
                             });
    foot->setWordWrap(true);
    glance->addWidget(foot);
    auto* glancePanel = new ObsidianSurface(glanceBox);
    glancePanel->setColor(TavixPalette::tavixSurface(this));
    glancePanel->setBorderColor(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5));
    glancePanel->setPaddingPx(QMarginsF(22, 22, 22, 22));
    glancePanel->setFixedWidth(280);
    row->addWidget(glancePanel);
    col->addLayout(row, 1);
    return page;
}

QWidget* FocusWrapScreen::buildStory() {
    return wide_ ? desktopWrap(*model_) : storyStack(*model_);
}

void FocusWrapScreen::rebuild() {
    auto* l = static_cast<QVBoxLayout*>(contentHolder_->layout());
    if (content_) {
        content_->hide();
        content_->deleteLater();
        content_ = nullptr;
    }
    pager_ = nullptr;
    progress_ = nullptr;
    closeButton_ = nullptr;
    headerShare_ = nullptr;
    chapters_.clear();
    glance_.clear();
    rulesSlides_.clear();
    if (loading_ || !model_) {
        content_ = new TavixLoadingView(QStringLiteral("BUILDING YOUR WRAP"), QStringLiteral("Crunching your focus story..."));
    } else {
        content_ = buildStory();
    }
    l->addWidget(content_);
    if (pager_) {
        pager_->jumpTo(index_);
        indexChanged(pager_->currentIndex());
        // The first page's slide is current from the start.
        if (auto* bar = dynamic_cast<StoryProgress*>(progress_.data())) bar->setCurrent(index_, false);
        pager_->setFocus();
    }
}

void FocusWrapScreen::restyle() {
    const bool wide = r().useNavRail();
    if (wide != wide_) {
        wide_ = wide;
        if (model_ && !loading_) rebuild();
    }
    update();
}

void FocusWrapScreen::resizeEvent(QResizeEvent*) {
    host_->setGeometry(rect());
    restyle();
}

void FocusWrapScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), TavixPalette::tavixPageBackground(this));
}

bool FocusWrapScreen::event(QEvent* e) {
    return KitWidget::event(e);
}

}  // namespace tavix
