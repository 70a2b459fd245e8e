/*
 * Shows a week of focus statistics as cards, two painted charts and three panels driven by
 * buttons. The constructor puts up a loader and starts a coroutine that reads the database; when
 * that ends, its results are stored in members, the page is built from them and takes the loader's
 * place. The figures come from a daily series cut from the stored stats whenever it is needed. The
 * button coroutines start from that same series, check that the screen still exists before storing
 * a result, and then update just their own panel.
 */
#include "app/screens/insights/analytics_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

#include "app/models/weekly_insight.h"
#include "app/providers/user_provider.h"
#include "app/screens/insights/insights_figures.h"
#include "app/services/ai/ai_service.h"
#include "app/services/backend/backend_service.h"
#include "app/services/database/database_service.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/theme/responsive.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

const QColor kAccent(0xFF, 0x6A, 0x3D);
const QColor kRed(0xE7, 0x4C, 0x3C);
const QColor kGreen(0x2E, 0xCC, 0x71);
const QColor kBlue(0x3A, 0x7B, 0xFF);
// Burnout risk from this value up switches the page to its warning texts and red colours. The test
// uses the raw number, not the rounded one on screen: 0.696 is shown as 70% but still counts as
// controlled, while 0.70 is elevated.
constexpr double kElevated = 0.7;

// Halves away from zero.
long long roundHalfAway(double v) {
    return std::llround(v);
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The style is passed as a function of the widget, not as a finished value, so theme, scale and
// palette are looked up for the label that uses them.
KitText* text(const QString& s, std::function<TextStyle(const QWidget*)> style, bool wrap = true) {
    auto* t = new KitText(s, std::move(style));
    t->setWordWrap(wrap);
    return t;
}

TextStyle bodyStyle(const QWidget* w, double height = 1.45) {
    return Theme::of(w)
        .textTheme.bodyMedium.withSize(R::of(w).sp(13))
        .withHeight(height)
        .withColor(TavixPalette::tavixOnSurfaceVariant(w));
}

KitText* cardTitle(const QString& s) {
    return text(s, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.titleMedium.withSize(R::of(w).sp(16))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurface(w));
    });
}

TavixButton* cardButton(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Text, label);
    b->setLabelStyle([](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelSmall.withSize(R::of(w).sp(10))
            .withWeight(700)
            .withSpacing(1.2)
            .withColor(kAccent);
    });
    b->setTextColor(kAccent);
    return b;
}

// The two handles a caller needs: rows go into column, and surface goes into the page layout.
struct Card {
    ObsidianSurface* surface;
    QVBoxLayout* column;
};

Card card() {
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    return {new ObsidianSurface(content), col};
}

// Two cards side by side from tablet widths on, stacked (same order) below.
class CardPair : public KitWidget {
  public:
    // Starts stacked, and apply() then picks the direction on restyle and on resize. Changing the
    // direction keeps the items in their order, so first is on top or at the left. The equal
    // stretch gives both cards the same share.
    CardPair(QWidget* first, QWidget* second) {
        layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(14);
        layout_->addWidget(first, 1);
        layout_->addWidget(second, 1);
    }

  protected:
    void restyle() override { apply(); }
    void resizeEvent(QResizeEvent*) override { apply(); }

  private:
    void apply() {
        const auto dir = R::of(this).isTablet() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (layout_->direction() != dir) layout_->setDirection(dir);
    }
    QBoxLayout* layout_;
};

// Takes a percentage from 0 to 100. The figure is rounded but not limited, while the bar is
// limited to its range: 72.5 shows "73%" with the bar at 0.725, and 130 would show "130%" with a
// full bar. The label also becomes the object name.
QWidget* bar(const QString& label, double value) {
    auto* box = new QWidget();
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->addWidget(
        text(
            label, [](const QWidget* w) { return bodyStyle(w).withColor(TavixPalette::tavixOnSurface(w)); },
            false),
        1);
    row->addWidget(text(
        QString::number(roundHalfAway(value)) + QStringLiteral("%"),
        [](const QWidget* w) { return bodyStyle(w).withWeight(700).withColor(kAccent); }, false));
    col->addLayout(row);
    col->addWidget(new ObsidianProgressBar(std::clamp(value / 100.0, 0.0, 1.0), kAccent));
    box->setObjectName(label);
    return box;
}

