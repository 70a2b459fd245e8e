#pragma once
// The onboarding's own parts, shared by its pages: the analytics hook, the colours, the mode table,
// the answer tiles and mode tiles, the mode flash, and the small builders of a page (tag, headline,
// buttons, the page shell, stat cards, the required-step prompt).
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

// A selectable answer: a full-width tile with a round check mark, or a chip.
class Choice : public FontSizedButton {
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
class ModeTile : public FontSizedButton {
  public:
    ModeTile(const ModeData& m, std::function<bool()> selected, std::function<bool()> recommended)
        : m_(m), selected_(std::move(selected)), recommended_(std::move(recommended)) {
        setObjectName(QStringLiteral("OnboardingMode_") + QLatin1String(m.key));
        setCursor(Qt::PointingHandCursor);
    }
    bool isSelected() const { return selected_(); }
    bool isRecommended() const { return recommended_(); }

  protected:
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

TavixButton* primaryButton(const QString& label);

KitText* tagText(const QString& t);

KitText* headline(const QString& t);

QWidget* wrapChoices(const std::vector<QWidget*>& items);

// A scrolling body, with a button fixed below it when there is one.
QWidget* pageShell(QWidget* body, QWidget* button);

QVBoxLayout* column(QWidget* w, int spacing = 14);

QWidget* statCard(const QString& value, const QString& text, const QColor& color);

QWidget* requiredPrompt(KitText** textOut);

}  // namespace tavix::onboarding_kit
