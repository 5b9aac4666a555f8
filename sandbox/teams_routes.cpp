// The Microsoft Teams incoming webhook: accepts a message when the address holds its secret.
#include "routes.hpp"

namespace sandbox {

void RegisterTeamsRoutes(httplib::Server& server, Context& ctx) {
  server.Post("/teams/.+", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto secret = SegmentAfter(req, "/teams/");
    if (BeginCall(ctx, req, res, "teams", secret.value_or(""))) return;
    const bool accepted = secret && *secret == ctx.data.credentials.teams_secret;
    ctx.state.AddTeamsMessage({req.body, req.get_header_value("Content-Type"), accepted});
    if (!accepted) {
      res.status = 404;
      res.set_content("Webhook not found", "text/plain");
      return;
    }
    // The webhook answers an accepted message with exactly "1".
    res.set_content("1", "text/plain; charset=utf-8");
  });
}

}  // namespace sandbox
