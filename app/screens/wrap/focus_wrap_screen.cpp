/*
 * Loads the wrap of one period and turns it into a story of slides, with a loading view until the
 * figures arrive. load() is a coroutine: it computes and shows the wrap, then merges cloud
 * sessions and shows it again if some came in. Showing goes through rebuild(), which replaces the
 * old widgets with new ones made from model_, wide_ and index_ and carries the keyboard focus
 * over. A generation counter silences a load that a newer one has overtaken.
 */
#include "app/screens/wrap/focus_wrap_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QPainter>
#include <QVBoxLayout>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/wrap/intro_slide.h"
#include "app/screens/wrap/stat_slide.h"
#include "app/screens/wrap/story_pager.h"
#include "app/screens/wrap/story_progress.h"
#include "app/screens/wrap/summary_slide.h"
#include "app/screens/wrap/wrap_figures.h"
#include "app/screens/wrap/wrap_share_card.h"
#include "app/screens/wrap/wrap_style.h"
#include "app/services/database/database_service.h"
#include "app/theme/palette.h"
#include "app/widgets/loaders.h"
#include "app/widgets/share_card.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/focus_return.h"
#include "engine/ui/notice_host.h"
#include "engine/ui/router.h"

namespace tavix {

using namespace wrap;

namespace {

// Names the period for the empty wrap shown when the computation fails, from today's date. In
// March 2031 a month gives "Mar 2031" and a year gives "2031".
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

}  // namespace

// The holder, its layout and wide_ have to be ready before load(), because a QCoro task runs at
// once up to its first suspension and so calls rebuild() inside this constructor. A null provider
// is allowed: the wrap then counts an empty rule list.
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
        // A rule change rewrites the value and line of the rules slide in place, so the story is
        // not rebuilt and keeps its page. An entry is null once its slide was deleted.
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

// Overlapping loads are told apart by number: if the period changes while load 1 waits, load 2
// raises generation_ to 2, and load 1 finds that 1 no longer matches when it resumes and ends
// without replacing the model.
QCoro::Task<> FocusWrapScreen::load() {
    AliveGuard<FocusWrapScreen> alive(this);
    const std::uint64_t generation = ++generation_;
    // The alive test comes first so that generation_ is not read from a destroyed screen.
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
        // The merge starts once the first wrap is on screen, so a slow cloud does not hold the
        // page up. As loading_ is false by now, the rebuild() after it replaces the story
        // directly, with no loading view in between.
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

// index_ is left alone, so the new story opens on the slide the old one was on. Choosing the same
// period again also loads afresh.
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

// A hidden card, a missing model, an empty picture, a failed write or an exception each end in an
// empty result. The notice is announced only after the file is written.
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

// The slides come without a parent, so the caller has to place them in one. Their order fixes the
// page numbers, from the intro at 0 to the summary at 8.
QList<QWidget*> FocusWrapScreen::buildSlides(const FocusWrapModel& m) {
    rulesSlides_.clear();
    QList<QWidget*> out;
    auto* intro = new IntroSlide(m, period_, wide_);
    // This runs setPeriod() and, through load(), rebuild() while the chip is still handling its
    // click, so the old story has to outlive the call.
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
    out << stat(argb(0xFF001A50), argb(0xFF000D28), wrapSessionsLabel(m),
                QString::number(wrapSessionsFigure(m)), wrapSessionsLine(m), kBolt, argb(0xFF4D88FF), true);
    out << stat(argb(0xFF003030), argb(0xFF001818), QStringLiteral("POMODORO ROUNDS"),
                QString::number(m.pomodoroRounds), QStringLiteral("focus blocks locked in."), kLoop,
                argb(0xFF00C8BC));
    out << stat(argb(0xFF2A1A00), argb(0xFF120C00), QStringLiteral("LONGEST STREAK"),
                QString::number(m.longestStreakDays) + QStringLiteral("d"),
                QStringLiteral("consecutive days of focus."), kFlame, argb(0xFFFFD700));
    out << stat(argb(0xFF1A0038), argb(0xFF0D001C), QStringLiteral("PEAK FOCUS WINDOW"), q(m.peakTimeLabel),
                QStringLiteral("is when you perform best."), kSun, argb(0xFFC084FC));
    out << new ModeSlide(m);
    auto* summary = new SummarySlide(m);
    connect(summary, &SummarySlide::shareRequested, this, [this] { share(); });
    out << summary;
    return out;
}

// With index 2, the scope of page 2 turns active and the others inactive, which starts that
// slide's animation. The progress bar and the chapter rows follow the same number, so the rows
// must be in page order.
void FocusWrapScreen::indexChanged(int index) {
    index_ = index;
    if (!pager_) return;
    for (int i = 0; i < pager_->count(); ++i)
        if (auto* scope = qobject_cast<ActiveScope*>(pager_->page(i))) scope->setActive(i == index);
    if (auto* bar = dynamic_cast<StoryProgress*>(progress_.data())) bar->setCurrent(index, true);
    for (int i = 0; i < chapters_.size(); ++i) chapters_[i]->setChecked(i == index);
}

QWidget* FocusWrapScreen::buildStory() {
    return wide_ ? desktopWrap(*model_) : storyStack(*model_);
}

// The keyboard's place is read from the old story before the pointers into it are cleared.
// chapters_ and glance_ hold plain pointers that would dangle once that story is deleted, so they
// must be emptied before the new one is built.
void FocusWrapScreen::rebuild() {
    auto* l = static_cast<QVBoxLayout*>(contentHolder_->layout());
    QPointer<QWidget> old = content_;
    QWidget* focused = QApplication::focusWidget();
    std::optional<ui::FocusedControl> hadFocus = ui::FocusedControl::in(old);
    content_ = nullptr;
    pager_ = nullptr;
    progress_ = nullptr;
    closeButton_ = nullptr;
    headerShare_ = nullptr;
    chapters_.clear();
    glance_.clear();
    rulesSlides_.clear();
    if (loading_ || !model_) {
        content_ = new TavixLoadingView(QStringLiteral("BUILDING YOUR WRAP"),
                                        QStringLiteral("Crunching your focus story..."));
    } else {
        content_ = buildStory();
    }
    l->addWidget(content_);
    if (pager_) {
        pager_->jumpTo(index_);
        indexChanged(pager_->currentIndex());
        // The first page's slide is current from the start.
        if (auto* bar = dynamic_cast<StoryProgress*>(progress_.data())) bar->setCurrent(index_, false);
    }
    // The keyboard keeps its place in a story built again, also across the loading view of another
    // period; else the story that replaces the loading view on a shown page starts at its first
    // control (a page still opening gets it as it shows).
    const bool storyShown = !loading_ && model_;
    // A period chosen from the keyboard takes two rebuilds. The first, to the loading view, stores
    // the focused chip here; the second, to the new story, takes it back if nothing in the loading
    // view has the focus.
    if (hadFocus && !storyShown) focusedInStory_ = hadFocus;
    // False when a visible control outside this page has the keyboard, so a finished load does not
    // steal it.
    const bool focusHere = !focused || !focused->isVisible() || isAncestorOf(focused);
    if (storyShown && !hadFocus && focusedInStory_ && focusHere) hadFocus = focusedInStory_;
    if (storyShown) focusedInStory_.reset();
    if (hadFocus && storyShown) ui::keepFocusIn(*hadFocus, content_);
    if (old) {
        old->hide();
        // Deletion waits for the event loop, since a chip inside the old story may have started
        // this rebuild.
        old->deleteLater();
    }
    if (!hadFocus && isVisible() && focusHere)
        QTimer::singleShot(0, this, [this] { ui::focusFirstControl(ui::pageScopeOf(this)); });
}

// Only a switch between the two layouts needs new widgets. During loading just wide_ is stored,
// and the rebuild() that ends the load uses it.
void FocusWrapScreen::restyle() {
    const bool wide = r().useNavRail();
    if (wide != wide_) {
        wide_ = wide;
        if (model_ && !loading_) rebuild();
    }
    update();
}

// host_ sits in no layout, so it is sized by hand. A resize can also cross the limit between the
// two layouts, which restyle() checks.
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
