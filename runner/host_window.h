#pragma once
// The main window: a thin top-level window that hosts the app module's root view. It is created
// hidden and shown when the app has drawn its first frame.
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

    // The widget the app module fills: it has an empty vertical layout without margins.
    QWidget* Content() const { return content_; }

    // A second start asks for this: shown (also before the first frame), restored when minimised,
    // raised and given the focus.
    void RaiseAndFocus();

  signals:
    void closing();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* content_;
};

}  // namespace tavix::runner
