/*
 * Builds the cards of the insights page from ready figures and updates them in place. Session data
 * passes through the insights_figures functions, which give the texts and shares, and then into
 * labels and small painted widgets. The cards with setters create their child widgets in the
 * constructor and later push new values into the same ones; rows and session cards are added when
 * needed and hidden when surplus. Painted widgets compare a new value with the one they hold and
 * repaint only on a difference. Some members hold a file-local widget through a base pointer and
 * are cast back here, so creation and cast must agree.
 */
#include "app/screens/insights/insights_panels.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/media.h"

namespace tavix {

namespace {

// The same orange that categoryAccent gives to Work, Learning, Health and Creative, and the colour
// a full heat map cell reaches.
const QColor kAccent(0xFF, 0x6A, 0x3D);
const QColor kRed(0xE7, 0x4C, 0x3C);
const QColor kBlue(0x3A, 0x7B, 0xFF);
constexpr ui::IconGlyph kWand{0xe664};      // auto_fix_high
constexpr ui::IconGlyph kCalendar{0xe916};  // calendar_today

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Takes the colour by value, so the shared constants above are not altered; the alpha runs from 0
// to 1.
QColor alpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}

// Theme and scale are looked up through the widget, which is why the labels below are given a
// style function instead of a finished style.
TextStyle textStyle(const QWidget* w, double sp, int weight, const QColor& color) {
    return Theme::of(w).textTheme.bodyMedium.withSize(R::of(w).sp(sp)).withWeight(weight).withColor(color);
}
TextStyle display(const QWidget* w, double sp, int weight, const QColor& color) {
    return textStyle(w, sp, weight, color).withFamily(TextStyle::Family::SpaceGrotesk);
}

// Wrapping is on by default and a maxLines of 0 sets no limit. Callers that show a figure on one
// line turn wrapping off afterwards.
KitText* text(const QString& s, KitText::StyleFn fn, int maxLines = 0) {
    auto* t = new KitText(s, std::move(fn));
    t->setWordWrap(true);
    if (maxLines > 0) t->setMaxLines(maxLines);
    return t;
}

KitText* secondary(const QString& s, double sp = 12, int weight = 400) {
    // Size and weight are captured by value, because the label keeps the function after this call
    // has returned.
    return text(s, [sp, weight](const QWidget* w) {
        return textStyle(w, sp, weight, TavixPalette::tavixOnSurfaceVariant(w)).withHeight(1.35);
    });
}

KitText* primary(const QString& s, double sp = 14, int weight = 700) {
    return text(s, [sp, weight](const QWidget* w) {
        return textStyle(w, sp, weight, TavixPalette::tavixOnSurface(w)).withHeight(1.35);
    });
}

// The box starts without a parent; whoever receives it must place it in a surface or layout, which
// then owns it.
struct Column {
    QWidget* box;
    QVBoxLayout* layout;
};
Column column(int spacing) {
    auto* box = new QWidget();
    auto* l = new QVBoxLayout(box);
    // No margins here: the surface around the box supplies the padding, and nested columns would
    // otherwise add up their insets.
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return {box, l};
}

ui::IconView* icon(ui::IconGlyph g, double size, const QColor& c) {
    auto* v = new ui::IconView(g, size);
    v->setColor(c);
    return v;
}

// A tinted box: the colour at `fill` alpha laid over the card colour (opaque, so that the card's
// shadow does not show through), bordered by the colour at `border` alpha.
class TintedSurface : public ObsidianSurface {
  public:
    TintedSurface(QWidget* child, const QColor& c, double fill, double border)
        : ObsidianSurface(child), c_(c), fill_(fill) {
        // The border depends on the tint alone and can be set once, whereas the fill also depends
        // on the card colour of the theme and is left to restyle.
        setBorderColor(alpha(c, border));
    }

  protected:
    void restyle() override {
        const QColor base = TavixPalette::tavixSurface(this);
        // Moves each channel from the card colour towards the tint by the fill share, so 0.08 goes
        // 8 percent of the way and the result stays opaque. The colour is set first, so that the
        // base restyle works with it.
        setColor(QColor::fromRgbF(base.redF() + (c_.redF() - base.redF()) * fill_,
                                  base.greenF() + (c_.greenF() - base.greenF()) * fill_,
                                  base.blueF() + (c_.blueF() - base.blueF()) * fill_));
        ObsidianSurface::restyle();
    }

  private:
    QColor c_;
    double fill_;
};

}  // namespace

// Stands outside the unnamed namespace so that other files can create the tinted box without
// seeing its class.
ObsidianSurface* tintedSurface(QWidget* child, const QColor& c, double fill, double border) {
    return new TintedSurface(child, c, fill, border);
}

