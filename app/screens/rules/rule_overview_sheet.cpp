/*
 * Shows one stored rule and lets the user pause, resume, delete or edit it. RuleOverviewSheet
 * draws from its own copy, rule_; after a pause or resume it stores the changed rule through the
 * provider, takes the stored version back and rebuilds itself. PauseSheet changes no rule: it
 * closes with a PauseResult packed in a QVariant, and the overview then updates or deletes. Sheets
 * can close during an await, so the coroutines test a QPointer before they touch the sheet again.
 * Editing closes this sheet and passes the rule to RuleFlow::start.
 */
#include "app/screens/rules/rule_overview_sheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/providers/focus_rules_provider.h"
#include "app/screens/rules/rule_draft.h"
#include "app/screens/rules/rule_flow.h"
#include "app/theme/colors.h"
#include "app/utils/app_constants.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/outlined_card.h"
#include "app/widgets/picker_kit.h"
#include "engine/async.h"
#include "engine/ui/overlay_host.h"

namespace tavix {

namespace {
const QColor kRed = QColor::fromRgba(0xFFE74C3C);
const QColor kOrange = QColor::fromRgba(0xFFFF6A3D);
constexpr const char* kUntilKey = "untilMicros";
constexpr const char* kDeletedKey = "deleted";
}  // namespace

// The deleted key is written in each case, while the end is left out for an open-ended pause. That
// lets fromVariant tell such a pause from a sheet closed without a result.
QVariant PauseResult::toVariant() const {
    QVariantMap m;
    if (until)
        m.insert(QLatin1String(kUntilKey), QVariant::fromValue<qlonglong>(until->microsecondsSinceEpoch()));
    m.insert(QLatin1String(kDeletedKey), deleted);
    return m;
}

// Gives nothing for a dismissed sheet, a value that is no map, or a map without the deleted key,
// so the caller can treat them alike as no choice. A map holding just deleted = false is a real
// answer: pause with no end.
std::optional<PauseResult> PauseResult::fromVariant(const std::optional<QVariant>& v) {
    if (!v || !v->canConvert<QVariantMap>()) return std::nullopt;
    const QVariantMap m = v->toMap();
    if (!m.contains(QLatin1String(kDeletedKey))) return std::nullopt;
    PauseResult r;
    r.deleted = m.value(QLatin1String(kDeletedKey)).toBool();
    if (m.contains(QLatin1String(kUntilKey)))
        r.until = DateTime::fromMicrosecondsSinceEpoch(m.value(QLatin1String(kUntilKey)).toLongLong());
    return r;
}

// The stricter the mode, the shorter the longest pause: beast stops at one hour, strict at the end
// of the day, and gentle offers each option. An unrecognised mode lacks 3 days and 1 week. "1
// hour" sits at index 1 in each list, which is where PauseSheet starts its wheel.
std::vector<PauseOption> pauseOptionsFor(const std::string& modeText) {
    // "For today" and "Indefinitely" both have no seconds and are told apart by label, so a label
    // changed here must also change in resolvePause and PauseSheet::description.
    const PauseOption m15{QStringLiteral("15 minutes"), 900}, h1{QStringLiteral("1 hour"), 3600},
        h4{QStringLiteral("4 hours"), 14400}, today{QStringLiteral("For today"), std::nullopt},
        d1{QStringLiteral("1 day"), 86400}, d3{QStringLiteral("3 days"), 259200},
        w1{QStringLiteral("1 week"), 604800}, ever{QStringLiteral("Indefinitely"), std::nullopt};
    const std::string mode = AppConstants::migrateMode(modeText);
    if (mode == "gentle") return {m15, h1, h4, today, d1, d3, w1, ever};
    if (mode == "strict") return {m15, h1, h4, today};
    if (mode == "beast") return {m15, h1};
    return {m15, h1, h4, today, d1, ever};
}

// An empty result means a pause without end. A fixed length counts from now, so "1 hour" chosen at
// 14:20 ends at 15:20.
std::optional<DateTime> resolvePause(const PauseOption& option, const DateTime& now) {
    if (option.seconds) return now.plusSeconds(*option.seconds);
    if (option.label == QLatin1String("For today")) {
        const DateTime local = now.toLocal();
        // "For today" ends at the next local midnight, so at 23:50 it lasts ten minutes. On the
        // 31st the day passed is 32, which relies on localMidnight to carry it into the next
        // month.
        return localMidnight(local.year(), local.month(), local.day() + 1);
    }
    return std::nullopt;
}

// ---- PauseSheet

PauseSheet::PauseSheet()
    : SheetShell(QString(), new QWidget(), new RoundAction(icons::arrowBack, nullptr), nullptr,
                 new QWidget()),
      options_(pauseOptionsFor(sheetMode())) {
    // The back button went to the base constructor without a callback, so it is looked up and
    // connected here. It closes the sheet with no value, which the overview reads as no choice.
    connect(findChild<RoundAction*>(), &QAbstractButton::clicked, this,
            [this] { ui::OverlayHost::close(this); });
    auto* body = new QWidget();
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(18, 0, 18, 8);
    l->setSpacing(12);
    class PauseDisc : public QWidget {
      public:
        PauseDisc() { setFixedSize(84, 84); }
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(colors::withAlpha(kRed, 0.16));
            p.drawEllipse(QRectF(rect()));
            ui::paintIcon(p, QRectF(rect()), icons::pause, 38, kRed);
        }
    };
    l->addWidget(new PauseDisc(), 0, Qt::AlignHCenter);
    auto* heading = new KitText(QStringLiteral("Set pause duration"), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(24), 900, 0, 0,
                         TavixPalette::tavixOnSurface(w)};
    });
    heading->setAlignment(Qt::AlignHCenter);
    l->addWidget(heading);
    description_ = new KitText(QString(), [](const QWidget* w) { return sheetSecondaryStyle(w, 14); });
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignHCenter);
    l->addWidget(description_);
    QStringList labels;
    for (const auto& o : options_) labels << o.label;
    wheel_ = new WheelView(labels, options_.size() > 1 ? 1 : 0, 48, 160, 18);
    wheel_->setAccessibleName(QStringLiteral("Pause for"));
    l->addWidget(wheel_);
    setBody(body);
    connect(wheel_, &WheelView::selectedChanged, this, [this] { description_->setText(description()); });
    // The text for the starting option is set by hand, as the connection above serves later moves
    // of the wheel. This must come after wheel_ is made, because description() reads the selection
    // from it.
    description_->setText(description());
    auto* b = new QVBoxLayout(bottom());
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(4);
    b->addWidget(makeInkPillButton(QStringLiteral("Pause"), [this] { pause(); }));
    b->addWidget(new TextAction(QStringLiteral("Delete rule"), kRed, std::nullopt,
                                [this] { fireAndForget(confirmDelete(), "[Rules] delete"); }));
}

