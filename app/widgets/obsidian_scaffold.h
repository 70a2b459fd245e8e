#pragma once
// The page frame: a fixed header (eyebrow, title, optional subtitle, leading button, actions)
// and a body that scrolls (always below desktop widths; on desktop only when asked), centred and
// limited to the content width, with an optional bottom bar and floating button.
#include <QPointer>
#include <optional>

#include "app/widgets/kit_base.h"

class QScrollArea;
class QVBoxLayout;

namespace tavix {

namespace ui {
class NoticeHost;
}
class ObsidianIconButton;

class ObsidianFixedAppBar : public KitWidget {
    Q_OBJECT
  public:
    ObsidianFixedAppBar(const QString& eyebrow, const QString& title, QWidget* parent = nullptr);
    void setEyebrow(const QString& eyebrow);
    void setTitle(const QString& title);
    void setSubtitle(std::optional<QString> subtitle);
    void setLeading(ObsidianIconButton* leading);
    void setActions(const QList<QWidget*>& actions);
    bool hasToolbar() const { return leading_ || !actions_.isEmpty(); }
    bool hasSubtitle() const { return subtitle_ != nullptr; }
    // The header height for the current window.
    double preferredHeight() const;

    KitText* eyebrowText() const { return eyebrow_; }
    KitText* titleText() const { return title_; }
    KitText* subtitleText() const { return subtitle_; }
    QWidget* actionsBox() const { return actionsBox_; }

  signals:
    void heightChanged();

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void arrange();
    KitText* eyebrow_;
    KitText* title_;
    KitText* subtitle_ = nullptr;
    QPointer<ObsidianIconButton> leading_;
    QList<QPointer<QWidget>> actions_;
    QWidget* actionsBox_;
    QRectF dividerLine_;
};

class ObsidianScaffold : public KitWidget {
    Q_OBJECT
  public:
    ObsidianScaffold(const QString& eyebrow, const QString& title, QWidget* body = nullptr,
                     QWidget* parent = nullptr);

    void setSubtitle(std::optional<QString> subtitle);
    void setLeading(ObsidianIconButton* leading);
    void setActions(const QList<QWidget*>& actions);
    void setBody(QWidget* body);
    QWidget* body() const { return body_; }
    // Design length under the body (scaled); exactly 120 (the default) selects the page's bottom padding.
    void setBottomPadding(double designLength);
    void setFloatingActionButton(QWidget* fab);
    void setScrollOnDesktop(bool on);
    void setBottomBar(QWidget* bar);
    // A line of the page's state above the body, under the header, aligned with the body; it takes
    // no room while hidden. Null removes it.
    void setStatusLine(QWidget* line);
    QWidget* statusLine() const { return statusLine_; }

    ObsidianFixedAppBar* header() const { return header_; }
    ui::NoticeHost* noticeHost() const { return host_; }
    QScrollArea* scrollArea() const { return scroll_; }
    bool bodyScrolls() const;
    double headerHeight() const;
    double bottomGap() const;
    QMarginsF bodyInsets() const;

  protected:
    void restyle() override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void arrange();
    void orderStops();
    ObsidianFixedAppBar* header_;
    ui::NoticeHost* host_;
    QWidget* area_;
    QVBoxLayout* areaLayout_;
    QScrollArea* scroll_;
    QWidget* inner_;
    QVBoxLayout* innerLayout_;
    MaxWidthBox* centre_ = nullptr;
    QPointer<QWidget> body_;
    QPointer<QWidget> bottomBar_;
    QWidget* statusWrap_;
    QPointer<QWidget> statusLine_;
    QWidget* bottomWrap_;
    QPointer<QWidget> fab_;
    double bottomPadding_ = 120;
    bool scrollOnDesktop_ = false;
    bool scrolling_ = true;
};

}  // namespace tavix