namespace {

ObsidianSurface* tinted(QWidget* child, const QColor& c, double fill, double border) {
    return tintedSurface(child, c, fill, border);
}

// A bar with fully rounded ends, filled to a share of its width.
class ShareBar : public QWidget {
  public:
    ShareBar(double share, const QColor& color, double height)
        : share_(std::clamp(share, 0.0, 1.0)), color_(color), height_(height) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setShare(double share) {
        // Clamping comes before the comparison, so two different values above 1 count as the same
        // full bar and cause no repaint.
        share = std::clamp(share, 0.0, 1.0);
        if (share == share_) return;
        share_ = share;
        update();
    }
    void setColor(const QColor& color) {
        if (color == color_) return;
        color_ = color;
        update();
    }
    // The height is given in dp and rounded up to whole pixels; the width here is just a hint,
    // since the bar expands with its layout.
    QSize sizeHint() const override { return {60, static_cast<int>(std::ceil(R::of(this).dp(height_)))}; }
    QSize minimumSizeHint() const override { return {10, sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r = QRectF(rect());
        const double rad = r.height() / 2;
        p.setBrush(TavixPalette::tavixSurfaceHigh(this));
        p.drawRoundedRect(r, rad, rad);
        if (share_ > 0) {
            p.setBrush(color_);
            // The filled part is at least as wide as it is high, so its round ends keep their
            // shape: in a bar 200 wide and 8 high, a share of 0.01 is drawn 8 wide instead of 2. A
            // share of 0 draws the track alone.
            p.drawRoundedRect(QRectF(r.left(), r.top(), std::max(r.height(), r.width() * share_), r.height()),
                              rad, rad);
        }
    }

  private:
    double share_;
    QColor color_;
    double height_;
};

// One hour of the heat map.
class HeatCell : public QWidget {
  public:
    explicit HeatCell(const HourData& h) : h_(h) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Qt layouts ask for heightForWidth only if the size policy carries this flag. The policy
        // is returned by value, so it has to be changed as a copy and set again.
        QSizePolicy sp = sizePolicy();
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
        setToolTip(QStringLiteral("%1:00 · %2m").arg(h.hour, 2, 10, QLatin1Char('0')).arg(h.minutes));
    }
    void setHour(const HourData& h) {
        // The comparison covers hour, minutes and hits, so a refresh with the same data repaints
        // no cell.
        if (h == h_) return;
        h_ = h;
        setToolTip(QStringLiteral("%1:00 · %2m").arg(h.hour, 2, 10, QLatin1Char('0')).arg(h.minutes));
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // Cells are slightly taller than wide: 46 wide gives 50 high, the same as the size hint.
    int heightForWidth(int w) const override { return static_cast<int>(std::lround(w / 0.92)); }
    QSize sizeHint() const override { return {46, 50}; }
    QSize minimumSizeHint() const override { return {24, 26}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The fill moves in a straight line from the idle colour to the accent: 30 minutes is
        // halfway and 60 is the full accent.
        const double intensity = std::clamp(static_cast<double>(h_.minutes) / 60.0, 0.0, 1.0);
        const QColor idle = TavixPalette::tavixSurfaceHigh(this);
        const QColor fill = QColor::fromRgbF(idle.redF() + (kAccent.redF() - idle.redF()) * intensity,
                                             idle.greenF() + (kAccent.greenF() - idle.greenF()) * intensity,
                                             idle.blueF() + (kAccent.blueF() - idle.blueF()) * intensity);
        const bool hit = h_.hits > 0;
        const double bw = hit ? 1.5 : 1.0;
        // The pen is centred on the outline, so the box is drawn in by half its width, 0.75 for a
        // disrupted hour; otherwise the outer half of the border would be cut off at the widget's
        // edge.
        const QRectF box = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
        p.setPen(QPen(hit ? kRed : TavixPalette::tavixOutline(this), bw));
        p.setBrush(fill);
        p.drawRoundedRect(box, 2, 2);
        // Above 0.55, that is from 34 minutes on, the fill is near enough to the accent for black
        // text; below that the theme's own text colours are used.
        const bool dark = intensity > 0.55;
        const QColor main = dark ? QColor(Qt::black) : TavixPalette::tavixOnSurface(this);
        const QColor sub = dark ? QColor(Qt::black) : TavixPalette::tavixOnSurfaceVariant(this);
        const QString lines[3] = {QStringLiteral("%1:00").arg(h_.hour, 2, 10, QLatin1Char('0')),
                                  QString::number(h_.minutes) + QStringLiteral("m"),
                                  q(heatCellHitsText(h_.hits))};
        // Three lines spread over the cell, scaled down to fit its width and height.
        const QRectF inner = box.adjusted(5, 4, -4, -4);
        QFont f = textStyle(this, 11, 700, main).font(ui::MediaInfo::instance().textScale());
        // pixelSize is -1 for a font sized in points, so the pixel size is then estimated from the
        // point size.
        double px = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 1.33;
        for (const QString& l : lines) {
            QFontMetricsF fm(f);
            const double w = fm.horizontalAdvance(l);
            if (w > inner.width() && w > 0) px = std::min(px, px * inner.width() / w);
        }
        // Dividing by 3.4 instead of 3 leaves some air between the lines. A cell of 46 by 50 with
        // the thin border has 41 pixels of inner height, which limits the text to 12 pixels.
        px = std::min(px, inner.height() / 3.4);
        // The floor of 5 also keeps the size positive in a very small cell, since setPixelSize
        // does not accept 0 or less.
        f.setPixelSize(std::max(5, static_cast<int>(px)));
        p.setFont(f);
        const double step = inner.height() / 3;
        // The hits line stays red on a disrupted hour whatever the fill, while the two lines above
        // it follow the fill.
        const QColor colours[3] = {main, sub, hit ? kRed : sub};
        for (int i = 0; i < 3; ++i) {
            p.setPen(colours[i]);
            p.drawText(QRectF(inner.left(), inner.top() + step * i, inner.width(), step),
                       Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
        }
    }

  private:
    HourData h_;
};

// A card on the low surface colour of the theme in force.
class LowSurface : public ObsidianSurface {
  public:
    using ObsidianSurface::ObsidianSurface;

  protected:
    void restyle() override {
        // Read from the theme on each restyle instead of being fixed at construction, so the card
        // follows a change between light and dark.
        setColor(TavixPalette::tavixSurfaceLow(this));
        ObsidianSurface::restyle();
    }
};

// With idleSwatch set the swatch colour is ignored and the theme's idle colour is used, the same
// one an empty cell has; callers can then pass an empty QColor.
QWidget* legend(const QColor& swatch, const QString& label, bool idleSwatch) {
    auto* box = new QWidget();
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    struct Swatch : QWidget {
        QColor c;
        bool idle;
        QSize sizeHint() const override { return {10, 10}; }
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.fillRect(rect(), idle ? TavixPalette::tavixSurfaceHigh(this) : c);
            if (idle) {
                p.setPen(TavixPalette::tavixOutline(this));
                // The half-pixel inset keeps the one-pixel outline inside the 10 by 10 square.
                p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
            }
        }
    };
    auto* s = new Swatch();
    s->c = swatch;
    s->idle = idleSwatch;
    s->setFixedSize(10, 10);
    row->addWidget(s, 0, Qt::AlignVCenter);
    auto* t = secondary(label, 11, 600);
    t->setWordWrap(false);
    row->addWidget(t);
    return box;
}

}  // namespace

// ---- Date selector ----

DateSelector::DateSelector(const DateTime& day, bool isToday, std::function<void()> previous,
                           std::function<void()> next, std::function<void()> pick, QWidget* parent)
    : KitWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    prev_ = new ObsidianIconButton(icons::chevronLeft);
    prev_->setToolTip(QStringLiteral("Previous day"));
    next_ = new ObsidianIconButton(icons::chevronRight);
    next_->setToolTip(QStringLiteral("Next day"));
    // Starts enabled only if there is a callback for it; afterwards setDay decides through
    // hasNext.
    next_->setEnabled(static_cast<bool>(next));
    auto* date = new TavixButton(TavixButton::Kind::Outlined, q(dateSelectorText(day, isToday)));
    date->setObjectName(QStringLiteral("dateText"));
    date->setToolTip(QStringLiteral("Pick a date"));
    date->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Kept through a base pointer; setDay and dateText cast it back to TavixButton, so no other
    // kind of button may be stored here.
    date_ = date;
    row->addWidget(prev_);
    row->addWidget(date_, 1);
    row->addWidget(next_);
    // Connections are made once, here, and only for callbacks that are set. setDay changes the
    // enabled state but connects nothing, so a selector that may step forward later needs its next
    // callback from the start. With this as context, the connections end with the selector.
    if (previous) connect(prev_, &QAbstractButton::clicked, this, [previous] { previous(); });
    if (next) connect(next_, &QAbstractButton::clicked, this, [next] { next(); });
    if (pick) connect(date_, &QAbstractButton::clicked, this, [pick] { pick(); });
}