int PauseSheet::selected() const {
    return wheel_->selected();
}
void PauseSheet::select(int index) {
    wheel_->setSelected(index);
}

QString PauseSheet::description() const {
    // The wheel's labels were built from options_ in the same order, so its index addresses
    // options_ directly. Reordering one without the other would pick the wrong pause.
    const auto& o = options_[static_cast<std::size_t>(selected())];
    if (!o.seconds && o.label == QLatin1String("Indefinitely"))
        return QStringLiteral("This rule stays off until you turn it back on yourself.");
    return QStringLiteral("Choose how long you want this rule paused. It will turn back on automatically.");
}

// The end is worked out when Pause is pressed, not when the sheet opens, so time spent choosing
// does not shorten the pause.
std::optional<DateTime> PauseSheet::resolve() const {
    return resolvePause(options_[static_cast<std::size_t>(selected())], DateTime::now());
}

void PauseSheet::pause() {
    ui::OverlayHost::close(this, PauseResult{resolve(), false}.toVariant());
}

// Asks first, then closes the sheet with deleted = true; the deletion itself is left to
// RuleOverviewSheet::pause.
QCoro::Task<> PauseSheet::confirmDelete() {
    QPointer<PauseSheet> self(this);
    auto awaited18 = showTavixDialog(this, [] {
        class Confirm : public KitWidget {
          public:
            Confirm() {
                auto* l = new QVBoxLayout(this);
                l->setContentsMargins(24, 22, 24, 12);
                l->setSpacing(10);
                l->addWidget(new KitText(QStringLiteral("Delete this rule?"), [](const QWidget* w) {
                    return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(20), 800, 0, 0,
                                     TavixPalette::tavixOnSurface(w)};
                }));
                auto* t =
                    new KitText(QStringLiteral("It stops blocking immediately and cannot be recovered."),
                                [](const QWidget* w) { return sheetSecondaryStyle(w, 14); });
                t->setWordWrap(true);
                l->addWidget(t);
                auto* row = new QHBoxLayout();
                row->addStretch(1);
                auto* keep = new TextAction(QStringLiteral("Keep it"), QColor(), std::nullopt, nullptr);
                auto* del = new TextAction(QStringLiteral("Delete"), kRed, std::nullopt, nullptr);
                keep->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
                del->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
                keep->setFixedWidth(110);
                del->setFixedWidth(100);
                // "Keep it" answers false, and a dialog closed without an answer gives none;
                // confirmDelete treats both as keeping the rule.
                connect(keep, &QAbstractButton::clicked, this,
                        [this] { ui::OverlayHost::close(this, QVariant(false)); });
                connect(del, &QAbstractButton::clicked, this,
                        [this] { ui::OverlayHost::close(this, QVariant(true)); });
                row->addWidget(keep);
                row->addWidget(del);
                l->addLayout(row);
            }
            // The wrapped warning grows taller as the dialog gets narrower, so the height has to
            // come from the layout for the given width.
            bool hasHeightForWidth() const override { return true; }
            int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }
            void paintEvent(QPaintEvent*) override {
                QPainter p(this);
                paintOutlinedCard(p, this, 20);
            }
        };
        return new Confirm();
    });
    auto answer = co_await awaited18;
    // self is tested first because the sheet may have been destroyed while the dialog was open.
    if (!self || !answer || !answer->toBool() || !sheetShown(self)) co_return;
    ui::OverlayHost::close(self, PauseResult{std::nullopt, true}.toVariant());
}

