/*
 * Supplies the pieces the onboarding pages are built from: styled texts and buttons, choice
 * groups, cards, the scrolling page frame and the event reporting. The most involved part keeps
 * half-visible rows out of sight at the edges of a scrolling page. pageShell() attaches a
 * BottomCut to its scroll area; layout events queue a pass and scrolling runs one directly. A pass
 * measures the visible rows in viewport coordinates and lays plain covers over those the edges
 * would cut.
 */
#include "app/screens/onboarding/onboarding_kit.h"

namespace tavix::onboarding_kit {

// Returns a reference to one shared, initially empty function, so assigning to the result
// redirects the events of all later track() calls.
OnboardingScreen::AnalyticsSink& sink() {
    static OnboardingScreen::AnalyticsSink s;
    return s;
}

// A sink, when set, receives the event instead of the analytics service. Otherwise the request is
// started without waiting, so a slow or failing report doesn't hold up the page.
void track(const std::string& event, const nlohmann::ordered_json& properties) {
    if (sink())
        sink()(event, properties);
    else
        fireAndForget(AnalyticsEventService::track(event, properties), "[Analytics] track");
}

// Built on first use and kept for the life of the program, so references into it stay valid. The
// fraction and the percentage text beside it are separate fields and must be changed together.
const std::vector<ModeData>& modes() {
    static const std::vector<ModeData> m = {
        {"gentle", "GENTLE", "Pauses apps, but you can override it easily.", "Ambient nudges", 0.15, "15%",
         ui::IconGlyph{0xea35}, kGreen},
        {"balanced", "BALANCED", "Limits distractions while allowing scheduled breaks.",
         "Smart interruption block", 0.5, "50%", ui::IconGlyph{0xeaf6}, kAccent},
        {"strict", "STRICT", "Requires effort to bypass blocked apps.", "Hard app locking", 0.8, "80%",
         icons::shield, kBlue},
        {"beast", "BEAST", "No bypasses until your session or run ends.", "Maximum interruption control", 1.0,
         "100%", icons::bolt, kRed},
    };
    return m;
}

QFont styleFont(const QWidget* w, double size, int weight) {
    return Theme::of(w)
        .textTheme.bodyMedium.withSize(R::of(w).sp(size))
        .withWeight(weight)
        .font(ui::MediaInfo::instance().textScale());
}

// Strips arrows and angle quotes that would be read aloud as symbols, then trims the space they
// leave: "Continue →" becomes "Continue".
QString readerLabel(const QString& label) {
    QString out = label;
    out.remove(QRegularExpression(QStringLiteral("[\\x{2190}-\\x{21FF}\\x{00AB}\\x{00BB}]")));
    return out.simplified();
}

TavixButton* primaryButton(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, label);
    b->setAccessibleName(readerLabel(label));
    b->setFullWidth(true);
    b->setFillColor(kAccent);
    b->setTextColor(QColor::fromRgba(0xFF0B0F14));
    b->setDisabledColors(QColor(128, 128, 128, 70), QColor(128, 128, 128));
    b->setHeightFn([](const QWidget* w) { return R::of(w).dp(52); });
    return b;
}

KitText* tagText(const QString& t) {
    return authEyebrow(t.toUpper(), kAccent);
}

KitText* headline(const QString& t) {
    auto* k = authTitle(t, 34);
    k->setWordWrap(true);
    return k;
}

QWidget* wrapChoices(const std::vector<QWidget*>& items) {
    auto* w = new QWidget();
    auto* wrap = new WrapLayout(w);
    wrap->setSpacings(10, 10);
    for (QWidget* i : items) wrap->addWidget(i);
    return w;
}

