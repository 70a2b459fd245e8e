/*
 * Lists an organisation's sessions as clickable rows and carries a new session from the wizard to
 * its detail page. The first time the section is shown, load() fetches the list into sessions_ and
 * rebuild() derives the rows, the overlap note, the skeleton and the empty text from it. Opening a
 * session pushes a page, and when that page closes the list is loaded again. Creation waits for
 * the wizard, the two service calls and a fresh load before it opens the result. Since the widget
 * may be destroyed during such a wait, the coroutines check a QPointer on resuming before they
 * touch a member.
 */
#include "app/screens/managed/events_section.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/common/current_mode.h"
#include "app/screens/managed/event_detail_screen.h"
#include "app/screens/managed/managed_session_builder.h"
#include "app/services/managed/managed_mode_service.h"
#include "app/theme/colors.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

constexpr ui::IconGlyph kEvent{0xe878};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The overlap note: its text on an accent-tinted fill.
class TintNote : public KitWidget, public KitFill {
  public:
    // The layout takes the text as a child of the note, while the section keeps its own pointer to
    // change the wording later. The icon is aligned to the top so that it stays beside the first
    // line when the text wraps.
    explicit TintNote(KitText* text) {
        auto* l = new QHBoxLayout(this);
        const int pad = int(R::of(this).dp(14));
        l->setContentsMargins(pad, int(R::of(this).dp(12)), pad, int(R::of(this).dp(12)));
        l->setSpacing(int(R::of(this).dp(10)));
        auto* icon = new ui::IconView(icons::info, R::of(this).dp(18));
        icon->setColor(currentModeAccent());
        l->addWidget(icon, 0, Qt::AlignTop);
        l->addWidget(text, 1);
    }
    // Gives the tint blended over what lies behind the parent, which is the colour as it is seen,
    // whereas paintEvent() lays down the tint alone.
    QColor kitFill() const override {
        return colors::composite(TavixPalette::tavixTint(this, currentModeAccent()),
                                 backgroundBehind(parentWidget()));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(TavixPalette::tavixTintBorder(this, currentModeAccent()), 1));
        p.setBrush(TavixPalette::tavixTint(this, currentModeAccent()));
        const double radius = R::of(this).dp(10);
        // A one-pixel pen is centred on its path. Moving each edge in by half a pixel makes the
        // stroke cover exactly the outermost pixel row instead of being cut off at the widget's
        // border.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
};