void DateSelector::setDay(const DateTime& day, bool isToday, bool hasNext) {
    static_cast<TavixButton*>(date_)->setLabel(q(dateSelectorText(day, isToday)));
    next_->setEnabled(hasNext);
}

QString DateSelector::dateText() const {
    return static_cast<TavixButton*>(date_)->label();
}

// ---- Focus hero ----

FocusHeroCard::FocusHeroCard(std::int64_t focusMinutes, std::int64_t goalMinutes, const QString& dayLabel,
                             QWidget* parent)
    : KitWidget(parent) {
    // Uses the same fallback of 90 as focusHeroStatus, so that the bar, the goal text and the
    // status line speak of one goal. The substitute is also what the "of 90m goal" text shows.
    const std::int64_t goal = goalMinutes < 1 ? 90 : goalMinutes;
    // 45 of 90 minutes give 0.5; 200 of 90 are held at 1, so the bar stays full once the goal is
    // passed.
    fraction_ = std::clamp(static_cast<double>(focusMinutes) / static_cast<double>(goal), 0.0, 1.0);
    auto c = column(10);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* clock = new ui::IconView(icons::schedule, 16);
    clock->setColor(kAccent);
    head->addWidget(clock);
    head_ = text(
        QStringLiteral("FOCUS TIME · ") + dayLabel.toUpper(),
        [](const QWidget* w) { return display(w, 12, 700, kAccent).withSpacing(1.2); }, 1);
    head->addWidget(head_, 1);
    c.layout->addLayout(head);
    auto* figure = new QHBoxLayout();
    figure->setSpacing(10);
    figure_ = text(q(focusFigureText(focusMinutes)), [](const QWidget* w) {
        return display(w, 44, 700, TavixPalette::tavixOnSurface(w)).withHeight(1.0);
    });
    figure_->setWordWrap(false);
    figure_->setObjectName(QStringLiteral("heroFigure"));
    figure->addWidget(figure_, 0, Qt::AlignBaseline);
    goal_ = secondary(QStringLiteral("of ") + QString::number(goal) + QStringLiteral("m goal"), 13, 600);
    goal_->setWordWrap(false);
    figure->addWidget(goal_, 0, Qt::AlignBottom);
    figure->addStretch(1);
    c.layout->addLayout(figure);
    auto* bar = new ShareBar(fraction_, kAccent, 8);
    // Stored through a base pointer because ShareBar is local to this file; setFigures casts it
    // back.
    bar_ = bar;
    c.layout->addWidget(bar);
    // Gets the raw goal, not the substituted one, because focusHeroStatus applies the fallback
    // itself.
    status_ = secondary(q(focusHeroStatus(focusMinutes, goalMinutes)), 13, 600);
    status_->setObjectName(QStringLiteral("heroStatus"));
    c.layout->addWidget(status_);
    // Kept as a member because restyle sets the gradient on it later.
    card_ = new ObsidianSurface(c.box);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);
}