// Names the group for assistive tools and joins the answers for arrow-key movement in the order
// given. It returns the same group it was passed, so the call can be nested in layout code.
QWidget* singleChoice(QWidget* group, const QString& name, const std::vector<QWidget*>& answers,
                      bool chooseOnMove) {
    ui::setAccessibleGroup(group, name);
    ui::ArrowKeyGroup::installChoice(QList<QWidget*>(answers.begin(), answers.end()), chooseOnMove);
    return group;
}

namespace {

// A top-to-bottom span in the viewport's coordinates.
struct Row {
    // The bottom is exclusive, top plus height, so two rows that merely touch do not overlap.
    int top, bottom;
};

// The rows under w that must show whole or not at all: each line of a text, each button and text
// field as one, a framed box as one when it takes at most half the view; inside a nested scroll area
// only the part its own viewport shows.
void collectRows(const QWidget* w, const QWidget* viewport, std::optional<Row> clip, std::vector<Row>& out) {
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        // Widgets that are not visible are skipped, so a page that has not been shown yet yields
        // no rows.
        if (!c || c->isWindow() || !c->isVisible()) continue;
        // Trims a row to the clip and drops it when nothing is left, which is how rows scrolled
        // out of a nested area disappear from the result.
        auto add = [&](int top, int bottom) {
            if (clip) {
                top = std::max(top, clip->top);
                bottom = std::min(bottom, clip->bottom);
            }
            if (bottom > top) out.push_back({top, bottom});
        };
        const int top = c->mapTo(viewport, QPoint(0, 0)).y();
        // A taller frame is searched for its inner rows instead. Counted as one row it could make
        // the cover swallow half the view or more; in a view 600 high the limit is 300.
        const bool framedBox = qobject_cast<ObsidianSurface*>(c) && c->height() < viewport->height() / 2;
        // Controls are tested before plain text and not searched further, so a button's label is
        // not counted again as a row of its own.
        if (qobject_cast<QAbstractButton*>(c) || qobject_cast<InputBox*>(c) || qobject_cast<QLineEdit*>(c) ||
            framedBox) {
            add(top, top + c->height());
        } else if (auto* t = qobject_cast<ui::PlainText*>(c)) {
            // Blank text has nothing that could be cut, and without a width its lines can't be
            // counted.
            if (t->text().trimmed().isEmpty() || t->width() <= 0) continue;
            const int lines = std::max(1, t->lineCountForWidth(t->width()));
            const int textHeight = t->wordWrap() ? t->heightForWidth(t->width()) : t->sizeHint().height();
            // Text aligned to the middle or bottom begins below the widget's top, so the line
            // positions need this shift to match what is drawn.
            int offset = 0;
            if (t->alignment() & Qt::AlignBottom)
                offset = t->height() - textHeight;
            else if (t->alignment() & Qt::AlignVCenter)
                offset = (t->height() - textHeight) / 2;
            // Multiplying before dividing spreads the rounding, so the lines meet without gaps: 50
            // pixels over 3 lines gives edges at 0, 16, 33 and 50.
            for (int i = 0; i < lines; ++i)
                add(top + offset + textHeight * i / lines, top + offset + textHeight * (i + 1) / lines);
        } else if (auto* nested = qobject_cast<QAbstractScrollArea*>(c)) {
            const int vTop = nested->viewport()->mapTo(viewport, QPoint(0, 0)).y();
            Row inner{vTop, vTop + nested->viewport()->height()};
            // A nested area may itself be partly scrolled out of an outer one, so its visible span
            // is narrowed to what both show.
            if (clip) inner = {std::max(inner.top, clip->top), std::min(inner.bottom, clip->bottom)};
            collectRows(nested->viewport(), viewport, inner, out);
        } else {
            collectRows(c, viewport, clip, out);
        }
    }
}

constexpr int kFadeHeight = 18;

}  // namespace

