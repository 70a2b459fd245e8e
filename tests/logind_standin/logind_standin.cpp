// A stand-in for logind on a private system bus, for tests of the guard's session lookup. It owns
// org.freedesktop.login1 and answers Manager.GetUser and the properties the lookup reads:
//   logind_standin ADDRESS [--user UID RUNTIME DISPLAY_SESSION]...
//                          [--session ID UID TYPE CLASS STATE ACTIVE REMOTE DISPLAY]...
// ACTIVE and REMOTE are 0 or 1; "-" stands for an empty DISPLAY_SESSION or DISPLAY. It prints
// "ready" once it owns the name, then serves until it is ended.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The uid is the key in users; an empty displaySession means that the user has no display session.
struct User {
    std::string runtime, displaySession;
};
struct Session {
    std::string id, type, klass, state, display;
    std::uint32_t uid = 0;
    bool active = false, remote = false;
};

// main fills both maps before it connects to the bus. After that they are only read, on the same
// thread, so they need no lock.
std::map<std::uint32_t, User> users;
std::map<std::string, Session> sessions;  // by object path

const std::string kBase = "/org/freedesktop/login1";

std::string UserPath(std::uint32_t uid) {
    return kBase + "/user/_" + std::to_string(uid);
}
// The id goes into the path unchanged, so it must consist of characters that an object path
// allows: "c1" gives "/org/freedesktop/login1/session/_c1".
std::string SessionPath(const std::string& id) {
    return kBase + "/session/_" + id;
}
std::string Dash(const char* s) {
    return std::strcmp(s, "-") == 0 ? std::string() : std::string(s);
}

// Replies to a property Get with a variant that fill appends; 0 when the property is unknown.
template <typename Fill>
int ReplyVariant(sd_bus_message* call, const char* signature, Fill&& fill) {
    // Starts as null so that the unref below is harmless when creating the reply fails. Each later
    // step runs only if those before it succeeded.
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', signature);
    // fill has to append exactly one value of the given signature, or closing the container fails
    // and nothing is sent.
    if (r >= 0) r = fill(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends the message on the bus it belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // Success gives 1 and not 0, because Handle takes 0 from its callers to mean that no property
    // matched.
    return r < 0 ? r : 1;
}

int UserProperty(sd_bus_message* call, std::uint32_t uid, const User& u, const std::string& name) {
    if (name == "RuntimePath")
        return ReplyVariant(
            call, "s", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", u.runtime.c_str()); });
    if (name == "UID")
        return ReplyVariant(call, "u", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", uid); });
    if (name == "Display") {
        // An empty string is not a valid object path, so a user without a display session gets the
        // pair "" and "/".
        const std::string path = u.displaySession.empty() ? "/" : SessionPath(u.displaySession);
        return ReplyVariant(call, "(so)", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "(so)", u.displaySession.c_str(), path.c_str());
        });
    }
    if (name == "Sessions")
        return ReplyVariant(call, "a(so)", [&](sd_bus_message* m) {
            // The array is opened even when no session has this uid, so such a user gets an empty
            // list and not an error. Entries come in the order of their object paths.
            int r = sd_bus_message_open_container(m, 'a', "(so)");
            for (const auto& [path, s] : sessions)
                if (r >= 0 && s.uid == uid) r = sd_bus_message_append(m, "(so)", s.id.c_str(), path.c_str());
            return r < 0 ? r : sd_bus_message_close_container(m);
        });
    return 0;
}

int SessionProperty(sd_bus_message* call, const Session& s, const std::string& name) {
    // The pointers refer into s, so nothing is copied; the table is used only within this call.
    const std::map<std::string, const std::string*> strings = {
        {"Id", &s.id}, {"Type", &s.type}, {"Class", &s.klass}, {"State", &s.state}, {"Display", &s.display}};
    if (auto it = strings.find(name); it != strings.end())
        return ReplyVariant(
            call, "s", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", it->second->c_str()); });
    if (name == "Active" || name == "Remote") {
        // sd-bus reads a "b" argument as an int, hence the type.
        const int value = name == "Active" ? s.active : s.remote;
        return ReplyVariant(call, "b",
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "b", value); });
    }
    return 0;
}

