#include "app/utils/env_config.h"

#include "common/text.h"

#include <QUrl>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace tavix {

namespace {

constexpr std::uintmax_t kMaxEnvFileBytes = 1 << 20;

struct EnvState {
    std::mutex mutex;
    std::optional<std::map<std::string, std::string, std::less<>>> values;
};

EnvState& state() {
    static EnvState s;
    return s;
}

std::map<std::string, std::string, std::less<>> parseEnv(std::string_view text) {
    std::map<std::string, std::string, std::less<>> out;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string line = text::trimBlanks(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        if (text::startsWith(line, "export ")) line = text::trimBlanks(std::string_view(line).substr(7));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trimBlanks(std::string_view(line).substr(0, eq));
        std::string value = text::trimBlanks(std::string_view(line).substr(eq + 1));
        if (key.empty()) continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
            const size_t close = value.find(value.front(), 1);
            if (close != std::string::npos) value = value.substr(1, close - 1);
        } else {
            for (size_t i = 1; i < value.size(); ++i) {
                if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value = text::trimBlanks(std::string_view(value).substr(0, i));
                    break;
                }
            }
        }
        out[std::move(key)] = std::move(value);
    }
    return out;
}

}  // namespace

EnvLoadResult EnvConfig::loadFile(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) {
        loadFromString("");  // a missing file leaves every value absent
        return {};
    }
    if (ec) return {false, "cannot read " + file.string() + ": " + ec.message()};
    if (st.type() != fs::file_type::regular) return {false, file.string() + " is not a file"};
    const auto size = fs::file_size(file, ec);
    if (ec) return {false, "cannot read " + file.string() + ": " + ec.message()};
    if (size > kMaxEnvFileBytes) return {false, file.string() + " is too large"};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {false, "cannot open " + file.string()};
    std::string content(static_cast<size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad()) return {false, "cannot read " + file.string()};
    content.resize(static_cast<size_t>(in.gcount()));
    loadFromString(content);
    return {};
}

void EnvConfig::loadFromString(std::string_view text) {
    auto values = parseEnv(text);
    std::lock_guard lock(state().mutex);
    state().values = std::move(values);
}

void EnvConfig::reset() {
    std::lock_guard lock(state().mutex);
    state().values.reset();
}

std::string EnvConfig::value(std::string_view key) {
    std::lock_guard lock(state().mutex);
    if (!state().values) return {};
    auto it = state().values->find(key);
    return it == state().values->end() ? std::string() : it->second;
}

std::string EnvConfig::backendUrl() {
    std::string url = value("BACKEND_URL");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool EnvConfig::isBackendConfigured() {
    const std::string url = backendUrl();
    if (url.empty()) return false;
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    return parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty();
}

}  // namespace tavix