// ---- RuleOverviewSheet

RuleOverviewSheet::RuleOverviewSheet(FocusRule rule)
    : SheetShell(QString(), new QWidget(), new RoundAction(icons::close, nullptr), nullptr, new QWidget()),
      rule_(std::move(rule)) {
    connect(findChild<RoundAction*>(), &QAbstractButton::clicked, this,
            [this] { ui::OverlayHost::close(this); });
    auto* b = new QVBoxLayout(bottom());
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(4);
    edit_ = static_cast<QAbstractButton*>(makeInkPillButton(
        QStringLiteral("Edit rule"), [this] { fireAndForget(edit(), "[Rules] edit"); }, icons::edit));
    b->addWidget(edit_);
    // refresh() adds the pause button to the bottom layout, so that layout must exist by now.
    // "Edit rule" is already in it and stays on top.
    refresh();
}

// The order of the tests decides. A switched-off rule reads "Paused" even if it has an end date,
// and a timed pause whose end has passed falls through to the isActiveNow check.
QString RuleOverviewSheet::statusLabel() const {
    if (!rule_.enabled) return QStringLiteral("Paused");
    const DateTime now = DateTime::now();
    if (rule_.pausedUntil && now < *rule_.pausedUntil) {
        // Integer division rounds down: with 59 seconds left the label is "Paused 0m", with 90
        // minutes "Paused 1h", and with 47 hours (2820 minutes) "Paused 1d".
        const std::int64_t mins =
            (rule_.pausedUntil->microsecondsSinceEpoch() - now.microsecondsSinceEpoch()) / 60'000'000;
        if (mins < 60) return QStringLiteral("Paused %1m").arg(mins);
        if (mins >= 24 * 60) return QStringLiteral("Paused %1d").arg(mins / (24 * 60));
        return QStringLiteral("Paused %1h").arg(mins / 60);
    }
    if (rule_.isActiveNow(now)) return QStringLiteral("Enforcing now");
    return QStringLiteral("Standing by");
}

QString RuleOverviewSheet::countLine() const {
    const auto n = rule_.apps.size();
    return QStringLiteral("%1 %2 %3")
        .arg(rule_.isAllowOnly ? QStringLiteral("Allow only") : QStringLiteral("Block"))
        .arg(n)
        .arg(n == 1 ? QStringLiteral("app") : QStringLiteral("apps"));
}