// A text button with a leading plus, in the accent (a readable shade of it on light pages).
class AddTextButton : public QAbstractButton {
  public:
    explicit AddTextButton(const QString& label) {
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The width adds up the offsets used in paintEvent(): 12 before the icon, 18 for it, 6 of gap
    // and 12 after the text, so 48 dp plus the label. Change both places together or the label is
    // clipped or off balance.
    QSize sizeHint() const override {
        const R m = R::of(this);
        return {QFontMetrics(labelFont()).horizontalAdvance(text()) + int(m.dp(18 + 6 + 24)), int(m.dp(40))};
    }

  protected:
    // Shared by sizeHint() and paintEvent(), so that the label is measured in the font it is drawn
    // with.
    QFont labelFont() const { return TextStyle{TextStyle::Family::Manrope, R::of(this).sp(15), 800}.font(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const R m = R::of(this);
        const QFont f = labelFont();
        const QColor colour = readableTextColor(this, currentModeAccent(), f.pixelSize(), 800);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(colour, 0.08));
            p.drawRoundedRect(QRectF(rect()), m.dp(8), m.dp(8));
        }
        const double icon = m.dp(18);
        ui::paintIcon(p, QRectF(m.dp(12), 0, icon, height()), icons::add, icon, colour);
        p.setFont(f);
        p.setPen(colour);
        // The rectangle reaches past the right edge, which does no harm because the text is
        // left-aligned and just the start position counts.
        p.drawText(QRectF(m.dp(12) + icon + m.dp(6), 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
    }
    bool event(QEvent* e) override {
        // The hover fill depends on underMouse(), so both entering and leaving have to schedule a
        // repaint.
        if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
        return QAbstractButton::event(e);
    }
};

}  // namespace

// ---- EventRow

EventRow::EventRow(const OrgEvent& event, bool active, QWidget* parent)
    : QAbstractButton(parent), event_(event), active_(active) {
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("EventRow"));
    setAccessibleName(q(event.name));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    const R m = R::of(this);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(int(m.dp(8)), int(m.dp(10)), int(m.dp(8)), int(m.dp(10)));
    h->setSpacing(int(m.dp(14)));
    auto* icon = new ui::IconView(kEvent, m.dp(22));
    icon->setColor(currentModeAccent());
    h->addWidget(icon, 0, Qt::AlignVCenter);
    auto* texts = new QWidget;
    texts->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = new QVBoxLayout(texts);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(int(m.dp(3)));
    title_ = shieldTitle(q(event.name), 15, 700);
    // The style holds the active flag by value, so a row keeps the status it was built with. A
    // session that starts or ends in the meantime changes its look when rebuild() makes new rows.
    subtitle_ = new KitText(EventsSection::subtitleFor(event, active), [active](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,
                         R::of(w).sp(13),
                         active ? 700 : 500,
                         0,
                         1.3,
                         active ? colors::successGreen() : TavixPalette::tavixOnSurfaceVariant(w)};
    });
    subtitle_->setWordWrap(true);
    v->addWidget(title_);
    v->addWidget(subtitle_);
    h->addWidget(texts, 1);
    auto* chevron = new ui::IconView(icons::chevronRight, m.dp(20));
    chevron->setColor(TavixPalette::tavixOnSurfaceVariant(this));
    h->addWidget(chevron, 0, Qt::AlignVCenter);
    // Mouse events pass through the children to the button, which makes the whole row one click
    // target. The attribute on the text container also covers the title and subtitle inside it.
    for (QWidget* w : {static_cast<QWidget*>(icon), texts, static_cast<QWidget*>(chevron)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString EventRow::title() const {
    return title_->text();
}
QString EventRow::subtitle() const {
    return subtitle_->text();
}

QSize EventRow::sizeHint() const {
    return layout()->sizeHint();
}
// The subtitle wraps, so a narrower row may need more height. The layout works it out, and
// hasHeightForWidth() tells the parent layout to ask.
int EventRow::heightForWidth(int w) const {
    return layout()->heightForWidth(w);
}

// Draws just the hover fill; the child widgets paint the icon, texts and chevron on top of it.
void EventRow::paintEvent(QPaintEvent*) {
    if (!underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(TavixPalette::tavixOnSurface(this), 0.05));
    p.drawRoundedRect(QRectF(rect()), R::of(this).dp(8), R::of(this).dp(8));
}

bool EventRow::event(QEvent* e) {
    if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) update();
    return QAbstractButton::event(e);
}

// ---- EventsSection

QString EventsSection::subtitleFor(const OrgEvent& event, bool active) {
    // Zero counts are written out too: an active session with 3 apps and no sites ends in "3 apps
    // · 0 websites".
    const QString dot = QStringLiteral(" \u00b7 ");
    return (active ? QStringLiteral("Active now") : QStringLiteral("Scheduled")) + dot +
           q(event.scheduleLabel()) + dot + QString::number(event.blockedApps.size()) +
           QStringLiteral(" apps") + dot + QString::number(event.blockedSites.size()) +
           QStringLiteral(" websites");
}

std::pair<std::optional<DateTime>, std::optional<DateTime>> EventsSection::rangeInstants(
    const ManagedSessionDraft& draft) {
    // Both ends are set or both are missing. The end is the last second of the last day, so that
    // day counts in full: a range from 5 May to 5 May runs from 00:00:00 to 23:59:59.
    if (!draft.dateRange) return {std::nullopt, std::nullopt};
    const QDate first = draft.dateRange->first, last = draft.dateRange->second;
    return {DateTime::local(first.year(), first.month(), first.day(), 0, 0, 0),
            DateTime::local(last.year(), last.month(), last.day(), 23, 59, 59)};
}

OrgEvent EventsSection::sessionToOpen(const std::vector<OrgEvent>& reloaded, const OrgEvent& created,
                                      const ManagedSessionDraft& draft, bool policyWritten) {
    auto it =
        std::find_if(reloaded.begin(), reloaded.end(), [&](const OrgEvent& e) { return e.id == created.id; });
    // The reloaded entry wins because it is what the service now holds, policy included.
    if (it != reloaded.end()) return *it;
    // The draft's rules were not saved, so they are not merged in; the page then shows the session
    // as it was created.
    if (!policyWritten) return created;
    // The save succeeded but the reloaded list lacks the session, so its state is pieced together:
    // identity and dates from the created session, days, hours and blocklists from the draft.
    // Fields not set here keep their defaults.
    OrgEvent local;
    local.id = created.id;
    local.orgId = created.orgId;
    local.name = created.name;
    local.startsAt = created.startsAt;
    local.endsAt = created.endsAt;
    local.enrollCode.clear();
    // Matches the enabled flag that createEvent() passes to updateSessionPolicy().
    local.enabled = true;
    local.days = draft.days;
    local.startTime = draft.startTime;
    local.endTime = draft.endTime;
    local.blockedApps = draft.blockedApps;
    local.blockedSites = draft.blockedSites;
    return local;
}

// Builds the fixed widgets once and leaves the skeleton as the visible body; note, empty text and
// list stay hidden until rebuild() decides. Nothing is queried here, that waits for the first
// show. The provider is held by reference, so it must outlive the section.
EventsSection::EventsSection(std::string orgId, std::string orgName, std::string orgEnrollCode,
                             ManagedModeProvider& state, QWidget* parent)
    : KitWidget(parent),
      orgId_(std::move(orgId)),
      orgName_(std::move(orgName)),
      orgEnrollCode_(std::move(orgEnrollCode)),
      state_(state) {
    setObjectName(QStringLiteral("EventsSection"));
    const R m = r();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(int(m.dp(12)));

    auto* header = new QWidget;
    header->setAttribute(Qt::WA_TranslucentBackground);
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(shieldTitle(QStringLiteral("Sessions"), 18, 800), 1, Qt::AlignVCenter);
    auto* add = new AddTextButton(QStringLiteral("New session"));
    connect(add, &QAbstractButton::clicked, this,
            [this] { fireAndForget(createEvent(), "[Events] createEvent"); });
    add->setObjectName(QStringLiteral("NewSession"));
    newSession_ = add;
    hl->addWidget(add, 0, Qt::AlignVCenter);
    col->addWidget(header);

    noteText_ = shieldText(QString(), 13);
    noteText_->setObjectName(QStringLiteral("OverlapText"));
    noteText_->setStyleFn([](const QWidget* w) {
        return TextStyle{TextStyle::Family::Manrope,     R::of(w).sp(13), 600, 0, 1.35,
                         TavixPalette::tavixOnSurface(w)};
    });
    note_ = new TintNote(noteText_);
    note_->setObjectName(QStringLiteral("OverlapNote"));
    note_->hide();
    col->addWidget(note_);

    skeleton_ = new TavixSkeleton(3, 56);
    col->addWidget(skeleton_);
    empty_ = shieldText(
        QStringLiteral("No sessions yet \u2014 a class, an exam, an event. Create one to check people "
                       "in with QR codes."),
        14);
    empty_->setObjectName(QStringLiteral("EventsEmpty"));
    empty_->hide();
    col->addWidget(empty_);
    // The rows live in a container of their own, so rebuild() can clear its layout without
    // touching the header or the note.
    list_ = new QWidget;
    list_->setAttribute(Qt::WA_TranslucentBackground);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(int(m.dp(2)));
    list_->hide();
    col->addWidget(list_);
    // Takes up spare height, which keeps the content at the top when the section is taller than it
    // needs.
    col->addStretch(1);
}

EventsSection::~EventsSection() = default;

void EventsSection::showEvent(QShowEvent* e) {
    KitWidget::showEvent(e);
    // Qt sends a show event each time the widget reappears, for instance after a page that covered
    // it. The flag limits this load to the first one; later loads follow a closed detail page or a
    // creation.
    if (started_) return;
    started_ = true;
    fireAndForget(load(), "[Events] load");
}

// Follows the layout order, so after a rebuild the row at index i belongs to sessions_[i].
QList<EventRow*> EventsSection::rows() const {
    QList<EventRow*> out;
    for (int i = 0; i < listLayout_->count(); ++i)
        if (auto* row = qobject_cast<EventRow*>(listLayout_->itemAt(i)->widget())) out << row;
    return out;
}

void EventsSection::rebuild() {
    // Activity depends on the clock, so it is read once per session and kept by index. The count
    // in the note and the look of the rows then agree even if a session starts during the rebuild.
    std::vector<bool> active;
    int activeCount = 0;
    for (const OrgEvent& e : sessions_) {
        active.push_back(e.isActiveNow());
        if (active.back()) ++activeCount;
    }
    // A single active session overlaps with nothing, so the note needs at least two.
    note_->setVisible(activeCount > 1);
    if (activeCount > 1)
        noteText_->setText(
            QString::number(activeCount) +
            QStringLiteral(" sessions overlap now. Their app and website blocklists are combined "
                           "automatically."));
    // loading_ starts true and is cleared by the first answer for good. The skeleton therefore
    // belongs to the first load; later ones leave the old rows up until the new list arrives.
    skeleton_->setVisible(loading_);
    empty_->setVisible(!loading_ && sessions_.empty());
    // takeAt() hands the layout item to the caller, and deleting the item does not delete its
    // widget, so each needs its own clean-up.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once so that old rows don't show among the new ones, but deleted later so
            // that an event handler still running in a row can finish.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (size_t i = 0; i < sessions_.size(); ++i) {
        auto* row = new EventRow(sessions_[i], active[i]);
        // Captured as a copy, because load() replaces sessions_ and a reference into the old
        // vector would dangle.
        const OrgEvent event = sessions_[i];
        connect(row, &QAbstractButton::clicked, this, [this, event] { openEvent(event); });
        listLayout_->addWidget(row);
    }
    list_->setVisible(!loading_ && !sessions_.empty());
    updateGeometry();
}

