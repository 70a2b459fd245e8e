// TLS is verified on the server's own outbound calls: a loopback HTTPS service whose certificate the
// server does not trust, or trusts but was issued for another host name, is refused (the language
// model, the push provider, the sign-in provider's token endpoint), and the same service is used once
// its CA is trusted. The token endpoint's redirects are not followed.
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "server/auth/crypto.h"
#include "tests/server/server_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/self_signed_certificate.h"

namespace tavix::testsupport {
namespace {

// How the server meets a fake service: trusted, behind a certificate of a CA it does not trust, or
// behind a certificate it trusts that was issued for another host name than the one it connects to.
enum class Trust { Trusted, UnknownCa, OtherName };
const char* nameOf(Trust t) {
    return t == Trust::Trusted ? "trusted" : t == Trust::UnknownCa ? "unknown CA" : "issued for another name";
}

// Certificates of the fake services (signed by one CA), a CA that signed none of them, and a trusted
// certificate (its own CA) for a name that is not 127.0.0.1.
struct Certificates {
    explicit Certificates(Trust t) : trust(t) {
        MakeSelfSignedCertificate(dir.path() / "elsewhere.pem", dir.path() / "elsewhere.key",
                                  "service.elsewhere.example");
    }
    Trust trust;
    TempDir dir{"tavix-outbound-tls"};
    server::LocalCertificates served = server::ensureLocalCertificates(dir.path() / "served", {});
    server::LocalCertificates other = server::ensureLocalCertificates(dir.path() / "other", {});
    LoopbackHttp::Tls tls() const {
        if (trust == Trust::OtherName)
            return {(dir.path() / "elsewhere.pem").string(), (dir.path() / "elsewhere.key").string()};
        return {served.cert.string(), served.key.string()};
    }
    // What the server trusts.
    std::string caFile() const {
        if (trust == Trust::OtherName) return (dir.path() / "elsewhere.pem").string();
        return (trust == Trust::Trusted ? served.ca : other.ca).string();
    }
};

std::string base64Url(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string queryValue(const std::string& url, const std::string& name) {
    const auto at = url.find(name + "=");
    if (at == std::string::npos) return "";
    const auto end = url.find('&', at);
    return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(OutboundTls, TheModelAndThePushProviderAreUsedOnlyBehindATrustedCertificate) {
    for (Trust trust : {Trust::Trusted, Trust::UnknownCa, Trust::OtherName}) {
        SCOPED_TRACE(nameOf(trust));
        const bool trusted = trust == Trust::Trusted;
        Certificates certs(trust);
        LoopbackHttp fake(
            [](const LoopbackHttp::Request& r) {
                if (r.target == "/push") return LoopbackHttp::Reply{200, R"({"id":"n1"})"};
                Json answer{{"choices",
                             Json::array({Json{{"message", Json{{"content", R"({"question":"What helped today?"})"}}}}})}};
                return LoopbackHttp::Reply{200, answer.dump()};
            },
            certs.tls());
        TestServer s(Storage::Sqlite, [&](server::ServerConfig& c) {
            c.settings.ai = server::AiSettings{fake.url("/v1/chat/completions"), "model-key", "tiny", 8000};
            c.settings.push = server::PushSettings{fake.url("/push"), "push-key", 10000};
            c.settings.outboundCaFile = certs.caFile();
        });
        HttpsClient c(s.url(), s.caFile());
        auto a = createAccount(s, c, "tls@example.org");
        auto ai = c.post("/api/v1/functions/ai", Json{{"action", "focus_review_question"}}, a.token);
        ASSERT_EQ(ai.status, 200) << ai.body;
        EXPECT_EQ(ai.json()["generated_by_ai"], trusted) << ai.body;
        auto push = c.post("/api/v1/functions/send-push-notification",
                           Json{{"target_user_ids", {a.id}}, {"title", "Hi"}, {"body", "Focus"}}, a.token);
        EXPECT_EQ(push.status, trusted ? 200 : 502) << push.body;
        EXPECT_EQ(push.json()["sent"], trusted) << push.body;
        // Refused at the handshake: nothing (and no key) reached the service.
        EXPECT_EQ(fake.requests().size(), trusted ? 2u : 0u);
        if (trust == Trust::UnknownCa) {
            // The fake counts a refused handshake on its own thread, once the server has hung up.
            for (int k = 0; k < 1000 && fake.failedHandshakes() < 2; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GE(fake.failedHandshakes(), 2);
        }
    }
}

// The ID token is taken from the token endpoint without checking its signature, so the verified
// connection is what vouches for it: a token endpoint behind a certificate not trusted for its name is
// never asked, and one that redirects elsewhere (even to a trusted server) is not followed.
TEST(OutboundTls, TheSignInProvidersTokenEndpointIsUsedOnlyBehindATrustedCertificate) {
    struct Case {
        Trust trust;
        bool redirect;
    } cases[] = {{Trust::Trusted, false},
                 {Trust::UnknownCa, false},
                 {Trust::OtherName, false},
                 {Trust::Trusted, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.redirect ? "a redirect to a trusted server" : nameOf(k.trust));
        const bool trusted = k.trust == Trust::Trusted && !k.redirect;
        Certificates certs(k.trust);
        std::string issuer;
        auto tokens =
            [&](const LoopbackHttp::Request&) {
                Json claims{{"iss", issuer},      {"aud", "desktop-client"},  {"exp", 4102444800},
                            {"email", "gina@example.org"}, {"email_verified", true}, {"name", "Gina"}};
                const std::string idToken = base64Url(R"({"alg":"RS256"})") + "." + base64Url(claims.dump()) + ".sig";
                return LoopbackHttp::Reply{200, Json{{"access_token", "at"}, {"id_token", idToken}}.dump()};
            };
        LoopbackHttp movedTo(tokens, certs.tls());
        LoopbackHttp tokenEndpoint(
            [&](const LoopbackHttp::Request& r) {
                if (!k.redirect) return tokens(r);
                LoopbackHttp::Reply moved{302, "{}"};
                moved.location = movedTo.url("/token");
                return moved;
            },
            certs.tls());
        // The discovery document comes over plain http on the loopback host, which the server allows.
        LoopbackHttp discovery([&](const LoopbackHttp::Request&) {
            Json d{{"issuer", issuer},
                   {"authorization_endpoint", issuer + "/authorize"},
                   {"token_endpoint", tokenEndpoint.url("/token")}};
            return LoopbackHttp::Reply{200, d.dump()};
        });
        issuer = discovery.url("");
        TestServer s(Storage::Sqlite, [&](server::ServerConfig& c) {
            c.settings.google = server::GoogleSettings{issuer, "desktop-client", "client-secret"};
            c.settings.outboundCaFile = certs.caFile();
        });
        HttpsClient c(s.url(), s.caFile());
        const std::string challenge(43, 'A');
        auto start = c.request("GET", "/api/v1/desktop-auth/google/start?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb"
                                      "&state=app-state&code_challenge=" + challenge);
        ASSERT_EQ(start.status, 302) << start.body;
        const std::string flow = queryValue(start.headers["location"], "state");
        ASSERT_FALSE(flow.empty()) << start.headers["location"];
        auto back = c.request("GET", "/api/v1/desktop-auth/google/callback?state=" + flow + "&code=provider-code");
        ASSERT_EQ(back.status, 302) << back.body;
        const std::string location = back.headers["location"];
        EXPECT_EQ(location.rfind("http://127.0.0.1:9/cb?", 0), 0u) << location;
        EXPECT_EQ(queryValue(location, "error"), trusted ? "" : "server_error") << location;
        EXPECT_EQ(queryValue(location, "code").empty(), !trusted) << location;
        auto lease = s.server().context().store->acquire();
        EXPECT_EQ(lease->exec("SELECT COUNT(*) FROM users").rows[0][0].asInt(), trusted ? 1 : 0);
        EXPECT_EQ(tokenEndpoint.requests().size(), trusted || k.redirect ? 1u : 0u);
        EXPECT_EQ(movedTo.requests().size(), 0u);
    }
}

}  // namespace
}  // namespace tavix::testsupport
