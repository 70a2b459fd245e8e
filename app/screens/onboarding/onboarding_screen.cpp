#include "app/screens/onboarding/onboarding_screen.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "app/providers/app_state.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/installed_apps.h"
#include "app/screens/onboarding/onboarding_logic.h"
#include "app/services/analytics/analytics_event_service.h"
#include "app/services/content_safety/content_safety_service.h"
#include "app/services/notifications/notification_service.h"
#include "app/services/storage/storage_service.h"
#include "app/theme/colors.h"
#include "app/widgets/brand.h"
#include "app/widgets/buttons.h"
#include "app/widgets/check_box.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "common/clock.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/back.h"
#include "engine/ui/curves.h"
#include "engine/ui/media.h"
#include "engine/ui/router.h"

namespace tavix {

namespace ob = onboarding;

namespace {

OnboardingScreen::AnalyticsSink& sink() {
    static OnboardingScreen::AnalyticsSink s;
    return s;
}

void track(const std::string& event, const nlohmann::ordered_json& properties) {
    if (sink())
        sink()(event, properties);
    else
        fireAndForget(AnalyticsEventService::track(event, properties), "[Analytics] track");
}

const QColor kAccent = QColor::fromRgba(0xFFFF6A3D);
const QColor kGreen = QColor::fromRgba(0xFF2ECC71);
const QColor kRed = QColor::fromRgba(0xFFE74C3C);
const QColor kBlue = QColor::fromRgba(0xFF3A7BFF);

struct ModeData {
    const char* key;
    const char* label;
    const char* description;
    const char* feature;
    double intensity;
    const char* intensityText;
    ui::IconGlyph icon;
    QColor color;
};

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

// A selectable answer: a full-width tile with a round check mark, or a chip.
class Choice : public QAbstractButton {
  public:
    enum class Kind { tile, chip };
    Choice(Kind kind, const QString& text, std::function<bool()> selected, ui::IconGlyph icon = {})
        : kind_(kind), selected_(std::move(selected)), icon_(icon) {
        setText(text);
        setObjectName(QStringLiteral("Choice_") + text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(kind == Kind::tile ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    bool isSelected() const { return selected_ && selected_(); }
    QSize sizeHint() const override {
        const QFontMetrics fm(styleFont(this, 14, 600));
        const int h = kind_ == Kind::tile ? std::max(50, fm.height() + 26) : fm.height() + 20;
        int w = fm.horizontalAdvance(text()) + 32 + (icon_.isNull() ? 0 : 26);
        if (kind_ == Kind::tile) w += 40;
        return QSize(w, h);
    }

  protected:
    // The size follows the font, which is known only once the chip is in the themed window.
    bool event(QEvent* e) override {
        const auto t = e->type();
        if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
            t == QEvent::PaletteChange || t == QEvent::FontChange)
            updateGeometry();
        return QAbstractButton::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isSelected();
        QColor fill = on ? kAccent : TavixPalette::tavixSurfaceLow(this);
        if (on) fill.setAlphaF(0.12);
        p.setPen(QPen(on ? kAccent : TavixPalette::tavixOutline(this), on ? 1.5 : 1.0));
        p.setBrush(fill);
        const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        p.drawRoundedRect(r, kind_ == Kind::chip ? r.height() / 2 : 4,
                          kind_ == Kind::chip ? r.height() / 2 : 4);
        const QColor textColor =
            on ? colors::readableShade(kAccent, TavixPalette::tavixPageBackground(this), 4.5)
               : TavixPalette::tavixOnSurface(this);
        double x = 16;
        if (!icon_.isNull()) {
            ui::paintIcon(p, QRectF(x, 0, 20, height()), icon_, 18,
                          on ? kAccent : TavixPalette::tavixOnSurfaceVariant(this));
            x += 26;
        }
        p.setFont(styleFont(this, 14, 600));
        p.setPen(textColor);
        p.drawText(QRectF(x, 0, width() - x - (kind_ == Kind::tile ? 48 : 12), height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text());
        if (kind_ == Kind::tile) {
            const QRectF c(width() - 36, (height() - 22) / 2.0, 22, 22);
            if (on) {
                p.setPen(Qt::NoPen);
                p.setBrush(kAccent);
                p.drawEllipse(c);
                ui::paintIcon(p, c, icons::check, 16, QColor::fromRgba(0xFF0B0F14));
            } else {
                p.setPen(QPen(TavixPalette::tavixOutline(this), 1.5));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(c.adjusted(1, 1, -1, -1));
            }
        }
    }

  private:
    Kind kind_;
    std::function<bool()> selected_;
    ui::IconGlyph icon_;
};

// One mode card of page 8.
class ModeTile : public QAbstractButton {
  public:
    ModeTile(const ModeData& m, std::function<bool()> selected, std::function<bool()> recommended)
        : m_(m), selected_(std::move(selected)), recommended_(std::move(recommended)) {
        setObjectName(QStringLiteral("OnboardingMode_") + QLatin1String(m.key));
        setCursor(Qt::PointingHandCursor);
    }
    bool isSelected() const { return selected_(); }
    bool isRecommended() const { return recommended_(); }

  protected:
    // The size follows the font, which is known only once the chip is in the themed window.
    bool event(QEvent* e) override {
        const auto t = e->type();
        if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
            t == QEvent::PaletteChange || t == QEvent::FontChange)
            updateGeometry();
        return QAbstractButton::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isSelected();
        QColor fill = on ? m_.color : TavixPalette::tavixSurfaceLow(this);
        if (on) fill.setAlphaF(0.12);
        p.setPen(QPen(on ? m_.color : TavixPalette::tavixOutline(this), on ? 1.5 : 1.0));
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
        const double pad = 16;
        const QColor labelColor =
            colors::readableShade(m_.color, TavixPalette::tavixPageBackground(this), 3.0);
        ui::paintIcon(p, QRectF(pad, pad, 32, 32), m_.icon, 28, m_.color);
        // Radio mark.
        const QRectF radio(width() - pad - 22, pad + 5, 22, 22);
        p.setPen(QPen(on ? m_.color : TavixPalette::tavixOutline(this), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(radio.adjusted(1, 1, -1, -1));
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(m_.color);
            p.drawEllipse(radio.adjusted(6, 6, -6, -6));
        }
        double y = pad + 44;
        p.setPen(labelColor);
        p.setFont(styleFont(this, 20, 800));
        const QFontMetrics lfm(p.font());
        p.drawText(QRectF(pad, y, width() - 2 * pad, lfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QLatin1String(m_.label));
        y += lfm.height() + 4;
        if (isRecommended()) {
            QFont bf = styleFont(this, 10, 800);
            bf.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
            p.setFont(bf);
            const QFontMetrics bfm(bf);
            const QRectF badge(pad, y, bfm.horizontalAdvance(QStringLiteral("RECOMMENDED")) + 14,
                               bfm.height() + 6);
            QColor bg = m_.color;
            bg.setAlphaF(0.18);
            p.setPen(Qt::NoPen);
            p.setBrush(bg);
            p.drawRoundedRect(badge, 3, 3);
            p.setPen(labelColor);
            p.drawText(badge, Qt::AlignCenter, QStringLiteral("RECOMMENDED"));
            y += badge.height() + 8;
        }
        // Description, at most two lines.
        QFont df = styleFont(this, 13, 500);
        p.setFont(df);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        const QFontMetrics dfm(df);
        QString desc = QLatin1String(m_.description);
        QTextLayout layout(desc, df);
        layout.beginLayout();
        QStringList lines;
        int start = 0;
        for (int i = 0; i < 2; ++i) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width() - 2 * pad);
            start = line.textStart();
            lines << desc.mid(start, line.textLength());
        }
        layout.endLayout();
        if (!lines.isEmpty()) {
            const int used = std::accumulate(lines.begin(), lines.end(), 0,
                                             [](int n, const QString& l) { return n + int(l.size()); });
            if (used < desc.size())
                lines.last() = dfm.elidedText(desc.mid(start), Qt::ElideRight, int(width() - 2 * pad));
        }
        for (const QString& l : lines) {
            p.drawText(QRectF(pad, y, width() - 2 * pad, dfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       l.trimmed());
            y += dfm.height();
        }
        // Feature line and the intensity bar at the bottom.
        const double barY = height() - pad - 8;
        const double featY = barY - 14 - dfm.height();
        p.setPen(Qt::NoPen);
        p.setBrush(m_.color);
        p.drawEllipse(QRectF(pad, featY + dfm.height() / 2.0 - 3, 6, 6));
        p.setPen(TavixPalette::tavixOnSurface(this));
        p.drawText(QRectF(pad + 14, featY, width() - 2 * pad - 14, dfm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   dfm.elidedText(QLatin1String(m_.feature), Qt::ElideRight, int(width() - 2 * pad - 14)));
        QFont tf = styleFont(this, 12, 800);
        const QFontMetrics tfm(tf);
        const double textW = tfm.horizontalAdvance(QStringLiteral("100%")) + 8;
        const QRectF track(pad, barY, width() - 2 * pad - textW, 5);
        p.setPen(Qt::NoPen);
        p.setBrush(TavixPalette::tavixDivider(this));
        p.drawRoundedRect(track, 2.5, 2.5);
        p.setBrush(m_.color);
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * m_.intensity, track.height()),
                          2.5, 2.5);
        p.setFont(tf);
        p.setPen(labelColor);
        p.drawText(QRectF(track.right(), barY - 8, textW, 21), Qt::AlignRight | Qt::AlignVCenter,
                   QLatin1String(m_.intensityText));
    }

  private:
    ModeData m_;
    std::function<bool()> selected_;
    std::function<bool()> recommended_;
};

class FlashOverlay : public QWidget {
  public:
    FlashOverlay() { setAttribute(Qt::WA_TransparentForMouseEvents); }
    QString label;
    QColor color = kAccent;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor bg = color;
        bg.setAlphaF(0.16);
        p.fillRect(rect(), bg);
        QFont f = styleFont(this, 72, 900);
        p.setFont(f);
        p.setPen(color);
        p.drawText(rect(), Qt::AlignCenter, label);
    }
};

TavixButton* primaryButton(const QString& label) {
    auto* b = new TavixButton(TavixButton::Kind::Filled, label);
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

// A scrolling body, with a button fixed below it when there is one.
QWidget* pageShell(QWidget* body, QWidget* button) {
    auto* page = new QWidget();
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* inner = new QWidget();
    auto* il = new QVBoxLayout(inner);
    il->setContentsMargins(24, 20, 24, 20);
    il->addWidget(body);
    il->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    styleScrollArea(scroll, page);
    scroll->viewport()->setAutoFillBackground(false);
    inner->setAutoFillBackground(false);
    col->addWidget(scroll, 1);
    if (button) {
        auto* strip = new QHBoxLayout();
        strip->setContentsMargins(24, 8, 24, 12);
        strip->addWidget(button);
        col->addLayout(strip);
    }
    return page;
}

QVBoxLayout* column(QWidget* w, int spacing = 14) {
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
    tint.setAlphaF(0.12);
    pal.setColor(QPalette::Window, tint);
    body->setPalette(pal);
    *textOut = t;
    return body;
}

}  // namespace

void OnboardingScreen::setAnalyticsSink(AnalyticsSink s) {
    sink() = std::move(s);
}

OnboardingScreen::OnboardingScreen(QWidget* parent) : KitWidget(parent) {
    setObjectName(QStringLiteral("OnboardingScreen"));
    setAutoFillBackground(true);
    frame_ = new QWidget();
    frame_->setObjectName(QStringLiteral("OnboardingFrame"));
    auto* fl = column(frame_, 0);

    // Top bar.
    auto* top = new QWidget();
    auto* tl = column(top, 8);
    tl->setContentsMargins(24, 18, 24, 10);
    tl->addWidget(new TavixBrandLockup(22));
    auto* progressRow = new QHBoxLayout();
    progressLabel_ = new KitText(QString(), [](const QWidget* w) {
        return Theme::of(w)
            .textTheme.labelMedium.withSize(R::of(w).sp(12))
            .withWeight(700)
            .withColor(TavixPalette::tavixOnSurfaceVariant(w));
    });
    progressLabel_->setObjectName(QStringLiteral("OnboardingProgress"));
    progressRow->addWidget(progressLabel_);
    progressRow->addStretch(1);
    progressRow->addWidget(
        authEyebrow(QStringLiteral("SYSTEM SETUP"), TavixPalette::tavixOnSurfaceVariant(this)));
    tl->addLayout(progressRow);
    progressBar_ = new ObsidianProgressBar(0.12, kAccent, 3);
    tl->addWidget(progressBar_);
    fl->addWidget(top);

    // After profile completion the name and mode are there already: the conversation starts with them.
    const UserModel& profile = AppStateScope::instance().user().user();
    if (!profile.name.empty()) {
        nameText_ = QString::fromStdString(profile.name);
        for (const ModeData& d : modes())
            if (profile.disciplineMode == d.key) {
                mode_ = profile.disciplineMode;
                modeChosen_ = true;
            }
    }
    stack_ = new QStackedWidget();
    for (int i = 0; i < ob::kPageCount; ++i) stack_->addWidget(buildPage(i));
    fl->addWidget(stack_, 1);

    // Bottom bar.
    bottomBar_ = new QWidget();
    auto* bl = new QHBoxLayout(bottomBar_);
    bl->setContentsMargins(24, 6, 24, 14);
    back_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("\u2190  BACK"));
    back_->setObjectName(QStringLiteral("OnboardingBack"));
    skip_ = new TavixButton(TavixButton::Kind::Outlined, QStringLiteral("SKIP  \u00bb"));
    skip_->setObjectName(QStringLiteral("OnboardingSkip"));
    bl->addWidget(back_);
    bl->addStretch(1);
    bl->addWidget(skip_);
    fl->addWidget(bottomBar_);
    connect(back_, &QAbstractButton::clicked, this, [this] { prev(); });
    connect(skip_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(skipOnboarding(), "[Onboarding] skip"); });

