-- One authenticated upsert per request: a focus session row of the signed-in user, new or replaced.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_TOKEN")
local user = os.getenv("TAVIX_USER")
local rows = tonumber(os.getenv("TAVIX_ROWS") or "1000")

request = function()
  local n = math.random(0, rows - 1)
  return wrk.format(nil, nil, nil,
    '{"table":"focus_sessions","action":"upsert","columns":"*","values":{"id":"s' .. n .. '","user_id":"' .. user ..
    '","phase":"focus","duration_minutes":' .. math.random(5, 90) ..
    ',"was_completed":true,"started_at":"2025-06-01T09:00:00.000","ended_at":"2025-06-01T09:25:00.000"}}')
end

response = function(status, headers, body)
  if status ~= 200 then error("status " .. status .. ": " .. body) end
end
