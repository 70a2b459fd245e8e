/*
 * Converts a backend user to JSON and back and gives the session events their text. BackendAuth
 * reads both server replies and its own stored session entry through fromJson, so a changed key
 * affects both.
 */
#include "app/services/auth/auth_types.h"

namespace tavix {

nlohmann::ordered_json BackendUser::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    // No email is written as null, not left out; fromJson reads null as none, so the value
    // survives the round trip.
    out["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
    out["name"] = name;
    out["emailVerified"] = emailVerified;
    return out;
}

std::optional<BackendUser> BackendUser::fromJson(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return std::nullopt;
    BackendUser user;
    auto id = value.find("id");
    // A number such as 42 becomes the text "42". A missing or null id leaves the text empty and
    // the user still readable.
    if (id != value.end() && !id->is_null()) user.id = id->is_string() ? id->get<std::string>() : id->dump();
    auto email = value.find("email");
    if (email != value.end() && !email->is_null()) {
        if (!email->is_string()) return std::nullopt;
        user.email = email->get<std::string>();
    }
    auto name = value.find("name");
    if (name != value.end() && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        user.name = name->get<std::string>();
    }
    auto verified = value.find("emailVerified");
    user.emailVerified = verified != value.end() && verified->is_boolean() && verified->get<bool>();
    return user;
}

std::string authChangeEventText(AuthChangeEvent event) {
    switch (event) {
        case AuthChangeEvent::initialSession:
            return "AuthChangeEvent.initialSession";
        case AuthChangeEvent::signedIn:
            return "AuthChangeEvent.signedIn";
        case AuthChangeEvent::signedOut:
            return "AuthChangeEvent.signedOut";
        case AuthChangeEvent::userUpdated:
            return "AuthChangeEvent.userUpdated";
    }
    // Reached only by a value outside the four members. A new event needs its own case above, or
    // it would read as initialSession.
    return "AuthChangeEvent.initialSession";
}

}  // namespace tavix