    // Closing panel of the last page.
    handoff_ = new QWidget();
    handoff_->setObjectName(QStringLiteral("OnboardingHandoff"));
    auto* hl = column(handoff_, 6);
    hl->setContentsMargins(24, 12, 24, 14);
    handoffLoader_ = new TavixLoader(36, QStringLiteral("Saving your setup..."));
    hl->addWidget(handoffLoader_);
    seeRule_ = primaryButton(QStringLiteral("SEE MY RULE \u2192"));
    seeRule_->setObjectName(QStringLiteral("OnboardingSeeRule"));
    hl->addWidget(seeRule_);
    dashboard_ = new TavixButton(TavixButton::Kind::Text, QStringLiteral("DASHBOARD"));
    dashboard_->setObjectName(QStringLiteral("OnboardingDashboard"));
    hl->addWidget(dashboard_, 0, Qt::AlignHCenter);
    fl->addWidget(handoff_);
    connect(seeRule_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(finish(QStringLiteral("/rules")), "[Onboarding] finish"); });
    connect(dashboard_, &QAbstractButton::clicked, this,
            [this] { fireAndForget(finish(), "[Onboarding] finish"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame_, 1, Qt::AlignHCenter);

    auto* flash = new FlashOverlay();
    flash->setParent(this);
    flash->setObjectName(QStringLiteral("ModeFlash"));
    flash->hide();
    flash_ = flash;

    ui::BackInterceptor::install(this, [this] {
        if (page_ == 0) return false;
        prev();
        return true;
    });
    track("onboarding_started", nlohmann::ordered_json::object());
    refresh();
}

OnboardingScreen::~OnboardingScreen() = default;

QString OnboardingScreen::displayName() const {
    const QString n = nameText_.trimmed();
    return n.isEmpty() ? QStringLiteral("Operator") : n;
}

QString OnboardingScreen::progressLabel() const {
    return ob::progressLabel(page_);
}

bool OnboardingScreen::bottomNavShown() const {
    return page_ >= 1 && page_ <= 11 && !saving_;
}

void OnboardingScreen::resizeEvent(QResizeEvent* e) {
    KitWidget::resizeEvent(e);
    const R r = R::of(this);
    if (r.isDesktop()) {
        frame_->setFixedWidth(std::min(960, width() - 56));
        layout()->setContentsMargins(0, 28, 0, 28);
    } else {
        frame_->setFixedWidth(
            std::min<int>(width(), std::isfinite(r.contentMaxWidth()) ? int(r.contentMaxWidth()) : width()));
        layout()->setContentsMargins(0, 0, 0, 0);
    }
    flash_->setGeometry(rect());
    layoutModeGrid();
}

void OnboardingScreen::layoutModeGrid() {
    if (!modeGrid_) return;
    auto* grid = static_cast<QGridLayout*>(modeGrid_->layout());
    const R r = R::of(this);
    const int w = frame_->width() - 48;
    const int cols = w >= 720 ? 4 : 2;
    const int rows = (4 + cols - 1) / cols;
    const int s = int(r.dp(12));
    const int availH = std::max(300, stack_->height() - 120);
    const int cardH = int(std::clamp((availH - r.dp(16) - (rows - 1) * s) / rows, r.dp(216), r.dp(420)));
    QList<QWidget*> cards;
    for (int i = 0; i < grid->count(); ++i) cards << grid->itemAt(i)->widget();
    for (QWidget* c : cards) grid->removeWidget(c);
    grid->setSpacing(s);
    for (int i = 0; i < cards.size(); ++i) {
        cards[i]->setFixedHeight(cardH);
        grid->addWidget(cards[i], i / cols, i % cols);
    }
}

void OnboardingScreen::refresh() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, TavixPalette::tavixPageBackground(this));
    setPalette(pal);
    progressLabel_->setText(ob::progressLabel(page_));
    progressBar_->setValue(ob::progress(page_));
    bottomBar_->setVisible(bottomNavShown());
    back_->setVisible(bottomNavShown());
    skip_->setVisible(ob::canSkipFrom(page_) && !saving_);
    handoff_->setVisible(page_ == ob::kPageCount - 1);
    handoffLoader_->setVisible(saving_);
    seeRule_->setVisible(!saving_);
    dashboard_->setEnabled(!saving_);
    for (auto& f : refreshers_) f();
    flash_->setVisible(flashShown_);
    if (flashShown_) flash_->raise();
    flash_->update();
    for (QWidget* w : findChildren<QAbstractButton*>()) w->update();
}