// A missing key, a value that isn't a number and a record that isn't an object all read as 0, so a
// partial record still gives a full set of bars. The checks must stay in this order, because the
// lookup is valid only once the key is known to exist.
double numberAt(const json::Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_number()) return 0.0;
    return record[key].get<double>();
}

}  // namespace

// ---- Chart ----

WeekChart::WeekChart(Kind kind, QWidget* parent) : KitWidget(parent), kind_(kind) {
    // The width stretches with the card, while the fixed vertical policy holds the height at the
    // hint of 210 scaled units.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// values[i] and letters[i] describe the same day. The lists may differ in length: the number of
// values sets the slots, and surplus letters are not drawn. A repaint is enough because the size
// hints don't depend on the data.
void WeekChart::setData(std::vector<double> values, std::vector<std::string> letters) {
    values_ = std::move(values);
    letters_ = std::move(letters);
    update();
}

// Gives the value at the top grid line, and it is above zero in each branch, so paintEvent can
// divide by it. The line chart holds percentages and stays at 100. Bars with no positive value get
// 10, which also keeps zero away from the logarithm below.
double WeekChart::axisMax() const {
    if (kind_ == Kind::Line) return 100.0;
    double top = 0;
    for (double v : values_) top = std::max(top, v);
    if (top <= 0) return 10.0;
    // A round top a little above the highest bar.
    const double step = std::pow(10.0, std::floor(std::log10(top)));
    return std::ceil(top * 1.1 / step) * step;
}

QSize WeekChart::sizeHint() const {
    return {320, static_cast<int>(R::of(this).dp(210))};
}
QSize WeekChart::minimumSizeHint() const {
    return {160, static_cast<int>(R::of(this).dp(210))};
}

// Draws the grid first, then the day letters, then the bars or the line, so that the data lies on
// top. Everything is placed relative to plot, which is worked out from the font metrics and the
// axis top.
void WeekChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setPixelSize(9);
    p.setFont(f);
    const QFontMetrics fm(f);
    const double top = axisMax();
    // The top value has the most digits of the axis labels, so its width sizes the left margin for
    // all of them. Of the 8 extra pixels, 4 separate the right-aligned labels from the plot.
    const int axisW = fm.horizontalAdvance(QString::number(static_cast<long long>(top))) + 8;
    const QRectF plot(axisW, 6, width() - axisW - 6, height() - 6 - fm.height() - 8);
    QColor grid = TavixPalette::tavixOutline(this);
    grid.setAlphaF(0.16);
    const QColor label = TavixPalette::tavixOnSurfaceVariant(this);
    // Horizontal grid lines with the value at the left.
    for (int i = 0; i <= 4; ++i) {
        const double v = top * i / 4.0;
        const double y = plot.bottom() - plot.height() * i / 4.0;
        p.setPen(QPen(grid, 1));
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(label);
        p.drawText(QRectF(0, y - fm.height() / 2.0, axisW - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(static_cast<long long>(std::lround(v))));
    }
    const int n = static_cast<int>(values_.size());
    // With no data the empty grid stays visible. Leaving here also keeps the slot width from being
    // divided by zero and the area path from asking for point -1.
    if (n == 0) return;
    const double slot = plot.width() / n;
    // Points sit in the middle of their slots: with seven values on a plot 280 wide, a slot is 40
    // and the first point lies 20 from the left. yAt limits the ratio, so a value outside the axis
    // stays on the plot's edge.
    auto xAt = [&](int i) { return plot.left() + slot * (i + 0.5); };
    auto yAt = [&](double v) { return plot.bottom() - plot.height() * std::clamp(v / top, 0.0, 1.0); };
    p.setPen(label);
    for (int i = 0; i < n && i < static_cast<int>(letters_.size()); ++i)
        p.drawText(QRectF(xAt(i) - slot / 2, plot.bottom() + 4, slot, fm.height()), Qt::AlignCenter,
                   q(letters_[i]));
    if (kind_ == Kind::Bars) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        for (int i = 0; i < n; ++i) {
            const double y = yAt(values_[i]);
            // Bars under half a pixel are left out, so a day without focus time shows a gap
            // instead of a smear on the base line.
            if (plot.bottom() - y < 0.5) continue;
            const QRectF r(xAt(i) - 6, y, 12, plot.bottom() - y);
            QPainterPath path;
            // Only the top corners are rounded. The radius can't exceed the bar's height, or the
            // curve of a very low bar would start below the base line.
            const double rad = std::min(2.0, r.height());
            path.moveTo(r.bottomLeft());
            path.lineTo(r.left(), r.top() + rad);
            path.quadTo(r.topLeft(), QPointF(r.left() + rad, r.top()));
            path.lineTo(r.right() - rad, r.top());
            path.quadTo(r.topRight(), QPointF(r.right(), r.top() + rad));
            path.lineTo(r.bottomRight());
            path.closeSubpath();
            p.drawPath(path);
        }
    } else {
        QPainterPath line;
        for (int i = 0; i < n; ++i) {
            const QPointF pt(xAt(i), yAt(values_[i]));
            if (i == 0)
                line.moveTo(pt);
            else
                line.lineTo(pt);
        }
        // The area is a copy that gets closed along the base line. The line itself stays open, so
        // the stroke doesn't run down the sides and along the bottom.
        QPainterPath area = line;
        area.lineTo(xAt(n - 1), plot.bottom());
        area.lineTo(xAt(0), plot.bottom());
        area.closeSubpath();
        QColor fill = kGreen;
        fill.setAlphaF(0.05);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(area);
        // The brush has to be cleared before the stroke, because drawPath also fills an open path
        // and would lay a second tint between the line's ends.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(kGreen, 2));
        p.drawPath(line);
    }
}

