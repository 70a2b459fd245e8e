#pragma once
// Google sign-in on the desktop: the browser signs in on the backend's start page and comes back to
// a one-shot HTTP listener on 127.0.0.1; the returned code is traded, with a verifier that never
// left the app (PKCE, S256), for a session.
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavix {

class BackendClient;

class DesktopOAuthService {
  public:
    struct Options {
        std::uint16_t port = 8123;  // 0: any free port (tests)
        std::chrono::milliseconds limit = std::chrono::seconds(180);
        // Opens the URL in the external browser; false when it could not. Default: the system's.
        std::function<bool(const std::string& url)> openBrowser;
    };

    explicit DesktopOAuthService(BackendClient* client);
    DesktopOAuthService(BackendClient* client, Options options);

    // None when signed in afterwards or when the user declined; else the text for the user.
    QCoro::Task<std::optional<std::string>> signInWithGoogle();

    // `bytes` secure random bytes as base64url text without padding.
    static std::string random(int bytes = 32);
    // The S256 challenge of a verifier.
    static std::string challengeOf(const std::string& verifier);

    // The listener's three pages.
    static std::string waitingPage();
    static std::string successPage();
    static std::string failurePage();

  private:
    BackendClient* m_client;
    Options m_options;
};

}  // namespace tavix