// Repeats the constructor's calculation and texts on the existing widgets; a change to the goal
// rule or the wording has to be made in both places.
void FocusHeroCard::setFigures(std::int64_t focusMinutes, std::int64_t goalMinutes, const QString& dayLabel) {
    const std::int64_t goal = goalMinutes < 1 ? 90 : goalMinutes;
    fraction_ = std::clamp(static_cast<double>(focusMinutes) / static_cast<double>(goal), 0.0, 1.0);
    head_->setText(QStringLiteral("FOCUS TIME · ") + dayLabel.toUpper());
    figure_->setText(q(focusFigureText(focusMinutes)));
    goal_->setText(QStringLiteral("of ") + QString::number(goal) + QStringLiteral("m goal"));
    static_cast<ShareBar*>(bar_)->setShare(fraction_);
    status_->setText(q(focusHeroStatus(focusMinutes, goalMinutes)));
}

void FocusHeroCard::restyle() {
    QLinearGradient g(0, 0, 1, 1);
    // In this mode the points (0,0) and (1,1) are the corners of the painted shape, so the
    // gradient runs corner to corner at any card size and needs no update on resize.
    g.setCoordinateMode(QGradient::ObjectBoundingMode);
    if (isLight()) {
        g.setColorAt(0, Qt::white);
        g.setColorAt(1, QColor(0xFF, 0xF1, 0xEA));
    } else {
        g.setColorAt(0, QColor(0x1B, 0x13, 0x0D));
        g.setColorAt(1, QColor(0x0D, 0x0F, 0x12));
    }
    card_->setGradient(g);
}

// ---- Stat card ----

