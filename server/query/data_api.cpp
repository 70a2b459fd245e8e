// The data API: query documents, remote procedures and server functions, each for the account of
// the bearer token.
#include "server/core/context.h"
#include "server/query/query.h"

namespace tavix::server {
namespace {

Json parseJson(const HttpRequest& req) {
    if (req.body.empty()) return Json::object();
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) throw ApiError(400, "PGRST102", "The request body is not valid JSON.");
    return j;
}

// "%2D" and the like in a name taken from the path.
std::string decodeComponent(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '%' && k + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[k + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

HttpReply query(Context& ctx, const HttpRequest& req) {
    if (bearerToken(req).empty()) throw ApiError(401, "PGRST301", "Authentication required");
    Json data = req.document ? runQuery(ctx, req, *req.document) : runQuery(ctx, req, parseJson(req));
    return HttpReply::json(200, Json{{"data", data}});
}

HttpReply rpc(Context& ctx, const HttpRequest& req) {
    std::string user = ctx.authenticate(req);
    std::string name = decodeComponent(req.path.substr(std::string("/api/v1/db/rpc/").size()));
    auto it = ctx.procedures.find(name);
    if (it == ctx.procedures.end())
        throw ApiError(404, "PGRST202", "Could not find the function public." + name + " in the schema cache",
                       "Searched for the function public." + name + " with the given parameters.");
    Json params = parseJson(req);
    if (!params.is_object()) throw ApiError(400, "PGRST102", "The parameters must be a JSON object.");
    return HttpReply::json(200, Json{{"data", it->second(ctx, user, params)}});
}

HttpReply function(Context& ctx, const HttpRequest& req) {
    std::string user = ctx.authenticate(req);
    std::string name = decodeComponent(req.path.substr(std::string("/api/v1/functions/").size()));
    auto it = ctx.functions.find(name);
    if (it == ctx.functions.end()) throw ApiError(404, "NOT_FOUND", "Function not found");
    Json body = parseJson(req);
    if (!body.is_object()) throw ApiError(400, "BAD_REQUEST", "The body must be a JSON object.");
    return it->second(ctx, user, body);
}

class DataApiModule : public Module {
  public:
    std::string name() const override { return "data-api"; }
    void install(Context& ctx) override {
        ctx.routes[{"POST", "/api/v1/db/query"}] = query;
        ctx.prefixRoutes.emplace_back("POST", "/api/v1/db/rpc/", rpc);
        ctx.prefixRoutes.emplace_back("POST", "/api/v1/functions/", function);
    }
};

}  // namespace

std::unique_ptr<Module> makeDataApiModule() {
    return std::make_unique<DataApiModule>();
}

}  // namespace tavix::server
