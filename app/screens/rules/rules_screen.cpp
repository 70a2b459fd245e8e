/*
 * Builds the page that lists the user's blocking rules and the apps blocked right now, and handles
 * taps on them. Provider signals, timers and the app's resume lead to onChange and from there to
 * rebuild: read() takes one View from the rule state and the clock, arrangement() turns window
 * class and state into a key, a new Body is made when that key differs, and apply() fills the body
 * in place. Long lists are filled in batches through queued onChange calls. Coroutines that wait
 * for the device or a sheet copy a shared alive flag and test it before they touch the screen
 * again.
 */
#include "app/screens/rules/rules_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/providers/focus_rules_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/permission_gate_sheet.h"
#include "app/screens/common/sheet_kit.h"
#include "app/screens/common/unsaved_line.h"
#include "app/screens/rules/app_detail_screen.h"
#include "app/screens/rules/category_cards.h"
#include "app/screens/rules/rule_flow.h"
#include "app/services/device_control/tavix_device_control_service.h"
#include "app/theme/colors.h"
#include "app/widgets/buttons.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/empty_state.h"
#include "app/widgets/icons.h"
#include "app/widgets/mode_accent.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/obsidian_scaffold.h"
#include "app/widgets/picker_kit.h"
#include "app/widgets/responsive_columns.h"
#include "engine/async.h"
#include "engine/ui/icon.h"
#include "engine/ui/lifecycle.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

namespace {

// Marks the not-blocking state: the blocked-apps title while blocking is off, and a card's pill,
// frame and apps line. fromRgba reads 0xAARRGGBB, so the leading FF makes the colour opaque.
const QColor kAlertRed = QColor::fromRgba(0xFFE74C3C);
// New rule cards, and new blocked-app bubbles, made for one frame (the first screenful and more).
constexpr std::size_t kNewCardsPerFrame = 16;

using Opener = std::function<void(QWidget*, std::string, QString, std::int64_t)>;
// One function for the whole process, made on first use, so it exists whenever setAppOpener or
// openApp first asks for it. It starts empty, and openApp then runs the unblock flow instead.
Opener& opener() {
    static Opener fn;
    return fn;
}

// Makes the key for looking up apps by name, so storing and finding must both go through it. Text
// that is blank gives an empty string. Example: " Mail\t" has b = 1 and e = 4, so four characters
// are kept and the result is "mail". The lambda takes unsigned char because tolower is undefined
// for negative values.
std::string trimLower(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    std::string out = s.substr(b, e - b + 1);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The five sizes below share one choice: under 380 wide first, then tablet, then the rest. They
// belong together: a bubble puts its icon, two gaps of 4 and 6, and two text lines into this
// height. With a dp factor of 1 the middle size leaves 132 - (4 + 78 + 6) = 44 for the texts.
double blockedRailHeight(const R& r) { return r.dp(r.w() < 380 ? 118 : r.isTablet() ? 146 : 132); }
double bubbleWidth(const R& r) { return r.dp(r.w() < 380 ? 88 : r.isTablet() ? 118 : 104); }
double bubbleIconSize(const R& r) { return r.dp(r.w() < 380 ? 66 : r.isTablet() ? 86 : 78); }
double rulesRailHeight(const R& r) { return r.dp(r.w() < 380 ? 214 : r.isTablet() ? 248 : 230); }
double ruleCardWidth(const R& r) { return r.dp(r.w() < 380 ? 184 : r.isTablet() ? 236 : 210); }

// Does nothing when the widget has no router above it, so tap handlers need no check of their own.
void go(const QWidget* context, const QString& path) {
    if (ui::Router* router = ui::Router::of(context)) router->go(path);
}

// A horizontally scrolling row whose items are placed again (never made again) when they change.
class HRail : public QScrollArea {
  public:
    HRail(int height, int gap) : height_(height) {
        row_ = new QWidget();
        layout_ = new QHBoxLayout(row_);
        // The horizontal bar (10 px) sits below the viewport; the row may not be taller than what is
        // left of the fixed height, or the rail also scrolls (and shows a bar) vertically.
        layout_->setContentsMargins(0, 0, 0, 6);
        layout_->setSpacing(gap);
        // The stretch after the items keeps a short row at the left; setItems has to add it again
        // because it empties the layout first.
        layout_->addStretch(1);
        setWidget(row_);
        styleScrollArea(this, nullptr);
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The 16 is the row's bottom margin of 6 plus the 10 px of the bar. fitHeight adds the
        // same 16, so a change to the margin or the bar must reach both places.
        setFixedHeight(height + 16);
    }
    // The items in this order; widgets no longer listed are left to their owner. The rail is as
    // high as its tallest item, at least the height it was made with.
    void setItems(const QList<QWidget*>& items) {
        // Compares pointers in order, so an update that keeps the same widgets costs no new
        // layout. A widget that changed only its contents counts as the same item.
        if (items == items_) return;
        // The old widgets must still exist here. Body keeps to this by dropping them with
        // deleteLater and calling setItems in the same pass, so items_ has let go of them before
        // the event loop deletes them. Deleting the layout items below leaves the widgets
        // themselves alone.
        for (QWidget* w : items_) w->removeEventFilter(this);
        while (QLayoutItem* it = layout_->takeAt(0)) delete it;
        for (QWidget* w : items) {
            layout_->addWidget(w, 0, Qt::AlignTop);
            // An item can change its own height later, as a bubble does when its text style grows;
            // the filter lets the rail hear of that resize and follow it.
            w->installEventFilter(this);
        }
        layout_->addStretch(1);
        items_ = items;
        fitHeight();
    }

  protected:
    // Watches the items and never swallows an event. The call to the base class matters:
    // QScrollArea filters its content widget through this same method to keep the scroll range
    // right.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Resize) fitHeight();
        return QScrollArea::eventFilter(o, e);
    }

  private:
    // Example: made with height 132 and holding a bubble 150 high, the rail becomes 150 + 16 =
    // 166; once that bubble shrinks below 132 it returns to 148. The comparison avoids a needless
    // layout pass in the parents.
    void fitHeight() {
        int tallest = height_;
        for (QWidget* w : items_) tallest = std::max(tallest, w->height());
        if (height() != tallest + 16) setFixedHeight(tallest + 16);
    }
    int height_;
    QWidget* row_;
    QHBoxLayout* layout_;
    QList<QWidget*> items_;
};

// The desktop's rule grid: 2 columns when at least 440 logical pixels wide, else 1; every cell
// the rail height high; cells (W - (columns - 1) x gap) / columns wide.
class RuleGrid : public QWidget {
  public:
    RuleGrid(int cellHeight, int gap) : cell_(cellHeight), gap_(gap) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // At exactly 440 with a gap of 14 there are two cells of (440 - 14) / 2 = 213; at 439 there is
    // one cell of 439. Both place() and heightForWidth go through this function, so the height
    // asked for matches the rows drawn.
    static int columnsFor(int width) { return width >= 440 ? 2 : 1; }
    // Widgets that drop out of the list are not hidden here; the caller does that, as applyRules
    // does for the cards of rules that are gone.
    void setItems(const QList<QWidget*>& items) {
        if (items == items_) return;
        items_ = items;
        for (QWidget* w : items_) {
            // setParent hides a widget, so show() has to follow. A widget that is already in the
            // grid is not given its parent again, which keeps it visible without a flicker.
            if (w->parentWidget() != this) w->setParent(this);
            w->show();
        }
        // A change of items need not bring a resize, so the cells are placed at once;
        // updateGeometry then makes the parent layout ask for the new height.
        place();
        updateGeometry();
    }
    int columns() const { return columnsFor(width()); }
    bool hasHeightForWidth() const override { return true; }
    // Uses the width it is asked about, not the current one, because layouts try widths before
    // they set them. The rows are rounded up: 5 items at width 500 give (5 + 1) / 2 = 3 rows, and
    // with cells of 230 and a gap of 14 a height of 3 x 230 + 2 x 14 = 718. No items give 0 rows
    // and height 0.
    int heightForWidth(int w) const override {
        const int n = static_cast<int>(items_.size());
        const int rows = (n + columnsFor(w) - 1) / columnsFor(w);
        return rows <= 0 ? 0 : rows * cell_ + (rows - 1) * gap_;
    }
    QSize sizeHint() const override { return QSize(440, heightForWidth(440)); }
    // The minimum width of 0 lets the grid shrink to one column. The height is the one needed at
    // the present width, with 440 standing in while the width is still 0.
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(width() > 0 ? width() : 440)); }

  protected:
    void resizeEvent(QResizeEvent*) override { place(); }

  private:
    // Fills row by row: i % cols is the column and i / cols the row. The integer division can
    // leave a pixel free at the right edge, for example at width 441 with a gap of 14, where two
    // cells of 213 and the gap use 440.
    void place() {
        const int cols = columns();
        const int cellW = std::max(0, (width() - (cols - 1) * gap_) / cols);
        for (int i = 0; i < items_.size(); ++i)
            items_[i]->setGeometry((i % cols) * (cellW + gap_), (i / cols) * (cell_ + gap_), cellW, cell_);
    }
    int cell_;
    int gap_;
    QList<QWidget*> items_;
};

