// Renders every kit component in both themes at a phone and a desktop size into
// $TAVIX_TEST_OUT/gallery/ for a person to look at, and checks on every rendering what a designer
// checks: no word cut in two, every text readable on what it is drawn on, scroll thumbs that can be
// seen, and a notice shown over a sheet that leaves the sheet's controls free.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QHBoxLayout>
#include <QHash>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "app/theme/app_theme.h"
#include "app/theme/colors.h"
#include "app/widgets/brand.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/fade_slide_in.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/responsive_columns.h"
#include "app/widgets/sync_overlay.h"
#include "app/widgets/text_field.h"
#include "engine/ui/fonts.h"
#include "engine/ui/media.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/overlay_host.h"
#include "tests/support/screenshot_dir.h"

namespace tavix {
namespace {

// Builds sample pages from the kit's widgets, shows each in a window, saves a picture of it and
// then measures the same window. The functions ending in Body return widget trees without a
// parent; a Shot puts such a tree into a scaffold, applies the theme and installs the overlay
// host. Shot::save waits for layout and entry movement to end, so it runs before checkDesign,
// which grabs its own image and compares widget geometry and colours with it. The Gallery
// parameters supply theme and size, and its fixture changes a process-wide animation switch that
// it has to restore.
QString outDir() {
    return testsupport::screenshotDir(QStringLiteral("gallery"));
}

// The layout is installed on the new widget first, so adding an item also makes that widget its
// parent, and the caller only has to place or delete the returned one. The stretch at the end
// takes the spare width, which keeps the items together at the left.
QWidget* row(const QList<QWidget*>& items, int spacing = 10) {
    auto* w = new QWidget();
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* i : items) l->addWidget(i);
    l->addStretch(1);
    return w;
}

// Ownership works as in row(), but no stretch is added, so items may use the full width and any
// spare height is shared among them.
QWidget* column(const QList<QWidget*>& items, int spacing = 12) {
    auto* w = new QWidget();
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (QWidget* i : items) l->addWidget(i);
    return w;
}

// The style is passed as a function of the widget because theme and text scale are looked up from
// where the widget sits, and the text has no parent yet when it is built here.
KitText* body(const QString& text) {
    return new KitText(text, [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodySmall.withColor(TavixPalette::tavixOnSurfaceVariant(w))
            .withSize(R::of(w).sp(14));
    });
}

QWidget* card(const QString& heading, const QString& title, QWidget* content) {
    auto* inner = column({new ObsidianSectionHeading(heading, title), content}, 14);
    return new ObsidianSurface(inner);
}

QWidget* surfacesBody() {
    // Tiles share their row equally.
    auto* tiles = new QWidget();
    auto* tilesRow = new QHBoxLayout(tiles);
    tilesRow->setContentsMargins(0, 0, 0, 0);
    tilesRow->setSpacing(10);
    for (auto* tile :
         {new ObsidianMetricTile(QStringLiteral("92"), QStringLiteral("Focus score"), colors::accent()),
          new ObsidianMetricTile(QStringLiteral("4h 10m"), QStringLiteral("Today"), colors::successGreen()),
          new ObsidianMetricTile(QStringLiteral("7"), QStringLiteral("Streak"), colors::secondaryBlue())})
        tilesRow->addWidget(tile, 1);
    // Long words: on a phone they shrink, never break.
    auto* moreTiles = new QWidget();
    auto* moreRow = new QHBoxLayout(moreTiles);
    moreRow->setContentsMargins(0, 0, 0, 0);
    moreRow->setSpacing(10);
    for (auto* tile :
         {new ObsidianMetricTile(QStringLiteral("12h 45m"), QStringLiteral("Distractions"),
                                 colors::dangerRed()),
          new ObsidianMetricTile(QStringLiteral("98%"), QStringLiteral("Consistency"),
                                 colors::successGreen()),
          new ObsidianMetricTile(QStringLiteral("21"), QStringLiteral("Longest streak"), colors::amber())})
        moreRow->addWidget(tile, 1);
    auto* chips = row(
        {new ObsidianChip(QStringLiteral("Strict"), colors::withAlpha(modeAccent("strict"), 0.16),
                          modeAccent("strict")),
         new ObsidianChip(QStringLiteral("gentle"), colors::withAlpha(modeAccent("gentle"), 0.16),
                          modeAccent("gentle")),
         new ObsidianChip(QStringLiteral("Beast"), modeAccent("beast"), readableOn(modeAccent("beast")))});
    // The values 0.64 and 0.3 are ordinary fractions; 1.4 lies above 1, so the picture also shows
    // what a bar does when it is asked for more than its full length.
    auto* bars = column({new ObsidianProgressBar(0.64), new ObsidianProgressBar(0.3, colors::successGreen()),
                         new ObsidianProgressBar(1.4)},
                        12);
    auto* filled = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("START FOCUS"));
    auto* outlined = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("LATER"));
    auto* text = new TavixButton(TavixButton::Kind::Text, QStringLiteral("DETAILS"));
    auto* disabled = new TavixButton(TavixButton::Kind::Filled, QStringLiteral("DISABLED"));
    // A disabled button is drawn for the eye only: checkDesign leaves disabled buttons out of its
    // contrast test.
    disabled->setEnabled(false);
    auto* field = new TavixTextField();
    field->setHint(QStringLiteral("Name your rule"));
    auto* secret = new TavixTextField();
    // Text is set as well, so the picture shows a masked value and not an empty field. checkDesign
    // still tests the hint colour of this field, because it asks the field for that colour and
    // does not read it from the picture.
    secret->setObscure(true);
    secret->setText(QStringLiteral("hunter22"));
    auto* buttons = new QWidget();
    auto* wrap = new WrapLayout(buttons);
    wrap->setSpacings(10, 10);
    for (QWidget* b : {static_cast<QWidget*>(filled), static_cast<QWidget*>(outlined),
                       static_cast<QWidget*>(text), static_cast<QWidget*>(disabled)})
        wrap->addWidget(b);
    auto* brand = row({new TavixBrandMark(48), new TavixBrandLockup(28)}, 14);
    auto* icons = row({new ObsidianIconButton(icons::arrowBack), new ObsidianIconButton(icons::settings),
                       new ObsidianIconButton(icons::shieldHalf), new ObsidianIconButton(icons::bullseye)},
                      8);
    // The text on the modes card contains tags on purpose, to show that they are drawn as
    // characters. Its 5400 are seconds, which is 90 minutes, so both sides of the equals sign can
    // be compared in the picture.
    QList<QWidget*> cards{
        card(QStringLiteral("TODAY"), QStringLiteral("Metric tiles"), column({tiles, moreTiles}, 10)),
        card(QStringLiteral("MODES"), QStringLiteral("Chips and accents"),
             column({chips, body(QStringLiteral("<b>plain</b> text stays plain: 1h 30m = ") +
                                 timerBreakDuration(5400))})),
        card(QStringLiteral("PROGRESS"), QStringLiteral("Progress bars"), bars),
        card(QStringLiteral("ACTIONS"), QStringLiteral("Buttons"), column({buttons, icons})),
        card(QStringLiteral("INPUT"), QStringLiteral("Text fields"), column({field, secret})),
        card(QStringLiteral("BRAND"), QStringLiteral("Word mark"), brand),
    };
    // The staggered wrapping is what gives this page entry movement, and Shot::save waits for it
    // to finish before it takes the picture.
    return new ResponsiveColumns(tavixStaggered(cards), 16);
}