// Called for messages to kBase and the paths below it. A positive result means answered, a
// negative one makes sd-bus send an error reply, and 0 leaves the message to sd-bus's own
// handling.
int Handle(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* pathText = sd_bus_message_get_path(m);
    const std::string path = pathText ? pathText : "";
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetUser") && path == kBase) {
        std::uint32_t uid = 0;
        if (sd_bus_message_read(m, "u", &uid) < 0) return -EINVAL;
        if (!users.count(uid))
            return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSuchUser", "No user %u known",
                                              uid);
        return sd_bus_reply_method_return(m, "o", UserPath(uid).c_str());
    }
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
        const char* iface = nullptr;
        const char* name = nullptr;
        if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return -EINVAL;
        int r = 0;
        // Compares the path with the one built for each known user, so no uid has to be parsed out
        // of it. An unknown object, interface or name leaves r at 0, and all three end in the same
        // error below.
        for (const auto& [uid, u] : users)
            if (path == UserPath(uid) && std::strcmp(iface, "org.freedesktop.login1.User") == 0)
                r = UserProperty(m, uid, u, name);
        if (auto it = sessions.find(path);
            it != sessions.end() && std::strcmp(iface, "org.freedesktop.login1.Session") == 0)
            r = SessionProperty(m, it->second, name);
        // Passes on both a sent reply (1) and a failure while building one (negative).
        if (r != 0) return r;
        sd_bus_error_setf(error, "org.freedesktop.DBus.Error.UnknownProperty", "No property %s", name);
        // The error set above becomes the reply; the negative value tells sd-bus that the call
        // failed.
        return -ENOENT;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: logind_standin ADDRESS [--user ...] [--session ...]\n");
        return 1;
    }
    // Each branch moves i past its option and values. With argc 6 and "--user" at 2, the last
    // value is at 5, which just fits, and i becomes 6. An option with too few values falls through
    // to the bad argument message.
    for (int i = 2; i < argc;) {
        if (std::strcmp(argv[i], "--user") == 0 && i + 3 < argc) {
            users[static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10))] =
                User{argv[i + 2], Dash(argv[i + 3])};
            i += 4;
        } else if (std::strcmp(argv[i], "--session") == 0 && i + 8 < argc) {
            Session s;
            s.id = argv[i + 1];
            s.uid = static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
            s.type = argv[i + 3];
            s.klass = argv[i + 4];
            s.state = argv[i + 5];
            s.active = std::strcmp(argv[i + 6], "1") == 0;
            s.remote = std::strcmp(argv[i + 7], "1") == 0;
            s.display = Dash(argv[i + 8]);
            // Keyed by object path, as Handle looks it up; a repeated ID replaces the earlier
            // session.
            sessions[SessionPath(s.id)] = s;
            i += 9;
        } else {
            std::fprintf(stderr, "logind_standin: bad argument %s\n", argv[i]);
            return 1;
        }
    }
    sd_bus* bus = nullptr;
    // Being a bus client makes sd-bus register with the bus daemon, which owning a name requires.
    // Address and mode must be set before the start.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "logind_standin: cannot connect to %s\n", argv[1]);
        return 2;
    }
    // The handler is added before the name is requested, so a caller that sees the name already
    // finds it served.
    if (sd_bus_add_fallback(bus, nullptr, kBase.c_str(), Handle, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        std::fprintf(stderr, "logind_standin: cannot serve org.freedesktop.login1\n");
        return 3;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting test would not see the line.
    std::fflush(stdout);
    while (true) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 4;
        // A positive result means that there may be more to process, so waiting is right only
        // after 0.
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 4;
    }
}
