-- Upserts with a token no session has, as fast as the server answers (401 expected).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer not-a-session-token"
local body = '{"table":"focus_sessions","action":"upsert","values":{"id":"x1","phase":"focus"}}'

request = function()
  return wrk.format(nil, nil, nil, body)
end