QCoro::Task<> EventsSection::load() {
    QPointer<EventsSection> self(this);
    std::string orgId = orgId_;
    auto listed = ManagedEventsService::listEvents(orgId);
    std::vector<OrgEvent> result = co_await listed;
    // Also awaited by createEvent(), which reads sessions_ straight afterwards; the list must
    // therefore be stored before this coroutine ends.
    if (!self) co_return;
    sessions_ = std::move(result);
    loading_ = false;
    rebuild();
}

void EventsSection::openEvent(const OrgEvent& event) {
    openEvent(event, QString());
}

void EventsSection::openEvent(const OrgEvent& event, const QString& notice) {
    ui::Router* router = ui::Router::of(this);
    // Without a router nothing opens. The page is created after this check, so none is left
    // without an owner.
    if (!router) return;
    auto* page = new EventDetailScreen(event, orgName_, orgEnrollCode_, state_);
    QPointer<EventsSection> self(this);
    // Whatever the page returns is ignored: the list is loaded again in any case, so that changes
    // made there show in the rows.
    router->pushPage(page, {}, this).then([self](const std::optional<QVariant>&) {
        if (self) fireAndForget(self->load(), "[Events] load");
    });
    // A notice given on the way would lie under the page that now covers the section.
    if (!notice.isEmpty()) {
        QPointer<QWidget> shown(page);
        // Runs on the next turn of the event loop, once the push has returned. With the page as
        // context object, Qt drops the call if the page is destroyed first.
        QTimer::singleShot(0, page, [shown, notice] {
            if (shown) showTavixSnack(shown, notice);
        });
    }
}