// The lock badge: a child above the avatar, at the ring's bottom right.
class BubbleBadge : public QWidget {
  public:
    // Without the mouse attribute the badge would take the taps that land on it, and the bubble
    // below would not be clicked.
    explicit BubbleBadge(QWidget* bubble) : QWidget(bubble) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    QColor ring;
    bool onBreak = false;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF badge = QRectF(rect()).adjusted(1, 1, -1, -1);
        // The outline has the page's colour, so the badge looks cut out of the ring it overlaps.
        // The lock is drawn in a colour chosen to be readable on the ring colour.
        p.setPen(QPen(TavixPalette::tavixPageBackground(this), 2));
        p.setBrush(ring);
        p.drawEllipse(badge);
        ui::paintIcon(p, badge, onBreak ? icons::lockOpen : icons::lock, badge.width() * 0.55, readableOn(ring));
    }
};

// Takes a function that computes the style from a widget, not a finished style, so that theme and
// window size can be read for the place where the text stands.
KitText* makeText(const QString& s, std::function<TextStyle(const QWidget*)> style) {
    return new KitText(s, std::move(style));
}

// Icon, title, status and the round add button; a tap action makes the row a button.
class SectionTitle : public QAbstractButton {
  public:
    // An empty onAdd leaves the round button out, as the blocked-apps title does. The add button
    // is a child of its own, so a tap on it does not also click the row.
    SectionTitle(ui::IconGlyph icon, const QString& title, std::function<void()> onAdd) {
        setAccessibleName(title);
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        icon_ = new HeadingIcon(icon, 15);
        l->addWidget(icon_);
        title_ = makeText(title, [](const QWidget* w) {
            const R r = R::of(w);
            return Theme::of(w).textTheme.titleLarge.withSize(r.sp(r.isCompactPhone() ? 20 : 22)).withWeight(800)
                .withColor(TavixPalette::tavixOnSurface(w));
        });
        title_->setMaxLines(1);
        l->addWidget(title_, 1);
        // The function reads statusColour_ through this. The member has its default before the
        // constructor body runs, so the style can be asked for at any time from here on.
        status_ = makeText(QString(), [this](const QWidget* w) {
            return Theme::of(w).textTheme.labelLarge.withWeight(800).withColor(statusColour_);
        });
        status_->setObjectName(QStringLiteral("sectionStatus"));
        status_->hide();
        l->addWidget(status_);
        if (onAdd) {
            auto* add = new RoundSheetAction(std::move(onAdd), icons::add, true);
            add->setAccent(colors::accent());
            add->setAccessibleName(QStringLiteral("Add rule"));
            l->addWidget(add);
        }
        setCursor(Qt::PointingHandCursor);
    }
    // Called on every update, once a second during a break, so each part is touched only when its
    // value differs. An empty status hides its label, which also frees the label's place in the
    // row.
    void set(ui::IconGlyph icon, const QString& title, const QString& status, const QColor& colour) {
        if (icon_->glyph().codepoint != icon.codepoint) icon_->setGlyph(icon);
        if (title_->text() != title) {
            title_->setText(title);
            setAccessibleName(title);
        }
        if (status_->text() != status) status_->setText(status);
        status_->setVisible(!status.isEmpty());
        if (colour != statusColour_) {
            // The new colour is stored first, because the style function reads the member. Handing
            // the function over again is what tells the text that its colour changed.
            statusColour_ = colour;
            status_->setStyleFn([this](const QWidget* w) {
                return Theme::of(w).textTheme.labelLarge.withWeight(800).withColor(statusColour_);
            });
        }
    }

  protected:
    // QAbstractButton leaves paintEvent pure virtual, so the class needs an override to be created
    // at all; the child widgets draw everything that shows.
    void paintEvent(QPaintEvent*) override {}

  private:
    HeadingIcon* icon_;
    KitText* title_;
    KitText* status_;
    QColor statusColour_ = colors::accent();
};

// A painted card with an icon, a title and a message that wraps. Body shows it in place of the
// bubble rail when no app is blocked, so the section keeps some content.
class RailCard : public KitWidget {
  public:
    RailCard(ui::IconGlyph icon, const QColor& colour, const QString& title, const QString& message) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(16, 14, 16, 14);
        l->setSpacing(14);
        auto* glyph = new ui::IconView(icon, 26);
        glyph->setColor(colour);
        l->addWidget(glyph, 0, Qt::AlignTop);
        auto* col = new QVBoxLayout();
        col->setSpacing(4);
        col->addWidget(makeText(title, [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        }));
        auto* m = makeText(message, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withHeight(1.35).withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        m->setWordWrap(true);
        col->addWidget(m);
        l->addLayout(col, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(TavixPalette::tavixOutline(this), 0.34), 1));
        p.setBrush(TavixPalette::tavixSurface(this));
        // The inset of 0.5 is half of the pen's width of 1, which keeps the whole border inside
        // the widget; without it the outer half would be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    }
};

// The last item of the rules part. The stretch at the top of its layout pushes both texts to the
// bottom, which leaves the upper area free for the plus sign that paintEvent draws.
class AddRuleCard : public QAbstractButton {
  public:
    AddRuleCard(const QColor& accent, std::function<void()> onAdd) : accent_(accent) {
        setAccessibleName(QStringLiteral("Add rule"));
        setCursor(Qt::PointingHandCursor);
        connect(this, &QAbstractButton::clicked, this, [fn = std::move(onAdd)] { fn(); });
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(18, 18, 18, 18);
        l->setSpacing(6);
        l->addStretch(1);
        l->addWidget(makeText(QStringLiteral("Add rule"), [](const QWidget* w) {
            return Theme::of(w).textTheme.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(w));
        }));
        auto* m = makeText(QStringLiteral("Create another automatic block window."), [](const QWidget* w) {
            return Theme::of(w).textTheme.bodySmall.withHeight(1.3).withColor(TavixPalette::tavixOnSurfaceVariant(w));
        });
        m->setWordWrap(true);
        l->addWidget(m);
    }
    // The accent follows the user's mode and applyRules passes it on each update, so the early
    // return spares a repaint when it is unchanged.
    void setAccent(const QColor& accent) {
        if (accent == accent_) return;
        accent_ = accent;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colors::withAlpha(accent_, 0.32), 1.2));
        p.setBrush(TavixPalette::tavixSurfaceLow(this));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 22, 22);
        // Painted, not laid out: it starts at 18, the layout's margin, and reaches to 64. The
        // texts stay clear of it only while the card is high enough for both.
        const QRectF circle(18, 18, 46, 46);
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(accent_, 0.16));
        p.drawEllipse(circle);
        ui::paintIcon(p, circle, icons::add, 24, accent_);
    }

  private:
    QColor accent_;
};

