#include "app/screens/managed/event_detail_screen.h"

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

namespace tavix {

using namespace managedkit;

namespace {

const QColor kRed(0xFFE74C3Cu);
const QColor kGreen(0xFF2ECC71u);
const QColor kAmber(0xFFF5A623u);
const QColor kGrey(0xFF8A93A0u);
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

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::vector<std::string> sorted(const std::set<std::string>& s) {
    return {s.begin(), s.end()};
}

// "Wed, Mar 11".
QString mediumDate(const DateTime& t) {
    static const char* wd[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTime l = t.toLocal();
    return QStringLiteral("%1, %2 %3")
        .arg(QLatin1String(wd[l.weekday() - 1]), QLatin1String(mo[l.month() - 1]))
        .arg(l.day());
}

TavixButton* btn(TavixButton::Kind kind, const QString& label, const char* name = nullptr,
                 std::optional<ui::IconGlyph> icon = std::nullopt) {
    auto* b = new TavixButton(kind, label);
    if (name) b->setObjectName(QLatin1String(name));
    b->setIcon(icon);
    return b;
}

QWidget* transparentBox() {
    auto* box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    return box;
}

// Widgets in rows that wrap onto further lines when the width runs out.
QWidget* flow(const QList<QWidget*>& items, int h, int v) {
    auto* box = transparentBox();
    auto* l = new WrapLayout(box);
    l->setSpacings(h, v);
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
        setMaximumWidth(int(R::of(this).dp(280)));
    }
    QSize sizeHint() const override {
        const QFont f = chipFont();
        QFontMetricsF m(f);
        const double pad = R::of(this).dp(12);
        const double w = m.horizontalAdvance(text()) + 2 * pad + 2 + (removable_ ? m.height() + R::of(this).dp(4) : 0);
        return {std::min(int(std::ceil(w)), maximumWidth()), int(std::ceil(m.height() + R::of(this).dp(12)))};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.9), 1));
        p.setBrush(isDown() ? TavixPalette::tavixSurfaceHigh(this) : TavixPalette::tavixSurface(this));
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QFont f = chipFont();
        QFontMetricsF m(f);
        const double pad = R::of(this).dp(12);
        QRectF textBox = box.adjusted(pad, 0, -pad, 0);
        const QColor fg = readableTextColor(this, TavixPalette::tavixOnSurface(this), f.pixelSize(), f.weight());
        if (removable_) {
            const double size = m.height();
            ui::paintIcon(p, QRectF(textBox.right() - size, box.top(), size, box.height()), icons::close, size * 0.9,
                          TavixPalette::tavixOnSurfaceVariant(this));
            textBox.setRight(textBox.right() - size - R::of(this).dp(4));
        }
        p.setFont(f);
        p.setPen(fg);
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   m.elidedText(text(), Qt::ElideMiddle, textBox.width() + 1));
    }

  private:
    QFont chipFont() const { return TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 600}.font(); }
    bool removable_;
};