QWidget* insightStatCard(ui::IconGlyph glyph, const QString& value, const QString& label,
                         const QColor& color) {
    // The caller receives just the outer surface; the value and label inside can be reached
    // through their object names.
    auto c = column(4);
    c.layout->addWidget(icon(glyph, 20, color), 0, Qt::AlignHCenter);
    auto* v = text(value, [color](const QWidget* w) { return display(w, 26, 700, color).withHeight(1.1); });
    v->setWordWrap(false);
    v->setMinimumFontScale(0.5);
    v->setAlignment(Qt::AlignHCenter);
    v->setObjectName(QStringLiteral("statValue"));
    c.layout->addWidget(v);
    auto* l = secondary(label, 11, 600);
    l->setMaxLines(1);
    l->setAlignment(Qt::AlignHCenter);
    l->setObjectName(QStringLiteral("statLabel"));
    c.layout->addWidget(l);
    auto* s = new ObsidianSurface(c.box);
    s->setPaddingDp(QMarginsF(10, 14, 10, 14));
    return s;
}

// ---- Daily direction ----

QWidget* aiInsightPanel(const QString& nextMove, const UserModel& user, const DateTime& selectedDay,
                        bool isToday, std::int64_t focusMinutes, std::int64_t focusPeriods,
                        std::int64_t blockedHits) {
    // Lays out one fixed snapshot with no setter of its own. The summary, recovery and streak
    // sentences are worked out here from the figures, while nextMove arrives as finished text.
    auto c = column(12);
    auto* title = new QHBoxLayout();
    title->setSpacing(8);
    title->addWidget(icon(kWand, 18, kAccent));
    title->addWidget(text(QStringLiteral("Daily direction"),
                          [](const QWidget* w) { return textStyle(w, 15, 800, kAccent); }),
                     1);
    title->addWidget(new ObsidianChip(QString::number(user.currentStreak) + QStringLiteral("D CHAIN"),
                                      alpha(kBlue, 0.12), kBlue));
    c.layout->addLayout(title);
    // The trailing underscore is needed because signals is a macro in Qt headers.
    auto* signals_ = new QHBoxLayout();
    signals_->setSpacing(8);
    // Makes one tile: icon, value and label stacked in a box tinted with the icon's colour. The
    // equal stretch factors given below share the row's width evenly among the three tiles.
    auto signal = [](const QString& value, const QString& label, ui::IconGlyph g, const QColor& col) {
        auto s = column(2);
        s.layout->addWidget(icon(g, 16, col));
        auto* v = text(
            value, [](const QWidget* w) { return textStyle(w, 18, 900, TavixPalette::tavixOnSurface(w)); });
        v->setWordWrap(false);
        s.layout->addWidget(v);
        auto* l = secondary(label, 10, 700);
        l->setMaxLines(1);
        s.layout->addWidget(l);
        auto* box = tinted(s.box, col, 0.10, 0.24);
        box->setPaddingDp(QMarginsF(10, 8, 10, 8));
        return box;
    };
    signals_->addWidget(signal(QString::number(user.currentStreak) + QStringLiteral("d"),
                               QStringLiteral("Current"), icons::fire, kBlue),
                        1);
    signals_->addWidget(signal(QString::number(user.longestStreak) + QStringLiteral("d"),
                               QStringLiteral("Best"), icons::trophy, kAccent),
                        1);
    signals_->addWidget(signal(QString::number(user.streakFreezesRemaining), QStringLiteral("Freezes"),
                               icons::shield, kAccent),
                        1);
    c.layout->addLayout(signals_);
    auto* summary = secondary(q(daySummaryFor(focusPeriods, isToday, focusMinutes, blockedHits)), 13, 700);
    summary->setObjectName(QStringLiteral("daySummary"));
    c.layout->addWidget(summary);
    auto* move = primary(nextMove, 14, 700);
    move->setObjectName(QStringLiteral("nextMove"));
    c.layout->addWidget(move);
    auto* recovery = secondary(q(recoveryLine(user.streakFreezesRemaining)), 12);
    recovery->setObjectName(QStringLiteral("recoveryLine"));
    c.layout->addWidget(recovery);
    // The streak values above describe the account as it is now, even when an earlier day is
    // selected; this line tells the reader so.
    auto* note = secondary(q(streakNote(isToday, selectedDay, user.lastActiveDate)), 11);
    note->setObjectName(QStringLiteral("streakNote"));
    c.layout->addWidget(note);
    return tinted(c.box, kAccent, 0.08, 0.16);
}

// ---- Heat map ----

