#include "app/screens/onboarding/onboarding_kit.h"

namespace tavix::onboarding_kit {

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

}  // namespace tavix::onboarding_kit