QWidget* chips(const std::vector<std::string>& items, QObject* owner, std::function<void(const std::string&)> onRemove) {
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
    void setSelected(bool on) {
        selected_ = on;
        update();
    }
    bool selected() const { return selected_; }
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
        const QColor base = selected_ ? TavixPalette::tavixOnSurface(this) : TavixPalette::tavixOnSurfaceVariant(this);
        const QColor fg = readableTextColor(this, base, f.pixelSize(), f.weight());
        double x = box.left() + r.dp(16);
        ui::paintIcon(p, QRectF(x, box.top(), r.dp(18), box.height()), icon_, r.dp(18),
                      selected_ ? colors::readableShade(accent, TavixPalette::tavixSurface(this), 3.0) : fg);
        x += r.dp(18) + r.dp(8);
        p.setFont(f);
        p.setPen(fg);
        p.drawText(QRectF(x, box.top(), box.right() - x, box.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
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
    SegmentRow(const std::vector<std::pair<ui::IconGlyph, QString>>& tabs, int selected, std::function<void(int)> onPick) {
        setObjectName(QStringLiteral("SessionTabs"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
            QObject::connect(s, &QAbstractButton::clicked, this, [this, i, onPick] {
                select(i);
                if (onPick) onPick(i);
            });
            segments_.push_back(s);
            h->addWidget(s);
        }
        row_->adjustSize();
        setWidget(row_);
        // setWidget turns the row's background filling on; the pill paints its own.
        styleScrollArea(this, this);
        setFixedHeight(row_->sizeHint().height());
    }
    void select(int index) {
        for (int i = 0; i < int(segments_.size()); ++i) segments_[size_t(i)]->setSelected(i == index);
        if (index >= 0 && index < int(segments_.size())) {
            QPointer<Segment> s = segments_[size_t(index)];
            QTimer::singleShot(0, this, [this, s] {
                if (s) ensureWidgetVisible(s, 0, 0);
            });
        }
    }
    // Whether the row is wider than the space it has.
    bool scrolls() const { return row_->width() > viewport()->width(); }
    QSize sizeHint() const override { return {row_->sizeHint().width(), row_->sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {0, row_->sizeHint().height()}; }

  protected:
    void wheelEvent(QWheelEvent* e) override {
        const QPoint d = e->angleDelta();
        const int delta = std::abs(d.x()) > std::abs(d.y()) ? d.x() : d.y();
        if (!scrolls() || delta == 0) {
            e->ignore();
            return;
        }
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
    std::vector<Segment*> segments_;
};

// Two widgets side by side when the box is at least `threshold` pixels wide (the first taking
// `first` parts of the width and the second `second` parts, or the second at its own width when
// second is 0), else the first above the second (a second of its own width centred).
class SplitOrStack : public QWidget {
  public:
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
    int heightForWidth(int w) const override {
        if (w >= threshold_) {
            const auto [wa, wb] = widths(w);
            return std::max(heightAt(a_, wa), heightAt(b_, wb));
        }
        return heightAt(a_, w) + gap_ + heightAt(b_, stackedWidth(w));
    }
    QSize sizeHint() const override {
        const int w = width() > 0 ? width() : threshold_;
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override {
        const int w = std::max(a_->minimumSizeHint().width(), b_->minimumSizeHint().width());
        return {w, 0};
    }

  protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            arrange();
        }
        return QWidget::event(e);
    }

  private:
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
    bool centred_ = false;
};

// Two buttons sharing the width equally.
QWidget* equalPair(QWidget* a, QWidget* b, int gap) {
    auto* box = transparentBox();
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
    for (QWidget* w : {a, b}) {
        w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        h->addWidget(w, 1);
    }
    return box;
}

// An icon button as tall as the field beside it, and about as wide.
void squareBeside(TavixButton* b, TavixTextField* field) {
    QPointer<TavixTextField> f(field);
    b->setHeightFn([f](const QWidget* w) { return f ? double(f->sizeHint().height()) : R::of(w).dp(52); });
    b->setPadding(R::of(field).dp(14), -1);
    b->setRadius(R::of(field).dp(10));
}

// A label, stretch, then trailing widgets, in one row.
QWidget* headRow(QWidget* lead, const QList<QWidget*>& trailing, int gap) {
    auto* box = transparentBox();
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
    h->addWidget(lead, 1, Qt::AlignVCenter);
    for (QWidget* w : trailing) h->addWidget(w, 0, Qt::AlignVCenter);
    return box;
}

// The body while the first load runs: a centred loader.
QWidget* loaderBody() {
    auto* box = transparentBox();
    box->setObjectName(QStringLiteral("SessionLoading"));
    auto* l = new QVBoxLayout(box);
    l->addStretch(1);
    l->addWidget(new TavixLoader(48), 0, Qt::AlignHCenter);
    l->addStretch(1);
    box->setMinimumHeight(240);
    return box;
}

}  // namespace

std::string normExe(const std::string& textIn) {
    const std::string t = text::toLowerAscii(text::trimBlanks(textIn));
    if (t.empty()) return t;
    const auto cut = t.find_last_of("\\/");
    return text::trimBlanks(cut == std::string::npos ? t : t.substr(cut + 1));
}

std::string fmtManagedTime(const std::optional<std::string>& time) {
    if (!time || time->empty()) return "--:--";
    return policyTimeLabel(*time);
}

std::pair<int, int> managedPickerStart(const std::optional<std::string>& time) {
    if (!time || time->empty()) return {9, 0};
    const std::string& t = *time;
    const auto colon = t.find(':');
    const std::string first = t.substr(0, colon);
    std::string second;
    if (colon != std::string::npos) {
        const auto next = t.find(':', colon + 1);
        second = t.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    }
    int hour = static_cast<int>(json::parseDecimalInt(first).value_or(9));
    int minute = static_cast<int>(json::parseDecimalInt(second).value_or(0));
    if (hour < 0 || hour > 23) hour = 9;
    if (minute < 0 || minute > 59) minute = 0;
    return {hour, minute};
}

std::string managedDeviceStatus(const OrgDevice& d, const DateTime& now) {
    if (d.enforcementReady == false) return "Permission required";
    if (!d.enforcementReady) return "Readiness not reported";
    return d.isOnline(now) ? "Online and ready" : "Ready \u00b7 Offline";
}

EventDetailScreen::EventDetailScreen(const OrgEvent& event, const std::string& orgName, const std::string& orgCode,
                                     ManagedModeProvider& state, QWidget* parent)
    : ObsidianScaffold(q(orgName).toUpper(), q(event.name), loaderBody(), parent),
      event_(event),
      orgName_(orgName),
      orgCode_(orgCode),
      state_(state) {
    setObjectName(QStringLiteral("EventDetailScreen"));
    setScrollOnDesktop(true);
    enabled_ = event_.enabled;
    days_ = event_.days;
    start_ = event_.startTime;
    end_ = event_.endTime;
    for (const auto& a : event_.blockedApps)
        if (auto n = normExe(a); !n.empty()) blocked_.insert(n);
    for (const auto& s : event_.blockedSites)
        if (auto d = normalizeDomain(s); !d.empty()) sites_.insert(d);

    QPointer<EventDetailScreen> self(this);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setObjectName(QStringLiteral("Back"));
    back->setToolTip(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [self] {
        if (auto* r = self ? ui::Router::of(self) : nullptr) r->pop();
    });
    setLeading(back);
    auto* del = new ObsidianIconButton(icons::deleteOutline);
    del->setObjectName(QStringLiteral("DeleteSession"));
    del->setIconColor(kRed);
    del->setToolTip(QStringLiteral("Delete session"));
    connect(del, &QAbstractButton::clicked, this, [this] { fireAndForget(deleteSession(), "[Managed] deleteSession"); });
    setActions({del});

    appField_ = new TavixTextField(this);
    appField_->setObjectName(QStringLiteral("AppField"));
    appField_->setHint(QStringLiteral("Type an app, e.g. discord.exe"));
    connect(appField_, &TavixTextField::submitted, this, [this] { addManualExe(); });
    siteField_ = new TavixTextField(this);
    siteField_->setObjectName(QStringLiteral("SiteField"));
    siteField_->setHint(QStringLiteral("Add website, e.g. ") + QLatin1String(kExampleSite));
    connect(siteField_, &TavixTextField::submitted, this, [this] { addWebsite(); });
    keepFields();
    updateSubtitle();
}

EventDetailScreen::~EventDetailScreen() = default;

void EventDetailScreen::showEvent(QShowEvent* e) {
    ObsidianScaffold::showEvent(e);
    if (started_) return;
    started_ = true;
    fireAndForget(reload(), "[Managed] session reload");
}

std::string EventDetailScreen::sessionCode() const {
    return event_.enrollCode.empty() ? orgCode_ : event_.enrollCode;
}

int EventDetailScreen::onlineCount() const {
    const DateTime now = DateTime::nowUtc();
    return static_cast<int>(
        std::count_if(devices_.begin(), devices_.end(), [&](const OrgDevice& d) { return d.isOnline(now); }));
}

void EventDetailScreen::updateSubtitle() {
    setSubtitle(QString::number(onlineCount()) + QStringLiteral(" of ") + QString::number(devices_.size()) +
                QStringLiteral(" devices present"));
}

void EventDetailScreen::toast(const QString& text, std::function<void()> retry) {
    if (!isVisible()) return;
    showTavixSnack(this, text, std::move(retry));
}

void EventDetailScreen::scheduleRebuild() {
    if (rebuildQueued_ || loading_) return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        rebuildQueued_ = false;
        rebuild();
    });
}

// The two text fields live as long as the page (their text and focus survive a rebuild); between
// rebuilds they wait hidden on the page itself.
void EventDetailScreen::keepFields() {
    for (TavixTextField* f : {appField_, siteField_}) {
        if (f->parent() != this) f->setParent(this);
        f->hide();
    }
}

void EventDetailScreen::setTab(int tab) {
    tab = std::clamp(tab, 0, 2);
    if (tab == tab_) return;
    tab_ = tab;
    tabChanged_ = true;
    if (auto* row = dynamic_cast<SegmentRow*>(tabs_)) row->select(tab_);
    scheduleRebuild();
}

void EventDetailScreen::buildFrame() {
    frame_ = new QWidget;
    frame_->setObjectName(QStringLiteral("SessionFrame"));
    frame_->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(frame_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(int(R::of(this).dp(16)));
    QPointer<EventDetailScreen> self(this);
    tabs_ = new SegmentRow({{glyph::dashboard, QStringLiteral("Overview")},
                            {icons::shield, QStringLiteral("Policy")},
                            {glyph::devices, QStringLiteral("Participants & devices")}},
                           tab_, [self](int i) {
                               if (self) self->setTab(i);
                           });
    v->addWidget(tabs_);
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    holder_ = new QVBoxLayout(holder);
    holder_->setContentsMargins(0, 0, 0, 0);
    v->addWidget(holder);
    v->addStretch(1);
    setBody(frame_);
}

void EventDetailScreen::rebuild() {
    if (loading_) return;
    if (!frame_) buildFrame();
    updateSubtitle();
    // What the user was doing survives: the scroll position (unless the tab changed) and the focus
    // in a text field.
    QScrollBar* bar = scrollArea() ? scrollArea()->verticalScrollBar() : nullptr;
    const int scrolled = bar && !tabChanged_ ? bar->value() : 0;
    tabChanged_ = false;
    QWidget* focus = QApplication::focusWidget();
    TavixTextField* focused = nullptr;
    for (TavixTextField* f : {appField_, siteField_})
        if (focus && (focus == f || f->isAncestorOf(focus))) focused = f;
    keepFields();
    if (content_) {
        holder_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = tab_ == 0 ? overviewTab() : tab_ == 1 ? policyTab() : devicesTab();
    holder_->addWidget(content_);
    for (TavixTextField* f : {appField_, siteField_})
        if (f->parent() != this) f->show();
    QPointer<EventDetailScreen> self(this);
    QPointer<TavixTextField> refocus = focused && focused->parent() != this ? focused : nullptr;
    QTimer::singleShot(0, this, [self, scrolled, refocus] {
        if (!self) return;
        if (QScrollArea* area = self->scrollArea()) area->verticalScrollBar()->setValue(scrolled);
        if (refocus && refocus->isVisible()) refocus->setFocus(Qt::OtherFocusReason);
    });
}

QWidget* EventDetailScreen::overviewTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    auto* pill = new Pill(enabled_ ? QStringLiteral("Enabled") : QStringLiteral("Paused"), enabled_ ? kGreen : kGrey);
    pill->setObjectName(QStringLiteral("StatusPill"));
    auto* edit = btn(TavixButton::Kind::Text, QStringLiteral("Edit policy"), "EditPolicy", icons::edit);
    connect(edit, &QAbstractButton::clicked, this, [this] { setTab(1); });
    QString dates = QStringLiteral("No date limit");
    if (event_.startsAt && !event_.endsAt) dates = mediumDate(*event_.startsAt);
    if (event_.startsAt && event_.endsAt)
        dates = mediumDate(*event_.startsAt) + QStringLiteral(" \u2013 ") + mediumDate(*event_.endsAt);
    const QString schedule = (!start_ || !end_)
                                 ? QStringLiteral("All day")
                                 : q(fmtManagedTime(start_)) + QStringLiteral(" \u2013 ") + q(fmtManagedTime(end_));
    auto line = [&](ui::IconGlyph icon, const QString& label, const QString& value, const char* name) {
        auto* i = new ui::IconView(icon, r.dp(18));
        i->setColor(colors::readableShade(accent, TavixPalette::tavixSurface(this), 3.0));
        auto* l = shieldText(label, 13.5);
        l->setFixedWidth(int(r.dp(90)));
        auto* v = shieldTitle(value, 14.5, 700);
        v->setObjectName(QLatin1String(name));
        auto* box = transparentBox();
        auto* h = new QHBoxLayout(box);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(int(r.dp(10)));
        h->addWidget(i, 0, Qt::AlignTop);
        h->addWidget(l, 0, Qt::AlignTop);
        h->addWidget(v, 1);
        return box;
    };
    QList<QWidget*> items{headRow(pill, {edit}, gap)};
    items.first()->layout()->setAlignment(pill, Qt::AlignLeft | Qt::AlignVCenter);
    static_cast<QHBoxLayout*>(items.first()->layout())->setStretch(0, 0);
    static_cast<QHBoxLayout*>(items.first()->layout())->insertStretch(1, 1);
    items << line(icons::calendar, QStringLiteral("Dates"), dates, "DatesValue")
          << line(icons::schedule, QStringLiteral("Schedule"), schedule, "ScheduleValue")
          << line(icons::apps, QStringLiteral("Apps"), QString::number(blocked_.size()) + QStringLiteral(" blocked"),
                  "AppsValue")
          << line(icons::globe, QStringLiteral("Websites"), QString::number(sites_.size()) + QStringLiteral(" blocked"),
                  "SitesValue");
    std::vector<std::string> shown = sorted(blocked_);
    for (const auto& s : sorted(sites_)) shown.push_back(s);
    if (shown.size() > 8) shown.resize(8);
    if (!shown.empty()) {
        auto* list = chips(shown, this, nullptr);
        list->setObjectName(QStringLiteral("SummaryChips"));
        items << list;
    }
    auto* summary = card(column(items, gap));
    summary->setObjectName(QStringLiteral("SummaryCard"));

    const int online = onlineCount();
    const int total = static_cast<int>(devices_.size());
    auto* figure = new KitText(QString::number(online), [accent](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(38), 800, 0, 1.1, accent};
    });
    figure->setObjectName(QStringLiteral("OnlineFigure"));
    auto* of = shieldText(QStringLiteral("/ ") + QString::number(total) + QStringLiteral(" devices present"), 15);
    of->setObjectName(QStringLiteral("PresentText"));
    auto* figures = transparentBox();
    auto* fh = new QHBoxLayout(figures);
    fh->setContentsMargins(0, 0, 0, 0);
    fh->setSpacing(int(r.dp(8)));
    fh->addWidget(figure, 0, Qt::AlignBottom);
    fh->addWidget(of, 1, Qt::AlignBottom);
    auto* bar = new ObsidianProgressBar(total ? double(online) / total : 0.0, accent, 8);
    bar->setObjectName(QStringLiteral("PresentBar"));
    auto* progress = card(column({figures, bar}, int(r.dp(14))));
    progress->setObjectName(QStringLiteral("ProgressCard"));
    auto* pair = new SplitOrStack(summary, progress, 3, 2, 850, int(r.dp(16)));
    pair->setObjectName(QStringLiteral("OverviewPair"));
    return pair;
}

QWidget* EventDetailScreen::policyTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    auto* toggle = new AccentSwitch(enabled_);
    toggle->setObjectName(QStringLiteral("EnabledSwitch"));
    toggle->setAccent(accent);
    toggle->setAccessibleName(QStringLiteral("Session policy"));
    connect(toggle, &QAbstractButton::toggled, this, [this](bool on) { enabled_ = on; });
    QList<QWidget*> items{headRow(shieldTitle(QStringLiteral("Session policy"), 18), {toggle}, gap),
                          shieldText(QStringLiteral("Blocked while this session is active. When it ends, the org "
                                                    "default applies."),
                                     13.5)};
    QList<QWidget*> dayButtons;
    const char* labels[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    for (int d = 0; d < 7; ++d) {
        const bool on = std::find(days_.begin(), days_.end(), d) != days_.end();
        auto* b = new DayButton(QLatin1String(labels[d]), on, accent);
        b->setObjectName(QStringLiteral("Day%1").arg(d));
        connect(b, &QAbstractButton::clicked, this, [this, d] { toggleDay(d); });
        dayButtons << b;
    }
    items << flow(dayButtons, int(r.dp(6)), int(r.dp(6)));
    auto* from = btn(TavixButton::Kind::Outlined, QStringLiteral("From ") + q(fmtManagedTime(start_)), "FromTime",
                     icons::schedule);
    auto* to = btn(TavixButton::Kind::Outlined, QStringLiteral("To ") + q(fmtManagedTime(end_)), "ToTime",
                   icons::schedule);
    from->setPadding(14, -1);
    to->setPadding(14, -1);
    connect(from, &QAbstractButton::clicked, this, [this] { fireAndForget(pickTime(true), "[Managed] time"); });
    connect(to, &QAbstractButton::clicked, this, [this] { fireAndForget(pickTime(false), "[Managed] time"); });
    QList<QWidget*> times{from, to};
    if (start_ || end_) {
        auto* allDay = btn(TavixButton::Kind::Text, QStringLiteral("All day"), "AllDay");
        connect(allDay, &QAbstractButton::clicked, this, [this] { setTimes(std::nullopt, std::nullopt); });
        times << allDay;
    }
    items << flow(times, int(r.dp(8)), int(r.dp(8)));

    items << shieldTitle(QStringLiteral("Blocked apps"), 15.5, 700);
    if (blocked_.empty()) {
        EmptyStateOptions o;
        o.icon = icons::block;
        o.title = QStringLiteral("No apps blocked yet");
        o.message = QStringLiteral("Add an app below. Enrolled devices block it during this session.");
        o.compact = true;
        auto* empty = new TavixEmptyState(o);
        empty->setObjectName(QStringLiteral("NoAppsBlocked"));
        items << empty;
    } else {
        auto* list = chips(sorted(blocked_), this, [this](const std::string& app) {
            blocked_.erase(app);
            scheduleRebuild();
        });
        list->setObjectName(QStringLiteral("BlockedChips"));
        items << list;
    }
    auto* addApp = btn(TavixButton::Kind::Filled, QString(), "AddApp", icons::add);
    squareBeside(addApp, appField_);
    addApp->setToolTip(QStringLiteral("Add app"));
    addApp->setAccessibleName(QStringLiteral("Add app"));
    connect(addApp, &QAbstractButton::clicked, this, [this] { addManualExe(); });
    items << headRow(appField_, {addApp}, int(r.dp(8)));
    auto* pick = btn(TavixButton::Kind::Outlined,
                     blocked_.empty() ? QStringLiteral("Choose from installed apps") : QStringLiteral("Edit list"),
                     "PickApps", icons::apps);
    connect(pick, &QAbstractButton::clicked, this, [this] { fireAndForget(pickBlockedApps(), "[Managed] pickApps"); });
    items << flow({pick}, 0, 0);

    items << shieldTitle(QStringLiteral("Blocked websites"), 15.5, 700);
    if (!sites_.empty()) {
        auto* list = chips(sorted(sites_), this, [this](const std::string& site) {
            sites_.erase(site);
            scheduleRebuild();
        });
        list->setObjectName(QStringLiteral("SiteChips"));
        items << list;
    }
    auto* addSite = btn(TavixButton::Kind::Filled, QString(), "AddSite", glyph::addLink);
    squareBeside(addSite, siteField_);
    addSite->setToolTip(QStringLiteral("Add website"));
    addSite->setAccessibleName(QStringLiteral("Add website"));
    connect(addSite, &QAbstractButton::clicked, this, [this] { addWebsite(); });
    items << headRow(siteField_, {addSite}, int(r.dp(8)));

    auto* save = btn(TavixButton::Kind::Filled, saving_ ? QStringLiteral("Saving\u2026") : QStringLiteral("Save policy"),
                     "SavePolicy");
    save->setEnabled(!saving_);
    connect(save, &QAbstractButton::clicked, this, [this] { fireAndForget(savePolicy(), "[Managed] savePolicy"); });
    auto* flier = btn(TavixButton::Kind::Outlined, QStringLiteral("Flier"), "PrintFlier", glyph::print);
    connect(flier, &QAbstractButton::clicked, this, [this] { fireAndForget(printSessionFlier(), "[Managed] flier"); });
    auto* actions = equalPair(save, flier, gap);
    actions->setObjectName(QStringLiteral("PolicyActions"));
    items << actions;
    auto* c = card(column(items, gap));
    c->setObjectName(QStringLiteral("PolicyCard"));
    // On a wide window the editor keeps a readable width instead of stretching its fields.
    auto* limited = new MaxWidthBox(c, [](const QWidget*) { return 860.0; });
    limited->setCentered(false);
    return limited;
}

QWidget* EventDetailScreen::devicesTab() {
    const R r = R::of(this);
    const int gap = int(r.dp(12));
    const QColor accent = currentModeAccent();
    const std::string code = sessionCode();
    auto* enrollHere =
        btn(TavixButton::Kind::Filled, QStringLiteral("Enroll this device"), "EnrollThisDevice", glyph::computer);
    connect(enrollHere, &QAbstractButton::clicked, this,
            [this] { fireAndForget(enrollThisDevice(), "[Managed] enroll"); });
    auto* print =
        btn(TavixButton::Kind::Outlined, QStringLiteral("Print enrollment QR"), "PrintQr", glyph::print);
    connect(print, &QAbstractButton::clicked, this, [this] { fireAndForget(printSessionFlier(), "[Managed] flier"); });
    auto* enrolText = shieldText(QStringLiteral("Scan this session QR on a device, enter ") + q(code) +
                                     QStringLiteral(", or enroll this computer directly."),
                                 13.5);
    enrolText->setObjectName(QStringLiteral("EnrollText"));
    auto* text = column({shieldTitle(QStringLiteral("Enroll devices"), 18), enrolText,
                         flow({enrollHere, print}, int(r.dp(10)), int(r.dp(10)))},
                        gap);
    auto* qr = new TavixQrView(sessionQrPayload(event_.id, code), int(r.dp(145)));
    qr->setObjectName(QStringLiteral("SessionQr"));
    qr->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* enrolContent = new SplitOrStack(text, qr, 0, 0, 620, int(r.dp(20)));
    enrolContent->setObjectName(QStringLiteral("EnrollPair"));
    enrolContent->setCentred(true);
    auto* enrolCard = card(enrolContent);
    enrolCard->setObjectName(QStringLiteral("EnrollCard"));

    const DateTime now = DateTime::nowUtc();
    const auto count = [&](auto pred) {
        return static_cast<std::int64_t>(std::count_if(devices_.begin(), devices_.end(), pred));
    };
    const std::int64_t needPermission = count([](const OrgDevice& d) { return d.enforcementReady == false; });
    const QColor onSurface = TavixPalette::tavixOnSurface(this);
    auto metric = [&](const QString& label, std::int64_t n, ui::IconGlyph icon, bool warn = false) {
        auto* p = new Pill(QString::number(n) + QStringLiteral(" ") + label, warn ? kAmber : accent, icon, onSurface);
        p->setObjectName(QStringLiteral("Metric"));
        return static_cast<QWidget*>(p);
    };
    auto* refresh = new ObsidianIconButton(icons::refresh);
    refresh->setObjectName(QStringLiteral("RefreshAnalytics"));
    refresh->setToolTip(QStringLiteral("Refresh analytics"));
    refresh->setFitBox(r.dp(38));
    connect(refresh, &QAbstractButton::clicked, this, [this] { fireAndForget(reload(), "[Managed] session reload"); });
    QList<QWidget*> items{headRow(shieldTitle(QStringLiteral("Session analytics"), 18), {refresh}, gap),
                          shieldText(QStringLiteral("Device readiness and blocks recorded for this session."), 13.5)};
    auto* metrics = flow({metric(QStringLiteral("Enrolled"), static_cast<std::int64_t>(devices_.size()), glyph::devices),
                          metric(QStringLiteral("Online"), onlineCount(), glyph::wifi),
                          metric(QStringLiteral("Ready"), count([](const OrgDevice& d) { return d.enforcementReady == true; }),
                                 glyph::verifiedUser),
                          metric(QStringLiteral("Need permission"), needPermission, icons::warning, needPermission > 0),
                          metric(QStringLiteral("Blocked attempts"), analytics_ ? analytics_->total : 0, icons::block)},
                         8, 8);
    metrics->setObjectName(QStringLiteral("Metrics"));
    items << metrics;
    if (!devices_.empty()) {
        items << shieldTitle(QStringLiteral("Devices"), 15.5, 700);
        for (const auto& d : devices_) {
            std::int64_t blockedCount = 0;
            if (analytics_)
                if (auto it = analytics_->byDevice.find(d.id); it != analytics_->byDevice.end()) blockedCount = it->second;
            ui::IconGlyph icon = glyph::wifiOff;
            QColor tint = kGrey;
            if (d.enforcementReady == false) {
                icon = icons::warning;
                tint = kAmber;
            } else if (d.isOnline(now)) {
                icon = icons::checkCircle;
                tint = kGreen;
            }
            auto* iconView = new ui::IconView(icon, r.dp(22));
            iconView->setObjectName(QStringLiteral("DeviceIcon"));
            iconView->setColor(tint);
            iconView->setProperty("status", icon == icons::warning ? "warning" : icon == icons::checkCircle ? "online" : "offline");
            auto* name = shieldTitle(q(d.deviceName), 14.5, 700);
            name->setMaxLines(1);
            auto* sub = shieldText(q(d.platform) + QStringLiteral(" \u00b7 ") + q(managedDeviceStatus(d, now)), 12.5);
            sub->setObjectName(QStringLiteral("DeviceStatus"));
            auto* left = column({name, sub}, 2);
            auto* right = shieldText(QString::number(blockedCount) + QStringLiteral(" blocked"), 13);
            right->setWordWrap(false);
            auto* row = transparentBox();
            row->setObjectName(QStringLiteral("DeviceRow"));
            row->setAccessibleName(q(d.deviceName));
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, int(r.dp(4)), 0, int(r.dp(4)));
            h->setSpacing(int(r.dp(12)));
            h->addWidget(iconView, 0, Qt::AlignVCenter);
            h->addWidget(left, 1);
            h->addWidget(right, 0, Qt::AlignVCenter);
            items << row;
        }
    }
    if (analytics_) {
        const auto top = analytics_->topApps();
        if (!top.empty()) {
            items << shieldTitle(QStringLiteral("Most blocked"), 15.5, 700);
            std::vector<std::string> names;
            for (const auto& [app, n] : top) {
                if (names.size() == 5) break;
                names.push_back(app + " \u00b7 " + std::to_string(n));
            }
            auto* list = chips(names, this, nullptr);
            list->setObjectName(QStringLiteral("MostBlocked"));
            items << list;
        }
    }
    auto* analyticsCard = card(column(items, gap));
    analyticsCard->setObjectName(QStringLiteral("AnalyticsCard"));
    return column({enrolCard, analyticsCard}, int(r.dp(16)));
}