void EventsSection::toast(const QString& text) {
    showTavixSnack(this, text);
}

// Creating takes two service calls: the first stores name and dates, the second the weekdays,
// hours and blocklists. A session can thus exist without its rules, and that case is reported
// separately from a failed creation.
QCoro::Task<> EventsSection::createEvent() {
    QPointer<EventsSection> self(this);
    ui::Router* router = ui::Router::of(this);
    if (!router) co_return;
    ui::Future<QVariant> closed = router->pushPage(new ManagedSessionBuilder(), {}, this);
    const std::optional<QVariant> result = co_await closed;
    // Closing the wizard without a draft ends the creation silently, before anything is sent.
    if (!self || !result || !result->canConvert<ManagedSessionDraft>()) co_return;
    const ManagedSessionDraft draft = result->value<ManagedSessionDraft>();
    const auto [startsAt, endsAt] = rangeInstants(draft);
    try {
        auto creating = ManagedEventsService::createEvent(orgId_, draft.name, startsAt, endsAt);
        const std::optional<OrgEvent> created = co_await creating;
        if (!self) co_return;
        // The policy call needs the new session's id, so there is nothing to go on with here.
        if (!created) {
            toast(QStringLiteral(
                "Couldn't create the session. Check your connection, then click New session to try "
                "again."));
            co_return;
        }
        auto writing =
            ManagedEventsService::updateSessionPolicy(created->id, true, draft.days, draft.startTime,
                                                      draft.endTime, draft.blockedApps, draft.blockedSites);
        const bool written = co_await writing;
        if (!self) co_return;
        // Stays empty when the policy was saved, which openEvent() takes as no notice.
        const QString unsaved = written ? QString()
                                        : QStringLiteral(
                                              "Session created, but its blocking rules didn't save. Open the "
                                              "session and click Save policy.");
        // Shown here for the time the reload takes, then again on the detail page, which covers
        // this section.
        if (!written) toast(unsaved);
        // Awaited rather than started in the background, since sessionToOpen() searches the
        // refreshed sessions_ for the new id.
        co_await load();
        if (!self) co_return;
        openEvent(sessionToOpen(sessions_, *created, draft, written), unsaved);
    } catch (const ManagedModeException& e) {
        // The exception may arrive after the section is gone, so the message needs the same check
        // as the normal path.
        if (self) toast(q(e.message));
    }
}

}  // namespace tavix
