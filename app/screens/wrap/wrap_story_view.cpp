// The narrow layout of the wrap: the slides as a swipeable story under progress segments, with a
// round close button.
#include <QAbstractButton>
#include <QPainter>
#include <algorithm>

#include "app/screens/wrap/focus_wrap_screen.h"
#include "app/screens/wrap/stat_slide.h"
#include "app/screens/wrap/story_pager.h"
#include "app/screens/wrap/story_progress.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/responsive.h"
#include "app/widgets/icons.h"

namespace tavix {

using namespace wrap;

namespace {

// The story's round close button: white at 12 % with a white cross.
class CloseCircle : public QAbstractButton {
  public:
    // The parent defaults to none because storyStack creates the button before the box that will
    // own it.
    explicit CloseCircle(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Close"));
        // The button carries no text, so a screen reader gets its name from here.
        setAccessibleName(QStringLiteral("Close"));
    }
    QSize sizeHint() const override {
        // The scaled size is held between 34 and 42 and cut to a whole number, so 38.6 becomes 38
        // and 45 becomes 42.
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

}  // namespace

// Returns the box without a parent, so the caller has to place it and give it an owner.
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
        // The bar ends 56 from the right edge whatever the left margin: at width 360 and margin 16
        // it is 288 wide and ends at 304, while a button 38 wide starts at 306.
        progress->setGeometry(sideL, 12, std::max(10, self->width() - sideL - 56), 3);
        const QSize cs = closeButton->sizeHint();
        closeButton->setGeometry(self->width() - sideR - cs.width(), 6, cs.width(), cs.height());
        // The order matters: both must lie above the full-size pager, and the button on top.
        progress->raise();
        closeButton->raise();
    });
    // The box now owns all three, which keeps the raw pointers in its placing function valid while
    // it is resized.
    pager->setParent(box);
    progress->setParent(box);
    closeButton->setParent(box);
    pager->setPages(pages);
    pager_ = pager;
    progress_ = progress;
    closeButton_ = closeButton;
    // Connected last, so a change signalled during setPages does not reach indexChanged.
    connect(pager, &StoryPager::currentChanged, this, [this](int i) { indexChanged(i); });
    return box;
}

}  // namespace tavix
