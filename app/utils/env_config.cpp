/*
 * Parses KEY=value text into one process-wide map and answers setting lookups from it. Each
 * successful load replaces the whole map, while a load that ends in failure() leaves the earlier
 * values in place. Before the first load, and after a reset, every key reads as empty. The backend
 * queries read through value(), which takes a non-recursive mutex, so none of them may be called
 * with that mutex held.
 */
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

// 1,048,576 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kMaxEnvFileBytes = 1 << 20;

struct EnvState {
    std::mutex mutex;
    // Without a value until the first load; a load of empty text gives an empty map instead.
    // std::less<> lets find() take a string_view without building a string.
    std::optional<std::map<std::string, std::string, std::less<>>> values;
};

EnvState& state() {
    static EnvState s;
    return s;
}

// A key of letters, digits and "_", not starting with a digit.
bool isKey(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::map<std::string, std::string, std::less<>> parseEnv(std::string_view text, std::vector<int>& badLines) {
    std::map<std::string, std::string, std::less<>> out;
    // A byte order mark left in place would become part of the first key and make isKey reject
    // that line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    int number = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string line = text::trimBlanks(text.substr(pos, eol - pos));
        pos = eol + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;
        if (text::startsWith(line, "export ")) line = text::trimBlanks(std::string_view(line).substr(7));
        const size_t eq = line.find('=');
        std::string key =
            eq == std::string::npos ? std::string() : text::trimBlanks(std::string_view(line).substr(0, eq));
        // A line without "=" arrives here with an empty key and is rejected, so eq + 1 below
        // always starts from a real position.
        if (!isKey(key)) {
            badLines.push_back(number);
            continue;
        }
        std::string value = text::trimBlanks(std::string_view(line).substr(eq + 1));
        // Text after the closing quote is dropped and a "#" inside the quotes is kept: "a # b" # c
        // gives a # b. Without a closing quote the value stays as written, opening quote included.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
            const size_t close = value.find(value.front(), 1);
            if (close != std::string::npos) value = value.substr(1, close - 1);
        } else {
            // Only a "#" after a blank or tab starts a comment: a#b stays whole, a #b gives a.
            for (size_t i = 1; i < value.size(); ++i) {
                if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value = text::trimBlanks(std::string_view(value).substr(0, i));
                    break;
                }
            }
        }
        // When a key occurs twice, the later line wins.
        out[std::move(key)] = std::move(value);
    }
    return out;
}

EnvLoadResult failure(std::string why) {
    EnvLoadResult result;
    result.ok = false;
    result.error = std::move(why);
    return result;
}

}  // namespace

EnvLoadResult EnvConfig::loadFile(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // Tested before ec, because status() can set ec for a missing path too, and that case is not a
    // failure.
    if (st.type() == fs::file_type::not_found) {
        loadFromString("");  // a missing file leaves every value absent
        return {};
    }
    if (ec) return failure("cannot read " + file.string() + ": " + ec.message());
    if (st.type() != fs::file_type::regular) return failure(file.string() + " is not a file");
    const auto size = fs::file_size(file, ec);
    if (ec) return failure("cannot read " + file.string() + ": " + ec.message());
    if (size > kMaxEnvFileBytes) return failure(file.string() + " is too large");
    std::ifstream in(file, std::ios::binary);
    if (!in) return failure("cannot open " + file.string());
    std::string content(static_cast<size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad()) return failure("cannot read " + file.string());
    // The file may have shrunk since its size was taken; cutting to the bytes read keeps padding
    // zeros out of the parser.
    content.resize(static_cast<size_t>(in.gcount()));
    EnvLoadResult result;
    result.badLines = loadFromString(content);
    return result;
}

std::vector<int> EnvConfig::loadFromString(std::string_view text) {
    std::vector<int> badLines;
    auto values = parseEnv(text, badLines);
    // Parsing is finished before the lock is taken, so readers wait only for the move and see
    // either the old set or the new one.
    std::lock_guard lock(state().mutex);
    state().values = std::move(values);
    return badLines;
}

std::string EnvConfig::problemNotice(const EnvLoadResult& result, const std::string& fileName) {
    if (result.badLines.empty()) return {};
    std::string text =
        fileName + ", line " + std::to_string(result.badLines.front()) + ", is not a KEY=value setting";
    if (result.badLines.size() == 2) text += " (nor is 1 more line)";
    if (result.badLines.size() > 2)
        text += " (nor are " + std::to_string(result.badLines.size() - 1) + " more lines)";
    if (!isBackendConfigured())
        return text + ". TAVIX runs without the cloud: nothing is synced to your account.";
    return text + "; it was skipped.";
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

// Judges only the form of the URL, without contacting the server: it must parse strictly, use
// https and name a host.
bool EnvConfig::isBackendConfigured() {
    const std::string url = backendUrl();
    if (url.empty()) return false;
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    return parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty();
}

}  // namespace tavix
