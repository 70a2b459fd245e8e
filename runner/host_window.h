#pragma once
// The main window: a thin top-level window that hosts the app module's root view. It is created
// hidden and shown when the app has drawn its first frame.
#include <QAbstractNativeEventFilter>
#include <QIcon>
#include <QWidget>

namespace tavix::runner {

inline constexpr char kMainWindowTitle[] = "Tavix";
inline constexpr QPoint kMainWindowOrigin{10, 10};
inline constexpr QSize kMainWindowSize{1280, 720};
inline constexpr QSize kMainWindowMinimumSize{640, 480};

// The app's icon in every size shipped under data/assets/icons/hicolor.
QIcon AppIcon();

class HostWindow : public QWidget {
    Q_OBJECT
  public:
    HostWindow();
    ~HostWindow() override;

    // The widget the app module fills: it has an empty vertical layout without margins.
    QWidget* Content() const { return content_; }

    // A second start asks for this: shown (also before the first frame), restored when minimised,
    // raised and given the focus. A window the window system no longer shows (its window manager
    // went away meanwhile) is mapped anew.
    void RaiseAndFocus();

  signals:
    void closing();
    // The window system destroyed the native window under us (another program did, or the display
    // server took it away): the window is gone for good.
    void lost();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Watches the X11 events of the window for its destruction by someone else.
    class LossWatch : public QAbstractNativeEventFilter {
      public:
        explicit LossWatch(HostWindow& window) : window_(window) {}
        bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

      private:
        HostWindow& window_;
    };

    QWidget* content_;
    LossWatch lossWatch_{*this};
    bool lost_ = false;
};

}  // namespace tavix::runner
