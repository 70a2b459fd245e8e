/*
 * Gets key and value texts out of a damaged SQLite file without using SQLite, so a broken tree
 * does not hide the leaves that survived. The file and its log are merged into one map of page
 * number to page bytes, the free list takes pages out, and the index pages left are walked cell by
 * cell. A cell's payload is joined from its page and its overflow pages, split into two texts and
 * kept if it looks like a stored row. Lengths and page numbers come from the damaged file itself,
 * so a piece that does not fit drops its cell and the walk goes on.
 */
#include "app/services/database/box_salvage.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

namespace tavix {

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian, as the file format stores its numbers. A read past the end gives 0: that ends a page
// chain, and in be16 it makes a cell pointer too small to be used.
std::uint32_t be32(const std::string& s, std::size_t at) {
    if (at + 4 > s.size()) return 0;
    const auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
std::uint32_t be16(const std::string& s, std::size_t at) {
    if (at + 2 > s.size()) return 0;
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8 |
           static_cast<unsigned char>(s[at + 1]);
}

// A varint of the file format at `at` within [0, end); advances `at`.
std::optional<std::uint64_t> varint(const std::string& s, std::size_t& at, std::size_t end) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return std::nullopt;
        const auto byte = static_cast<unsigned char>(s[at++]);
        // The ninth byte counts with all eight bits: 8 * 7 + 8 = 64.
        if (i == 8) return v << 8 | byte;
        // Seven bits a byte, high ones first: 0x81 0x01 gives 1, then 1 << 7 | 1 = 129, and the
        // clear top bit ends it.
        v = v << 7 | (byte & 0x7f);
        if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
}

// Pages are numbered from 1. usable is the page size less the bytes reserved at a page's end; the
// payload sums in payloadOf depend on it.
struct Pages {
    bool header = false;
    std::size_t size = 0;
    std::size_t usable = 0;
    std::map<std::uint32_t, std::string> byNumber;
    const std::string* page(std::uint32_t n) const {
        auto it = byNumber.find(n);
        return it == byNumber.end() ? nullptr : &it->second;
    }
};

// 65536 does not fit the header's two bytes and is written as 1. Other sizes must be powers of
// two: 4096 & 4095 is 0, 5000 & 4999 is not. 0 means no valid size.
std::size_t pageSizeOf(std::uint32_t field) {
    if (field == 1) return 65536;
    if (field >= 512 && field <= 32768 && (field & (field - 1)) == 0) return field;
    return 0;
}

Pages readPages(const std::filesystem::path& file) {
    Pages pages;
    const std::string main = readWhole(file);
    std::string wal = readWhole(std::filesystem::path(file.string() + "-wal"));
    // The length 16 is given because the mark ends in a zero byte, which a plain C string would
    // lose.
    const bool header = main.size() >= 100 && main.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
    pages.header = header;
    if (header) pages.size = pageSizeOf(be16(main, 16));
    // The lowest bit of the log's mark tells the byte order of its checksums, so it is masked out
    // and both forms pass.
    const bool walHeader = wal.size() >= 32 && (be32(wal, 0) & 0xfffffffeu) == 0x377f0682u;
    // The log names the page size too, which helps when the file's first page is unreadable.
    // Failing both, SQLite's default is tried.
    if (!pages.size && walHeader) pages.size = pageSizeOf(be32(wal, 8));
    if (!pages.size) pages.size = 4096;
    const std::size_t reserved = header ? static_cast<unsigned char>(main[20]) : 0;
    pages.usable = pages.size > reserved ? pages.size - reserved : pages.size;
    // With 4096-byte pages, offset 8192 is page 3. A last piece shorter than a page is left out.
    for (std::size_t at = 0; at + pages.size <= main.size(); at += pages.size)
        pages.byNumber[static_cast<std::uint32_t>(at / pages.size + 1)] = main.substr(at, pages.size);
    if (walHeader && be32(wal, 8) == pages.size) {
        // Frames of the current log (their salts match its header), later frames over earlier ones.
        const std::uint32_t salt1 = be32(wal, 16), salt2 = be32(wal, 20);
        // The log's header takes 32 bytes and each frame has 24 before its page: with 4096-byte
        // pages the second frame starts at 32 + 4120 = 4152.
        for (std::size_t at = 32; at + 24 + pages.size <= wal.size(); at += 24 + pages.size) {
            if (be32(wal, at + 8) != salt1 || be32(wal, at + 12) != salt2) break;
            const std::uint32_t number = be32(wal, at);
            if (number) pages.byNumber[number] = wal.substr(at + 24, pages.size);
        }
    }
    return pages;
}

// Pages on the free list: left-overs of deleted rows, not rows. Only a readable header names them.
std::set<std::uint32_t> freePages(const Pages& pages) {
    std::set<std::uint32_t> free;
    const std::string* first = pages.page(1);
    if (!first || !pages.header) return free;
    std::uint32_t trunk = be32(*first, 32);
    // A trunk page holds the next trunk's number, a count and then that many page numbers. A
    // damaged list may run in a circle; a number inserted before ends the walk.
    while (trunk && free.insert(trunk).second) {
        const std::string* page = pages.page(trunk);
        if (!page) break;
        const std::uint32_t count = be32(*page, 4);
        // The count may be garbage, so the page's end bounds it too: at 4096 bytes, 1022 numbers
        // at most.
        for (std::uint32_t i = 0; i < count && 8 + 4 * i + 4 <= page->size(); ++i)
            free.insert(be32(*page, 8 + 4 * i));
        trunk = be32(*page, 0);
    }
    return free;
}

// The payload of one cell of an index leaf page; none when a piece of it is missing.
std::optional<std::string> payloadOf(const Pages& pages, const std::string& page, std::size_t at) {
    const std::optional<std::uint64_t> size = varint(page, at, page.size());
    // Refuses a garbage length before it enters the sums below.
    if (!size || *size > (1u << 30)) return std::nullopt;
    const std::size_t usable = pages.usable;
    // How much of a payload stays in the page, by the format's own rule. With 4096 usable bytes
    // the limits are 1002 and 489: a payload of 5000 keeps 489 + 4511 % 4092 = 908 here and fills
    // one overflow page with 4092; one of 2000 would come to 2000, above 1002, so it keeps 489.
    const std::size_t maxLocal = (usable - 12) * 64 / 255 - 23;
    const std::size_t minLocal = (usable - 12) * 32 / 255 - 23;
    std::size_t local = *size;
    if (*size > maxLocal) {
        local = minLocal + (*size - minLocal) % (usable - 4);
        if (local > maxLocal) local = minLocal;
    }
    if (at + local > page.size()) return std::nullopt;
    std::string out = page.substr(at, local);
    if (local == *size) return out;
    if (at + local + 4 > page.size()) return std::nullopt;
    std::uint32_t next = be32(page, at + local);
    std::set<std::uint32_t> seen;
    while (out.size() < *size) {
        // Page 0, a page met before or one that is not there breaks the chain, and the whole
        // payload is given up rather than returned short.
        const std::string* overflow = next && seen.insert(next).second ? pages.page(next) : nullptr;
        if (!overflow) return std::nullopt;
        // The first four bytes of an overflow page are the number of the next one.
        out += overflow->substr(4, std::min<std::size_t>(usable - 4, *size - out.size()));
        next = be32(*overflow, 0);
    }
    return out;
}

// A record of exactly two texts: (key, value).
std::optional<std::pair<std::string, std::string>> twoTexts(const std::string& record) {
    std::size_t at = 0;
    const std::optional<std::uint64_t> headerSize = varint(record, at, record.size());
    if (!headerSize || *headerSize > record.size()) return std::nullopt;
    std::vector<std::uint64_t> types;
    while (at < *headerSize) {
        const std::optional<std::uint64_t> type = varint(record, at, *headerSize);
        if (!type) return std::nullopt;
        types.push_back(*type);
    }
    if (types.size() != 2) return std::nullopt;
    std::string texts[2];
    std::size_t body = *headerSize;
    for (int i = 0; i < 2; ++i) {
        // Odd types from 13 on are texts of (type - 13) / 2 bytes. A record with header bytes 3,
        // 17, 23 has texts of 2 and 5 bytes and must be 3 + 2 + 5 = 10 bytes long.
        if (types[i] < 13 || types[i] % 2 == 0) return std::nullopt;
        const std::uint64_t length = (types[i] - 13) / 2;
        if (body + length > record.size()) return std::nullopt;
        texts[i] = record.substr(body, length);
        body += length;
    }
    if (body != record.size()) return std::nullopt;
    return std::pair{std::move(texts[0]), std::move(texts[1])};
}

// A row as the stores write them: a key without control characters and a JSON text. (A value that
// ran on over a page that was overwritten has the lengths right and its text wrong.)
bool plausible(const std::pair<std::string, std::string>& row) {
    if (row.first.empty()) return false;
    for (char c : row.first)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return nlohmann::json::accept(row.second);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> salvageBoxRows(const std::filesystem::path& file) {
    const Pages pages = readPages(file);
    std::vector<std::pair<std::string, std::string>> rows;
    // The least usable size the format allows; far below it the subtractions in payloadOf would
    // wrap around.
    if (pages.usable < 480) return rows;
    const std::set<std::uint32_t> free = freePages(pages);
    std::set<std::string> keys;
    for (const auto& [number, page] : pages.byNumber) {
        if (free.count(number)) continue;
        // Page 1 begins with the file's own 100-byte header.
        const std::size_t header = number == 1 ? 100 : 0;
        // The pages of an index tree: a table without row ids keeps its rows there, in the leaves
        // and, once each, in the interior pages.
        if (page.size() < header + 12) continue;
        const auto type = static_cast<unsigned char>(page[header]);
        if (type != 0x0a && type != 0x02) continue;
        // An interior page (0x02) has a header four bytes longer than a leaf's, and each of its
        // cells starts with a four-byte child page number, which is skipped to reach the payload.
        const std::size_t cellArray = header + (type == 0x02 ? 12 : 8);
        const std::size_t childPointer = type == 0x02 ? 4 : 0;
        const std::uint32_t cells = be16(page, header + 3);
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::uint32_t pointer = be16(page, cellArray + 2 * i);
            if (pointer < cellArray || pointer + childPointer >= page.size()) continue;
            const std::optional<std::string> payload = payloadOf(pages, page, pointer + childPointer);
            if (!payload) continue;
            auto row = twoTexts(*payload);
            // The map gives pages in rising order, so of two rows with the same key the one on the
            // lower page stays.
            if (!row || !plausible(*row) || !keys.insert(row->first).second) continue;
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

}  // namespace tavix