// The scroll area owns this object. The covers are children of the viewport, not of the scrolled
// content, so they stay put while rows move beneath them. The area must already have its widget,
// because the content is watched only if it exists here.
BottomCut::BottomCut(QScrollArea* area) : QObject(area), area_(area) {
    setObjectName(QStringLiteral("OnboardingBottomCut"));
    QWidget* viewport = area->viewport();
    cover_ = new QWidget(viewport);
    cover_->setObjectName(QStringLiteral("OnboardingCutCover"));
    fade_ = new QWidget(viewport);
    fade_->setObjectName(QStringLiteral("OnboardingCutFade"));
    // The faded rows stay clickable; the covered ones are not shown, so not either.
    fade_->setAttribute(Qt::WA_TransparentForMouseEvents);
    topCover_ = new QWidget(viewport);
    topCover_->setObjectName(QStringLiteral("OnboardingCutTop"));
    for (QWidget* w : {cover_, fade_, topCover_}) {
        w->hide();
        // The covers are plain widgets without a paint method of their own; this filter is what
        // draws them.
        w->installEventFilter(this);
    }
    viewport->installEventFilter(this);
    if (area->widget()) area->widget()->installEventFilter(this);
    // Scrolling moves the covers at once instead of through the queue, so they don't lag behind
    // the rows.
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
    schedule();
}

// Merges a burst of resize and layout events into one pass, run when control is back in the event
// loop. The flag is cleared before place(), so a change made during the pass can queue another.
void BottomCut::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            scheduled_ = false;
            place();
        },
        Qt::QueuedConnection);
}

bool BottomCut::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cover_ || watched == fade_ || watched == topCover_) {
        // Other events of the covers stop here. place() resizes and shows them itself, and
        // reacting to that would queue further passes.
        if (event->type() != QEvent::Paint) return false;
        auto* w = static_cast<QWidget*>(watched);
        QPainter p(w);
        const QColor background = TavixPalette::tavixPageBackground(w);
        if (w != fade_) {
            p.fillRect(w->rect(), background);
        } else {
            QLinearGradient g(0, 0, 0, w->height());
            // The fade starts from the page colour at zero opacity and ends fully opaque, where it
            // joins the cover below it.
            QColor clear = background;
            clear.setAlpha(0);
            g.setColorAt(0, clear);
            g.setColorAt(1, background);
            p.fillRect(w->rect(), g);
        }
        return true;
    }
    switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::LayoutRequest:
            schedule();
            break;
        default:
            break;
    }
    // The viewport's and content's events are only observed; returning false lets them reach their
    // widgets.
    return false;
}

// The position is in viewport coordinates. There is none when no row is cut, and also while the
// page itself is hidden.
std::optional<int> BottomCut::coverTop() const {
    if (!cover_->isVisible()) return std::nullopt;
    return cover_->y();
}

// Finds the cut rows at both edges and covers them. Both searches repeat until nothing moves,
// because covering one row can cut another beside it. Each step moves the limit one way to the
// edge of some row, so the loops end.
void BottomCut::place() {
    QWidget* viewport = area_->viewport();
    const int edge = viewport->height();
    std::vector<Row> rows;
    if (QWidget* body = area_->widget()) collectRows(body, viewport, std::nullopt, rows);
    // The rows the top edge cuts, down to the lowest bottom among them (and among those that
    // straddle that in turn).
    int topCut = 0;
    // Rows at -10 to 20 and 15 to 40 move the limit to 20 and then 40. A row reaching the bottom
    // edge is left out, since covering it would blank the whole view.
    for (bool moved = true; moved;) {
        moved = false;
        for (const Row& r : rows)
            if (r.top < topCut && r.bottom > topCut && r.bottom < edge) {
                topCut = r.bottom;
                moved = true;
            }
    }
    if (topCut > 0) {
        topCover_->setGeometry(0, 0, viewport->width(), topCut);
        topCover_->show();
        topCover_->raise();
        topCover_->update();
    } else {
        topCover_->hide();
    }
    // Down to the highest row that the edge, or the cover, would cut.
    int cut = edge;
    // In a view 600 high, rows at 560 to 620 and 540 to 570 move the cut to 560 and then 540. Rows
    // starting at or above the top are skipped, as a cut at 0 would hide everything.
    for (bool moved = true; moved;) {
        moved = false;
        for (const Row& r : rows)
            if (r.top < cut && r.bottom > cut && r.top > 0) {
                cut = r.top;
                moved = true;
            }
    }
    if (cut >= edge) {
        cover_->hide();
        fade_->hide();
        return;
    }
    cover_->setGeometry(0, cut, viewport->width(), edge - cut);
    // Near the top there may be less room than the fade wants: a cut at 10 gives a fade from 0 to
    // 10.
    const int fadeTop = std::max(0, cut - kFadeHeight);
    fade_->setGeometry(0, fadeTop, viewport->width(), cut - fadeTop);
    for (QWidget* w : {fade_, cover_}) {
        w->show();
        w->raise();
        w->update();
    }
}