// As a text widget would: painted texts read their style again on a media, palette, parent or
// style change, and on the first showing in a window other than the one they were styled in.
bool paintedTextsRestyle(const QEvent* e, const QWidget* styledIn, const QWidget* window) {
    // styledIn is the window in which the texts were last styled. Hiding and showing a page in
    // that same window therefore gives false and costs no new measuring.
    const auto t = e->type();
    return t == ui::MediaChangeEvent::eventType() || t == QEvent::PaletteChange || t == QEvent::ParentChange ||
           t == QEvent::StyleChange || (t == QEvent::Show && styledIn != window);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// Everything one update shows, read from the rule state and the clock at one instant.
struct FocusRulesScreen::View {
    // What one bubble shows, worked out by read() so that Body compares and copies values and asks
    // no provider. The id, label and icon decide whether a widget can be kept; the other fields
    // are set on each update.
    struct Bubble {
        std::string id;
        QString label;
        std::string icon;
        QString status;
        QColor ring;
        bool badge = true;
        bool onBreak = false;
    };
    FocusRulesProvider::RuleList rules;
    DateTime now;
    // True on vacation and during an emergency pass. The vacation field tells the two apart,
    // because the banner offers its End button for a vacation alone.
    bool suspended = false;
    bool canEnforce = true;
    bool vacation = false;
    QString banner;
    rulescreen::BlockedNow blocked;
    rulescreen::BlockedTitle title;
    QColor accent;
    std::vector<Bubble> bubbles;
    // Runs parallel to the rule list: statuses[i] belongs to (*rules)[i]. Code that filters or
    // sorts one of them must do the same to the other.
    std::vector<rulescreen::RuleCardStatus> statuses;
    bool empty() const { return rules->empty(); }
};

// The page body: the banner, the blocked-apps part, the category cards and the rules part, made
// once per arrangement and updated in place.
class FocusRulesScreen::Body : public QWidget {
  public:
    // Made in the screen (its window's metrics) so that the columns are dealt once, for that window.
    Body(FocusRulesScreen* screen, const View& view) : QWidget(screen), screen_(screen) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        // With no rules the constructor stops early and the part pointers stay null, which is why
        // apply() returns at once for an empty view. This holds because the arrangement key
        // contains the empty state, so a body made for no rules is replaced before it gets a view
        // with rules.
        if (view.empty()) {
            EmptyStateOptions o;
            o.icon = icons::calendar;
            o.title = QStringLiteral("No rules yet");
            // TAVIX makes no rule by itself: the text says what a rule does once the user makes one.
            o.message = QString::fromUtf8(kNoRulesMessage);
            o.actionLabel = QStringLiteral("Create a custom rule");
            o.onAction = [screen] { screen->onAdd(); };
            auto* e = new TavixEmptyState(o);
            if (e->actionButton()) e->actionButton()->setFillColor(colors::accent());
            l->addWidget(e);
            return;
        }
        const R rr = screen->r();
        const bool desktop = rr.isDesktop();
        QList<QWidget*> children;
        if (view.suspended) children << buildBanner(view);
        // The parts get a title of their own only outside the desktop arrangement; on the desktop
        // the column sections below supply the headings.
        buildBlocked(!desktop, rr);
        buildRules(!desktop, desktop, rr);
        if (desktop) {
            // Gives back a function that makes the heading, not the heading itself. The inner
            // lambda copies icon and title, since the parameters of the outer call are gone by the
            // time it runs.
            auto header = [](ui::IconGlyph icon, QString title) {
                return [icon, title]() -> QWidget* {
                    auto* w = new QWidget();
                    auto* hl = new QHBoxLayout(w);
                    hl->setContentsMargins(0, 0, 0, 0);
                    hl->setSpacing(8);
                    hl->addWidget(new HeadingIcon(icon, 14), 0, Qt::AlignVCenter);
                    hl->addWidget(makeText(title, [](const QWidget* w) {
                        return Theme::of(w).textTheme.titleLarge.withSize(R::of(w).sp(20)).withWeight(800)
                            .withColor(TavixPalette::tavixOnSurface(w));
                    }), 1, Qt::AlignVCenter);
                    return w;
                };
            };
            children << new ResponsiveColumnSection(header(icons::lock, QStringLiteral("Blocked apps")), blocked_);
            children << new ResponsiveColumnSection(header(icons::apps, QStringLiteral("App categories")),
                                                    new AppCategoryCards(false));
            children << new ResponsiveColumnSection(header(icons::schedule, QStringLiteral("Rules")), rules_);
        } else {
            // Handed over as one child, so the order blocked apps, rules, categories is fixed here
            // and is not left to the columns.
            auto* both = new QWidget();
            auto* bl = new QVBoxLayout(both);
            bl->setContentsMargins(0, 0, 0, 0);
            bl->setSpacing(0);
            bl->addWidget(blocked_);
            bl->addSpacing(static_cast<int>(rr.dp(rr.isCompactPhone() ? 18 : rr.isTablet() ? 30 : 24)));
            bl->addWidget(rules_);
            bl->addSpacing(static_cast<int>(rr.dp(rr.isCompactPhone() ? 18 : 24)));
            bl->addWidget(new AppCategoryCards(true));
            children << both;
        }
        l->addWidget(new ResponsiveColumns(children, 16, desktop, this));
    }

    void apply(const View& view) {
        if (view.empty()) return;
        // The banner widgets exist only in a body built while the rules were suspended; the key's
        // suspended letter brings a new body when that changes.
        if (bannerText_) {
            if (bannerText_->text() != view.banner) bannerText_->setText(view.banner);
            bannerEnd_->setVisible(view.vacation);
        }
        // Both calls are stored before they are combined. Written as one || expression, the rules
        // part would be skipped whenever bubbles are still to come.
        const bool moreBubbles = applyBlocked(view);
        const bool moreCards = applyRules(view);
        filling_ = moreBubbles || moreCards;
        if (filling_ && !fillQueued_) {
            // After the frame this update leads to (a queued call runs after the paint posted
            // before it).
            fillQueued_ = true;
            // Each turn goes through onChange, so the next batch works from a fresh reading. With
            // 40 rules three updates make 16, 16 and 8 cards. fillQueued_ keeps other updates in
            // between from queuing a second call, and passing this as context drops the call if
            // the body is deleted first. On a hidden page onChange only marks the state stale, and
            // filling goes on after the next showing.
            QTimer::singleShot(0, this, [this] {
                fillQueued_ = false;
                screen_->onChange();
            });
        }
    }

    // Null also for a rule that exists but whose card has not been made yet; filling() tells
    // whether such cards may remain.
    HorizontalRuleCard* card(const std::string& id) const {
        auto it = cards_.find(id);
        return it == cards_.end() ? nullptr : it->second;
    }
    // Cards are still to come in the next frames.
    bool filling() const { return filling_; }

  private:
    QWidget* buildBanner(const View& view) {
        auto* w = new QWidget();
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(14, 12, 14, 12);
        l->setSpacing(10);
        auto* glyph = new ui::IconView(icons::pause, 20);
        glyph->setColor(colors::accent());
        l->addWidget(glyph);
        bannerText_ = makeText(view.banner, [](const QWidget* w) {
            return Theme::of(w).textTheme.bodyMedium.withWeight(700).withColor(TavixPalette::tavixOnSurface(w));
        });
        bannerText_->setWordWrap(true);
        l->addWidget(bannerText_, 1);
        bannerEnd_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("End"));
        bannerEnd_->setTextColor(colors::accent());
        FocusRulesScreen* screen = screen_;
        connect(bannerEnd_, &QAbstractButton::clicked, this,
                [screen] { fireAndForget(screen->rules().endVacation(), "[Rules] end vacation"); });
        l->addWidget(bannerEnd_);
        auto* frame = new ObsidianSurface(w);
        // The row inside has its own margins of 14 and 12, so padding in the frame would be added
        // on top of them.
        frame->setPaddingPx(QMarginsF(0, 0, 0, 0));
        frame->setColor(colors::withAlpha(colors::accent(), 0.12));
        frame->setBorderColor(colors::withAlpha(colors::accent(), 0.45));
        return frame;
    }

    void buildBlocked(bool withTitle, const R& rr) {
        blocked_ = new QWidget();
        auto* l = new QVBoxLayout(blocked_);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(12);
        FocusRulesScreen* screen = screen_;
        if (withTitle) {
            blockedTitle_ = new SectionTitle(icons::lock, QStringLiteral("Blocked apps"), {});
            blockedTitle_->setObjectName(QStringLiteral("blockedTitle"));
            connect(blockedTitle_, &QAbstractButton::clicked, this, [screen] {
                // The state is read at the moment of the tap, because the title stays while
                // blocking goes on and off. While blocking works, a tap does nothing.
                if (screen->blockedNow().blockingOff) go(screen, QStringLiteral("/settings"));
            });
            l->addWidget(blockedTitle_);
        }
        // Both this card and the rail are made once; applyBlocked then shows exactly one of them,
        // depending on whether there are bubbles.
        clear_ = new RailCard(icons::shield, colors::accent(), QStringLiteral("Clear right now"),
                              QStringLiteral("No rule window is actively blocking apps."));
        l->addWidget(clear_);
        bubbleRail_ = new HRail(static_cast<int>(blockedRailHeight(rr)), rr.isCompactPhone() ? 12 : 16);
        l->addWidget(bubbleRail_);
    }

    void buildRules(bool withTitle, bool desktop, const R& rr) {
        rules_ = new QWidget();
        auto* l = new QVBoxLayout(rules_);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(12);
        FocusRulesScreen* screen = screen_;
        if (withTitle) {
            rulesTitle_ = new SectionTitle(icons::schedule, QStringLiteral("Rules"), [screen] { screen->onAdd(); });
            l->addWidget(rulesTitle_);
        }
        cardHeight_ = static_cast<int>(rulesRailHeight(rr));
        cardWidth_ = static_cast<int>(ruleCardWidth(rr));
        // Made without a parent. It gets one when applyRules adds it as the last item to the grid
        // or the rail.
        addCard_ = new AddRuleCard(colors::accent(), [screen] { screen->onAdd(); });
        // Exactly one of grid_ and cardRail_ is set, and applyRules chooses by testing grid_. The
        // rail needs cards with a fixed size, while the grid gives its cells their geometry
        // itself.
        if (desktop) {
            grid_ = new RuleGrid(cardHeight_, static_cast<int>(rr.dp(14)));
            l->addWidget(grid_);
        } else {
            addCard_->setFixedSize(cardWidth_, cardHeight_);
            cardRail_ = new HRail(cardHeight_, rr.isCompactPhone() ? 12 : 14);
            l->addWidget(cardRail_);
        }
    }

    // Gives true when bubbles are still to come.
    bool applyBlocked(const View& view) {
        const bool off = view.blocked.blockingOff;
        if (blockedTitle_)
            blockedTitle_->set(off ? icons::lockOpen : icons::lock, QString::fromStdString(view.title.title),
                               QString::fromStdString(view.title.trailing), off ? kAlertRed : colors::accent());
        clear_->setVisible(view.bubbles.empty());
        bubbleRail_->setVisible(!view.bubbles.empty());
        // The bubbles stay while the apps, their names and icons stay; only their states change.
        // A long rail is made a frame's worth at a time, in order: the bubbles made so far are
        // the start of the rail.
        bool same = bubbles_.size() <= view.bubbles.size();
        // Tests whether the bubbles made so far are still the start of the list. With a and b
        // made, the list a, b, c keeps both and only c is new; the list b, c differs at index 0
        // and all are made again. The size test above keeps the index in range, and a shorter list
        // counts as different.
        for (std::size_t i = 0; same && i < bubbles_.size(); ++i) {
            const auto& b = view.bubbles[i];
            same = bubbles_[i].first == b.id && bubbles_[i].second->label() == b.label &&
                   bubbles_[i].second->icon() == b.icon;
        }
        if (!same) {
            for (auto& [id, bubble] : bubbles_) {
                // Hidden at once so it is not seen any more, but deleted later, since a handler of
                // its own click could still be running.
                bubble->hide();
                bubble->deleteLater();
            }
            bubbles_.clear();
        }
        if (!same || bubbles_.size() < view.bubbles.size()) {
            FocusRulesScreen* screen = screen_;
            // Counts from what exists already: for 40 apps the end is 16, then 32, then 40. After
            // a mismatch the vector is empty and the count begins at 0 again.
            const std::size_t end = std::min(view.bubbles.size(), bubbles_.size() + kNewCardsPerFrame);
            for (std::size_t i = bubbles_.size(); i < end; ++i) {
                const auto& b = view.bubbles[i];
                auto* bubble = new BlockedAppBubble(b.label, b.icon);
                // The id is copied into the handler, because b refers to the view, which is gone
                // after this update. Whether blocking is off is asked at the tap, so a kept bubble
                // goes to the right place even if that changed since it was made.
                connect(bubble, &QAbstractButton::clicked, this, [screen, id = b.id] {
                    if (screen->blockedNow().blockingOff)
                        go(screen, QStringLiteral("/settings"));
                    else
                        screen->openApp(id);
                });
                bubbles_.emplace_back(b.id, bubble);
            }
            QList<QWidget*> items;
            for (auto& [id, bubble] : bubbles_) items << bubble;
            bubbleRail_->setItems(items);
        }
        // Runs over the bubbles made, not over the view, which may be longer while the rail is
        // filling. Since the made ones are a prefix, the same index fits both.
        for (std::size_t i = 0; i < bubbles_.size(); ++i) {
            const auto& b = view.bubbles[i];
            bubbles_[i].second->setState(b.status, b.ring, b.badge, b.onBreak);
        }
        return bubbles_.size() < view.bubbles.size();
    }

    // Gives true when cards are still to come.
    bool applyRules(const View& view) {
        const std::vector<FocusRule>& list = *view.rules;
        if (rulesTitle_)
            rulesTitle_->set(icons::schedule, QStringLiteral("Rules"), QString::number(list.size()), colors::accent());
        addCard_->setAccent(view.accent);
        // Cards still in use move from cards_ to next. What is left in cards_ after the loop
        // belongs to rules that are gone, and only then is next taken over as the new map.
        std::map<std::string, HorizontalRuleCard*> next;
        QList<QWidget*> items;
        FocusRulesScreen* screen = screen_;
        // A frame shows at most this many new cards; the others come in the frames after it, so
        // that a long list opens at once and fills while it shows.
        std::size_t budget = kNewCardsPerFrame;
        bool more = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const FocusRule& rule = list[i];
            if (next.count(rule.id)) continue;  // a repeated id shows once
            HorizontalRuleCard* card = nullptr;
            if (auto it = cards_.find(rule.id); it != cards_.end()) {
                card = it->second;
                cards_.erase(it);
                card->setRule(rule, view.statuses[i], view.accent);
            } else if (budget == 0) {
                // Goes on instead of leaving the loop: a rule further down may already have a
                // card, and if that card were not moved to next it would be deleted below and made
                // again later.
                more = true;
                continue;
            } else {
                --budget;
                card = new HorizontalRuleCard(rule, view.statuses[i], view.accent);
                // The handlers ask the card for its rule when they run. Cards are reused across
                // updates, so a rule copied at creation could be out of date.
                connect(card, &HorizontalRuleCard::toggled, this,
                        [screen, card](bool on) { screen->onToggle(card->rule(), on); });
                connect(card, &QAbstractButton::clicked, this, [screen, card] { screen->onTap(card->rule()); });
                // Not in the grid, where a fixed size would override the cell geometry that
                // place() sets.
                if (!grid_) card->setFixedSize(cardWidth_, cardHeight_);
            }
            next[rule.id] = card;
            items << card;
        }
        for (auto& [id, card] : cards_) {  // rules gone
            card->hide();
            card->deleteLater();
        }
        cards_ = std::move(next);
        // The add card stays last, so it moves right or down as further cards are filled in.
        items << addCard_;
        if (grid_)
            grid_->setItems(items);
        else
            cardRail_->setItems(items);
        return more;
    }

    FocusRulesScreen* screen_;
    KitText* bannerText_ = nullptr;
    TavixButton* bannerEnd_ = nullptr;
    QWidget* blocked_ = nullptr;
    SectionTitle* blockedTitle_ = nullptr;
    RailCard* clear_ = nullptr;
    HRail* bubbleRail_ = nullptr;
    // In the order of the view's bubbles and always a prefix of them after an update; a vector and
    // not a map, because the position is what applyBlocked compares.
    std::vector<std::pair<std::string, BlockedAppBubble*>> bubbles_;
    QWidget* rules_ = nullptr;
    SectionTitle* rulesTitle_ = nullptr;
    RuleGrid* grid_ = nullptr;
    HRail* cardRail_ = nullptr;
    AddRuleCard* addCard_ = nullptr;
    int cardHeight_ = 0;
    int cardWidth_ = 0;
    std::map<std::string, HorizontalRuleCard*> cards_;
    bool filling_ = false;
    bool fillQueued_ = false;
};