// The type decides the first rows, two for a schedule and one for either limit. The apps and
// breaks rows follow for each type, so the card has three or four rows.
std::vector<std::pair<QString, QString>> RuleOverviewSheet::summary() const {
    std::vector<std::pair<QString, QString>> rows;
    switch (rule_.type) {
        case FocusRuleType::schedule:
            rows.emplace_back(QStringLiteral("During this time"),
                              QString::fromStdString(fmtMinutes(rule_.startMinutes) + " - " +
                                                     fmtMinutes(rule_.endMinutes)));
            rows.emplace_back(QStringLiteral("On these days"), QString::fromStdString(daysLabel(rule_.days)));
            break;
        case FocusRuleType::timeLimit:
            rows.emplace_back(QStringLiteral("Daily limit"),
                              QStringLiteral("%1 min").arg(rule_.limitMinutes));
            break;
        case FocusRuleType::openLimit:
            rows.emplace_back(QStringLiteral("Daily opens"), QString::number(rule_.openLimit));
            break;
    }
    const auto n = rule_.apps.size();
    rows.emplace_back(
        rule_.isAllowOnly ? QStringLiteral("Allowed apps") : QStringLiteral("Block apps"),
        QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("app") : QStringLiteral("apps")));
    rows.emplace_back(QStringLiteral("Breaks allowed"),
                      rule_.difficulty == RuleDifficulty::hardcore ? QStringLiteral("No")
                      : rule_.difficulty == RuleDifficulty::harder ? QStringLiteral("After a wait")
                                                                   : QStringLiteral("Yes"));
    return rows;
}

// Builds a fresh body from rule_ as it is now. The texts are copied into the widgets, so a later
// change to rule_ shows up after refresh() has built another body.
QWidget* RuleOverviewSheet::buildBody() {
    auto* body = new QWidget();
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(18, 0, 18, 8);
    l->setSpacing(10);
    const QColor accent = sheetAccent();
    const ui::IconGlyph typeIcon = rule_.type == FocusRuleType::schedule    ? icons::calendar
                                   : rule_.type == FocusRuleType::timeLimit ? icons::hourglass
                                                                            : icons::lock;
    class Badge : public QWidget {
      public:
        Badge(ui::IconGlyph a, ui::IconGlyph b, QColor c) : a_(a), b_(b), c_(c) { setFixedSize(132, 56); }
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.7), 1));
            p.setBrush(TavixPalette::tavixSurface(this));
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
            // Three cells 40 wide start at 10, 46 and 82 and overlap by 4. The last ends at 122,
            // which leaves the same margin of 10 on the right of the 132 wide badge.
            ui::paintIcon(p, QRectF(10, 0, 40, height()), a_, 24, c_);
            ui::paintIcon(p, QRectF(46, 0, 40, height()), icons::chevronRight, 20,
                          TavixPalette::tavixOnSurfaceVariant(this));
            ui::paintIcon(p, QRectF(82, 0, 40, height()), b_, 24, c_);
        }
        ui::IconGlyph a_, b_;
        QColor c_;
    };
    l->addWidget(new Badge(typeIcon, rule_.isAllowOnly ? ui::IconGlyph{0xe8e8} : icons::shield, accent), 0,
                 Qt::AlignHCenter);
    auto* name = new KitText(QString::fromStdString(rule_.name), [](const QWidget* w) {
        return TextStyle{TextStyle::Family::SpaceGrotesk, R::of(w).sp(26), 900, 0, 1.15,
                         TavixPalette::tavixOnSurface(w)};
    });
    name->setWordWrap(true);
    name->setAlignment(Qt::AlignHCenter);
    name->setObjectName(QStringLiteral("ruleName"));
    l->addWidget(name);
    auto* count = new KitText(countLine(), [](const QWidget* w) { return sheetSecondaryStyle(w, 14, 600); });
    count->setAlignment(Qt::AlignHCenter);
    l->addWidget(count);
    const bool paused = rule_.isPaused();
    class StatusPill : public QWidget {
      public:
        StatusPill(const QString& t, bool red) : t_(t), red_(red) {
            setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        }
        QSize sizeHint() const override {
            // The width is measured with this font, so it must match the one in paintEvent. The
            // extra 32 leaves 16 on each side of the centred text.
            const QFont f = TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 800}.font();
            return QSize(QFontMetrics(f).horizontalAdvance(t_) + 32, static_cast<int>(R::of(this).dp(32)));
        }
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(red_ ? colors::withAlpha(kRed, 0.5) : TavixPalette::tavixOutline(this), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
            p.setFont(TextStyle{TextStyle::Family::Manrope, R::of(this).sp(13), 800}.font());
            p.setPen(red_ ? kRed : TavixPalette::tavixOnSurface(this));
            p.drawText(rect(), Qt::AlignCenter, t_);
        }
        QString t_;
        bool red_;
    };
    auto* status = new StatusPill(statusLabel(), paused);
    // The object name repeats the visible status, so the pill can be looked up by its text, for
    // example "Standing by".
    status->setObjectName(statusLabel());
    l->addWidget(status, 0, Qt::AlignHCenter);
    auto* card = new QWidget();
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(0, 6, 0, 0);
    cl->setSpacing(0);
    const auto rows = summary();
    for (std::size_t i = 0; i < rows.size(); ++i)
        cl->addWidget(new SummaryRow(rows[i].first, rows[i].second, i + 1 == rows.size()));
    l->addWidget(card);
    return body;
}