void OnboardingScreen::goTo(int n) {
    if (QWidget* f = focusWidget()) f->clearFocus();
    if (n >= ob::kPageCount) {
        fireAndForget(finish(), "[Onboarding] finish");
        return;
    }
    if (n < 0) return;
    const int from = page_;
    page_ = n;
    stack_->setCurrentIndex(n);
    QWidget* entering = stack_->currentWidget();
    if (ui::MediaInfo::instance().animationsEnabled() && from != n && entering) {
        // The page slides in over 280 ms.
        auto* anim = new QVariantAnimation(entering);
        const int dx = (n > from ? 1 : -1) * std::max(1, stack_->width() / 3);
        anim->setStartValue(dx);
        anim->setEndValue(0);
        anim->setDuration(280);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> page(entering);
        connect(anim, &QVariantAnimation::valueChanged, entering, [page](const QVariant& v) {
            if (page) page->move(v.toInt(), page->y());
        });
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    onEntered(n);
    refresh();
}

void OnboardingScreen::prev() {
    if (page_ > 0) goTo(page_ - 1);
}

void OnboardingScreen::onEntered(int n) {
    if (n == 7) startRun(0);
    if (n == 8) applySmartDefaults();
    if (n == 9) startRun(1);
    if (n == 12 && !appsLoaded_) fireAndForget(loadApps(), "[Onboarding] apps");
}

// The installed programs as ticks for the starter rule, by name; the first ones the user picks.
QCoro::Task<> OnboardingScreen::loadApps() {
    appsLoaded_ = true;
    QPointer<OnboardingScreen> self(this);
    std::vector<InstalledApp> apps;
    try {
        apps = co_await TavixDeviceControlService::getInstalledApps(false);
    } catch (const std::exception& e) {
        log::debug(std::string("[Onboarding] installed apps: ") + e.what());
    }
    if (!self || !appList_) co_return;
    auto name = [](const InstalledApp& a) {
        auto it = a.find("name");
        return it == a.end() ? std::string() : it->second;
    };
    std::vector<std::pair<QString, std::string>> rows;
    for (const InstalledApp& a : apps) {
        auto id = a.find("packageName");
        if (id == a.end() || id->second.empty()) continue;
        const std::string n = name(a);
        rows.push_back({QString::fromStdString(n.empty() ? fallbackAppLabel(id->second) : n), id->second});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.first, b.first, Qt::CaseInsensitive) < 0;
    });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.second == b.second; }),
               rows.end());
    if (rows.size() > 12) rows.resize(12);
    auto* layout = static_cast<QVBoxLayout*>(appList_->layout());
    if (rows.empty())
        layout->addWidget(
            authBody(QStringLiteral("No apps found yet. Add them on Rules once you are in."), 13));
    for (const auto& [label, id] : rows) {
        auto* box = new TavixCheckBox(label);
        box->setObjectName(QStringLiteral("OnboardingApp_") + QString::fromStdString(id));
        box->setAccent(kAccent);
        box->setChecked(std::find(starterApps_.begin(), starterApps_.end(), id) != starterApps_.end());
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            auto it = std::find(starterApps_.begin(), starterApps_.end(), id);
            if (on && it == starterApps_.end()) starterApps_.push_back(id);
            if (!on && it != starterApps_.end()) starterApps_.erase(it);
        });
        layout->addWidget(box);
    }
    emit settled();
}

