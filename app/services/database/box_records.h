#pragma once
// How the five boxes hold their records: the JSON text of the record, decoded once into the typed
// record kept beside it.
#include <memory>
#include <optional>
#include <string>

#include "app/services/database/box_store.h"
#include "app/utils/json_read.h"

namespace tavix::boxrec {

// Decodes a stored text: JSON, an object, then the record's reader. Throws what fails.
template <class T>
T decodeOrThrow(const std::string& text) {
    std::optional<json::Json> parsed = json::parse(text);
    if (!parsed) throw json::ReadError("stored value is not JSON");
    json::requireObject(*parsed, "stored value");
    return T::fromJson(*parsed);
}

// The decoded record, or null for a value that cannot be read.
template <class T>
BoxRecord decode(const std::string& text) {
    try {
        return std::make_shared<const T>(decodeOrThrow<T>(text));
    } catch (...) {
        return nullptr;
    }
}

template <class T>
BoxDecoder decoder() {
    return [](const std::string& text) { return decode<T>(text); };
}

// The record of an entry of a box opened with decoder<T>(); null when unreadable.
template <class T>
const T* get(const BoxEntry& entry) {
    return static_cast<const T*>(entry.record.get());
}

template <class T>
std::string encode(const T& record) {
    return json::dump(record.toJson());
}

}  // namespace tavix::boxrec