// ---------------------------------------------------------------------------------------------

BlockedAppBubble::BlockedAppBubble(QString label, std::string iconBase64, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), icon_(std::move(iconBase64)) {
    setAccessibleName(label_);
    setCursor(Qt::PointingHandCursor);
    const R r = R::of(this);
    const int circle = static_cast<int>(bubbleIconSize(r));
    avatar_ = new AppLetterAvatar(label_, icon_, this);
    name_.setText(label_);
    name_.setMaxLines(1);
    name_.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    ring_ = colors::accent();
    statusText_.setMaxLines(1);
    statusText_.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    const int width = static_cast<int>(bubbleWidth(r));
    setFixedSize(width, static_cast<int>(blockedRailHeight(r)));
    // Centres the ring. With a dp factor of 1 at the middle size, the width is 104 and the circle
    // 78, so left is 13 and inner 70, and the avatar lies at x = 17, y = 8, four pixels inside the
    // circle all round.
    const int left = (width - circle) / 2;
    // The avatar fills the ring's inside.
    const int inner = circle - 8;
    avatar_->setGeometry(left + (circle - inner) / 2, 4 + (circle - inner) / 2, inner, inner);
    auto* badge = new BubbleBadge(this);
    // Continues the example of a circle of 78: 78 x 0.42 = 32.76 lies within 30 and 38, and x 0.8
    // gives about 26.2. Four fifths of that lie left of and above the ring's corner point, so the
    // badge reaches about 5 px beyond the ring.
    const double size = std::clamp(circle * 0.42, r.dp(30), r.dp(38)) * 0.8;
    const double ringRight = left + circle - 1.25, ringBottom = 4 + circle - 1.25;
    badge->setGeometry(QRectF(ringRight - size * 0.8, ringBottom - size * 0.8, size, size).toAlignedRect());
    badge->ring = ring_;
    badgeView_ = badge;
    // Has to come last: it measures the texts and sets the final height, so texts, width and ring
    // colour must be in place.
    restyleTexts();
}

