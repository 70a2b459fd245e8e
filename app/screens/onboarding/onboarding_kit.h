#pragma once
// The onboarding's own parts, shared by its pages: the analytics hook, the colours, the mode table,
// the answer tiles and mode tiles, the mode flash, and the small builders of a page (tag, headline,
// buttons, the page shell, stat cards, the required-step prompt).
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "app/providers/app_state.h"
#include "app/providers/focus_rules_provider.h"
#include "app/providers/timer_source.h"
#include "app/providers/user_provider.h"
#include "app/screens/common/installed_apps.h"
#include "app/screens/common/program_picker.h"
#include "app/screens/onboarding/onboarding_logic.h"
#include "app/screens/onboarding/onboarding_screen.h"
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
#include "app/widgets/input_box.h"
#include "app/widgets/loaders.h"
#include "app/widgets/obsidian.h"
#include "app/widgets/page_text.h"
#include "app/widgets/text_field.h"
#include "common/clock.h"
#include "common/log.h"
#include "engine/async.h"
#include "engine/ui/accessibility.h"
#include "engine/ui/back.h"
#include "engine/ui/focus_order.h"
#include "engine/ui/curves.h"
#include "engine/ui/fade_effect.h"
#include "engine/ui/media.h"
#include "engine/ui/plain_text.h"
#include "engine/ui/router.h"

