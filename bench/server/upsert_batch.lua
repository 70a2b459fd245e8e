-- Multi-row upserts as the app's sync sends them: TAVIX_BATCH rows of the signed-in user per request.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_TOKEN")
local user = os.getenv("TAVIX_USER")
local batch = tonumber(os.getenv("TAVIX_BATCH") or "300")

request = function()
  local rows = {}
  local base = math.random(0, 1000000)
  for k = 1, batch do
    rows[k] = '{"id":"b' .. (base + k) .. '","user_id":"' .. user .. '","phase":"focus","duration_minutes":' ..
      math.random(5, 90) .. ',"was_completed":true,"started_at":"2025-06-01T09:00:00.000"}'
  end
  return wrk.format(nil, nil, nil,
    '{"table":"focus_sessions","action":"upsert","values":[' .. table.concat(rows, ",") .. ']}')
end

response = function(status, headers, body)
  if status ~= 200 then error("status " .. status .. ": " .. body) end
end