// ---- Screen ----

AnalyticsScreen::AnalyticsScreen(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("AnalyticsScreen"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    loader_ = new TavixLoadingView(QStringLiteral("ANALYZING"),
                                   QStringLiteral("Preparing your execution intelligence..."));
    stack_->addWidget(loader_);
    page_ = new ObsidianScaffold(QStringLiteral("BEHAVIOR"), QStringLiteral("Behavior analysis"));
    page_->setSubtitle(QStringLiteral("Review focus, completion quality, interruption cost, and patterns."));
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setToolTip(QStringLiteral("Dashboard"));
    // Going back replaces the route with the dashboard, whereas settings is pushed on top so the
    // user can return here. The router is looked up at click time and may be absent, in which case
    // the click does nothing.
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (auto* router = ui::Router::of(this)) router->go(QStringLiteral("/dashboard"));
    });
    page_->setLeading(back);
    auto* settings = new ObsidianIconButton(icons::settings);
    settings->setToolTip(QStringLiteral("Settings"));
    connect(settings, &QAbstractButton::clicked, this, [this] {
        if (auto* router = ui::Router::of(this)) (void)router->push(QStringLiteral("/settings"));
    });
    page_->setActions({settings});
    page_->setScrollOnDesktop(true);
    stack_->addWidget(page_);
    // Started last because the coroutine begins running at once and, if nothing makes it wait,
    // reaches showContent(), which needs stack_ and page_ to be in place.
    fireAndForget(load(), "[Analytics] load");
}

// The window is taken from the current time at each call, while stats_ stays as load() left it.
// Callers that need several figures to agree should take one series and reuse it, as buildPage()
// does.
std::vector<DailyStatsModel> AnalyticsScreen::series() const {
    return sevenDaySeries(stats_, DateTime::now());
}