namespace tavix::onboarding_kit {

OnboardingScreen::AnalyticsSink& sink();

void track(const std::string& event, const nlohmann::ordered_json& properties);

inline const QColor kAccent = QColor::fromRgba(0xFFFF6A3D);
inline const QColor kGreen = QColor::fromRgba(0xFF2ECC71);
inline const QColor kRed = QColor::fromRgba(0xFFE74C3C);
inline const QColor kBlue = QColor::fromRgba(0xFF3A7BFF);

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

const std::vector<ModeData>& modes();

QFont styleFont(const QWidget* w, double size, int weight);

// A button whose size follows its font, which is known only once it is in the themed window.
class FontSizedButton : public QAbstractButton {
  protected:
    bool event(QEvent* e) override {
        const auto t = e->type();
        if (t == ui::MediaChangeEvent::eventType() || t == QEvent::ParentChange || t == QEvent::Show ||
            t == QEvent::PaletteChange || t == QEvent::FontChange)
            updateGeometry();
        return QAbstractButton::event(e);
    }
};

// A selectable answer: a full-width tile with a round check mark, or a chip. A reader hears a radio
// button of its question, or a check box where several answers may be chosen, checked while chosen.
class Choice : public FontSizedButton, public ui::AccessibleChoice {
  public:
    enum class Kind { tile, chip };
    Choice(Kind kind, const QString& text, std::function<bool()> selected, ui::IconGlyph icon = {},
           bool several = false)
        : ui::AccessibleChoice(several), kind_(kind), selected_(std::move(selected)), icon_(icon) {
        setText(text);
        setObjectName(QStringLiteral("Choice_") + text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(kind == Kind::tile ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    bool isSelected() const { return selected_ && selected_(); }
    bool accessibleChosen() const override { return isSelected(); }
    QSize sizeHint() const override {
        const QFontMetrics fm(styleFont(this, 14, 600));
        const int h = kind_ == Kind::tile ? std::max(50, fm.height() + 26) : fm.height() + 20;
        int w = fm.horizontalAdvance(text()) + 32 + (icon_.isNull() ? 0 : 26);
        if (kind_ == Kind::tile) w += 40;
        return QSize(w, h);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isSelected();
        syncAccessibleChoice(this);  // what is drawn is what a reader is told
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

// One mode card of page 8: a radio button of the modes for a reader, its description and feature
// line with it.
class ModeTile : public FontSizedButton, public ui::AccessibleChoice {
  public:
    ModeTile(const ModeData& m, std::function<bool()> selected, std::function<bool()> recommended)
        : m_(m), selected_(std::move(selected)), recommended_(std::move(recommended)) {
        setObjectName(QStringLiteral("OnboardingMode_") + QLatin1String(m.key));
        setAccessibleName(QLatin1String(m.label));
        setCursor(Qt::PointingHandCursor);
    }
    bool isSelected() const { return selected_(); }
    bool isRecommended() const { return recommended_(); }
    bool accessibleChosen() const override { return isSelected(); }
    QString accessibleDescriptionText() const override {
        const QString texts = QLatin1String(m_.description) + QLatin1Char(' ') + QLatin1String(m_.feature) + QLatin1Char('.');
        return isRecommended() ? QStringLiteral("Recommended. ") + texts : texts;
    }
    // The height its texts need at that width, every line of them shown.
    int contentHeight(int width) const {
        const Metrics m = metrics(width);
        return int(
            std::ceil(m.descTop + m.desc.size() * m.lineH + 12 + m.feature.size() * m.lineH + 14 + 8 + kPad));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = isSelected();
        syncAccessibleChoice(this);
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
        // The description and the feature line, wrapped: no word of them is cut.
        const Metrics m = metrics(width());
        QFont df = styleFont(this, 13, 500);
        p.setFont(df);
        p.setPen(TavixPalette::tavixOnSurfaceVariant(this));
        y = m.descTop;
        for (const QString& l : m.desc) {
            p.drawText(QRectF(pad, y, width() - 2 * pad, m.lineH), Qt::AlignLeft | Qt::AlignVCenter, l);
            y += m.lineH;
        }
        // Feature line and the intensity bar at the bottom.
        const double barY = height() - pad - 8;
        double featY = barY - 14 - m.feature.size() * m.lineH;
        p.setPen(Qt::NoPen);
        p.setBrush(m_.color);
        p.drawEllipse(QRectF(pad, featY + m.lineH / 2.0 - 3, 6, 6));
        p.setPen(TavixPalette::tavixOnSurface(this));
        for (const QString& l : m.feature) {
            p.drawText(QRectF(pad + 14, featY, width() - 2 * pad - 14, m.lineH),
                       Qt::AlignLeft | Qt::AlignVCenter, l);
            featY += m.lineH;
        }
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
    static constexpr double kPad = 16;
    struct Metrics {
        double descTop = 0;  // where the description starts
        double lineH = 0;
        QStringList desc, feature;
    };
    static QStringList wrapped(const QString& text, const QFont& font, double width) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        QStringList lines;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return lines;
    }
    Metrics metrics(int width) const {
        Metrics m;
        const QFontMetrics lfm(styleFont(this, 20, 800));
        QFont bf = styleFont(this, 10, 800);
        const QFontMetrics bfm(bf);
        // Room for the badge whether or not it shows, so that every card lines up.
        m.descTop = kPad + 44 + lfm.height() + 4 + bfm.height() + 6 + 8;
        const QFont df = styleFont(this, 13, 500);
        m.lineH = QFontMetrics(df).height();
        m.desc = wrapped(QLatin1String(m_.description), df, width - 2 * kPad);
        m.feature = wrapped(QLatin1String(m_.feature), df, width - 2 * kPad - 14);
        return m;
    }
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

TavixButton* primaryButton(const QString& label);
// A button's label as a reader says it: without the arrows and the padding around them.
QString readerLabel(const QString& label);

KitText* tagText(const QString& t);

KitText* headline(const QString& t);

QWidget* wrapChoices(const std::vector<QWidget*>& items);
// The answers of a question of which one is chosen: read as a group of that name, one Tab stop, the
// arrow keys moving among them (and choosing, unless a choice moves the page on).
QWidget* singleChoice(QWidget* group, const QString& name, const std::vector<QWidget*>& answers,
                      bool chooseOnMove = true);

// Where a page's scrolling body meets what is fixed below it, nothing shows cut in two: the rows
// that straddle the bottom edge (each line of a text, each control as one) are covered by the page
// background, and the last rows above the cover fade into it, a cue that more follows. A row that
// the top edge cuts once the body is scrolled is covered too. Follows the scrolling, the sizes and
// the layout of the body.
class BottomCut : public QObject {
    Q_OBJECT
  public:
    explicit BottomCut(QScrollArea* area);
    // Places the cover again once the layouts have settled.
    void schedule();
    // The cover's top in the viewport, none while nothing straddles the edge.
    std::optional<int> coverTop() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    QScrollArea* area_;
    QWidget* cover_;
    QWidget* fade_;
    QWidget* topCover_;
    bool scheduled_ = false;
};

// A scrolling body, with a button fixed below it when there is one.
QWidget* pageShell(QWidget* body, QWidget* button);

QVBoxLayout* column(QWidget* w, int spacing = 14);

QWidget* statCard(const QString& value, const QString& text, const QColor& color);

QWidget* requiredPrompt(KitText** textOut);

}  // namespace tavix::onboarding_kit