// Puts the body in a scroll area with the button, if there is one, in a strip below it, so the
// button stays in view while the body scrolls.
QWidget* pageShell(QWidget* body, QWidget* button) {
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* inner = new QWidget();
    auto* il = new QVBoxLayout(inner);
    il->setContentsMargins(24, 20, 24, 20);
    il->addWidget(body);
    // Takes up the spare height, so a short body stays at the top.
    il->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    styleScrollArea(scroll, page);
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea turns background filling on for the widget it is given, so this has to come
    // after setWidget() for the page to show through.
    inner->setAutoFillBackground(false);
    col->addWidget(scroll, 1);
    // Created after setWidget() so that it can watch the content; the scroll area owns and deletes
    // it.
    new BottomCut(scroll);
    if (button) {
        auto* strip = new QHBoxLayout();
        strip->setContentsMargins(24, 8, 24, 12);
        strip->addWidget(button);
        col->addLayout(strip);
    }
    return page;
}

// The widget must not have a layout yet, since Qt keeps the first one and would not install this.
QVBoxLayout* column(QWidget* w, int spacing) {
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spacing);
    return col;
}

QWidget* statCard(const QString& value, const QString& text, const QColor& color) {
    auto* body = new QWidget();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // The colour is captured by value because the style function outlives this call. It works out
    // the shade from the widget's page background when it runs.
    auto* v = new KitText(value, [color](const QWidget* w) {
        return Theme::of(w)
            .textTheme.headlineMedium.withFamily(TextStyle::Family::SpaceGrotesk)
            .withSize(R::of(w).sp(30))
            .withWeight(800)
            .withColor(colors::readableShade(color, TavixPalette::tavixPageBackground(w), 3.0));
    });
    row->addWidget(v);
    row->addWidget(authBody(text), 1);
    return new ObsidianSurface(body);
}

// Returns the box and hands its text out through textOut, which must not be null. The text starts
// empty for the caller to fill, and it belongs to the box, so the pointer is good only as long as
// the box lives.
QWidget* requiredPrompt(KitText** textOut) {
    auto* body = new QWidget();
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(12, 10, 12, 10);
    auto* icon = new ui::IconView(icons::warning, 18);
    icon->setColor(kAccent);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* t = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.bodyMedium.withSize(R::of(w).sp(13))
            .withWeight(700)
            .withColor(colors::readableShade(kAccent, TavixPalette::tavixPageBackground(w), 4.5));
    });
    t->setObjectName(QStringLiteral("RequiredPrompt"));
    t->setWordWrap(true);
    row->addWidget(t, 1);
    body->setAutoFillBackground(true);
    QPalette pal = body->palette();
    QColor tint = kAccent;
    // At 12% opacity the accent is just a tint, and the page behind still shows through the box.
    tint.setAlphaF(0.12);
    pal.setColor(QPalette::Window, tint);
    body->setPalette(pal);
    *textOut = t;
    return body;
}

}  // namespace tavix::onboarding_kit