// Collects everything in locals first and copies to the members once the wait is over and the
// screen is known to exist. The guard must be made before the first co_await, since the widget can
// be destroyed while the coroutine is suspended.
QCoro::Task<> AnalyticsScreen::load() {
    AliveGuard<AnalyticsScreen> alive(this);
    std::vector<DailyStatsModel> stats;
    std::int64_t interrupted = 0;
    try {
        DatabaseService* db = co_await DatabaseService::getInstance();
        stats = db->getRecentStats(90);
        interrupted = db->getInterruptedSessionsLast7Days();
    } catch (const std::exception& e) {
        // The page still opens, with no records, rather than waiting for ever.
        log::debug(std::string("[Analytics] load error: ") + e.what());
        // The stats may have been read before the second query failed. Resetting both keeps the
        // page from pairing real days with a made-up interruption count.
        stats.clear();
        interrupted = 0;
    }
    if (!alive) co_return;
    // The members must be set before showContent(), which builds the cards from them.
    stats_ = std::move(stats);
    interrupted_ = interrupted;
    loading_ = false;
    showContent();
    emit changed();
}

void AnalyticsScreen::showContent() {
    buildPage();
    stack_->setCurrentWidget(page_);
}

// Builds a new body from one snapshot of the week, so the cards and charts agree with each other.
// The widgets that change later are kept in members for the update methods, which are called at
// the end to fill them from the current state.
void AnalyticsScreen::buildPage() {
    const auto week = series();
    const double score = weekExecutionScore(week);
    const double risk = burnoutRisk(week);
    const bool elevated = risk >= kElevated;
    std::int64_t focus = 0, completed = 0, xp = 0;
    std::vector<double> focusValues, rateValues;
    for (const auto& d : week) {
        focus += d.focusMinutes;
        completed += d.tasksCompleted;
        xp += d.xpEarned;
        focusValues.push_back(static_cast<double>(d.focusMinutes));
        // A day without tasks counts as 0%, which avoids dividing by zero. Three of four tasks
        // done gives 75.
        rateValues.push_back(d.tasksTotal == 0 ? 0.0
                                               : static_cast<double>(d.tasksCompleted) /
                                                     static_cast<double>(d.tasksTotal) * 100.0);
    }
    const auto letters = weekdayLetters(week);

    body_ = new QWidget();
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(20);

    // 1. Score.
    {
        Card c = card();
        c.column->addWidget(cardTitle(QStringLiteral("Weekly execution score")));
        // The score is a fraction shown out of 100, and the colour turns on the raw value: 0.5 is
        // in the accent colour, while 0.496 is also printed as 50 but in red.
        const QColor scoreColor = score >= 0.5 ? kAccent : kRed;
        auto* figure = text(
            QString::number(roundHalfAway(score * 100)) + QStringLiteral("/100"),
            [scoreColor](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.displaySmall.withSize(R::of(w).sp(46))
                    .withWeight(800)
                    .withColor(scoreColor);
            },
            false);
        figure->setObjectName(QStringLiteral("scoreFigure"));
        c.column->addWidget(figure);
        c.column->addWidget(text(
            elevated ? QStringLiteral("The system detects a high-intensity week. Protect recovery before "
                                      "drift becomes fatigue.")
                     : QStringLiteral(
                           "Momentum is stable. The system recommends continuing with the current cadence."),
            [](const QWidget* w) { return bodyStyle(w); }));
        auto* tiles = new QHBoxLayout();
        tiles->setSpacing(10);
        // Minutes become hours with one decimal, so 150 is shown as "2.5h".
        tiles->addWidget(new ObsidianMetricTile(QString::number(focus / 60.0, 'f', 1) + QStringLiteral("h"),
                                                QStringLiteral("Focus"), kAccent),
                         1);
        tiles->addWidget(
            new ObsidianMetricTile(QString::number(completed), QStringLiteral("Completed"), kGreen), 1);
        // The number is the count of interrupted sessions, but its colour follows the burnout risk
        // and not the count.
        tiles->addWidget(new ObsidianMetricTile(QString::number(interrupted_), QStringLiteral("Breach cost"),
                                                elevated ? kRed : kBlue),
                         1);
        c.column->addLayout(tiles);
        bodyLayout_->addWidget(c.surface);
    }
    // 2. Charts.
    {
        Card f = card();
        f.column->addWidget(cardTitle(QStringLiteral("Focus trend")));
        focusChart_ = new WeekChart(WeekChart::Kind::Bars);
        focusChart_->setData(focusValues, letters);
        f.column->addWidget(focusChart_);
        Card r = card();
        r.column->addWidget(cardTitle(QStringLiteral("Completion rate")));
        completionChart_ = new WeekChart(WeekChart::Kind::Line);
        completionChart_->setData(rateValues, letters);
        r.column->addWidget(completionChart_);
        bodyLayout_->addWidget(new CardPair(f.surface, r.surface));
    }
    // 3 and 4. Summary and risk.
    {
        Card s = card();
        s.column->addWidget(cardTitle(QStringLiteral("Pattern summary")));
        // An invalid colour stands for the normal text colour, which is then looked up in the
        // style function so that it comes from the palette. The helper captures the card by
        // reference and is used only inside this block.
        auto addRow = [&](const QString& label, const QString& value, QColor color) {
            auto* row = new QHBoxLayout();
            row->addWidget(text(label, [](const QWidget* w) { return bodyStyle(w); }), 1);
            row->addWidget(text(
                value,
                [color](const QWidget* w) {
                    return bodyStyle(w).withWeight(700).withColor(
                        color.isValid() ? color : TavixPalette::tavixOnSurface(w));
                },
                false));
            s.column->addLayout(row);
        };
        // The sum is divided by 7 whether or not a day has focus time, so 200 minutes on a single
        // day gives 28.57 and is shown as "29m".
        addRow(QStringLiteral("Average daily focus"),
               QString::number(roundHalfAway(focus / 7.0)) + QStringLiteral("m"), QColor());
        addRow(QStringLiteral("XP earned this week"), QString::number(xp), QColor());
        addRow(QStringLiteral("Recovery pressure"),
               elevated ? QStringLiteral("Elevated") : QStringLiteral("Controlled"),
               elevated ? kRed : kGreen);
        Card k = card();
        k.column->addWidget(cardTitle(QStringLiteral("Behavior risk")));
        const QColor riskColor = elevated ? kRed : kBlue;
        k.column->addWidget(text(
            QString::number(roundHalfAway(100 * risk)) + QStringLiteral("%"),
            [riskColor](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.displaySmall.withSize(R::of(w).sp(36))
                    .withWeight(800)
                    .withColor(riskColor);
            },
            false));
        k.column->addWidget(text(
            interrupted_ != 0 ? QStringLiteral("Interrupted sessions are raising drag on execution quality.")
                              : QStringLiteral("No interrupted sessions logged this week."),
            [](const QWidget* w) { return bodyStyle(w); }));
        k.column->addWidget(new ObsidianProgressBar(risk, riskColor));
        bodyLayout_->addWidget(new CardPair(s.surface, k.surface));
    }
    // 5. Insight.
    {
        Card c = card();
        auto* head = new QHBoxLayout();
        head->addWidget(cardTitle(QStringLiteral("Life pattern insight")), 1);
        refresh_ = cardButton(QStringLiteral("REFRESH"));
        backend_ = cardButton(QStringLiteral("BACKEND"));
        head->addWidget(refresh_);
        head->addWidget(backend_);
        c.column->addLayout(head);
        insightText_ = text(QString(), [](const QWidget* w) { return bodyStyle(w, 1.6); });
        c.column->addWidget(insightText_);
        // A click handler can't wait for a coroutine, so each button hands its task to
        // fireAndForget with a tag. With the screen as context, the connections end when it is
        // destroyed.
        connect(refresh_, &QAbstractButton::clicked, this,
                [this] { fireAndForget(loadAiInsight(), "[Analytics] insight"); });
        connect(backend_, &QAbstractButton::clicked, this,
                [this] { fireAndForget(loadWeeklyAnalytics(), "[Analytics] weekly"); });
        bodyLayout_->addWidget(c.surface);
    }
    // 6. Cloud analytics (after the first BACKEND press).
    {
        Card c = card();
        c.column->addWidget(cardTitle(QStringLiteral("Cloud analytics")));
        c.column->addWidget(text(QStringLiteral("Backend analytics summary unavailable."),
                                 [](const QWidget* w) { return bodyStyle(w); }));
        cloudCard_ = c.surface;
        // The card is made in any case and hidden while analytics_ is empty, so
        // loadWeeklyAnalytics() can reveal it without building the page again.
        cloudCard_->setVisible(analytics_.has_value());
        bodyLayout_->addWidget(cloudCard_);
    }
    // 7. Reflection.
    {
        Card c = card();
        auto* head = new QHBoxLayout();
        head->addWidget(cardTitle(QStringLiteral("Outcome reflection")), 1);
        analyse_ = cardButton(QStringLiteral("ANALYSE"));
        head->addWidget(analyse_);
        c.column->addLayout(head);
        // The changing content gets a box of its own, so updateReflection() can empty it without
        // touching the title and button above.
        reflectionBox_ = new QWidget();
        reflectionLayout_ = new QVBoxLayout(reflectionBox_);
        reflectionLayout_->setContentsMargins(0, 0, 0, 0);
        reflectionLayout_->setSpacing(12);
        c.column->addWidget(reflectionBox_);
        connect(analyse_, &QAbstractButton::clicked, this,
                [this] { fireAndForget(loadEmotionalAnalytics(), "[Analytics] reflection"); });
        bodyLayout_->addWidget(c.surface);
    }
    // The insight label was made empty and the reflection box has no children yet. The two calls
    // after this one give them their prompt or result and set the button states.
    page_->setBody(body_);
    updateInsight();
    updateReflection();
}

