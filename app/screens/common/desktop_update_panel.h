#pragma once
// The two views of the desktop update client: the panel of the settings screen's "App updates"
// section and the card at the foot of the main shell's side rail. Both follow
// DesktopUpdateService::instance() (or the service they are given) and keep no state of their own.
#include <QColor>
#include <QPointer>
#include <QWidget>

#include "app/services/update/desktop_update_service.h"
#include "app/widgets/kit_base.h"

namespace tavix {

class ObsidianProgressBar;
class ObsidianSurface;
class TavixButton;
namespace ui {
class IconView;
}

// A rounded tile painted in one colour (icon tiles, tinted cards).
class TintTile : public QWidget {
  public:
    explicit TintTile(double radius, QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    void setBorder(const QColor& border);
    void setRadius(double r) { radius_ = r, update(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
    QColor fill_ = Qt::transparent;
    QColor border_ = Qt::transparent;
};

// The panel's texts for a reading, as the update table gives them.
struct DesktopUpdateTexts {
    QString title;
    QString body;  // empty: not shown
};

class DesktopUpdatePanel : public KitWidget {
    Q_OBJECT
  public:
    explicit DesktopUpdatePanel(QColor accent, DesktopUpdateService* service = nullptr,
                                QWidget* parent = nullptr);

    static DesktopUpdateTexts textsFor(const DesktopUpdateService& service, const DateTime& now);
    // "just now", "<m> min ago", "<h> h ago", "<d> d ago".
    static QString ago(const DateTime& at, const DateTime& now);
    // Bytes as MB with one decimal: "1.5 MB".
    static QString mb(std::int64_t bytes);

    KitText* titleText() const { return title_; }
    KitText* bodyText() const { return body_; }
    KitText* notesText() const { return notes_; }
    ObsidianProgressBar* progressBar() const { return bar_; }
    // The one action shown: "Restart to update" when an update is ready, else "Check for updates".
    TavixButton* actionButton() const;
    TavixButton* restartButton() const { return restart_; }
    TavixButton* checkButton() const { return check_; }
    ui::IconView* icon() const { return icon_; }

  protected:
    void restyle() override;

  private:
    void rebuild();

    QColor accent_;
    QPointer<DesktopUpdateService> service_;
    ObsidianSurface* surface_;
    QWidget* iconTile_;
    ui::IconView* icon_;
    KitText* title_;
    KitText* body_;
    ObsidianProgressBar* bar_;
    KitText* notes_;
    TavixButton* restart_;
    TavixButton* check_;
};

class DesktopUpdateRailCard : public KitWidget {
    Q_OBJECT
  public:
    DesktopUpdateRailCard(bool expanded, QColor accent, QWidget* fallback,
                          DesktopUpdateService* service = nullptr, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    void setAccent(QColor accent);

    // Which face shows: the fallback, or the update-ready card.
    bool showsFallback() const;
    QWidget* fallback() const { return fallback_; }
    QWidget* readyCard() const { return ready_; }
    QWidget* narrowButton() const { return narrow_; }
    TavixButton* restartButton() const { return restart_; }
    KitText* readyLine() const { return readyLine_; }

  protected:
    void restyle() override;
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();

    bool expanded_;
    QColor accent_;
    QPointer<DesktopUpdateService> service_;
    QPointer<QWidget> fallback_;
    QWidget* ready_;
    KitText* readyTitle_;
    KitText* readyLine_;
    TavixButton* restart_;
    QWidget* narrow_;
};

}  // namespace tavix