QWidget* feedbackBody() {
    EmptyStateOptions full;
    full.icon = icons::inbox;
    full.title = QStringLiteral("No rules yet");
    full.message =
        QStringLiteral("Rules block apps and sites on a schedule. Create your first one to get started.");
    full.actionLabel = QStringLiteral("CREATE RULE");
    full.onAction = [] {};
    full.secondaryLabel = QStringLiteral("LEARN MORE");
    full.onSecondary = [] {};
    // The copy carries over both callbacks and every text, so each one that is not meant for the
    // compact form has to be overwritten below. Clearing actionLabel leaves onAction set, which
    // makes this a case of a callback without a label.
    EmptyStateOptions compact = full;
    compact.compact = true;
    compact.icon = icons::info;
    compact.title = QStringLiteral("Nothing blocked right now");
    compact.message = QStringLiteral("Your rules are outside their windows.");
    compact.actionLabel.clear();
    compact.secondaryLabel = QStringLiteral("VIEW RULES");
    QList<QWidget*> cards{
        card(QStringLiteral("LOADING"), QStringLiteral("Loaders"),
             row({new TavixLoader(22), new TavixLoader(48, QStringLiteral("Syncing")), new TavixLoader(64)},
                 24)),
        card(QStringLiteral("LOADING"), QStringLiteral("Loading view"),
             new TavixLoadingView(QStringLiteral("LOADING POOLS"),
                                  QStringLiteral("Fetching the latest leaderboard."), true)),
        card(QStringLiteral("PLACEHOLDER"), QStringLiteral("Skeletons"),
             column({new TavixSkeleton(3, 72, false), new TavixSkeleton(3, 64, true)})),
        card(QStringLiteral("EMPTY"), QStringLiteral("Empty states"),
             column({new TavixEmptyState(full), new TavixEmptyState(compact)})),
    };
    return new ResponsiveColumns(cards, 16);
}