void BlockedAppBubble::restyleTexts() {
    // Remembered so that event() can tell a first showing in another window from a plain showing
    // again.
    styledIn_ = window();
    name_.setStyle(kitTextStyle(this, Theme::of(this).textTheme.labelLarge.withWeight(700).withColor(
                                          TavixPalette::tavixOnSurface(this))));
    statusText_.setStyle(kitTextStyle(this, Theme::of(this).textTheme.labelSmall.withWeight(700).withColor(ring_)));
    // The name and the status line under the ring, each one whole line box high (as the styles read
    // now); the bubble grows when the rail's height leaves them less.
    const R r = R::of(this);
    // The 4 is the space above the ring and the 6 the gap below it. With a 78 icon the name starts
    // at 88; 20 high it ends at bottom() = 107, since QRect's bottom is top + height - 1, so the
    // status starts at 108. If that is 16 high, 126 is needed and the rail's 132 wins; at 24 the
    // bubble grows to 134.
    const int textTop = 4 + static_cast<int>(bubbleIconSize(r)) + 6;
    nameRect_ = QRect(0, textTop, width(), name_.sizeHint().height());
    statusRect_ = QRect(0, nameRect_.bottom() + 1, width(), statusText_.sizeHint().height());
    // The change of height reaches HRail's event filter as a resize, and the rail grows with its
    // tallest bubble.
    setFixedHeight(std::max(static_cast<int>(blockedRailHeight(r)), statusRect_.bottom() + 1 + 2));
    update();
}

bool BlockedAppBubble::event(QEvent* e) {
    if (paintedTextsRestyle(e, styledIn_, window())) restyleTexts();
    return QAbstractButton::event(e);
}

// The texts are painted and have no widgets that a screen reader could find, so they are listed
// here with the rectangles in which they are drawn. An empty text is left out.
QList<ui::AccessiblePaintedTexts::Text> BlockedAppBubble::accessibleTexts() const {
    QList<Text> out;
    if (!name_.text().isEmpty()) out.append({name_.text(), nameRect_});
    if (!statusText_.text().isEmpty()) out.append({statusText_.text(), statusRect_});
    return out;
}

void BlockedAppBubble::setState(QString status, QColor ring, bool badge, bool onBreak) {
    // During a break this is called every second, so the text and its style are set only when they
    // differ.
    if (status != status_) {
        status_ = std::move(status);
        statusText_.setText(status_);
    }
    // The status line is drawn in the ring's colour and needs a new style with it. Its font is
    // unchanged, so the rectangles from restyleTexts stay valid and are not measured again.
    if (ring != ring_) {
        ring_ = ring;
        statusText_.setStyle(kitTextStyle(this, Theme::of(this).textTheme.labelSmall.withWeight(700).withColor(ring_)));
    }
    badge_ = badge;
    onBreak_ = onBreak;
    // The constructor stored a BubbleBadge here, so the cast holds; whoever puts another widget
    // into badgeView_ must change this line too.
    auto* view = static_cast<BubbleBadge*>(badgeView_);
    view->ring = ring_;
    view->onBreak = onBreak_;
    view->setVisible(badge_);
    view->update();
    update();
}

// The size is fixed by the constructor and restyleTexts, so the present size is the one to report.
QSize BlockedAppBubble::sizeHint() const { return size(); }

void BlockedAppBubble::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double circle = bubbleIconSize(R::of(this));
    // The 1.25 is half of the pen's 2.5, so the ring's outer edge meets the circle's box exactly:
    // for a circle of 78 the rectangle is 75.5 wide.
    const QRectF ringRect((width() - circle) / 2 + 1.25, 4 + 1.25, circle - 2.5, circle - 2.5);
    if (badge_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors::withAlpha(ring_, 0.12));
        // The halo reaches 3 px beyond the ring and starts at y = 5.25 - 3 = 2.25; the 4 px kept
        // free above the ring make room for it.
        p.drawEllipse(ringRect.adjusted(-3, -3, 3, 3));
    }
    p.setBrush(TavixPalette::tavixSurface(this));
    p.setPen(QPen(ring_, 2.5));
    p.drawEllipse(ringRect);
    name_.paint(p, nameRect_);
    statusText_.paint(p, statusRect_);
}


// ---------------------------------------------------------------------------------------------

HorizontalRuleCard::HorizontalRuleCard(const FocusRule& rule, const rulescreen::RuleCardStatus& status,
                                       const QColor& modeAccent, QWidget* parent)
    : QAbstractButton(parent), rule_(rule), status_(status), accent_(modeAccent) {
    setAccessibleName(QString::fromStdString(rule.name));
    setCursor(Qt::PointingHandCursor);
    // The texts are placed by the layout as text widgets would be, and drawn by the card.
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(16, 16, 16, 14);
    l->setSpacing(6);
    // The glyphs are drawn from y = 16 to 50. This space begins at the top margin of 16 and ends
    // at 56, so texts do not run into them; both change together.
    l->addSpacing(40);  // the glyph row is painted
    l->addStretch(1);
    pill_.setText(QString::fromStdString(status.label));
    pill_.setMaxLines(1);
    // The pill keeps its label clear of its rounded ends.
    pillItem_ = new ui::PaintedTextItem(&pill_, QMargins(10, 3, 10, 3));
    // The stretch after the item keeps the pill as wide as its label instead of as wide as the
    // card.
    auto* pillRow = new QHBoxLayout();
    pillRow->addItem(pillItem_);
    pillRow->addStretch(1);
    l->addLayout(pillRow);
    name_.setText(QString::fromStdString(rule.name));
    name_.setMaxLines(2);
    nameItem_ = new ui::PaintedTextItem(&name_);
    l->addItem(nameItem_);
    apps_.setText(QString::fromStdString(status.appsLine));
    apps_.setMaxLines(1);
    appsItem_ = new ui::PaintedTextItem(&apps_);
    l->addItem(appsItem_);
    auto* foot = new QHBoxLayout();
    switch_ = new AccentSwitch(rule.enabled);
    // Read as the rule, checked while it is on.
    switch_->setAccessibleName(QString::fromStdString(rule.name));
    switch_->setShowsStateOnly(true);
    foot->addWidget(switch_);
    foot->addStretch(1);
    chevronItem_ = new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Fixed);
    foot->addItem(chevronItem_);
    l->addLayout(foot);
    // The rule state decides what the switch shows.
    connect(switch_, &QAbstractButton::clicked, this, [this] { emit toggled(!rule_.enabled); });
    // Both calls read status_, and restyleTexts also invalidates the layout, so they follow after
    // the layout and its items are complete.
    describeStatus();
    restyleTexts();
}

void HorizontalRuleCard::describeStatus() {
    // The painted state and apps line, heard with the card's name when it takes the focus.
    QStringList said;
    for (const std::string* t : {&status_.label, &status_.appsLine})
        if (!t->empty()) said << QString::fromStdString(*t);
    const QString text = said.join(QStringLiteral(", "));
    // Compared first, so that assistive software is not told of a change on updates that leave the
    // words as they were.
    if (accessibleDescription() != text) setAccessibleDescription(text);
}

// Fonts may change the size of the texts, so the layout is invalidated as well as the card
// repainted. The pill's colour comes from statusColor(), hence status_ and accent_ must hold their
// new values before this is called.
void HorizontalRuleCard::restyleTexts() {
    styledIn_ = window();
    const TextTheme& type = Theme::of(this).textTheme;
    pill_.setStyle(kitTextStyle(this, type.labelMedium.withWeight(800).withColor(statusColor())));
    name_.setStyle(kitTextStyle(this, type.titleMedium.withWeight(800).withColor(TavixPalette::tavixOnSurface(this))));
    const bool off = status_.state == rulescreen::CardState::notBlocking;
    apps_.setStyle(kitTextStyle(this, type.bodySmall.withWeight(off ? 700 : 500)
                                          .withColor(off ? kAlertRed : TavixPalette::tavixOnSurfaceVariant(this))));
    layout()->invalidate();
    update();
}