void OnboardingScreen::startRun(int which) {
    (which == 0 ? realityRevealed_ : planRevealed_) = false;
    runValue_[which] = 0;
    runStart_[which] = Clock::instance().monotonicNanos() / 1'000'000;
    runTimer_[which] = TimerSource::instance().createTimer();
    const int duration = which == 0 ? 1100 : 900;
    QPointer<OnboardingScreen> self(this);
    runTimer_[which]->start(std::chrono::milliseconds(16), [self, which, duration] {
        if (!self) return;
        const double elapsed =
            double(Clock::instance().monotonicNanos() / 1'000'000 - self->runStart_[which]);
        self->runValue_[which] = std::clamp(elapsed / duration, 0.0, 1.0);
        if (self->runValue_[which] >= 1) {
            self->runTimer_[which]->stop();
            (which == 0 ? self->realityRevealed_ : self->planRevealed_) = true;
        }
        self->refresh();
        emit self->settled();
    });
}

void OnboardingScreen::applySmartDefaults() {
    mode_ = ob::recommendedMode(q1_, q2_);
    refresh();
}

void OnboardingScreen::showRequiredStepMessage(const QString& text) {
    required_ = text;
    refresh();
}

void OnboardingScreen::selectMode(const std::string& key) {
    const ModeData* m = nullptr;
    for (const ModeData& d : modes())
        if (key == d.key) m = &d;
    if (!m) return;
    mode_ = key;
    modeChosen_ = true;
    required_.reset();
    flashShown_ = true;
    auto* flash = static_cast<FlashOverlay*>(flash_);
    flash->label = QLatin1String(m->label);
    flash->color = m->color;
    refresh();
    QPointer<OnboardingScreen> self(this);
    fireAndForget(
        [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
            co_await screenDelay(std::chrono::milliseconds(800));
            if (!s) co_return;
            s->flashShown_ = false;
            s->refresh();
            co_await screenDelay(std::chrono::milliseconds(80));
            if (!s) co_return;
            s->goTo(9);
            emit s->settled();
        }(self),
        "[Onboarding] mode");
}

