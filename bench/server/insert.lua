-- One authenticated write per request of a new row: a focus session with a fresh random id.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_WRITER_TOKEN")
local user = os.getenv("TAVIX_WRITER")
-- wrk's random numbers repeat from run to run: a prefix of the run keeps its ids apart from another's.
local prefix = os.getenv("TAVIX_ROW_PREFIX") or "n"

request = function()
  return wrk.format(nil, nil, nil,
    '{"table":"focus_sessions","action":"upsert","values":{"id":"' .. prefix .. math.random(1, 2000000000) .. '-' ..
    math.random(1, 2000000000) .. '","user_id":"' .. user .. '","phase":"focus","duration_minutes":25,' ..
    '"was_completed":true,"started_at":"2025-06-01T09:00:00.000"}}')
end

response = function(status, headers, body)
  if status ~= 200 then error("status " .. status .. ": " .. body) end
end
