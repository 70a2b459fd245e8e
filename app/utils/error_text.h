#pragma once
// The text of a caught exception for a log line.
#include <exception>
#include <string>

namespace tavix {

// The exception's what(), or "unknown error" for anything that is not a std::exception.
inline std::string errorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tavix
