// The wide layout of the wrap: a header with share and close, the chapter list, the story canvas
// and the "at a glance" panel side by side.
#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/wrap/focus_wrap_screen.h"
#include "app/screens/wrap/story_pager.h"
#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/theme/colors.h"
#include "app/theme/palette.h"
#include "app/widgets/buttons.h"
#include "app/widgets/icons.h"
#include "app/widgets/obsidian.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/focus_order.h"

namespace tavix {

using namespace wrap;

namespace {

// The wide layout's chapter row: "01" and the chapter name; a page tab, selected while its chapter
// shows.
class ChapterRow : public QAbstractButton, public ui::AccessibleCheckedTab {
  public:
    // Rows do not exclude one another: a click toggles only the row clicked, so the other rows'
    // checks have to be set from outside when the chapter changes.
    ChapterRow(int number, const QString& name, QWidget* parent = nullptr)
        : QAbstractButton(parent), number_(number), name_(name) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(name);
        setCheckable(true);
        setAutoExclusive(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QString name() const { return name_; }
    // The text height plus 10 above and below. The width is only a wish, as the row expands to its
    // list.
    QSize sizeHint() const override { return {200, int(QFontMetricsF(wfont(13, 600)).height() + 20)}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        p.setPen(Qt::NoPen);
        // The checked fill wins over the hover fill, so the current chapter looks the same under
        // the pointer.
        p.setBrush(on ? colors::withAlpha(colors::accent(), 0.13)
                      : (underMouse() ? colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.05)
                                      : Qt::transparent));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        const QColor variant = TavixPalette::tavixOnSurfaceVariant(this);
        const QFont f = wfont(13, on ? 800 : 600);
        p.setFont(f);
        p.setPen(on ? readableTextColor(this, colors::accent(), 13, 800) : variant);
        p.drawText(QRectF(12, 0, 34, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::number(number_).rightJustified(2, QLatin1Char('0')));
        p.setPen(on ? TavixPalette::tavixOnSurface(this) : variant);
        // The name starts after the number's column (12 + 34 = 46) and ends 12 before the right
        // edge, hence 58. A row 222 wide leaves 164 for it, and a longer name is elided.
        const QRectF nameRect(46, 0, width() - 58, height());
        p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(f).elidedText(name_, Qt::ElideRight, nameRect.width()));
    }
    bool event(QEvent* e) override {
        // paintEvent reads underMouse, so the row has to be repainted when the pointer enters or
        // leaves. The event still goes on to the base class.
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
        // The mask covers the whole pager, so without this it would take the presses and drags
        // meant for the pages.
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
        // Taking the rounded rectangle out of the full one leaves just the four corners to fill.
        // The pages underneath keep their square shape and only look rounded while this colour
        // matches what lies around the canvas.
        p.fillPath(outer.subtracted(inner), TavixPalette::tavixPageBackground(this));
    }

