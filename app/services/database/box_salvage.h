#pragma once
// What can still be read from a damaged box file: the (key, value) rows of the box's table found
// page by page, where the table's tree is broken (a file cut short, a page overwritten).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

// Reads the file and its "-wal" beside it (a page's newest copy wins), skips the pages the file's
// free list names, and gives every intact two-text row of the index pages whose value is a JSON text
// (as the stores write them), one per key. Nothing is written; a file it cannot make sense of gives
// nothing.
std::vector<std::pair<std::string, std::string>> salvageBoxRows(const std::filesystem::path& file);

}  // namespace tavix