bool HorizontalRuleCard::event(QEvent* e) {
    if (paintedTextsRestyle(e, styledIn_, window())) restyleTexts();
    return QAbstractButton::event(e);
}

QList<ui::AccessiblePaintedTexts::Text> HorizontalRuleCard::accessibleTexts() const {
    QList<Text> out;
    const std::pair<const ui::PaintedText*, const ui::PaintedTextItem*> texts[] = {
        {&pill_, pillItem_}, {&name_, nameItem_}, {&apps_, appsItem_}};
    // The rectangles are those of the last layout pass, the same ones that paintEvent draws into.
    for (const auto& [text, item] : texts)
        if (!text->text().isEmpty()) out.append({text->text(), item->textRect()});
    return out;
}

QRect HorizontalRuleCard::statusPillRect() const { return pillItem_->geometry(); }

void HorizontalRuleCard::setRule(const FocusRule& rule, const rulescreen::RuleCardStatus& status,
                                 const QColor& modeAccent) {
    // The comparisons with the old rule, here and below, must come before rule_ is overwritten;
    // afterwards nothing would seem changed.
    if (rule.name != rule_.name) {
        name_.setText(QString::fromStdString(rule.name));
        setAccessibleName(QString::fromStdString(rule.name));
        switch_->setAccessibleName(QString::fromStdString(rule.name));
        layout()->invalidate();
        update();
    }
    // Type and allow-only choose painted icons of a fixed size, so a repaint is enough and no
    // layout is needed.
    const bool repaint = rule.type != rule_.type || rule.isAllowOnly != rule_.isAllowOnly;
    const bool newAccent = modeAccent != accent_;
    rule_ = rule;
    accent_ = modeAccent;
    // Brings the switch into line with the rule. setChecked does not emit clicked, so this cannot
    // send another request through toggled.
    if (switch_->isChecked() != rule_.enabled) switch_->setChecked(rule_.enabled);
    // Follows the assignments above because a restyle reads accent_ through statusColor().
    applyStatus(status, newAccent);
    if (repaint) update();
}

void HorizontalRuleCard::setStatus(const rulescreen::RuleCardStatus& status) { applyStatus(status, false); }

// Takes the cheapest sufficient path: nothing if no part changed, a new layout and repaint if the
// words changed, new styles if the state or the accent changed. setStatus passes false since it
// leaves the accent alone.
void HorizontalRuleCard::applyStatus(const rulescreen::RuleCardStatus& status, bool restyleAnyway) {
    if (!restyleAnyway && status.state == status_.state && status.label == status_.label &&
        status.appsLine == status_.appsLine)
        return;
    // Worked out before status_ is replaced, as it compares against the old state.
    const bool restyle = restyleAnyway || status.state != status_.state;
    status_ = status;
    pill_.setText(QString::fromStdString(status.label));
    apps_.setText(QString::fromStdString(status.appsLine));
    describeStatus();
    if (restyle) {
        restyleTexts();
        return;
    }
    layout()->invalidate();
    update();
}

QColor HorizontalRuleCard::statusColor() const {
    // Only the active state takes the colour of the user's mode; idle leaves the switch and gets
    // the neutral text colour. With no default branch, a compiler can warn when a new state is
    // added and not handled.
    switch (status_.state) {
        case rulescreen::CardState::paused:
            return colors::accent();
        case rulescreen::CardState::notBlocking:
            return kAlertRed;
        case rulescreen::CardState::active:
            return accent_;
        case rulescreen::CardState::idle:
            break;
    }
    return TavixPalette::tavixOnSurfaceVariant(this);
}

void HorizontalRuleCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = statusColor();
    QColor fill, border;
    switch (status_.state) {
        case rulescreen::CardState::paused:
            fill = colors::withAlpha(c, 0.07), border = colors::withAlpha(c, 0.42);
            break;
        case rulescreen::CardState::notBlocking:
            fill = colors::withAlpha(c, 0.10), border = colors::withAlpha(c, 0.50);
            break;
        case rulescreen::CardState::active:
            fill = colors::withAlpha(c, 0.10), border = colors::withAlpha(c, 0.46);
            break;
        case rulescreen::CardState::idle:
            fill = TavixPalette::tavixSurface(this);
            border = colors::withAlpha(TavixPalette::tavixOutline(this), 0.34);
    }
    // An opaque surface is laid down first, because the fill of the states other than idle is
    // nearly transparent and would let the page background through.
    p.setBrush(TavixPalette::tavixSurface(this));
    p.setPen(Qt::NoPen);
    const QRectF box = QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6);
    p.drawRoundedRect(box, 22, 22);
    p.setBrush(fill);
    p.setPen(QPen(border, 1.2));
    p.drawRoundedRect(box, 22, 22);

    // A rule that should be blocking but is not gets the same strong glyphs and pill as an active
    // one; only its colour differs.
    const bool active = status_.state == rulescreen::CardState::active ||
                        status_.state == rulescreen::CardState::notBlocking;
    auto glyph = [&](const QRectF& r, ui::IconGlyph icon) {
        p.setBrush(colors::withAlpha(c, active ? 0.18 : 0.10));
        p.setPen(QPen(colors::withAlpha(c, active ? 0.42 : 0.16), 1));
        p.drawRoundedRect(r, 10, 10);
        ui::paintIcon(p, r, icon, 19, c);
    };
    // Paused is tested before the rule type, so a paused time limit shows the pause icon. A type
    // that is neither limit keeps the schedule icon.
    ui::IconGlyph kind = icons::schedule;
    if (status_.state == rulescreen::CardState::paused)
        kind = icons::pause;
    else if (rule_.type == FocusRuleType::timeLimit)
        kind = icons::hourglass;
    else if (rule_.type == FocusRuleType::openLimit)
        kind = ui::IconGlyph{0xe936};
    // The row is placed by hand: first box 16 to 50, the sign between 54 to 78, second box 82 to
    // 116, with 4 px between them.
    glyph(QRectF(16, 16, 34, 34), kind);
    ui::paintIcon(p, QRectF(54, 16, 24, 34), ui::IconGlyph{0xeac9}, 18, colors::withAlpha(c, 0.55));
    glyph(QRectF(82, 16, 34, 34), rule_.isAllowOnly ? ui::IconGlyph{0xe8e8} : ui::IconGlyph{0xe897});

    // The status pill behind its label.
    const QRectF r = QRectF(pillItem_->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(colors::withAlpha(c, active ? 0.18 : 0.12));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);

    pill_.paint(p, pillItem_->textRect());
    name_.paint(p, nameItem_->textRect());
    apps_.paint(p, appsItem_->textRect());
    // The chevron centred in its place at the row's end, as a fixed-size widget there would be.
    QRect chevron(QPoint(0, 0), chevronItem_->geometry().size().boundedTo(QSize(20, 20)));
    chevron.moveCenter(chevronItem_->geometry().center());
    ui::paintIcon(p, chevron, icons::chevronRight, 20, TavixPalette::tavixOnSurfaceVariant(this));
}

// ---------------------------------------------------------------------------------------------

