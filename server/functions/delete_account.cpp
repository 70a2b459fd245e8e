// "delete-account": removes the caller's account and every row it owns, after the typed e-mail
// matches the account's. A table may keep rows that others rely on in a form that no longer names the
// account (an organisation's enforcement record, a pool with other members).
#include <algorithm>

#include "server/core/context.h"
#include "server/core/log.h"
#include "server/query/query.h"

namespace tavix::server {
namespace {

std::string normal(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

HttpReply deleteAccount(Context& ctx, const std::string& userId, const Json& body) {
    auto fail = [](const std::string& text) {
        return HttpReply::json(200, Json{{"success", false}, {"error", text}});
    };
    auto it = body.find("confirm_email");
    if (it == body.end() || !it->is_string())
        return fail("Type the e-mail address of this account to confirm.");
    bool deleted = inTransaction(*ctx.store, [&](Connection& c) {
        auto r = c.exec("SELECT email FROM users WHERE id = ?", {Cell::of(userId)});
        if (r.rows.empty() || normal(r.rows[0][0].asText()) != normal(it->get<std::string>())) return false;
        for (const auto& t : ctx.catalog.tables()) {
            if (t.view) continue;
            if (t.onOwnerDeleted)
                t.onOwnerDeleted(c, userId);
            else
                c.exec("DELETE FROM " + quoteIdent(t.name) + " WHERE " + quoteIdent(t.owner) + " = ?",
                       {Cell::of(userId)});
        }
        for (const auto& hook : ctx.onAccountDeleted) hook(c, userId);
        c.exec("DELETE FROM sessions WHERE user_id = ?", {Cell::of(userId)});
        c.exec("DELETE FROM email_codes WHERE email = ?", {Cell::of(r.rows[0][0].asText())});
        c.exec("DELETE FROM users WHERE id = ?", {Cell::of(userId)});
        return true;
    });
    if (!deleted) return fail("The e-mail address does not match this account.");
    serverLog("account_deleted", {{"user", userId}});
    return HttpReply::json(200, Json{{"success", true}});
}

class AccountDeletionModule : public Module {
  public:
    std::string name() const override { return "account-deletion"; }
    void install(Context& ctx) override { ctx.functions["delete-account"] = deleteAccount; }
};

}  // namespace

std::unique_ptr<Module> makeAccountDeletionModule() {
    return std::make_unique<AccountDeletionModule>();
}

}  // namespace tavix::server