// Sections in independent columns: on desktop widths each column scrolls on its own under the
// pinned header of its active section; below them everything stacks.
QWidget* columnsBody() {
    auto section = [](const QString& label, const QString& title, int cards) {
        QList<QWidget*> items;
        // Each arg() call fills the lowest numbered marker still left, so title, position and
        // count land in %1, %2 and %3. A title that held such a marker itself would shift the
        // later values.
        for (int i = 0; i < cards; ++i)
            items << new ObsidianSurface(
                body(QStringLiteral("%1, card %2 of %3. On desktop widths this column scrolls on its own.")
                         .arg(title)
                         .arg(i + 1)
                         .arg(cards)));
        // The heading is passed as a function, so the section can build a header whenever it needs
        // one, for instance the pinned one. The lambda copies label and title because it outlives
        // this call, whose reference parameters are gone by then.
        return new ResponsiveColumnSection(
            [label, title] { return new ObsidianSectionHeading(label, title); }, column(items));
    };
    // The final true, which the other two pages leave out, asks for independently scrolling
    // columns. The sections differ in length, 4, 3, 4 and 3 cards, so the columns do not all end
    // at the same height.
    return new ResponsiveColumns({section(QStringLiteral("TODAY"), QStringLiteral("Sessions"), 4),
                                  section(QStringLiteral("RULES"), QStringLiteral("Active rules"), 3),
                                  section(QStringLiteral("WEEK"), QStringLiteral("This week"), 4),
                                  section(QStringLiteral("POOLS"), QStringLiteral("Focus pools"), 3)},
                                 16, true);
}

// The colour that covers most of a rectangle of the image.
QColor dominantColor(const QImage& img, const QRect& area) {
    // Counting pixels finds the background because a text's strokes cover less of its rectangle
    // than the fill does, and their smoothed edges spread over many shades. In a rectangle of 100
    // by 20 with 300 text pixels, the fill still has 1700. The rectangle is read as image pixels
    // while callers pass window coordinates, so the two agree at a device pixel ratio of 1.
    QHash<QRgb, int> counts;
    // Clipping keeps pixel() inside the image. If nothing is left, neither loop runs and the
    // result is black. The alpha bits are forced on while counting, so equal colours are not
    // counted apart because of their alpha.
    const QRect r = area & img.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xFF000000u];
    QRgb best = 0;
    int most = -1;
    // The comparison is strict, so of two equally frequent colours the one the hash happens to
    // visit first wins. That order is not fixed, and callers must not depend on it.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), best = it.key();
    return QColor::fromRgb(best);
}

// QFont reports a pixel size of -1 when the font was set in points. Points are then converted at
// 96 dots per inch, so 12 points give 16 pixels.
double pixelsOf(const QFont& f) {
    return f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 4.0 / 3.0;
}

// A widget that is partly scrolled out or clipped by a parent has a visible region smaller than
// its rectangle. Its pixels in the picture would then belong partly to something else, so the
// colour checks take only widgets that pass this test.
bool fullyVisible(const QWidget* w) {
    return w->isVisible() && w->width() > 0 && w->height() > 0 && w->visibleRegion() == QRegion(w->rect());
}