  private:
    double radius_;
};

}  // namespace

// Builds the pager with its slides and lays the corner mask over it. The returned box has no
// parent yet, so the caller has to place it; pager_ is set here for the handlers that turn pages
// later.
QWidget* FocusWrapScreen::desktopStoryCanvas(const FocusWrapModel& m) {
    auto* pager = new StoryPager();
    pager->setObjectName(QStringLiteral("storyPager"));
    pager->setKeyboardStop(false);  // the chapters lead through the story
    pager->setPages(buildSlides(m));
    pager_ = pager;
    connect(pager, &StoryPager::currentChanged, this, [this](int i) { indexChanged(i); });
    auto* mask = new CornerMask(20, nullptr);
    auto* box = new PlacingBox([pager, mask](QWidget* self) {
        const int h = self->height();
        // The width is 0.76 of the height, held between 420 and 590 and never wider than the box,
        // and the canvas is centred. A box 800 wide and 610 high gives a canvas 463 wide at x 168;
        // at a height of 900 the width stops at 590.
        const int w = int(std::clamp(0.76 * h, 420.0, 590.0));
        const QRect r((self->width() - std::min(w, self->width())) / 2, 0, std::min(w, self->width()), h);
        pager->setGeometry(r);
        mask->setGeometry(r);
        // The mask has to lie above the pager, or the pages would paint over its corners.
        mask->raise();
    });
    // The box becomes the owner of both widgets. Its placing function holds plain pointers to
    // them, so they must not be deleted while the box can still lay itself out.
    pager->setParent(box);
    mask->setParent(box);
    return box;
}

// Builds the whole page and returns it without a parent for the caller to place. On the way it
// refills chapters_ and glance_ and sets pager_ and the two header buttons; these are borrowed
// pointers into the page and go stale when it is deleted. The header and glance figures are
// written from m once, so a changed model does not reach them by itself.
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
    // The 20 px icon with 9 on each side makes up the fixed 38.
    badge->setPaddingPx(QMarginsF(9, 9, 9, 9));
    // The icon is looked up among the badge's children, so the surface must have adopted it by
    // this point.
    badge->findChild<ui::IconView*>()->setColor(colors::accent());
    badge->setFixedSize(38, 38);
    header->addWidget(badge, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(new KitText(QStringLiteral("Focus Wrap"), [](const QWidget* w) {
        return Theme::of(w).textTheme.titleLarge.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
    }));
    auto* sub = new KitText(q(m.periodLabel) + QStringLiteral(" performance story"), [](const QWidget* w) {
        return Theme::of(w).textTheme.bodySmall.withSize(12).withColor(
            TavixPalette::tavixOnSurfaceVariant(w));
    });
    titles->addWidget(sub);
    header->addLayout(titles, 1);
    auto* shareButton =
        new TavixButton(TavixButton::Kind::Outlined, icons::share, QStringLiteral("Share wrap"));
    shareButton->setObjectName(QStringLiteral("headerShare"));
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
    // Rows of a page built earlier must not stay in the list, since that page may be gone.
    chapters_.clear();
    const QStringList names = wrapChapters();
    // i is both the row's place and the page it opens, so wrapChapters and buildSlides have to
    // keep the same order and length.
    for (int i = 0; i < names.size(); ++i) {
        auto* rowButton = new ChapterRow(i + 1, names[i]);
        // index_ carries the current chapter into a newly built page, so the list starts on the
        // right row.
        rowButton->setChecked(i == index_);
        connect(rowButton, &QAbstractButton::clicked, this, [this, i] {
            goToSlide(i);
            // The click has already toggled the row, and the pager emits nothing when its nearest
            // page stays the same, as when the current chapter is clicked again. So indexChanged
            // is called directly, with the page the pager is nearest to, since a turn may still be
            // running. pager_ is read at click time because the rows are made before
            // desktopStoryCanvas sets it.
            indexChanged(pager_ ? pager_->currentIndex() : i);
        });
        chapters_ << rowButton;
        list->addWidget(rowButton);
    }
    list->addStretch(1);
    // Comes after the loop because the group is handed a list copied from chapters_ as it stands
    // now.
    ui::ArrowKeyGroup::installNavigation(QList<QWidget*>(chapters_.begin(), chapters_.end()),
                                         ui::ArrowKeyGroup::Keys::upDown);
    auto* listScroll = new QScrollArea();
    listScroll->setWidgetResizable(true);
    styleScrollArea(listScroll, this);
    listScroll->setWidget(listBox);
    // setWidget turns this fill on, so it is switched off afterwards to let the panel's colour
    // show through.
    listBox->setAutoFillBackground(false);
    auto* chapterPanel = new ObsidianSurface(listScroll);
    chapterPanel->setColor(TavixPalette::tavixSurfaceLow(this));
    chapterPanel->setBorderColor(colors::withAlpha(TavixPalette::tavixOutline(this), 0.5));
    chapterPanel->setPaddingPx(QMarginsF(14, 14, 14, 14));
    chapterPanel->setFixedWidth(250);
    row->addWidget(chapterPanel);

    // The canvas takes the width left by the fixed panels. A page 1200 wide leaves 1200 - 56 for
    // margins - 48 for gaps - 250 - 280 = 566, which also caps the story there.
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
    // Sessions goes through wrapSessionsFigure, so with 3 started and none completed this row says
    // 3, as the share text does.
    const std::pair<QString, QString> metrics[] = {
        {QStringLiteral("Focus time"), q(m.focusTimeLabel())},
        {QStringLiteral("Sessions"), QString::number(wrapSessionsFigure(m))},
        {QStringLiteral("Longest streak"), QString::number(m.longestStreakDays) + QStringLiteral("d")},
        {QStringLiteral("Peak window"), q(m.peakTimeLabel)}};
    for (const auto& [label, value] : metrics) {
        glance->addWidget(new KitText(label, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withSize(12).withColor(
                TavixPalette::tavixOnSurfaceVariant(w));
        }));
        glance->addSpacing(2);
        auto* v = new KitText(value, [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(
                TavixPalette::tavixOnSurface(w));
        });
        v->setMaxLines(2);
        // The value texts are kept in the order of metrics, so a value is known by its position: 0
        // is the focus time, 3 the peak window. Reordering the rows changes what each index means.
        glance_ << v;
        glance->addWidget(v);
        glance->addSpacing(18);
    }
    // Takes up the spare height and so pushes the closing hint to the bottom of the panel.
    glance->addStretch(1);
    auto* foot =
        new KitText(QStringLiteral("Use the chapter list to explore the story, then share the final card."),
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
    // The row gets all the height the header leaves, and the canvas derives its width from that
    // height.
    col->addLayout(row, 1);
    return page;
}

}  // namespace tavix