void EventDetailScreen::toggleDay(std::int64_t day) {
    managedkit::toggleWeekday(days_, day);
    scheduleRebuild();
}

void EventDetailScreen::setPolicyEnabled(bool on) {
    enabled_ = on;
    scheduleRebuild();
}

void EventDetailScreen::setTimes(std::optional<std::string> start, std::optional<std::string> end) {
    start_ = std::move(start);
    end_ = std::move(end);
    scheduleRebuild();
}

void EventDetailScreen::addManualExe() {
    std::string name = normExe(appField_->text().toStdString());
    if (name.empty()) return;
    if (!text::endsWith(name, ".exe")) name += ".exe";
    // Names that could not be a program (control characters, separators) never enter a policy.
    if (!IsValidExeIdentity(name)) {
        toast(QStringLiteral("That isn't a program name. Type its file name, e.g. discord.exe."));
        return;
    }
    blocked_.insert(name);
    appField_->setText(QString());
    scheduleRebuild();
}

void EventDetailScreen::addWebsite() {
    const std::string site = normalizeDomain(siteField_->text().toStdString());
    if (site.empty()) {
        toast(QStringLiteral("Enter a valid website, such as ") + QLatin1String(kExampleSite) + QStringLiteral("."));
        return;
    }
    sites_.insert(site);
    siteField_->setText(QString());
    scheduleRebuild();
}