// What a designer checks on a rendering. Within `scope` (default: the whole window) when an
// overlay covers the rest with its barrier.
void checkDesign(QWidget* window, const QString& shot, QWidget* scope = nullptr) {
    SCOPED_TRACE(shot.toStdString());
    // The scope only limits which widgets are looked up. The picture is still of the whole window,
    // so every position below is mapped to the window and not to the scope.
    QWidget* root = scope ? scope : window;
    // Layouts still pending on a loaded machine settle first (a text cut off for good stays so).
    auto cutOff = [root] {
        // A wrapped text needs heightForWidth() pixels at its present width; if it has fewer, its
        // last lines are cut off. Empty and hidden texts are passed over because they would keep
        // the wait going for nothing.
        for (ui::PlainText* t : root->findChildren<ui::PlainText*>())
            if (t->isVisible() && t->wordWrap() && !t->text().isEmpty() && t->width() > 0 &&
                t->height() < t->heightForWidth(t->width()))
                return true;
        return false;
    };
    (void)QTest::qWaitFor(
        [&] {
            // Layout requests are posted events, so they are delivered before each look at the
            // heights. The result of the wait is dropped on purpose: after three seconds the
            // checks below run anyway and name the text that is still cut off.
            QCoreApplication::sendPostedEvents();
            return !cutOff();
        },
        3000);
    // The picture is taken after the wait, so its pixels match the geometry read from the widgets
    // below.
    const QImage img = window->grab().toImage();
    // Texts under a notice are not what the reader sees there.
    std::vector<std::pair<QWidget*, QRect>> notices;
    for (ui::NoticeHost* h : window->findChildren<ui::NoticeHost*>())
        if (QWidget* n = h->current(); n && n->isVisible())
            notices.emplace_back(n, QRect(n->mapTo(window, QPoint(0, 0)), n->size()));
    auto underNotice = [&](QWidget* w) {
        // Any overlap is enough, because the notice's pixels could then outnumber those of the
        // real background. The notice itself and everything inside it are exempt, so its own text
        // and button are still checked.
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        return std::any_of(notices.begin(), notices.end(), [&](const auto& n) {
            return n.first != w && !n.first->isAncestorOf(w) && n.second.intersects(r);
        });
    };
    for (ui::PlainText* t : root->findChildren<ui::PlainText*>()) {
        // Only texts that cannot be measured are skipped here. A disabled, covered or half
        // scrolled-out text still gets the word and height checks, and is left out of the colour
        // check further down.
        if (!t->isVisible() || t->text().isEmpty() || t->width() <= 0) continue;
        SCOPED_TRACE(t->text().toStdString());
        // A word is never cut in two.
        EXPECT_FALSE(t->breaksInsideWordAtWidth(t->width()));
        // Nor cut off at the bottom.
        if (t->wordWrap()) {
            EXPECT_GE(t->height(), t->heightForWidth(t->width())) << "width " << t->width();
        }
        // Readable on what lies behind it.
        if (!fullyVisible(t) || !t->isEnabled() || underNotice(t)) continue;
        const QRect area(t->mapTo(window, QPoint(0, 0)), t->size());
        const QColor bg = dominantColor(img, area);
        // A text may shrink to fit its width, so the contrast target is taken from the font it has
        // at this width and not from the one it was given.
        const QFont f = t->fontForWidth(t->width());
        // The text colour may be translucent. Laying it over the background first gives the colour
        // the reader sees, which is the one to compare.
        const QColor fg = colors::composite(t->color(), bg);
        // The target depends on the size and weight of the font. The 0.01 allows for rounding:
        // with a target of 4.5, a contrast of 4.49 passes.
        EXPECT_GE(colors::contrast(fg, bg), colors::textContrastTarget(pixelsOf(f), f.weight()) - 0.01)
            << "text " << fg.name().toStdString() << " on " << bg.name().toStdString();
    }
    for (TavixButton* b : root->findChildren<TavixButton*>()) {
        // Despite its name, currentText() supplies a colour, as its use in composite() shows. The
        // target comes from the button, which knows how its label is drawn.
        if (!fullyVisible(b) || !b->isEnabled() || underNotice(b)) continue;
        SCOPED_TRACE(b->accessibleName().toStdString());
        const QColor bg = dominantColor(img, QRect(b->mapTo(window, QPoint(0, 0)), b->size()));
        EXPECT_GE(colors::contrast(colors::composite(b->currentText(), bg), bg),
                  b->labelContrastTarget() - 0.01)
            << "label on " << bg.name().toStdString();
    }
    for (TavixTextField* field : root->findChildren<TavixTextField*>()) {
        if (!field->isVisible()) continue;
        // The fill comes from the palette and not from the picture, so being visible is enough
        // here: disabled fields and fields partly scrolled out are tested too.
        const QColor fill = TavixPalette::tavixSurfaceLow(field);
        EXPECT_GE(colors::contrast(field->hintColor(), fill), 4.5);
        // A hint does not look like typed text.
        EXPECT_GE(colors::contrast(field->hintColor(), TavixPalette::tavixOnSurface(field)), 1.6);
    }
    // Every scroll thumb can be seen (3:1 on what lies beside it).
    for (QScrollBar* bar : root->findChildren<QScrollBar*>()) {
        // A bar whose maximum does not exceed its minimum has nothing to scroll and no thumb to
        // judge. Horizontal bars are passed over, since the scan below runs from top to bottom.
        if (!fullyVisible(bar) || bar->maximum() <= bar->minimum() || bar->orientation() != Qt::Vertical)
            continue;
        const QRect area(bar->mapTo(window, QPoint(0, 0)), bar->size());
        // The two leftmost pixel columns stand for the background, which holds as long as the
        // thumb is drawn clear of the bar's left edge.
        const QColor bg = dominantColor(img, QRect(area.left(), area.top(), 2, area.height()));
        // Starts at 1, the contrast of two equal colours. The loop walks down the middle of the
        // bar in steps of two pixels and keeps the strongest contrast, so a bar where no thumb
        // stands out ends near 1 and fails the 3.0.
        double best = 1;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            best = std::max(best, colors::contrast(img.pixelColor(area.center().x(), y), bg));
        EXPECT_GE(best, 3.0) << "scroll thumb at x " << area.center().x();
    }
}