// Does nothing until buildPage() has made the label. An empty insight_ means there is no result to
// show and brings up the prompt. While busy, the button is disabled as well as relabelled, so a
// second click can't start another request.
void AnalyticsScreen::updateInsight() {
    if (!insightText_) return;
    insightText_->setText(insight_.empty()
                              ? QStringLiteral("Generate a summary of your current rhythm, weak points, and "
                                               "strongest window for meaningful work.")
                              : q(insight_));
    refresh_->setLabel(insightBusy_ ? QStringLiteral("THINKING...") : QStringLiteral("REFRESH"));
    refresh_->setEnabled(!insightBusy_);
}

void AnalyticsScreen::updateReflection() {
    if (!reflectionBox_) return;
    // Taking an item out of the layout hands it to the caller but doesn't delete the widget it
    // holds, so both need releasing. The widget goes through deleteLater(), which puts off its
    // destruction until control is back in the event loop.
    while (QLayoutItem* item = reflectionLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    analyse_->setLabel(reflectionBusy_ ? QStringLiteral("ANALYSING...") : QStringLiteral("ANALYSE"));
    analyse_->setEnabled(!reflectionBusy_);
    if (!reflection_) {
        reflectionLayout_->addWidget(text(QStringLiteral("Generate a reflective read across confidence, "
                                                         "happiness, stress reduction, and social balance."),
                                          [](const QWidget* w) { return bodyStyle(w); }));
        return;
    }
    // The keys must match those that loadEmotionalAnalytics() writes. Note that "Stress
    // management" on screen is stress_reduction in the record.
    reflectionLayout_->addWidget(bar(QStringLiteral("Confidence"), numberAt(*reflection_, "confidence")));
    reflectionLayout_->addWidget(bar(QStringLiteral("Happiness"), numberAt(*reflection_, "happiness")));
    reflectionLayout_->addWidget(
        bar(QStringLiteral("Stress management"), numberAt(*reflection_, "stress_reduction")));
    // The text is optional, and its type is checked before it is read as a string.
    if (reflection_->contains("insight") && (*reflection_)["insight"].is_string())
        reflectionLayout_->addWidget(text(q((*reflection_)["insight"].get<std::string>()),
                                          [](const QWidget* w) { return bodyStyle(w, 1.5); }));
}

// Shows the busy state before the wait, then replaces insight_ with the answer. The user is copied
// at the start, so the name and streak used for the request belong to the same moment.
QCoro::Task<> AnalyticsScreen::loadAiInsight() {
    AliveGuard<AnalyticsScreen> alive(this);
    const UserModel user = UserProvider::instance().user();
    insightBusy_ = true;
    updateInsight();
    const auto week = series();
    std::vector<std::int64_t> minutes;
    std::int64_t tasks = 0;
    for (const auto& d : week) {
        minutes.push_back(d.focusMinutes);
        tasks += d.tasksCompleted;
    }
    // The request carries the daily focus minutes and the rounded average of tasks per day: 10
    // tasks in the week give 1.43, sent as 1. Fewer than three interrupted sessions send
    // "morning", three or more "evening", and a blank name becomes "Operator".
    std::string answer = co_await AiService::instance().getLifePatternInsight(
        user.name.empty() ? "Operator" : user.name, {}, minutes, roundHalfAway(tasks / 7.0),
        interrupted_ < 3 ? "morning" : "evening", burnoutRisk(week), interrupted_, user.currentStreak);
    // The screen may have been closed during the request. The answer is still in a local at this
    // point, so it can be dropped without touching a member.
    if (!alive) co_return;
    insight_ = std::move(answer);
    insightBusy_ = false;
    updateInsight();
    emit changed();
}

// Sums the week, sends it to the backend as one record, and reveals the cloud card only after that
// wait has ended. The series, the score and the time are taken once, before the wait.
QCoro::Task<> AnalyticsScreen::loadWeeklyAnalytics() {
    AliveGuard<AnalyticsScreen> alive(this);
    const auto week = series();
    const DateTime now = DateTime::now();
    std::int64_t focus = 0, done = 0, total = 0;
    for (const auto& d : week) {
        focus += d.focusMinutes;
        done += d.tasksCompleted;
        total += d.tasksTotal;
    }
    const double score = weekExecutionScore(week);
    json::Json map = json::Json::object();
    map["executionScore"] = score;
    map["focusMinutes"] = focus;
    map["interruptedSessions"] = interrupted_;
    WeeklyInsightRecord record;
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // 518,400 seconds are six days of 86,400, so the start lies six days before now and the span
    // touches seven dates when today is counted.
    record.weekStart = now - std::chrono::seconds(518400);
    record.weekEnd = now;
    record.executionScore = score;
    record.focusMinutes = focus;
    record.tasksCompleted = done;
    record.tasksTotal = total;
    record.avgRisk = 0.0;
    // This is whatever text REFRESH last produced, and it is empty if no insight has been
    // generated yet.
    record.insight = insight_;
    // Copied and not moved, because map is needed again after the wait, when it becomes
    // analytics_.
    record.analytics = map;
    record.createdAt = now;
    co_await BackendService::instance().upsertWeeklyInsight(std::move(record));
    if (!alive) co_return;
    analytics_ = std::move(map);
    if (cloudCard_) cloudCard_->setVisible(true);
    emit changed();
}

// Works the scores out from local data and awaits nothing, so it runs to its end in one go once
// started. The results are whole percentages, the scale that bar() expects.
QCoro::Task<> AnalyticsScreen::loadEmotionalAnalytics() {
    AliveGuard<AnalyticsScreen> alive(this);
    reflectionBusy_ = true;
    updateReflection();
    // A local read of the week: confidence from the execution score, happiness from how little
    // burnout pressure there is, stress management from how few sessions were broken off.
    const auto week = series();
    json::Json record = json::Json::object();
    // A score of 0.64 becomes 64. Happiness is the inverse of the risk, so a risk of 0.25 becomes
    // 75.
    record["confidence"] = std::round(weekExecutionScore(week) * 100.0);
    record["happiness"] = std::round((1.0 - burnoutRisk(week)) * 100.0);
    // Each interrupted session takes a seventh off: two give 1 - 2/7 = 0.714, stored as 71. From
    // seven on the clamp holds the result at 0 where it would otherwise turn negative.
    record["stress_reduction"] =
        std::round(std::clamp(1.0 - static_cast<double>(interrupted_) / 7.0, 0.0, 1.0) * 100.0);
    record["insight"] = "Focus on completing your sessions to generate emotional analytics.";
    if (!alive) co_return;
    reflection_ = std::move(record);
    // The flag must be cleared before updateReflection(), which reads it to give the button back
    // its label and enable it again.
    reflectionBusy_ = false;
    updateReflection();
    emit changed();
}

}  // namespace tavix
