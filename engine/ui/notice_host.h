#pragma once
// Short notices (snack bars) of one page. The host wraps the page's content and floats at most one
// notice over its bottom edge; a new notice first hides the one on screen.
#include <QPointer>
#include <QWidget>

class QTimer;
class QVariantAnimation;

namespace tavix::ui {

struct NoticeOptions {
    int durationMs = 4000;    // before the scale of MediaInfo::timerMs
    bool persistent = false;  // stays until hideCurrent(), a dismissal or a newer notice
    int maxWidth = 600;
    int margin = 16;  // from the host's sides and bottom
};

class NoticeHost : public QWidget {
    Q_OBJECT
  public:
    explicit NoticeHost(QWidget* parent = nullptr);
    ~NoticeHost() override;

    // The page content, filling the host.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // The nearest host at or above w; for w inside a dialog or sheet, the host of the page beneath
    // it (the innermost one shown). Null when there is none.
    static NoticeHost* of(const QWidget* w);

    // Shows the notice widget (the host takes it), replacing the current one; a reader hears its
    // accessible name.
    void showNotice(QWidget* notice, const NoticeOptions& options = {});
    // Hides the notice on screen, if any.
    void hideCurrent();
    QWidget* current() const { return current_; }
    // Whether the notice on screen will go away by itself.
    bool currentTimed() const;
    // Space kept free under notices (e.g. a bottom bar drawn over the content).
    void setBottomInset(int inset);

  signals:
    void noticeShown(QWidget* notice);
    void noticeHidden(QWidget* notice);

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    // The lowest y, at or above wanted.y() and not above top, where the notice covers no button of
    // the overlay it is shown over.
    int clearOfOverlayButtons(QWidget* layer, const QRect& wanted, int top) const;
    void removeCurrent(bool animated);
    // The widget the notice is shown in: this host, or the overlay layer of the window while a
    // dialog or sheet covers this host (the notice is then drawn above it).
    QWidget* layerFor() const;

    QPointer<QWidget> content_;
    QPointer<QWidget> current_;
    QPointer<QWidget> watchedOverlay_;
    NoticeOptions options_;
    QTimer* timer_ = nullptr;
    QVariantAnimation* enter_ = nullptr;
    double enterValue_ = 1;
    int bottomInset_ = 0;
    QPoint dragStart_;
    bool dragging_ = false;
};

}  // namespace tavix::ui
