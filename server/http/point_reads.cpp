#include "server/http/point_reads.h"

#include <boost/asio.hpp>

#include <chrono>
#include <deque>
#include <mutex>

namespace tavix::server {

namespace asio = boost::asio;

namespace {

thread_local int threadLink = 0;

// A read in flight. Its reader waits on the timer, which the link ends (on the reader's executor)
// once the rows are in.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::optional<Result> rows;
    asio::steady_timer wake;
};

}  // namespace

// One link and the reads in flight on it. Everything here runs under the mutex: the senders on
// their I/O threads, the socket's handlers on whichever thread the io_context gives them.
struct PointReadLinks::Link {
    explicit Link(asio::io_context& ioc) : executor(ioc.get_executor()) {}

    asio::io_context::executor_type executor;
    std::mutex mutex;
    std::optional<Store::Lease> lease;                       // none while down
    std::unique_ptr<asio::posix::stream_descriptor> socket;  // the lease's, registered once
    std::uint64_t generation = 0;                            // of the link in lease
    std::deque<std::shared_ptr<Waiter>> waiting;             // reads sent, oldest first
    bool writing = false;                                    // a wait for room to send is pending
    bool flushing = false;                                   // a flush of queued reads is posted
    bool opening = false;
    bool closed = false;
    std::chrono::steady_clock::time_point nextOpen{};

    static void finish(const std::shared_ptr<Waiter>& w, std::optional<Result> rows) {
        w->rows = std::move(rows);
        asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
    }

    auto finishOldest() {
        return [this](std::optional<Result> rows) {
            auto w = std::move(waiting.front());
            waiting.pop_front();
            finish(w, std::move(rows));
        };
    }

    // False when the read was not queued (the link is down or failed now).
    bool send(const std::string& sql, const std::vector<Cell>& params, const std::shared_ptr<Waiter>& w) {
        if (closed || !lease) return false;
        if (!(*lease)->queueRead(sql, params)) return fail();
        waiting.push_back(w);
        // Sent once the reads that came in with this one are queued too: the handlers already
        // waiting on this thread run before the flush.
        if (!flushing) {
            flushing = true;
            asio::post(executor, [this, gen = generation] {
                std::lock_guard lock(mutex);
                if (gen != generation || !lease) return;
                flushing = false;
                flush();
            });
        }
        return true;
    }

    void flush() {
        Connection& c = **lease;
        const int flushed = c.flushReads();
        if (flushed < 0) return void(fail());
        if (flushed == 1) watchWrite();
        // Answers that libpq read while it sent arrive with no socket event of their own.
        if (!c.takeReads(false, finishOldest())) fail();
    }

    void install(Store::Lease l) {
        lease.emplace(std::move(l));
        ++generation;
        socket = std::make_unique<asio::posix::stream_descriptor>(executor, (*lease)->readSocket());
        watchRead();
    }

    // An idle link is watched too, so that its end is noticed when the database closes it. Each wait
    // re-arms the socket's registration (EPOLL_CTL_MOD), so an answer that came before the wait, or
    // that libpq left unread in the socket, is reported at once.
    void watchRead() {
        socket->async_wait(asio::posix::descriptor_base::wait_read,
                           [this, gen = generation](boost::system::error_code ec) {
                               std::lock_guard lock(mutex);
                               if (gen != generation || !lease) return;
                               if (ec && ec != asio::error::operation_aborted) return void(fail());
                               if (!(*lease)->takeReads(true, finishOldest())) return void(fail());
                               watchRead();
                           });
    }

    void watchWrite() {
        if (writing) return;
        writing = true;
        socket->async_wait(asio::posix::descriptor_base::wait_write,
                           [this, gen = generation](boost::system::error_code ec) {
                               std::lock_guard lock(mutex);
                               if (gen != generation || !lease) return;
                               writing = false;
                               if (ec && ec != asio::error::operation_aborted) return void(fail());
                               flush();
                           });
    }

    // Ends every read in flight with none and closes the link; a read opens it again later.
    bool fail() {
        for (auto& w : waiting) finish(w, std::nullopt);
        waiting.clear();
        ++generation;
        writing = false;
        flushing = false;
        if (socket) {
            socket->release();  // the descriptor stays libpq's, which closes it
            socket.reset();
        }
        if (lease) {
            lease->discard();
            lease.reset();
        }
        return false;
    }
};

PointReadLinks::PointReadLinks(Store& store, LanePool& opener) : store_(store), opener_(opener) {}

std::unique_ptr<PointReadLinks> PointReadLinks::open(const std::vector<asio::io_context*>& contexts, Store& store,
                                                     LanePool& opener) {
    if (store.dialect() != Dialect::Postgres) return nullptr;
    std::unique_ptr<PointReadLinks> links(new PointReadLinks(store, opener));
    StoreUseScope use(StoreUse::Read);
    for (asio::io_context* ioc : contexts) {
        auto link = std::make_unique<Link>(*ioc);
        // A link the database refuses now (at its limit of connections) is opened by a later read.
        try {
            Store::Lease lease = store.acquire();
            if (lease->enterPipeline()) {
                std::lock_guard lock(link->mutex);
                link->install(std::move(lease));
            }
        } catch (const StoreError&) {
        }
        links->links_.push_back(std::move(link));
    }
    return links;
}

PointReadLinks::~PointReadLinks() {
    close();
}

void PointReadLinks::useLink(int k) {
    threadLink = k;
}

asio::awaitable<std::optional<Result>> PointReadLinks::read(const std::string& sql,
                                                            const std::vector<Cell>& params) {
    Link& l = *links_[static_cast<std::size_t>(threadLink) % links_.size()];
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(l.mutex);
        if (!l.lease && !l.closed && !l.opening && std::chrono::steady_clock::now() >= l.nextOpen) {
            // Opening waits on the database, so it is done on a thread that may wait.
            l.opening = true;
            opener_.post([this, &l] {
                std::optional<Store::Lease> lease;
                try {
                    StoreUseScope use(StoreUse::Read);
                    lease.emplace(store_.acquire());
                    if (!(*lease)->enterPipeline()) lease.reset();
                } catch (...) {
                    lease.reset();
                }
                std::lock_guard inner(l.mutex);
                l.opening = false;
                if (lease && !l.closed) return l.install(std::move(*lease));
                if (lease) lease->discard();
                l.nextOpen = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            });
        }
        if (!l.send(sql, params, w)) co_return std::nullopt;
    }
    // The wait starts before the link's post can end it: both run on this executor.
    boost::system::error_code ec;
    co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(w->rows);
}

void PointReadLinks::close() {
    for (auto& l : links_) {
        std::lock_guard lock(l->mutex);
        l->closed = true;
        l->fail();
    }
}

}  // namespace tavix::server
