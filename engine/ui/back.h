#pragma once
// The system back request. On the desktop it comes from Esc, Alt+Left, the Back key and the mouse's
// back button, whenever no widget took the key or click itself.
#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;

namespace tavix::ui {

// A handler attached to a widget; it is offered back requests while its widget is shown on the
// top page. It returns true when it took the request.
class BackInterceptor : public QObject {
    Q_OBJECT
  public:
    static BackInterceptor* install(QWidget* owner, std::function<bool()> handler);
    ~BackInterceptor() override;
    QWidget* owner() const;
    // The handler runs from a copy, so it may delete its own interceptor.
    bool offer() {
        const auto handler = handler_;
        return handler ? handler() : false;
    }
    // Live interceptors, oldest first.
    static std::vector<BackInterceptor*> all();

  private:
    BackInterceptor(QWidget* owner, std::function<bool()> handler);
    std::function<bool()> handler_;
};

// Turns the window's keys and mouse buttons into back requests for the handler.
class BackDispatcher : public QObject {
    Q_OBJECT
  public:
    BackDispatcher(QWidget* window, std::function<bool()> handler);
    // A back request as if the user had made one; true when something took it.
    bool dispatch();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> window_;
    std::function<bool()> handler_;
};

}  // namespace tavix::ui
