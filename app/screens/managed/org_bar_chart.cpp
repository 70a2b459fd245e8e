// The console's bar chart of violations per day, with its day letters.
#include "app/screens/managed/admin_kit.h"
#include "app/screens/managed/admin_panel.h"

namespace tavix {

using namespace adminkit;

// The last index is today and lower ones count back from it. With 7 days, index 0 is 6 days ago:
// on a Wednesday that is Thursday, "T". The letter table starts on Sunday to match the weekday
// function's zero.
QString orgDayLabel(int index, int days, const DateTime& now) {
    static const char* const kLetters[] = {"S", "M", "T", "W", "T", "F", "S"};
    // Calendar days back from today, so that a day of 23 or 25 hours keeps its own letter.
    const std::int64_t day = localDayNumber(now) - (days - index - 1);
    return QString::fromLatin1(kLetters[weekdaySunday0OfDayNumber(day)]);
}

OrgBarChart::OrgBarChart(QWidget* parent) : KitWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
    // The animation runs a plain 0 to 1 into progress_; paintEvent uses it to blend from_ towards
    // values_, so one animation serves all the bars.
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toDouble();
        update();
    });
}

// Takes new values and animates to them from whatever is drawn at this moment. A bar growing from
// 0 to 10 at progress 0.4 stands at 4, so a new value of 20 starts from 4 and does not jump.
// Starting points are counts, not pixels, and are drawn on the new scale at once.
void OrgBarChart::setData(std::vector<std::int64_t> values, std::vector<QString> letters) {
    // The bars grow from where they are now (from 0 for new ones).
    std::vector<double> from(values.size(), 0.0);
    for (size_t i = 0; i < values.size() && i < values_.size(); ++i) {
        const double old =
            i < from_.size() ? from_[i] + (values_[i] - from_[i]) * progress_ : double(values_[i]);
        from[i] = old;
    }
    // The old values, starts and progress were all needed for the loop above, so they are replaced
    // only after it.
    values_ = std::move(values);
    letters_ = std::move(letters);
    from_ = std::move(from);
    // Without this stop, an animation still running would overwrite the finished progress set
    // below when the duration is zero.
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

// Leaves a quarter of headroom: a peak of 8 gives 10, so the tallest bar fills 80% of its track.
// When all values are zero the peak counts as 1, which keeps the divisions by this result valid.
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

// The height left after a small top gap and the line of letters. The font size here must match the
// one in paintEvent, or the letters would not fit the space kept for them. The height stays at
// least 1 in a very small widget.
QRectF OrgBarChart::plotRect() const {
    QFont f = font();
    f.setPixelSize(int(R::of(this).sp(11)));
    const double letters = QFontMetricsF(f).height() + R::of(this).dp(6);
    return QRectF(0, R::of(this).dp(4), width(), std::max(1.0, height() - R::of(this).dp(4) - letters));
}

double OrgBarChart::slot() const {
    return values_.empty() ? 0 : plotRect().width() / double(values_.size());
}

// Centres the track in its slot. With a plot 280 wide and 7 values a slot is 40, so track 0 is
// centred at 20 and track 1 at 60.
QRectF OrgBarChart::trackRect(int i) const {
    const QRectF plot = plotRect();
    const double w = R::of(this).dp(12);
    const double cx = plot.left() + slot() * (i + 0.5);
    return QRectF(cx - w / 2, plot.top(), w, plot.height());
}

// Gives the final bar, without the animation's progress. The index must be a valid one, since
// values_ is read unchecked.
QRectF OrgBarChart::barRect(int i) const {
    const QRectF track = trackRect(i);
    const double h = track.height() * std::clamp(double(values_[size_t(i)]) / scaleMax(), 0.0, 1.0);
    return QRectF(track.left(), track.bottom() - h, track.width(), h);
}

// Tests the full-height track instead of the filled part, so a day with zero violations can still
// be hit. Returns -1 between columns, over the letters and when there are no values.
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

// Tooltip requests are answered here and go no further. A press shows the tip but still continues
// to the base class, so normal mouse handling is kept.
bool OrgBarChart::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const int i = barAt(help->pos());
        if (i < 0) {
            QToolTip::hideText();
            e->ignore();
        } else {
            // With the track passed as the tip's rectangle, Qt hides the tip once the cursor
            // leaves that area.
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
        // A bar of practically no height yields an empty path, so a zero day shows just its track.
        if (r.height() <= 0.25) return path;
        // The corner radius shrinks with the bar: one 2 pixels high gets a radius of at most 2, so
        // the curves don't run below its base.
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
        // The clamp matters during the animation: a bar starting from 50 when the new scale ends
        // at 10 would otherwise rise far above its track.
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

}  // namespace tavix