ActivityHeatMap::ActivityHeatMap(std::vector<HourData> hours, QWidget* parent)
    : KitWidget(parent), hours_(std::move(hours)) {
    auto c = column(10);
    c.layout->addWidget(primary(QStringLiteral("Hourly focus intensity"), 16, 800));
    c.layout->addWidget(
        secondary(QStringLiteral("Each cell is one hour. Brighter orange means more focused minutes.")));
    auto* gridBox = new QWidget();
    auto* grid = new QGridLayout(gridBox);
    grid->setContentsMargins(0, 4, 0, 4);
    grid->setSpacing(6);
    for (int h = 0; h < 24; ++h) {
        // Reads 24 entries without a bounds check, so the list has to cover the whole day, as the
        // one from dayHours does.
        auto* cell = new HeatCell(hours_[static_cast<std::size_t>(h)]);
        cells_.push_back(cell);
        // Four rows of six hours: hour 15 lands in row 2, column 3, both counted from 0.
        grid->addWidget(cell, h / 6, h % 6);
    }
    // Equal stretch gives all columns the same width, and with it the cells the same height
    // through heightForWidth.
    for (int col = 0; col < 6; ++col) grid->setColumnStretch(col, 1);
    c.layout->addWidget(gridBox);
    auto* legendBox = new QWidget();
    auto* wrap = new WrapLayout(legendBox);
    wrap->setSpacings(14, 6);
    // The empty colour is not used, because the idle swatch takes its colour from the theme.
    wrap->addWidget(legend(QColor(), QStringLiteral("Idle"), true));
    wrap->addWidget(legend(kAccent, QStringLiteral("Focused"), false));
    wrap->addWidget(legend(kRed, QStringLiteral("Disrupted"), false));
    c.layout->addWidget(legendBox);
    footer_ = secondary(q(heatMapFooter(hours_)), 12, 600);
    footer_->setObjectName(QStringLiteral("heatFooter"));
    c.layout->addWidget(footer_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ObsidianSurface(c.box));
}

void ActivityHeatMap::setHours(std::vector<HourData> hours) {
    hours_ = std::move(hours);
    // Stops at the shorter of the two lists. Cells beyond a short list would keep their old hour
    // while the footer counts only the new one, so a full day should be passed here too.
    for (std::size_t h = 0; h < cells_.size() && h < hours_.size(); ++h)
        static_cast<HeatCell*>(cells_[h])->setHour(hours_[h]);
    footer_->setText(q(heatMapFooter(hours_)));
}

QString ActivityHeatMap::footer() const {
    return footer_->text();
}

// ---- Categories ----

namespace {

// The colour dot of a category; none is the neutral colour of the theme.
class CategoryDot : public QWidget {
  public:
    CategoryDot() { setFixedSize(10, 10); }
    void setAccent(std::optional<std::uint32_t> c) {
        // A new dot already holds no accent, so setting none on it needs no repaint.
        if (c == c_) return;
        c_ = c;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // fromRgba reads the alpha from the top byte, so accents need their leading 0xFF to be
        // visible. The neutral colour is looked up at each paint and follows the theme.
        p.setBrush(c_ ? QColor::fromRgba(*c_) : TavixPalette::tavixOnSurfaceVariant(this));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

  private:
    std::optional<std::uint32_t> c_;
};

// Serves bars and chips, which store a colour; the neutral case is therefore one fixed grey,
// unlike the dot, which asks the theme when it paints.
QColor categoryColour(const std::optional<std::uint32_t>& accent) {
    return accent ? QColor::fromRgba(*accent) : QColor(0x8A, 0x93, 0xA0);
}

QString categoryFigures(const CategoryShare& row) {
    return QString::number(row.sessions) +
           (row.sessions == 1 ? QStringLiteral(" session") : QStringLiteral(" sessions")) +
           QStringLiteral(" · ") + QString::number(row.minutes) + QStringLiteral("m");
}

// Sets a text only when it differs, so an unchanged label asks for no new layout.
void setTextIfChanged(KitText* t, const QString& s) {
    if (t->text() != s) t->setText(s);
}

}  // namespace

CategoryBreakdown::CategoryBreakdown(const std::vector<FocusSessionModel>& creditedPeriods, QWidget* parent)
    : KitWidget(parent) {
    auto c = column(14);
    // The rows get a container of their own, so that rows added later still appear above the note
    // on where categories come from.
    auto* rows = new QWidget();
    list_ = new QVBoxLayout(rows);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(14);
    c.layout->addWidget(rows);
    c.layout->addWidget(
        secondary(QStringLiteral("Categories come from your session wrap-up answers. Sessions you skip "
                                 "are categorized from their task automatically."),
                  11));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ObsidianSurface(c.box));
    // Comes last because setPeriods adds its rows to list_, which has to exist by then.
    setPeriods(creditedPeriods);
}