QCoro::Task<> EventDetailScreen::pickBlockedApps() {
    QPointer<EventDetailScreen> self(this);
    auto shown = BlockedExePicker::show(this, sorted(blocked_));
    const std::optional<std::vector<std::string>> picked = co_await shown;
    if (!self || !picked) co_return;
    std::set<std::string> next;
    for (const auto& name : *picked)
        if (auto n = normExe(name); !n.empty()) next.insert(n);
    blocked_ = std::move(next);
    scheduleRebuild();
}

QCoro::Task<> EventDetailScreen::pickTime(bool isStart) {
    QPointer<EventDetailScreen> self(this);
    const auto [hour, minute] = managedPickerStart(isStart ? start_ : end_);
    const QString title = isStart ? QStringLiteral("From") : QStringLiteral("To");
    const std::int64_t current = hour * 60 + minute;
    auto shown = showSheet(this, [title, current] {
        auto* sheet = new TimePickerSheet(title, current);
        sheet->setObjectName(QStringLiteral("TimePicker"));
        return sheet;
    });
    const std::optional<QVariant> chosen = co_await shown;
    if (!self || !chosen) co_return;
    const qlonglong m = chosen->toLongLong();
    const QString value = QStringLiteral("%1:%2").arg(m / 60 % 24, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
    (isStart ? start_ : end_) = value.toStdString();
    scheduleRebuild();
}

QCoro::Task<> EventDetailScreen::reload() {
    QPointer<EventDetailScreen> self(this);
    std::string id = event_.id, org = event_.orgId;
    auto both = whenAll(ManagedEventsService::listSessionDevices(id, org), ManagedModeService::fetchSessionAnalytics(id));
    auto [devices, analytics] = co_await both;
    if (!self) co_return;
    devices_ = std::move(devices);
    analytics_ = std::move(analytics);
    loading_ = false;
    rebuild();
}

QCoro::Task<> EventDetailScreen::savePolicy() {
    QPointer<EventDetailScreen> self(this);
    if (saving_) co_return;
    saving_ = true;
    scheduleRebuild();
    std::string id = event_.id;
    std::vector<std::int64_t> days = days_;
    std::optional<std::string> start = start_, end = end_;
    std::vector<std::string> apps = sorted(blocked_), sites = sorted(sites_);
    bool saved = false;
    try {
        auto update = ManagedEventsService::updateSessionPolicy(id, enabled_, days, start, end, apps, sites);
        saved = co_await update;
    } catch (const std::exception& e) {
        log::debug(std::string("[Managed] savePolicy error: ") + e.what());
    }
    if (!self) co_return;
    bool applied = false;
    if (saved && state_.isEnrolled() && state_.orgId() == event_.orgId) {
        try {
            auto refresh = state_.refreshPolicy();
            co_await refresh;
            applied = true;
        } catch (const std::exception& e) {
            log::debug(std::string("[Managed] savePolicy refresh error: ") + e.what());
        }
        if (!self) co_return;
    }
    saving_ = false;
    scheduleRebuild();
    if (!saved)
        toast(QStringLiteral("Policy didn't save. Check your connection and try again."), [self] {
            if (self) fireAndForget(self->savePolicy(), "[Managed] savePolicy");
        });
    else
        toast(applied ? QStringLiteral("Session policy saved and applied to this device.")
                      : QStringLiteral("Session policy saved. Enrolled devices will sync shortly."));
}

QCoro::Task<> EventDetailScreen::enrollThisDevice() {
    QPointer<EventDetailScreen> self(this);
    if (state_.isEnrolled() && state_.orgId() != event_.orgId) {
        toast(QStringLiteral("This device belongs to another organization."));
        co_return;
    }
    auto detected = TavixDeviceControlService::getDeviceName();
    const std::optional<std::string> name = co_await detected;
    if (!self) co_return;
    const std::string trimmed = name ? text::trimBlanks(*name) : std::string();
    std::string device = trimmed.empty() ? std::string("Windows PC") : trimmed;
    std::string code = sessionCode();
    std::optional<std::string> session = event_.id;
    auto enrolment = state_.enroll(code, device, session);
    const std::optional<std::string> error = co_await enrolment;
    if (!self) co_return;
    toast(error ? q(*error) : QStringLiteral("This device joined ") + q(event_.name) + QStringLiteral("."));
    co_await reload();
}

QCoro::Task<> EventDetailScreen::printSessionFlier() {
    QPointer<EventDetailScreen> self(this);
    std::vector<PolicyWindow> windows;
    if (start_ && end_) windows.push_back(PolicyWindow{days_, *start_, *end_, event_.name});
    std::string failure;
    try {
        std::vector<std::string> apps = sorted(blocked_);
        std::string code = sessionCode(), org = orgName_, id = event_.id, name = event_.name;
        auto printing = EventFlier::printFlier(apps, code, org, windows, id, name);
        co_await printing;
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown";
    }
    if (failure.empty()) co_return;
    log::debug("Flier error: " + failure);
    if (self)
        self->toast(
            QStringLiteral("Couldn't open the flier. Make sure a printer or PDF viewer is available, then try again."),
            [self] {
                if (self) fireAndForget(self->printSessionFlier(), "[Managed] flier");
            });
}

QCoro::Task<> EventDetailScreen::deleteSession() {
    QPointer<EventDetailScreen> self(this);
    const QString name = q(event_.name);
    auto build = [name]() -> QWidget* {
        auto* box = new QWidget;
        box->setAttribute(Qt::WA_TranslucentBackground);
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        v->addWidget(shieldTitle(QStringLiteral("Delete session?"), 19));
        v->addWidget(shieldText(QStringLiteral("\u201c") + name +
                                    QStringLiteral("\u201d and its device assignments will be permanently deleted. "
                                                   "Participating devices will stop receiving this session."),
                                14));
        auto* cancel = new TavixButton(TavixButton::Kind::Text, QStringLiteral("Cancel"));
        cancel->setObjectName(QStringLiteral("CancelDelete"));
        auto* del = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("Delete session"));
        del->setObjectName(QStringLiteral("ConfirmDelete"));
        del->setFillColor(kRed);
        del->setTextColor(QColor(Qt::white));
        QObject::connect(cancel, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, false); });
        QObject::connect(del, &QAbstractButton::clicked, box, [box] { closeTavixOverlay(box, true); });
        auto* buttons = new QWidget;
        auto* h = new QHBoxLayout(buttons);
        h->setContentsMargins(0, 8, 0, 0);
        h->setSpacing(8);
        h->addStretch(1);
        h->addWidget(cancel);
        h->addWidget(del);
        v->addWidget(buttons);
        auto* surface = new ObsidianSurface(box);
        surface->setPaddingDp(QMarginsF(22, 22, 22, 18));
        surface->setObjectName(QStringLiteral("DeleteDialog"));
        return surface;
    };
    ui::Future<QVariant> shown = showTavixDialog(this, build);
    const std::optional<QVariant> answer = co_await shown;
    if (!self || !answer || !answer->toBool()) co_return;
    std::string id = event_.id;
    auto deletion = ManagedEventsService::deleteEvent(id);
    const bool deleted = co_await deletion;
    if (!self) co_return;
    if (deleted) {
        if (auto* r = ui::Router::of(this)) r->pop(QVariant(true));
        co_return;
    }
    toast(QStringLiteral("Couldn't delete the session. Check your connection and try again."), [self] {
        if (self) fireAndForget(self->deleteSession(), "[Managed] deleteSession");
    });
}

}  // namespace tavix