QWidget* OnboardingScreen::buildPage(int n) {
    auto* body = new QWidget();
    QVBoxLayout* col = column(body);
    QPointer<OnboardingScreen> self(this);
    auto addRefresh = [this](std::function<void()> f) { refreshers_.push_back(std::move(f)); };
    auto echoBlock = [this, col,
                      addRefresh](std::function<std::vector<std::pair<QString, QString>>()> echoes) {
        auto* box = new QWidget();
        auto* bl = column(box, 8);
        std::vector<std::pair<KitText*, KitText*>> rows;
        std::vector<QWidget*> holders;
        for (int i = 0; i < 2; ++i) {
            auto* h = new QWidget();
            auto* hl = column(h, 2);
            auto* label = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.labelSmall.withSize(R::of(w).sp(11))
                    .withColor(TavixPalette::tavixOnSurfaceVariant(w));
            });
            auto* value = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyLarge.withSize(R::of(w).sp(16))
                    .withWeight(800)
                    .withColor(colors::readableShade(kGreen, TavixPalette::tavixPageBackground(w), 3.0));
            });
            value->setObjectName(QStringLiteral("EchoValue"));
            value->setWordWrap(true);
            hl->addWidget(label);
            hl->addWidget(value);
            bl->addWidget(h);
            rows.push_back({label, value});
            holders.push_back(h);
        }
        col->addWidget(box);
        addRefresh([rows, holders, echoes] {
            auto list = echoes();
            if (list.size() > 2) list.erase(list.begin(), list.end() - 2);
            const int shown = int(list.size());
            for (int i = 0; i < 2; ++i) {
                holders[i]->setVisible(i < shown);
                if (i >= shown) continue;
                rows[i].first->setText(list[i].first);
                rows[i].second->setText(list[i].second);
                auto* eff = qobject_cast<QGraphicsOpacityEffect*>(holders[i]->graphicsEffect());
                if (!eff) {
                    eff = new QGraphicsOpacityEffect(holders[i]);
                    holders[i]->setGraphicsEffect(eff);
                }
                eff->setOpacity(std::clamp(1.0 - (shown - i) * 0.22, 0.3, 0.85));
            }
        });
        col->addSpacing(8);
    };
    TavixButton* fixed = nullptr;
    auto nextButton = [this](const QString& label, std::function<bool()> enabled = {}) {
        auto* b = primaryButton(label);
        b->setObjectName(QStringLiteral("OnboardingNext_%1").arg(stack_ ? stack_->count() : 0));
        connect(b, &QAbstractButton::clicked, this, [this] { next(); });
        if (enabled) refreshers_.push_back([b, enabled] { b->setEnabled(enabled()); });
        return b;
    };
    switch (n) {
        case 0:
            col->addWidget(tagText(QStringLiteral("WELCOME")));
            col->addWidget(headline(QStringLiteral("Hey.\nYou made\nit here.")));
            col->addWidget(authBody(
                QStringLiteral("Most people scroll past this moment.\nThe ones who stop usually mean it."),
                16));
            col->addSpacing(12);
            col->addWidget(nextButton(QStringLiteral("GET STARTED \u2192")));
            break;
        case 1:
            col->addWidget(tagText(QStringLiteral("THE REALITY")));
            col->addWidget(headline(QStringLiteral("You have goals.\nYour phone\nis winning.")));
            col->addWidget(statCard(QStringLiteral("4\u20136h"),
                                    QStringLiteral("lost to digital distraction daily"), kRed));
            col->addWidget(
                statCard(QStringLiteral("728h"), QStringLiteral("gone this year before you notice"), kBlue));
            col->addWidget(authBody(
                QStringLiteral("TAVIX was built for one thing: make your\ntime on this device count."), 15));
            col->addSpacing(12);
            col->addWidget(nextButton(QStringLiteral("THAT ENDS NOW \u2192")));
            break;
        case 2: {
            col->addWidget(tagText(QStringLiteral("IDENTIFICATION")));
            col->addWidget(headline(QStringLiteral("First\u2014\nwho are we\ntalking to?")));
            col->addWidget(authLabel(QStringLiteral("YOUR NAME")));
            auto* field = new TavixTextField();
            field->setObjectName(QStringLiteral("OnboardingName"));
            field->setHint(QStringLiteral("Enter your name"));
            field->setText(nameText_);
            col->addWidget(field);
            connect(field, &TavixTextField::textChanged, this, [this](const QString& t) {
                nameText_ = t;
                required_.reset();
                refresh();
            });
            col->addWidget(authBody(QStringLiteral("This will personalize your experience.")));
            KitText* prompt = nullptr;
            QWidget* box = requiredPrompt(&prompt);
            col->addWidget(box);
            addRefresh([this, box, prompt] {
                box->setVisible(required_.has_value() && page_ == 2);
                prompt->setText(required_.value_or(QString()));
            });
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"),
                               [this] { return !nameText_.trimmed().isEmpty(); });
            break;
        }
        case 3: {
            echoBlock([this] {
                return std::vector<std::pair<QString, QString>>{{QStringLiteral("Your name"), displayName()}};
            });
            col->addWidget(tagText(QStringLiteral("A LITTLE CONTEXT")));
            col->addWidget(headline(QStringLiteral("Tell us a bit\nabout you.")));
            col->addWidget(authBody(
                QStringLiteral("This tunes the tone and pace. Skip anything you would rather not say.")));
            col->addWidget(authLabel(QStringLiteral("YOUR AGE")));
            std::vector<QWidget*> ages;
            for (const QString& chip : ob::ageChips()) {
                auto* c = new Choice(Choice::Kind::chip, chip,
                                     [this, chip] { return ob::ageBandLabel(age_) == chip; });
                connect(c, &QAbstractButton::clicked, this, [this, chip] {
                    if (auto a = ob::ageFromBand(chip)) age_ = a;
                    refresh();
                });
                ages.push_back(c);
            }
            col->addWidget(wrapChoices(ages));
            col->addWidget(authLabel(QStringLiteral("WHAT YOU DO")));
            std::vector<QWidget*> jobs;
            for (const char* j : {"Technology", "Entrepreneur", "Remote", "Finance", "Creative", "Student",
                                  "Caregiver", "Retired", "Other", "Rather not say"}) {
                const std::string job = j;
                auto* c = new Choice(Choice::Kind::chip, QLatin1String(j),
                                     [this, job] { return occupation_ == job; });
                connect(c, &QAbstractButton::clicked, this, [this, job] {
                    occupation_ = job;
                    refresh();
                });
                jobs.push_back(c);
            }
            col->addWidget(wrapChoices(jobs));
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"));
            break;
        }
        case 4: {
            col->addWidget(tagText(QStringLiteral("TWO QUICK QUESTIONS")));
            col->addWidget(headline(QStringLiteral("How you work,\nin a few taps.")));
            auto question = [&](const QString& q, std::vector<const char*> answers,
                                std::optional<std::string>* slot) {
                auto* qt = authTitle(q, 17);
                col->addWidget(qt);
                for (const char* a : answers) {
                    const std::string ans = a;
                    auto* tile = new Choice(Choice::Kind::tile, QLatin1String(a),
                                            [slot, ans] { return *slot == ans; });
                    connect(tile, &QAbstractButton::clicked, this, [this, slot, ans] {
                        *slot = ans;
                        refresh();
                        applySmartDefaults();
                    });
                    col->addWidget(tile);
                }
            };
            question(QStringLiteral("When you sit down to work, how long before something pulls you away?"),
                     {"< 5 min", "5-15 min", "15-30 min", "I stay focused"}, &q1_);
            col->addSpacing(8);
            question(QStringLiteral("How close are you to your biggest goal right now?"),
                     {"Just starting", "Made some progress", "About halfway", "Almost done"}, &q2_);
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"), [this] { return q1_ && q2_; });
            break;
        }
        case 5: {
            col->addWidget(tagText(QStringLiteral("YOUR MISSION")));
            col->addWidget(headline(QStringLiteral("What are you\nworking toward?")));
            col->addWidget(authBody(QStringLiteral("Select all that apply.")));
            std::vector<QWidget*> chips;
            const std::pair<const char*, ui::IconGlyph> items[] = {{"Work", ui::IconGlyph{0xe8f9}},
                                                                   {"Health", ui::IconGlyph{0xe87d}},
                                                                   {"Growth", icons::trendingUp},
                                                                   {"Finance", ui::IconGlyph{0xe227}},
                                                                   {"Engineering", ui::IconGlyph{0xe86f}}};
            for (const auto& [name, icon] : items) {
                const std::string t = name;
                auto* c = new Choice(
                    Choice::Kind::chip, QLatin1String(name),
                    [this, t] { return std::find(targets_.begin(), targets_.end(), t) != targets_.end(); },
                    icon);
                connect(c, &QAbstractButton::clicked, this, [this, t] {
                    auto it = std::find(targets_.begin(), targets_.end(), t);
                    if (it != targets_.end())
                        targets_.erase(it);
                    else
                        targets_.push_back(t);
                    refresh();
                });
                chips.push_back(c);
            }
            col->addWidget(wrapChoices(chips));
            auto* locked = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyMedium.withSize(R::of(w).sp(14))
                    .withWeight(700)
                    .withColor(colors::readableShade(kGreen, TavixPalette::tavixPageBackground(w), 3.0));
            });
            locked->setObjectName(QStringLiteral("TargetLine"));
            col->addWidget(locked);
            addRefresh([this, locked] {
                locked->setVisible(!targets_.empty());
                locked->setText(targets_.size() == 1 ? QStringLiteral("Target locked. Keep going.")
                                                     : QStringLiteral("Focus cluster identified."));
            });
            col->addSpacing(12);
            col->addWidget(
                nextButton(QStringLiteral("CONTINUE \u2192"), [this] { return !targets_.empty(); }));
            break;
        }
        case 6: {
            echoBlock([this] {
                std::vector<std::pair<QString, QString>> e{{QStringLiteral("Your name"), displayName()}};
                if (!targets_.empty())
                    e.push_back({QStringLiteral("What matters most"),
                                 QString::fromStdString(ob::derivedGoal(targets_)).mid(17)});
                return e;
            });
            col->addWidget(tagText(QStringLiteral("BASELINE")));
            col->addWidget(headline(QStringLiteral("Your average\nscreen time\nper day?")));
            col->addWidget(authBody(QStringLiteral("A best guess is fine.")));
            std::vector<QWidget*> chips;
            for (ScreenTimeBand::Value v : ScreenTimeBand::values) {
                const ScreenTimeBand band(v);
                auto* c = new Choice(Choice::Kind::chip,
                                     QString::fromUtf8(band.label().data(), int(band.label().size())),
                                     [this, v] { return band_ && *band_ == v; });
                connect(c, &QAbstractButton::clicked, this, [this, v] {
                    band_ = ScreenTimeBand(v);
                    refresh();
                    QPointer<OnboardingScreen> s(this);
                    fireAndForget(
                        [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
                            co_await screenDelay(std::chrono::milliseconds(220));
                            if (s) {
                                s->next();
                                emit s->settled();
                            }
                        }(s),
                        "[Onboarding] band");
                });
                chips.push_back(c);
            }
            col->addWidget(wrapChoices(chips));
            break;
        }
        case 7: {
            auto* tag = tagText(QString());
            col->addWidget(tag);
            auto* title = headline(QString());
            title->setObjectName(QStringLiteral("RealityTitle"));
            col->addWidget(title);
            auto* bar = new ObsidianProgressBar(0, kRed, 5);
            col->addWidget(bar);
            auto* processing = authBody(QStringLiteral("Processing your inputs..."));
            col->addWidget(processing);
            auto* cardBody = new QWidget();
            auto* cl = column(cardBody, 4);
            auto* hours = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.displayMedium.withFamily(TextStyle::Family::SpaceGrotesk)
                    .withSize(R::of(w).sp(48))
                    .withWeight(900)
                    .withColor(colors::readableShade(kRed, TavixPalette::tavixPageBackground(w), 3.0));
            });
            hours->setObjectName(QStringLiteral("LostHours"));
            cl->addWidget(hours);
            cl->addWidget(authBody(QStringLiteral("lost every week to distraction")));
            auto* card = new ObsidianSurface(cardBody);
            QColor tint = kRed;
            tint.setAlphaF(0.10);
            card->setColor(tint);
            card->setBorderColor(QColor(kRed.red(), kRed.green(), kRed.blue(), 90));
            col->addWidget(card);
            auto* yearLine = authBody(QString(), 16);
            yearLine->setObjectName(QStringLiteral("YearLine"));
            col->addWidget(yearLine);
            auto* bandLine = new KitText(QString(), [](const QWidget* w) {
                return Theme::of(w)
                    .textTheme.bodyMedium.withSize(R::of(w).sp(15))
                    .withWeight(700)
                    .withColor(colors::readableShade(kRed, TavixPalette::tavixPageBackground(w), 4.5));
            });
            bandLine->setObjectName(QStringLiteral("BandLine"));
            bandLine->setWordWrap(true);
            col->addWidget(bandLine);
            auto* note = authBody(
                QStringLiteral("Based on your own estimate, across an average 16 waking hours a day."), 12);
            col->addWidget(note);
            auto* button = nextButton(QStringLiteral("CHANGE THIS \u2192"));
            col->addSpacing(8);
            col->addWidget(button);
            addRefresh([=, this] {
                const bool analysing = runValue_[0] < 1 && !realityRevealed_;
                tag->setText(analysing ? QStringLiteral("ANALYZING") : QStringLiteral("YOUR REALITY"));
                title->setText(analysing
                                   ? QStringLiteral("Calculating your\nexecution gap...")
                                   : QStringLiteral("Based on your\nanswers, %1\u2014").arg(displayName()));
                bar->setVisible(analysing);
                bar->setValue(runValue_[0]);
                processing->setVisible(analysing);
                const int lost = ob::lostHours(q1_, q2_, band_);
                hours->setText(QStringLiteral("%1 hours").arg(lost));
                card->setVisible(!analysing);
                yearLine->setVisible(!analysing);
                yearLine->setText(
                    QStringLiteral("That's %1 hours this year.\nMore than 6 full-time work weeks.\nGone.")
                        .arg(lost * 52));
                const bool showBand = !analysing && band_ && *band_ != ScreenTimeBand::unknown;
                bandLine->setVisible(showBand);
                note->setVisible(showBand);
                if (band_)
                    bandLine->setText(
                        QStringLiteral("At %1 a day, you'll spend %2 days on your phone this year.")
                            .arg(QString::fromUtf8(band_->label().data(), int(band_->label().size()))
                                     .toLower())
                            .arg(ob::daysOnPhoneThisYear(band_)));
                button->setVisible(realityRevealed_);
            });
            break;
        }
        case 8: {
            col->addWidget(tagText(QStringLiteral("CHOOSE INTENSITY")));
            col->addWidget(authBody(QStringLiteral("How hard should TAVIX push you?"), 16));
            KitText* prompt = nullptr;
            QWidget* box = requiredPrompt(&prompt);
            col->addWidget(box);
            addRefresh([this, box, prompt] {
                box->setVisible(required_.has_value() && page_ == 8);
                prompt->setText(required_.value_or(QString()));
            });
            modeGrid_ = new QWidget();
            auto* grid = new QGridLayout(modeGrid_);
            grid->setContentsMargins(0, 0, 0, 0);
            for (std::size_t i = 0; i < modes().size(); ++i) {
                const std::string key = modes()[i].key;
                auto* card = new ModeTile(
                    modes()[i], [this, key] { return modeChosen_ && mode_ == key; },
                    [this, key] { return ob::recommendedMode(q1_, q2_) == key; });
                connect(card, &QAbstractButton::clicked, this, [this, key] { selectMode(key); });
                grid->addWidget(card, int(i) / 2, int(i) % 2);
            }
            col->addWidget(modeGrid_);
            break;
        }
        case 9: {
            auto* tag = tagText(QString());
            col->addWidget(tag);
            auto* title = headline(QString());
            col->addWidget(title);
            auto* bar = new ObsidianProgressBar(0, kAccent, 5);
            col->addWidget(bar);
            auto* rowsBox = new QWidget();
            auto* rl = column(rowsBox, 10);
            std::vector<KitText*> values;
            for (const char* label : {"Mode", "Focus areas", "Habit timeline", "Daily check-ins"}) {
                auto* row = new QHBoxLayout();
                // As written (not upper-cased), so each label keeps to one line in its column.
                auto* l = new KitText(QString::fromLatin1(label), [](const QWidget* w) {
                    return Theme::of(w)
                        .textTheme.bodySmall.withSize(R::of(w).sp(13))
                        .withWeight(600)
                        .withColor(TavixPalette::tavixOnSurfaceVariant(w));
                });
                l->setFixedWidth(R::of(this).isCompactPhone() ? 108 : 124);
                row->addWidget(l);
                auto* v = authTitle(QString(), 16);
                v->setObjectName(QStringLiteral("PlanValue"));
                row->addWidget(v, 1);
                rl->addLayout(row);
                values.push_back(v);
            }
            auto* rowsCard = new ObsidianSurface(rowsBox);
            col->addWidget(rowsCard);
            auto* quote = new KitText(
                QStringLiteral(
                    "\"People who track their execution are\n3\u00d7 more likely to achieve their goals.\""),
                [](const QWidget* w) {
                    TextStyle s = Theme::of(w)
                                      .textTheme.bodyLarge.withSize(R::of(w).sp(15))
                                      .withColor(TavixPalette::tavixOnSurface(w));
                    return s;
                });
            QFont qf = quote->font();
            qf.setItalic(true);
            quote->setFont(qf);
            quote->setWordWrap(true);
            auto* quoteCard = new ObsidianSurface(quote);
            quoteCard->setBorderColor(kAccent);
            col->addWidget(quoteCard);
            auto* button = nextButton(QStringLiteral("THIS IS MY PLAN \u2192"));
            col->addSpacing(8);
            col->addWidget(button);
            addRefresh([=, this] {
                const bool building = runValue_[1] < 1 && !planRevealed_;
                tag->setText(building ? QStringLiteral("BUILDING YOUR SYSTEM") : QStringLiteral("YOUR PLAN"));
                title->setText(building ? QStringLiteral("Personalizing your\nexecution plan...")
                                        : QStringLiteral("Here's your\nplan, %1.").arg(displayName()));
                bar->setVisible(building);
                bar->setValue(runValue_[1]);
                rowsCard->setVisible(!building);
                quoteCard->setVisible(!building);
                QString modeLabel = QStringLiteral("BALANCED");
                for (const ModeData& m : modes())
                    if (mode_ == m.key) modeLabel = QLatin1String(m.label);
                values[0]->setText(modeLabel);
                values[1]->setText(targets_.empty()
                                       ? QStringLiteral("All areas")
                                       : QString::fromStdString(ob::derivedGoal(targets_)).mid(17));
                values[2]->setText(QStringLiteral("21 days"));
                values[3]->setText(QStringLiteral("8 AM + 8 PM"));
                button->setVisible(planRevealed_);
            });
            break;
        }
        case 10:
            col->addWidget(tagText(QStringLiteral("BEFORE WE START")));
            col->addWidget(headline(QStringLiteral("A few things\nTAVIX needs\nto work.")));
            col->addWidget(authBody(
                QStringLiteral("TAVIX needs your permission to send you check-ins. Blocking on this "
                               "device runs through the TAVIX service, so there is nothing else to grant."),
                15));
            col->addSpacing(12);
            col->addWidget(nextButton(QStringLiteral("START SETUP")));
            break;
        case 11: {
            col->addWidget(tagText(QStringLiteral("PERMISSIONS")));
            col->addWidget(headline(QStringLiteral("Turn on what\nTAVIX needs.")));
            col->addWidget(authBody(
                QStringLiteral("Grant what you want \u2014 skip any and change it later in Settings. "
                               "TAVIX just does less without them.")));
            auto* rowBody = new QWidget();
            auto* row = new QHBoxLayout(rowBody);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(12);
            auto* bell = new ui::IconView(icons::notifications, 22);
            bell->setColor(kAccent);
            row->addWidget(bell, 0, Qt::AlignTop);
            auto* texts = column(new QWidget(), 4);
            auto* tw = texts->parentWidget();
            texts->addWidget(authTitle(QStringLiteral("Notifications"), 16));
            texts->addWidget(authBody(QStringLiteral("Check-ins and reminders that hold you to it while "
                                                     "TAVIX runs in the background. No promos."),
                                      13));
            row->addWidget(tw, 1);
            auto* allow = new TavixButton(TavixButton::Kind::Text, QStringLiteral("ALLOW"));
            allow->setObjectName(QStringLiteral("OnboardingAllow"));
            allow->setTextColor(kAccent);
            addRefresh([this, allow] {
                allow->setLabel(notificationsAllowed_ ? QStringLiteral("ALLOWED") : QStringLiteral("ALLOW"));
                allow->setEnabled(!notificationsAllowed_);
            });
            connect(allow, &QAbstractButton::clicked, this, [this] {
                notificationsAllowed_ = true;
                refresh();
                QPointer<OnboardingScreen> s(this);
                fireAndForget(
                    [](QPointer<OnboardingScreen> s) -> QCoro::Task<> {
                        co_await NotificationService::requestPermission();
                        if (s) s->refresh();
                    }(s),
                    "[Onboarding] permissions");
            });
            row->addWidget(allow, 0, Qt::AlignVCenter);
            col->addWidget(new ObsidianSurface(rowBody));
            fixed = nextButton(QStringLiteral("CONTINUE \u2192"));
            break;
        }
        case 12:
            col->addWidget(tagText(QStringLiteral("YOUR DISTRACTIONS")));
            col->addWidget(headline(QStringLiteral("Pick what to\nblock once\nyou are in.")));
            col->addWidget(authBody(
                QStringLiteral("Tick the apps that pull you away most. Your first rule blocks them "
                               "for two hours, starting in five minutes; change it any time on Rules."),
                15));
            appList_ = new QWidget();
            appList_->setObjectName(QStringLiteral("OnboardingApps"));
            column(appList_, 6);
            col->addWidget(appList_);
            break;
    }
    if (fixed) fixed->setObjectName(QStringLiteral("OnboardingNext_%1").arg(n));
    for (auto* b : body->findChildren<TavixButton*>())
        if (b->objectName().startsWith(QLatin1String("OnboardingNext_")))
            b->setObjectName(QStringLiteral("OnboardingNext_%1").arg(n));
    QWidget* page = pageShell(body, fixed);
    page->setObjectName(QStringLiteral("OnboardingPage_%1").arg(n));
    return page;
}

