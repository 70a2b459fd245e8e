/*
 * Cuts the blocked switch's value out of a raw line or split arguments, with valueAfterSwitch
 * handling quotes for both, and turns argv into checked strings.
 */
#include "runner/command_line.h"

#include "common/text.h"

namespace tavix::runner {

namespace {

std::string valueAfterSwitch(std::string_view rest) {
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        // Without a closing quote find gives npos, so substr keeps everything left.
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

std::string ParseBlockedArgument(std::string_view commandLine) {
    size_t at = commandLine.find(kBlockedSwitch);
    if (at == std::string_view::npos) return {};
    return valueAfterSwitch(commandLine.substr(at + kBlockedSwitch.size()));
}

std::string ParseBlockedArgument(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        size_t at = args[i].find(kBlockedSwitch);
        if (at == std::string::npos) continue;
        std::string rest = args[i].substr(at + kBlockedSwitch.size());
        // Blanks inside one argument stay: --blocked=my app.exe gives my app.exe here, but my from
        // a raw line.
        if (rest.empty() || rest.front() != '"') return rest;
        for (size_t k = i + 1; k < args.size(); ++k) rest += " " + args[k];
        return valueAfterSwitch(rest);
    }
    return {};
}

std::vector<std::string> CommandLineArguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i] ? std::string_view(argv[i]) : std::string_view();
        // A null or invalid argument still adds an empty entry, so later ones keep their
        // positions.
        out.push_back(text::isValidUtf8(a) ? std::string(a) : std::string());
    }
    return out;
}

}  // namespace tavix::runner