// The window is a member and owns the page through Qt's parent relation, so page is a plain
// pointer that is valid only as long as the Shot lives.
struct Shot {
    QWidget window;
    ObsidianScaffold* page = nullptr;
    Shot(const ThemeData& theme, QSize size, QWidget* content, const QString& eyebrow, const QString& title) {
        window.resize(size);
        Theme::apply(&window, theme);
        ui::MediaInfo::instance().watchWindow(&window);
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        page = new ObsidianScaffold(eyebrow, title, content);
        page->setSubtitle(QStringLiteral("Every component of the kit, in both themes."));
        page->setLeading(new ObsidianIconButton(icons::arrowBack));
        page->setActions({new ObsidianIconButton(icons::refresh), new ObsidianIconButton(icons::moreVert)});
        page->setScrollOnDesktop(true);
        l->addWidget(page);
        // Sheets and dialogs are opened later through the page and find their host from there, so
        // the host is installed before any test code runs.
        ui::OverlayHost::install(&window);
        window.show();
        settle();
    }
    // The first wait lets show and resize events arrive. The broadcast then tells the widgets
    // about the window they are in, which can post new layout requests; these are sent at once and
    // get a second wait to take effect.
    void settle() {
        QTest::qWait(30);
        QCoreApplication::sendPostedEvents();
        ui::MediaInfo::broadcast(&window);
        QCoreApplication::sendPostedEvents();
        QTest::qWait(30);
    }
    // Returns whether the picture was written. If the cards never finish entering, that is
    // reported as a failure of its own but the picture is still saved, so there is something to
    // look at.
    bool save(const QString& name) {
        settle();
        // Every staggered card has entered.
        EXPECT_TRUE(QTest::qWaitFor(
            [this] {
                // A page without such wrappers has nothing to wait for and passes at the first
                // look.
                for (auto* f : window.findChildren<TavixFadeSlideIn*>())
                    if (!f->finished()) return false;
                return true;
            },
            5000));
        QTest::qWait(100);
        QCoreApplication::sendPostedEvents();
        const QString path = outDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        return window.grab().save(path);
    }
};

