#pragma once
// Point reads of the I/O threads on links of their own in pipeline mode (PostgreSQL): a read is
// queued on its thread's link behind the others in flight, and the answers that arrive together
// are taken in one pass, so that the database reads and answers many statements per wake-up.
// Nothing here waits on a thread: the link's socket is watched by the io_context.
#include <utility>  // Asio's awaitable header needs it before itself with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "server/http/lane_pool.h"
#include "server/store/store.h"

namespace tavix::server {

class PointReadLinks {
  public:
    // Opens a link from the store's read set for each io_context (link k is watched on context k);
    // none on SQLite. A link that cannot be opened now, or fails later, is opened again on opener
    // (a pool whose threads may wait) when a read finds it missing.
    static std::unique_ptr<PointReadLinks> open(const std::vector<boost::asio::io_context*>& contexts, Store& store,
                                                LanePool& opener);
    ~PointReadLinks();
    PointReadLinks(const PointReadLinks&) = delete;
    PointReadLinks& operator=(const PointReadLinks&) = delete;

    // The rows of a read sent on the calling thread's link (see useLink); none when that link
    // cannot take it now or the read failed: the caller runs it elsewhere. The statement and its
    // values are copied when it is sent.
    boost::asio::awaitable<std::optional<Result>> read(const std::string& sql, const std::vector<Cell>& params);

    // Ends the reads in flight (with none) and closes the links; from any thread.
    void close();

    // The link the calling thread's reads go to (an I/O thread's number).
    static void useLink(int k);

  private:
    struct Link;
    PointReadLinks(Store& store, LanePool& opener);
    Store& store_;
    LanePool& opener_;
    std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace tavix::server