void RuleOverviewSheet::refresh() {
    setBody(buildBody());
    auto* b = static_cast<QVBoxLayout*>(bottom()->layout());
    // On later calls the old button is replaced. It is hidden at once because deleteLater waits
    // for the event loop, and it is not deleted directly because the coroutine that leads here can
    // still be running inside that button's click.
    if (pauseResume_) {
        b->removeWidget(pauseResume_);
        pauseResume_->hide();
        pauseResume_->deleteLater();
    }
    if (rule_.isPaused())
        pauseResume_ = new TextAction(QStringLiteral("Resume rule"), kOrange, icons::play,
                                      [this] { fireAndForget(resume(), "[Rules] resume"); });
    else
        pauseResume_ = new TextAction(QStringLiteral("Pause rule"), kRed, icons::pause,
                                      [this] { fireAndForget(pause(), "[Rules] pause"); });
    b->addWidget(pauseResume_);
    relayout();
}

QCoro::Task<> RuleOverviewSheet::pause() {
    QPointer<RuleOverviewSheet> self(this);
    auto awaited19 = showSheet(this, [] { return new PauseSheet(); });
    auto r = co_await awaited19;
    auto result = PauseResult::fromVariant(r);
    if (!result || !self || !sheetShown(self)) co_return;
    FocusRulesProvider& rules = RuleFlow::rules();
    if (result->deleted) {
        auto awaited20 = rules.deleteRule(self->rule_.id);
        // The overview closes after the provider has finished deleting, as it then has no rule
        // left to show.
        co_await awaited20;
        if (self && sheetShown(self)) ui::OverlayHost::close(self);
        co_return;
    }
    FocusRule::Changes c;
    if (result->until) {
        // A timed pause leaves the rule enabled and sets an end, so it runs out by the clock. An
        // open-ended one switches the rule off and clears an earlier end, so no date is left to
        // bring it back and the user has to resume it.
        c.enabled = true;
        c.pausedUntil = *result->until;
    } else {
        c.enabled = false;
        c.clearPausedUntil = true;
    }
    const FocusRule copy = self->rule_.copyWith(c);
    auto awaited21 = rules.updateRule(copy);
    co_await awaited21;
    if (!self || !sheetShown(self)) co_return;
    // The provider's version is shown in place of the copy that was sent, so the sheet matches
    // what is stored.
    self->rule_ = self->storedCopy(copy);
    self->refresh();
}

// Enables the rule and clears the end in one change, which undoes both kinds of pause without
// asking which one was in force.
QCoro::Task<> RuleOverviewSheet::resume() {
    QPointer<RuleOverviewSheet> self(this);
    FocusRule::Changes c;
    c.enabled = true;
    c.clearPausedUntil = true;
    const FocusRule copy = rule_.copyWith(c);
    auto awaited22 = RuleFlow::rules().updateRule(copy);
    co_await awaited22;
    if (!self || !sheetShown(self)) co_return;
    self->rule_ = self->storedCopy(copy);
    self->refresh();
}

// Looks the rule up by id in the provider's list. If it is not there, the copy just sent is
// returned, so the sheet still has a rule to show.
FocusRule RuleOverviewSheet::storedCopy(const FocusRule& fallback) const {
    for (const auto& r : RuleFlow::rules().rules())
        if (r.id == fallback.id) return r;
    return fallback;
}

QCoro::Task<> RuleOverviewSheet::edit() {
    // The rule and the host are taken before the close, since closing may destroy this sheet. The
    // code after the close must not touch its members.
    const FocusRule rule = rule_;
    QPointer<QWidget> host = ui::OverlayHost::of(this) ? ui::OverlayHost::of(this)->hostWidget() : nullptr;
    ui::OverlayHost::close(this);
    if (!host) co_return;
    // The editor opens over the host widget, as this sheet can no longer carry it. Passing the
    // rule makes start skip the type picker.
    auto awaited23 = RuleFlow::start(host, rule);
    co_await awaited23;
}

}  // namespace tavix