FocusRulesScreen::FocusRulesScreen(FocusRulesProvider* rules, QWidget* parent)
    : KitWidget(parent), rules_(rules) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    page_ = new ObsidianScaffold(QStringLiteral("AUTO BLOCKING"), QStringLiteral("Rules"));
    page_->setSubtitle(QStringLiteral("Schedules that block apps on their own."));
    page_->setScrollOnDesktop(false);
    auto* back = new ObsidianIconButton(icons::arrowBack);
    back->setAccessibleName(QStringLiteral("Back"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        // Goes back one page if there is one. When this page is the first in the history the
        // dashboard opens instead, so the button leads somewhere in both cases.
        ui::Router* router = ui::Router::of(this);
        if (!router) return;
        if (router->canPop())
            router->pop();
        else
            router->go(QStringLiteral("/dashboard"));
    });
    page_->setLeading(back);
    // A new rule is one tap away at every width and rule count: the page header does not scroll.
    add_ = new ObsidianIconButton(icons::add);
    add_->setAccessibleName(QStringLiteral("Add rule"));
    add_->setObjectName(QStringLiteral("headerAddRule"));
    connect(add_, &QAbstractButton::clicked, this, [this] { onAdd(); });
    page_->setActions({add_});
    page_->setStatusLine(new UnsavedLine(ChangePlace::rules));
    l->addWidget(page_);

    breakTicker_ = new QTimer(this);
    breakTicker_->setInterval(1000);
    // Counts a break down locally, without asking the device each second. From 3 the ticks give 2,
    // then 1; the third finds 1, sets 0 and stops the ticker. Then loadBreak asks the service, so
    // a break that still runs there starts the count again.
    connect(breakTicker_, &QTimer::timeout, this, [this] {
        if (breakSeconds_ > 1) {
            --breakSeconds_;
            onChange();
        } else {
            breakSeconds_ = 0;
            breakTicker_->stop();
            onChange();
            fireAndForget(loadBreak(), "[Rules] break state");
        }
    });
    refreshTimer_ = TimerSource::instance().createTimer();
    // Rule windows open and close by the clock alone, with no signal from the provider; this
    // regular update makes cards and bubbles follow.
    refreshTimer_->start(std::chrono::seconds(10), [this] { onChange(); });
    // Written with this-> because the constructor's parameter rules hides the method of that name,
    // and the parameter may be null where the method falls back to the shared provider.
    connect(&this->rules(), &FocusRulesProvider::changed, this, &FocusRulesScreen::onChange);
    // The mode's accent and the hard-mode texts follow the user's discipline mode.
    connect(&UserProvider::instance(), &UserProvider::changed, this, &FocusRulesScreen::onChange);
    connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::resumed, this, &FocusRulesScreen::onChange);

    // App names: the cache at once, the installed-app list (without icons) a little later.
    std::vector<std::map<std::string, std::string>> cached;
    for (const auto& [id, name] : TavixDeviceControlService::cachedAppNames())
        cached.push_back({{"packageName", id}, {"name", name}, {"iconBase64", ""}});
    // Comes before rebuild(), so the first body already has the known names and need not make its
    // bubbles again for them.
    applyMeta(cached);
    // The body is built for the window that shows it: at once when there is a parent, else when
    // the screen is put into one (a body built for no window would be built again there).
    if (parentWidget()) rebuild();
    QTimer::singleShot(350, this, [this] { fireAndForget(loadMeta(), "[Rules] app names"); });
    fireAndForget(loadBreak(), "[Rules] break state");
    QTimer::singleShot(0, this, [this] { fireAndForget(this->rules().seedStarterRulesFromInstalledApps(), "[Rules] seed"); });
}

// Suspended coroutines share the flag through their own pointer, so they can still read it after
// the screen is gone. The refresh timer calls a lambda that uses this, so it is stopped here.
FocusRulesScreen::~FocusRulesScreen() {
    *alive_ = false;
    if (refreshTimer_) refreshTimer_->stop();
}

FocusRulesProvider& FocusRulesScreen::rules() const { return rules_ ? *rules_ : RuleFlow::rules(); }
std::string FocusRulesScreen::mode() const { return sheetMode(); }

void FocusRulesScreen::setAppOpener(Opener fn) { opener() = std::move(fn); }

QAbstractButton* FocusRulesScreen::addButton() const { return add_; }

// Null when the body is not built yet, when the rule is unknown and while its card is still
// waiting to be made.
HorizontalRuleCard* FocusRulesScreen::cardFor(const std::string& ruleId) const {
    return body_ ? body_->card(ruleId) : nullptr;
}

bool FocusRulesScreen::filling() const { return body_ && body_->filling(); }

QCoro::Task<> FocusRulesScreen::loadMeta() {
    // Copied before the first co_await: afterwards the screen may be destroyed, and then even
    // reading the member alive_ would be invalid.
    auto alive = alive_;
    std::vector<InstalledApp> apps;
    try {
        apps = co_await TavixDeviceControlService::getInstalledApps(false);
    } catch (...) {
        co_return;
    }
    // A failed or empty answer leaves the names from the cache in place. applyMeta replaces both
    // maps, so passing on an empty list would wipe them.
    if (!*alive || apps.empty()) co_return;
    applyMeta(apps);
    onChange();
}

QCoro::Task<> FocusRulesScreen::loadBreak() {
    auto alive = alive_;
    std::int64_t seconds = 0;
    std::optional<std::string> app;
    try {
        seconds = co_await TavixDeviceControlService::activeBreakRemainingSeconds();
        // The package is asked for only while a break runs. An error in either call ends in the
        // catch branch and counts as no break.
        if (seconds >= 1) app = co_await TavixDeviceControlService::activeBreakPackageName();
    } catch (...) {
        seconds = 0;
    }
    if (!*alive) co_return;
    setBreak(seconds, app);
}

void FocusRulesScreen::setBreak(std::int64_t seconds, std::optional<std::string> app) {
    // Keeps two rules: the seconds are never negative, and an app is remembered only while a break
    // runs.
    breakSeconds_ = std::max<std::int64_t>(0, seconds);
    breakApp_ = breakSeconds_ >= 1 ? std::move(app) : std::nullopt;
    // The ticker runs exactly while seconds are left. start() on a running QTimer begins the
    // interval anew, so it is called only when the timer is idle and a fresh reading does not
    // delay the next tick.
    if (breakSeconds_ < 1)
        breakTicker_->stop();
    else if (!breakTicker_->isActive())
        breakTicker_->start();
    onChange();
}

// A break with no known app counts for each app that is asked about; with a known one, just that
// app matches.
bool FocusRulesScreen::isAppOnBreak(const std::string& appId) const {
    return breakSeconds_ >= 1 && (!breakApp_ || *breakApp_ == appId);
}

// Replaces both lookups as a whole; entries from an earlier call are not kept. When two apps share
// a name, the later entry wins in byName.
void FocusRulesScreen::applyMeta(const std::vector<std::map<std::string, std::string>>& entries) {
    std::map<std::string, std::map<std::string, std::string>> byId, byName;
    for (const auto& e : entries) {
        const auto id = e.find("packageName");
        byId[id == e.end() ? std::string() : id->second] = e;
        const auto name = e.find("name");
        byName[name == e.end() ? std::string() : trimLower(name->second)] = e;
    }
    // Entries without a name, or with a blank one, all ended under the empty key. Removing it
    // keeps a blank lookup from finding one of those apps.
    byName.erase(std::string());
    byId_ = std::move(byId);
    byName_ = std::move(byName);
}

QString FocusRulesScreen::label(const std::string& appId) const {
    // The text is looked up as a package id first and then, trimmed and in lower case, as a name,
    // so " Mail " finds an entry stored under "mail". If nothing is found, or the entry's name is
    // blank, the fallback label is made from the id itself.
    const std::map<std::string, std::string>* entry = nullptr;
    if (auto it = byId_.find(appId); it != byId_.end())
        entry = &it->second;
    else if (auto n = byName_.find(trimLower(appId)); n != byName_.end())
        entry = &n->second;
    if (entry) {
        if (auto name = entry->find("name"); name != entry->end() && !trimLower(name->second).empty())
            return QString::fromStdString(name->second).trimmed();
    }
    return QString::fromStdString(rulescreen::fallbackAppLabel(appId));
}

std::string FocusRulesScreen::icon(const std::string& appId) const {
    const std::map<std::string, std::string>* entry = nullptr;
    if (auto it = byId_.find(appId); it != byId_.end())
        entry = &it->second;
    else if (auto n = byName_.find(trimLower(appId)); n != byName_.end())
        entry = &n->second;
    // An empty result stands for no icon. Entries built from the cached names always give it.
    if (!entry) return {};
    auto icon = entry->find("iconBase64");
    return icon == entry->end() ? std::string() : icon->second;
}

