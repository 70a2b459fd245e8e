#pragma once
// The contract between the desktop program and the app module (data/libapp.so).
//
// The program creates the engine side (the messenger the plugins serve their channels on), the
// main window (hidden) and an empty host widget, then loads the module and calls its exported
// entry point once, on the UI thread, before the event loop runs:
//
//   extern "C" int tavix_app_main(const tavix::engine::AppEntryContext* context);
//
// The entry point builds the app's root view inside context->host (add it to host->layout()),
// starts its work from the event loop and returns 0; any other value means the app cannot start
// and the program exits with 1. When the root view is ready to draw, the app calls
// context->firstFrame() once: the program then shows the window. (A hidden window draws nothing,
// so this is the first frame that can be shown; the program also shows the window after
// kFirstFrameTimeoutMillis in case the call never comes.)
//
// Everything in the context lives until the event loop has ended; the module is never unloaded.
// Only plain C++ types, the messenger interface and Qt's own widgets cross the boundary: the
// module links its own copy of the engine, so no engine singletons or QObject casts are shared.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QLibrary>
#include <QString>

class QWidget;

namespace tavix::engine {

class BinaryMessenger;

// Raised whenever a field of AppEntryContext changes meaning or layout.
inline constexpr int kAppEntryVersion = 1;
inline constexpr char kAppEntrySymbol[] = "tavix_app_main";
inline constexpr char kAppEntryVersionSymbol[] = "tavix_app_abi_version";
inline constexpr char kAppModuleFileName[] = "libapp.so";
inline constexpr int kFirstFrameTimeoutMillis = 5000;

struct AppEntryContext {
    int version = kAppEntryVersion;
    BinaryMessenger* messenger = nullptr;  // the app's end of every channel
    QWidget* window = nullptr;             // the main window (top level, hidden until the first frame)
    QWidget* host = nullptr;               // the widget to fill; it has an empty layout without margins
    std::vector<std::string> arguments;    // the program's arguments after its name, UTF-8
    std::filesystem::path dataDir;         // the "data" folder: the module, assets/, .env
    std::function<void()> firstFrame;      // call once when the root view is ready to draw
};

using AppEntryFunction = int (*)(const AppEntryContext* context);
using AppEntryVersionFunction = int (*)();

// The program's side: loads the module and resolves its entry point.
class AppModule {
  public:
    // False with errorString() set when the file cannot be loaded, the entry point is missing or
    // the module was built for another version of this contract.
    bool Load(const std::filesystem::path& modulePath);
    // The entry point's result; 1 when nothing is loaded.
    int Run(const AppEntryContext& context) const;
    const QString& errorString() const { return error_; }

  private:
    QLibrary library_;
    AppEntryFunction entry_ = nullptr;
    QString error_;
};

}  // namespace tavix::engine