void CategoryBreakdown::setPeriods(const std::vector<FocusSessionModel>& creditedPeriods) {
    const std::vector<CategoryShare> shares = categoryBreakdown(creditedPeriods);
    // Rows are created only when there are more categories than before and are not deleted again,
    // so rows_ holds the largest number needed so far.
    while (rows_.size() < shares.size()) {
        auto r = column(6);
        r.box->setObjectName(QStringLiteral("categoryRow"));
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        auto* dot = new CategoryDot();
        line->addWidget(dot, 0, Qt::AlignVCenter);
        auto* name = primary(QString(), 13, 700);
        name->setMaxLines(1);
        name->setObjectName(QStringLiteral("categoryName"));
        line->addWidget(name, 1);
        auto* figures = secondary(QString(), 12, 600);
        figures->setWordWrap(false);
        line->addWidget(figures);
        r.layout->addLayout(line);
        // Starts empty and neutral; the loop below fills every row in use, new ones included, in
        // the same call.
        auto* bar = new ShareBar(0, categoryColour(std::nullopt), 6);
        r.layout->addWidget(bar);
        list_->addWidget(r.box);
        // The initialiser follows the member order of Row: box, dot, name, figures, bar. The casts
        // further down rely on dot and bar being the types created here.
        rows_.push_back({r.box, dot, name, figures, bar});
    }
    // Rows go by rank, not by category: a category that overtakes another moves to a different
    // widget, so name, figures, share and colours are set afresh for each shown row.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        if (i >= shares.size()) {
            row.box->hide();
            continue;
        }
        const CategoryShare& share = shares[i];
        const auto accent = categoryAccent(share.name);
        static_cast<CategoryDot*>(row.dot)->setAccent(accent);
        setTextIfChanged(row.name, q(share.name));
        setTextIfChanged(row.figures, categoryFigures(share));
        auto* bar = static_cast<ShareBar*>(row.bar);
        bar->setShare(share.share);
        bar->setColor(categoryColour(accent));
        // Needed for a row that an earlier call with fewer categories had hidden.
        row.box->show();
    }
}

// ---- Rules ----

QWidget* rulesPanel(const RulesPanelFigures& f) {
    auto c = column(12);
    c.layout->addWidget(primary(QStringLiteral("Rules"), 16, 800));
    auto* status = secondary(q(f.status), 13, 600);
    // setRulesPanelFigures finds the labels by these object names, since the panel keeps no
    // pointers to them.
    status->setObjectName(QStringLiteral("rulesStatus"));
    c.layout->addWidget(status);
    auto* stats = new QHBoxLayout();
    stats->setSpacing(8);
    auto stat = [](std::int64_t value, const QString& label) {
        auto s = column(2);
        auto* v = text(QString::number(value),
                       [](const QWidget* w) { return display(w, 22, 800, TavixPalette::tavixOnSurface(w)); });
        v->setWordWrap(false);
        s.layout->addWidget(v);
        auto* l = secondary(label, 11, 600);
        l->setMaxLines(2);
        s.layout->addWidget(l);
        // The label text doubles as the object name of its box, and setRulesPanelFigures repeats
        // the same three strings; rewording a label means changing both. The value's own name is
        // shared by the three boxes, so it identifies a value only inside its box.
        s.box->setObjectName(label);
        v->setObjectName(QStringLiteral("rulesStat"));
        return s.box;
    };
    stats->addWidget(stat(f.blockedDate, QStringLiteral("Blocked date")), 1);
    stats->addWidget(stat(f.lastSevenDays, QStringLiteral("Last 7 days")), 1);
    stats->addWidget(stat(f.appsCovered, QStringLiteral("Apps covered")), 1);
    c.layout->addLayout(stats);
    // Decided once, when the panel is built. setRulesPanelFigures leaves the hint alone, so a
    // change of showHint takes a newly built panel.
    if (f.showHint) {
        auto* hint = text(
            QStringLiteral("Create a rule and TAVIX blocks on a schedule without you starting anything."),
            [](const QWidget* w) {
                return textStyle(w, 12, 500, TavixPalette::tavixOnSurfaceVariant(w))
                    .withFamily(TextStyle::Family::Manrope)
                    .withHeight(1.4);
            });
        hint->setObjectName(QStringLiteral("rulesHint"));
        c.layout->addWidget(hint);
    }
    return new ObsidianSurface(c.box);
}