FocusRulesScreen::View FocusRulesScreen::read() const {
    FocusRulesProvider& state = rules();
    View v;
    v.rules = state.rulesHere();
    // One instant is used for the bubbles, the held apps and the card states. Separate readings
    // could disagree when a window begins or ends between them.
    v.now = DateTime::now();
    v.vacation = state.isOnVacation();
    v.suspended = v.vacation || state.isEmergencyPassActive();
    v.canEnforce = state.canEnforce();
    // A vacation with a known end goes before an emergency pass. An end on 5 August gives "5/8",
    // without leading zeros. If no end is known for what holds, the banner text stays empty.
    if (v.vacation && state.vacationEnd()) {
        const DateTime end = state.vacationEnd()->toLocal();
        v.banner = QStringLiteral("Vacation mode — rules are off until %1/%2").arg(end.day()).arg(end.month());
    } else if (v.suspended && state.emergencyPassEnd()) {
        v.banner = QStringLiteral("Emergency pass active — rules resume at ") +
                   QString::fromStdString(FocusRule::formatTime(state.emergencyPassEnd()->toLocal().minuteOfDay()));
    }
    const std::vector<FocusRule>& list = *v.rules;
    v.blocked = rulescreen::blockedNow(list, v.now, v.suspended, v.canEnforce);
    // Counts only breaks of apps that are blocked now, so the title can set this number against
    // the number of blocked apps.
    std::size_t onBreak = 0;
    for (const auto& app : v.blocked.apps)
        if (isAppOnBreak(app)) ++onBreak;
    v.title = rulescreen::blockedTitle(v.blocked.apps.size(), onBreak, breakSeconds_, v.blocked.blockingOff);
    v.accent = modeAccent(QString::fromStdString(mode()));
    const bool off = v.blocked.blockingOff;
    const std::set<std::string> hardHeld = rulescreen::hardModeHeldApps(list, v.now);
    for (const auto& app : v.blocked.apps) {
        View::Bubble b;
        b.id = app;
        b.label = label(app);
        b.icon = icon(app);
        b.onBreak = isAppOnBreak(app);
        const bool hardMode = rulescreen::isHardModeHeld(hardHeld, app);
        b.status = QString::fromStdString(rulescreen::bubbleStatus(off, b.onBreak, breakSeconds_, hardMode));
        // The order matters: with blocking off each ring is neutral, even for an app on a break,
        // and the badge is left out too.
        b.ring = off ? TavixPalette::tavixOnSurfaceVariant(this) : b.onBreak ? colors::accent() : v.accent;
        b.badge = !off;
        v.bubbles.push_back(std::move(b));
    }
    // Body compares bubbles by position, so the order must not vary between updates; the stable
    // sort keeps apps with equal labels in the order of the blocked list. The comparison goes by
    // character code, so "Zoo" comes before "app".
    std::stable_sort(v.bubbles.begin(), v.bubbles.end(), [](const View::Bubble& a, const View::Bubble& b) {
        return QString::compare(a.label, b.label, Qt::CaseSensitive) < 0;
    });
    v.statuses.reserve(list.size());
    for (const FocusRule& rule : list)
        v.statuses.push_back(rulescreen::ruleCardStatus(rule, v.now, v.suspended, v.canEnforce));
    return v;
}

// What decides the body's build: the window class, no rules, and the banner.
std::string FocusRulesScreen::arrangement(bool empty, bool suspended) const {
    // Every size that Body reads once while building has to be covered by this key, or a resize
    // would leave old sizes standing; hence the separate letter for the 380 limit. Example: a
    // desktop window 1200 wide gives "D---" with rules, and "D--S" once a vacation starts.
    const R rr = r();
    std::string key;
    key += rr.isDesktop() ? 'D' : rr.isTablet() ? 'T' : rr.isCompactPhone() ? 'C' : 'P';
    key += rr.w() < 380 ? 's' : '-';
    key += empty ? 'E' : '-';
    key += suspended ? 'S' : '-';
    return key;
}

void FocusRulesScreen::apply(const View& view) {
    // Kept after the view is gone, so that tap handlers work from the state last shown.
    blocked_ = view.blocked;
    title_ = view.title;
    empty_ = view.empty();
    banner_ = view.suspended && !empty_ ? view.banner : QString();  // the empty state shows no banner
    // The empty state has its own button for making a rule, so the one in the header is hidden
    // then.
    add_->setVisible(!empty_);
    body_->apply(view);
}

void FocusRulesScreen::restyle() {
    if (!body_) {
        if (parentWidget()) rebuild();
        return;
    }
    if (stale_) {  // changes heard while hidden
        rebuild();
        return;
    }
    // Only the arrangement is read here (a restyle comes with every showing of the page).
    FocusRulesProvider& state = rules();
    if (arrangement(state.rulesHere()->empty(), state.isOnVacation() || state.isEmergencyPassActive()) !=
        shownArrangement_)
        rebuild();
}

void FocusRulesScreen::onChange() {
    // A screen not yet in a window builds nothing (its body is built when it is put into one),
    // and a page kept while hidden reads nothing until it shows again.
    if (!body_ && !parentWidget()) return;
    if (body_ && !isVisible()) {
        // Taken up by restyle() at the next showing, which rebuilds and so clears the flag.
        stale_ = true;
        return;
    }
    rebuild();
}

void FocusRulesScreen::rebuild() {
    ++rebuilds_;
    stale_ = false;
    const View view = read();
    // Uses the values in the view, not a second query, so the body that is chosen and the data it
    // receives always agree on empty and suspended.
    const std::string a = arrangement(view.empty(), view.suspended);
    if (!body_ || a != shownArrangement_) {
        ++bodyBuilds_;
        // The old body goes at the next turn of the event loop; hide it now so nothing reaches it.
        if (QWidget* old = page_->body()) old->hide();
        body_ = new Body(this, view);
        page_->setBody(body_);
        shownArrangement_ = a;
    }
    // Runs for a new body too: its constructor makes the containers, while bubbles and cards come
    // from apply().
    apply(view);
}

// Skips the tests for visibility and a window that onChange makes, so it updates even a hidden
// page.
void FocusRulesScreen::refresh() { rebuild(); }

void FocusRulesScreen::rebuildBody() {
    // A real key has four characters, so an empty one never matches and the next rebuild makes a
    // new body.
    shownArrangement_.clear();
    rebuild();
}

void FocusRulesScreen::onTap(const FocusRule& rule) {
    // Judged by the clock at the tap and not by the card's state, which can be up to ten seconds
    // old. A rule in force is not opened; a message says why.
    if (rule.isActiveNow(DateTime::now())) {
        SnackOptions o;
        o.durationMs = 4000;
        showTavixSnack(page_->body() ? page_->body() : page_, QStringLiteral("This rule is enforcing right now. Use an emergency pass or wait for the window to end."), o);
        return;
    }
    fireAndForget(RuleFlow::open(this, rule), "[Rules] open rule");
}

void FocusRulesScreen::onAdd() { fireAndForget(RuleFlow::start(this), "[Rules] new rule"); }

void FocusRulesScreen::onToggle(const FocusRule& rule, bool value) {
    // value is the state asked for. Switching off can be refused with a reason that depends on the
    // mode; the switch shows the rule's own state, so nothing has to be reset after a refusal.
    if (!value) {
        if (auto reason = ruleToggleOffBlockedReason(rule, mode())) {
            showTavixSnack(page_->body() ? page_->body() : page_, QString::fromStdString(*reason));
            return;
        }
        fireAndForget(rules().toggleRule(rule.id, false), "[Rules] switch off");
        return;
    }
    fireAndForget(switchOn(rule.id), "[Rules] switch on");
}

// A rule switched on while the guard cannot enforce it passes the permission gate first; whatever
// the gate answers, the rule goes on (it blocks as soon as the guard runs).
QCoro::Task<> FocusRulesScreen::switchOn(std::string ruleId) {
    // One request at a time: a second one made while the gate is open is dropped. The id is taken
    // by value, since the coroutine goes on after the caller's string may be gone.
    if (switchingOn_) co_return;
    auto alive = alive_;
    switchingOn_ = true;
    struct Done {
        std::shared_ptr<bool> alive;
        FocusRulesScreen* screen;
        // Clears the flag on every way out, early returns and exceptions included. The screen may
        // have been destroyed during a wait, so the pointer is used only while the flag says it is
        // alive.
        ~Done() {
            if (*alive) screen->switchingOn_ = false;
        }
    } done{alive, this};
    FocusRulesProvider& state = rules();
    if (!state.canEnforce()) {
        // The gate appears only if something is missing. Its answer is not looked at; the
        // readiness is read again afterwards, so the cards show what holds now.
        const std::vector<EnforcementPermission> missing = co_await EnforcementReadiness::missingForRules();
        if (!*alive) co_return;
        if (!missing.empty()) {
            co_await PermissionGateSheet::show(this, missing);
            if (!*alive) co_return;
            co_await state.refreshEnforcementReadiness();
            if (!*alive) co_return;
        }
    }
    co_await state.toggleRule(std::move(ruleId), true);
}

void FocusRulesScreen::openApp(const std::string& appId) {
    const QString name = label(appId);
    // Another app's break must not count here, so an app that is not on a break is passed on with
    // 0 seconds.
    const std::int64_t seconds = isAppOnBreak(appId) ? breakSeconds_ : 0;
    if (opener()) {
        opener()(this, appId, name, seconds);
        return;
    }
    fireAndForget(unblock(appId, name, seconds), "[Rules] unblock");
}

// The parameters are copies that live in the coroutine, because the flow outlasts the tap that
// started it.
QCoro::Task<> FocusRulesScreen::unblock(std::string appId, QString name, std::int64_t seconds) {
    auto alive = alive_;
    const auto granted = co_await AppDetailScreen::runUnblockFlow(this, appId, name, seconds);
    if (!*alive || !granted) co_return;
    // A granted unblock can change the running break, so its state is read from the service again,
    // which also starts or stops the countdown.
    co_await loadBreak();
}

}  // namespace tavix
