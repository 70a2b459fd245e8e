#pragma once
// The signed-in session of the backend client as the account services and the state objects see
// it: the user, the session, and the events announced when it changes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

struct BackendUser {
    std::string id{};
    std::optional<std::string> email{};
    std::string name{};
    bool emailVerified = false;

    // {"id", "email", "name", "emailVerified"}.
    nlohmann::ordered_json toJson() const;
    // Reads the keys of toJson: "id" (any JSON value, as text), "email" (text or absent/null),
    // "name" (text or absent/null: ""), "emailVerified" (true only for the JSON value true). A present
    // email or name that is not text makes the object unreadable: none.
    static std::optional<BackendUser> fromJson(const nlohmann::ordered_json& value);

    bool operator==(const BackendUser&) const = default;
};

struct BackendSession {
    std::string token{};
    BackendUser user{};
    std::int64_t expiresAt = 0;  // whole seconds since the epoch

    bool operator==(const BackendSession&) const = default;
};

enum class AuthChangeEvent { initialSession, signedIn, signedOut, userUpdated };

// "AuthChangeEvent." followed by the member's name.
std::string authChangeEventText(AuthChangeEvent event);

struct AuthState {
    AuthChangeEvent event = AuthChangeEvent::initialSession;
    std::optional<BackendSession> session{};

    bool operator==(const AuthState&) const = default;
};

}  // namespace tavix