QCoro::Task<> OnboardingScreen::finish(QString route, bool skipped) {
    QPointer<OnboardingScreen> self(this);
    if (nameText_.trimmed().isEmpty()) {
        goTo(2);
        showRequiredStepMessage(QStringLiteral("Enter your name to finish setup."));
        emit settled();
        co_return;
    }
    if (!modeChosen_) {
        goTo(8);
        showRequiredStepMessage(QStringLiteral("Choose your TAVIX mode to finish setup."));
        emit settled();
        co_return;
    }
    saving_ = true;
    refresh();
    std::optional<QString> failure;
    try {
        StorageService* storage = co_await StorageService::getInstance();
        if (!self) co_return;
        const std::string name = ContentSafetyService::clean(nameText_.trimmed().toStdString(), 40);
        const std::string goal = ContentSafetyService::clean(ob::derivedGoal(targets_), 180);
        OnboardingAnswers answers;
        // Check-ins and reminders follow the answer on the permissions page.
        answers.nudgesEnabled = notificationsAllowed_;
        answers.externalAppLockEnabled = false;
        answers.targets = targets_;
        answers.q1Answer = q1_;
        answers.q2Answer = q2_;
        if (band_) answers.screenTimeBand = std::string(band_->key());
        if (age_) answers.age = *age_;
        answers.occupation = occupation_;
        auto storing = AppStateScope::instance().user().updateOnboarding(mode_, goal, name, *storage,
                                                                         std::move(answers));
        co_await storing;
    } catch (const FormatError& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        // A failing store must not leave the flow saving forever: say so and let the user retry.
        log::debug(std::string("[Onboarding] save failed: ") + e.what());
        failure = QStringLiteral("Could not save your setup. Please try again.");
    }
    if (!self) co_return;
    if (failure) {
        saving_ = false;
        refresh();
        SnackOptions o;
        o.background = kRed;
        o.textColor = QColor(Qt::white);
        showTavixSnack(this, *failure, o);
        emit settled();
        co_return;
    }
    AppStateScope::startWork(AppStateScope::instance().rules().seedStarterRulesFromInstalledApps(),
                             "[Onboarding] seed");
    // The conversation ends with the starter rule of the apps ticked on the last page.
    if (std::optional<FocusRule> starter = buildStarterRule(starterApps_))
        AppStateScope::startWork(AppStateScope::instance().rules().addRule(std::move(*starter)),
                                 "[Onboarding] starter rule");
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (const std::string& t : targets_) targets.push_back(t);
    track("onboarding_completed", {{"route", route.toStdString()},
                                   {"skipped", skipped},
                                   {"mode", mode_},
                                   {"targets", targets},
                                   {"neural_focus", false},
                                   {"integrity_tracking", false},
                                   {"distraction_shield", false}});
    emit settled();
    if (ui::Router* router = ui::Router::of(this) ? ui::Router::of(this) : ui::Router::primary())
        router->go(route);
}

QCoro::Task<> OnboardingScreen::skipOnboarding() {
    if (saving_) co_return;
    if (nameText_.trimmed().isEmpty()) {
        goTo(2);
        showRequiredStepMessage(QStringLiteral("First, tell TAVIX what to call you."));
        emit settled();
        co_return;
    }
    if (modeChosen_) {
        auto finishing = finish(QStringLiteral("/dashboard"), true);
        co_await finishing;
        co_return;
    }
    goTo(8);
    showRequiredStepMessage(QStringLiteral("Pick a mode, then TAVIX can finish setup."));
    emit settled();
}

}  // namespace tavix