// The theme is a plain word compared with "light"; any other word gives the dark theme. It also
// becomes part of picture and test names, so it has to stay a simple word.
struct GalleryCase {
    const char* theme;
    QSize size;
};

class Gallery : public ::testing::TestWithParam<GalleryCase> {
  protected:
    void SetUp() override {
        // The switch belongs to the whole process, so TearDown turns it on again for the tests
        // that follow in the same program.
        ui::MediaInfo::instance().setAnimationsEnabled(false);
        ui::FontSet::ensureLoaded();
    }
    void TearDown() override { ui::MediaInfo::instance().setAnimationsEnabled(true); }
    ThemeData theme() const {
        return QString::fromLatin1(GetParam().theme) == QLatin1String("light") ? AppTheme::lightTheme()
                                                                               : AppTheme::darkTheme();
    }
    // For the first case tag("surfaces") gives surfaces_dark_390x844. Theme and size are both in
    // the name because all cases write into one folder and would overwrite each other's pictures.
    QString tag(const char* what) const {
        return QStringLiteral("%1_%2_%3x%4")
            .arg(QLatin1String(what), QLatin1String(GetParam().theme))
            .arg(GetParam().size.width())
            .arg(GetParam().size.height());
    }
};

TEST_P(Gallery, RendersEveryComponent) {
    {
        // Each block has its own window, which is destroyed at the closing brace with its overlays
        // and notices, so nothing from one page appears on the next.
        Shot s(theme(), GetParam().size, surfacesBody(), QStringLiteral("COMPONENT KIT"),
               QStringLiteral("Surfaces"));
        EXPECT_TRUE(s.save(tag("surfaces")));
        checkDesign(&s.window, tag("surfaces"));
        showTavixSnack(s.page->body(), QStringLiteral("Couldn't sync your sessions."), [] {});
        EXPECT_TRUE(s.save(tag("snack")));
        checkDesign(&s.window, tag("snack"));
    }
    {
        Shot s(theme(), GetParam().size, feedbackBody(), QStringLiteral("COMPONENT KIT"),
               QStringLiteral("Feedback"));
        EXPECT_TRUE(s.save(tag("feedback")));
        checkDesign(&s.window, tag("feedback"));
        ConfirmSheetOptions o;
        o.title = QStringLiteral("Delete account");
        o.message = QStringLiteral(
            "This removes your sessions, rules and streaks from every device. Type DELETE to confirm.");
        o.hint = QStringLiteral("DELETE");
        o.confirmLabel = QStringLiteral("DELETE ACCOUNT");
        o.destructive = true;
        // The comparison is exact, so "delete" in small letters is refused.
        o.isValid = [](const QString& t) { return t == QLatin1String("DELETE"); };
        showTavixConfirmSheet(s.page, o);
        EXPECT_TRUE(s.save(tag("confirm_sheet")));
        // The sheet serves as the scope of the checks, since its barrier dims the page behind it,
        // and as the starting point of the next notice. The pointer is of use only until
        // dismissAll() below.
        QWidget* sheet = ui::OverlayHost::of(s.page)->topContent();
        checkDesign(&s.window, tag("confirm_sheet"), sheet);
        // A notice from the page while the sheet stays open is drawn above the sheet, clear of its
        // buttons and its field, also when it waits for its action.
        showTavixSnack(sheet, QStringLiteral("Couldn't save. Try again."), [] {});
        EXPECT_TRUE(s.save(tag("confirm_sheet_snack")));
        // The notice was asked for from the sheet but is looked up in the page's host, which
        // checks that it went there. The ASSERT leaves the test if there is none, before current()
        // is used.
        auto* notices = ui::NoticeHost::of(s.page->body());
        ASSERT_TRUE(notices && notices->current());
        const QRect notice(notices->current()->mapTo(&s.window, QPoint(0, 0)), notices->current()->size());
        // Looks at buttons, whatever their focus policy, and at everything else that can take
        // focus, which brings in the part of the text field that is typed into. Labels and plain
        // containers may lie under the notice.
        for (QWidget* control : sheet->findChildren<QWidget*>()) {
            if (!control->isVisible() ||
                (!qobject_cast<QAbstractButton*>(control) && control->focusPolicy() == Qt::NoFocus))
                continue;
            const QRect r(control->mapTo(&s.window, QPoint(0, 0)), control->size());
            // Rectangles that only touch do not intersect: a notice whose last row is 99 and a
            // control that begins at row 100 pass.
            EXPECT_FALSE(notice.intersects(r))
                << control->metaObject()->className() << " " << control->accessibleName().toStdString();
        }
        checkDesign(&s.window, tag("confirm_sheet_snack"), sheet);
        // The notice and the sheet go before the dialog opens, so neither is in its picture and
        // topContent() below returns the dialog.
        notices->hideCurrent();
        ui::OverlayHost::of(s.page)->dismissAll();
        showTavixDialog(s.page, [] {
            auto* text = column(
                {new ObsidianSectionHeading(QStringLiteral("PAUSE"), QStringLiteral("Pause this rule?")),
                 body(QStringLiteral("Blocking stops until you resume it.")),
                 row({new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("CANCEL")),
                      new TavixButton(TavixButton::Kind::Filled, QStringLiteral("PAUSE"))})});
            return new ObsidianSurface(text);
        });
        EXPECT_TRUE(s.save(tag("dialog")));
        checkDesign(&s.window, tag("dialog"), ui::OverlayHost::of(s.page)->topContent());
    }
    {
        Shot s(theme(), GetParam().size, columnsBody(), QStringLiteral("COMPONENT KIT"),
               QStringLiteral("Columns"));
        // The Shot lets the whole page scroll at desktop sizes. That is turned off here so that
        // the columns get a fixed height and scroll on their own.
        s.page->setScrollOnDesktop(false);
        EXPECT_TRUE(s.save(tag("columns")));
        checkDesign(&s.window, tag("columns"));
        // Scrolled to its end, a desktop column pins the header of the section now at its top.
        if (auto* first = s.window.findChild<IndependentColumn*>()) {
            // Only the first column found is scrolled. Where the sections are stacked there is no
            // such column, and the columns_scrolled picture is not made.
            QScrollBar* bar = first->list()->verticalScrollBar();
            bar->setValue(bar->maximum());
            EXPECT_TRUE(s.save(tag("columns_scrolled")));
            checkDesign(&s.window, tag("columns_scrolled"));
        }
    }
    {
        // The sync overlay fills a bare window without scaffold or overlay host. checkDesign copes
        // with that: it finds no notice host, so it treats no text as covered.
        QWidget window;
        window.resize(GetParam().size);
        Theme::apply(&window, theme());
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        QList<TavixSyncStep> steps{{QStringLiteral("Signing in")},
                                   {QStringLiteral("Restoring your data")},
                                   {QStringLiteral("Preparing your workspace")}};
        l->addWidget(new TavixSyncOverlay(
            QStringLiteral("SYNCING ACCOUNT"), QStringLiteral("Getting things ready"),
            QStringLiteral("We are bringing your sessions, rules and streaks to this device."), steps, 1,
            QStringLiteral("Check your inbox to verify your e-mail."), true));
        window.show();
        QTest::qWait(30);
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(
            window.grab().save(outDir() + QLatin1Char('/') + tag("sync_overlay") + QStringLiteral(".png")));
        checkDesign(&window, tag("sync_overlay"));
    }
}

// Test names come out like dark_390. GoogleTest accepts only letters, digits and underscores there
// and needs each name once, so a new case with a theme and width already in the list also needs
// the height in its name.
INSTANTIATE_TEST_SUITE_P(
    Kit, Gallery,
    ::testing::Values(GalleryCase{"dark", QSize(390, 844)}, GalleryCase{"light", QSize(390, 844)},
                      GalleryCase{"dark", QSize(1280, 720)}, GalleryCase{"light", QSize(1280, 720)}),
    [](const ::testing::TestParamInfo<GalleryCase>& info) {
        return std::string(info.param.theme) + "_" + std::to_string(info.param.size.width());
    });

}  // namespace
}  // namespace tavix