void setRulesPanelFigures(QWidget* panel, const RulesPanelFigures& f) {
    // A label that is not found is skipped, so a panel without these names is left as it is.
    if (auto* status = panel->findChild<KitText*>(QStringLiteral("rulesStatus")))
        setTextIfChanged(status, q(f.status));
    const std::pair<const char*, std::int64_t> stats[] = {
        {"Blocked date", f.blockedDate}, {"Last 7 days", f.lastSevenDays}, {"Apps covered", f.appsCovered}};
    // Looks up the box by its label first and then the value inside it, because searching the
    // whole panel for the value's name would give the first of three.
    for (const auto& [name, value] : stats)
        if (auto* box = panel->findChild<QWidget*>(QLatin1String(name)))
            if (auto* v = box->findChild<KitText*>(QStringLiteral("rulesStat")))
                setTextIfChanged(v, QString::number(value));
}

// ---- Session card ----

SessionCard::SessionCard(const FocusSessionModel& session, QWidget* parent) : KitWidget(parent) {
    auto c = column(6);
    auto* top = new QHBoxLayout();
    // Left empty, like the labels below; setSession at the end fills them, so a new card and a
    // reused one go through the same code.
    chip_ = new ObsidianChip(QString(), QColor(), QColor());
    top->addWidget(chip_);
    top->addStretch(1);
    time_ = secondary(QString(), 11, 600);
    time_->setWordWrap(false);
    top->addWidget(time_);
    c.layout->addLayout(top);
    line_ = primary(QString(), 13, 700);
    c.layout->addWidget(line_);
    task_ = secondary(QString(), 12, 700);
    c.layout->addWidget(task_);
    reflection_ = primary(QString(), 12, 400);
    c.layout->addWidget(reflection_);
    auto* card = new LowSurface(c.box);
    card->setPaddingDp(QMarginsF(14, 12, 14, 12));
    setObjectName(QStringLiteral("sessionCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    // Has to follow the creation of the children, because setSession writes to the chip and the
    // four labels.
    setSession(session);
}

// The card may have shown another session before, so each part is written or hidden again; a
// missing task or reflection must clear the old text.
void SessionCard::setSession(const FocusSessionModel& s) {
    const QString category = s.category ? q(*s.category).trimmed() : QString();
    // The accent is looked up with the trimmed name in its original case, since categoryAccent
    // matches exactly: "WORK", as the chip shows it, would find no colour.
    const auto accent = category.isEmpty() ? std::nullopt : categoryAccent(category.toStdString());
    const QColor col = categoryColour(accent);
    const QString label = category.isEmpty() ? QStringLiteral("NOT CLASSIFIED") : category.toUpper();
    if (chip_->shownText() != label) chip_->setLabel(label);
    if (col != chipColour_) {
        chipColour_ = col;
        chip_->setColors(alpha(col, 0.14), col);
    }
    setTextIfChanged(time_, q(timeOfDayLabel(s.startedAt)));
    // Shows the session's duration, not its credited minutes, for example "25 min completed"; it
    // can thus differ from what the category rows add up.
    setTextIfChanged(line_,
                     QString::number(s.durationMinutes) + QStringLiteral(" min ") + q(sessionStatusWord(s)));
    const QString task = s.taskTitle ? q(*s.taskTitle).trimmed() : QString();
    const QString reflection = s.reflection ? q(*s.reflection).trimmed() : QString();
    setTextIfChanged(task_, task);
    // A hidden label takes no room in the layout, so a session without a task leaves no gap; the
    // reflection below is treated the same way.
    task_->setVisible(!task.isEmpty());
    setTextIfChanged(reflection_, reflection);
    reflection_->setVisible(!reflection.isEmpty());
}

SessionList::SessionList(const std::vector<FocusSessionModel>& sessions, QWidget* parent)
    : KitWidget(parent) {
    list_ = new QVBoxLayout(this);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(10);
    // Needs list_ in place, because the first cards are added to it.
    setSessions(sessions);
}

// Cards are reused by position: card i takes over session i, whatever it showed before, and the
// display order is the order of the input.
void SessionList::setSessions(const std::vector<FocusSessionModel>& sessions) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i < cards_.size()) {
            cards_[i]->setSession(sessions[i]);
            cards_[i]->show();
        } else {
            cards_.push_back(new SessionCard(sessions[i]));
            // Adding the card to the layout makes this widget its parent and owner; cards_ holds
            // plain pointers for reuse.
            list_->addWidget(cards_.back());
        }
    }
    // Surplus cards are kept for a later, longer day. shownCount leaves them out by their hidden
    // flag.
    for (std::size_t i = sessions.size(); i < cards_.size(); ++i) cards_[i]->hide();
}

int SessionList::shownCount() const {
    // isHidden reports the card's own flag. isVisible would also be false while the page around it
    // is not on screen, and the count would then drop to 0.
    return static_cast<int>(
        std::count_if(cards_.begin(), cards_.end(), [this](const SessionCard* c) { return !c->isHidden(); }));
}

}  // namespace tavix
