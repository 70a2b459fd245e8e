#pragma once
// "A pool member ..." notices of the focus and rule states: while a user is signed in, one notice to
// the members of each pool the user belongs to, one pool after the other. Nobody waits for them and
// nothing depends on their success.
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <string>

namespace tavix {

class PoolNotices {
  public:
    // Hands one notice to the push service: (body, data, pool id, title) -> sent.
    using Sender = std::function<QCoro::Task<bool>(std::string body, std::map<std::string, std::string> data,
                                                   std::string poolId, std::string title)>;
    // The push service installs its sender at start; without one nothing is sent.
    static void setSender(Sender sender);

    // Sends the notice with the data {"event": event} to every pool of the signed-in user.
    static QCoro::Task<> send(std::string body, std::string event, std::string title);
};

}  // namespace tavix
