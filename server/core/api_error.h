#pragma once
// A failed request as the client sees it: status and the body {"message", "code", "details"}.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tavix::server {

using Json = nlohmann::ordered_json;

class ApiError : public std::runtime_error {
  public:
    ApiError(int status, std::string code, const std::string& message, Json details = nullptr)
        : std::runtime_error(message),
          status_(status),
          code_(std::move(code)),
          details_(std::move(details)) {}
    int status() const { return status_; }
    // Seconds a client should wait before trying again (the reply's Retry-After); 0: no such header.
    std::int64_t retryAfter() const { return retryAfter_; }
    ApiError& retryAfter(std::int64_t seconds) {
        retryAfter_ = seconds;
        return *this;
    }
    const std::string& code() const { return code_; }
    const Json& details() const { return details_; }
    Json body() const {
        Json b = Json::object();
        b["message"] = what();
        b["code"] = code_;
        if (!details_.is_null()) b["details"] = details_;
        return b;
    }

  private:
    int status_;
    std::int64_t retryAfter_ = 0;
    std::string code_;
    Json details_;
};

inline ApiError badRequest(const std::string& message, const std::string& code = "PGRST100") {
    return ApiError(400, code, message);
}

}  // namespace tavix::server
