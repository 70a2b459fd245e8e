#pragma once
// Structured log lines on standard error: one JSON object per line with "ts" and "event". Callers
// pass only what is safe to keep: never a password, token, code or request body.
#include <initializer_list>
#include <string>
#include <utility>

namespace tavix::server {

void serverLog(const std::string& event, std::initializer_list<std::pair<const char*, std::string>> fields);
void setServerLogQuiet(bool quiet);

}  // namespace tavix::server
