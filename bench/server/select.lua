-- One authenticated point select per request: a focus session of the signed-in user by id.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_TOKEN")
local rows = tonumber(os.getenv("TAVIX_ROWS") or "1000")
local prefix = os.getenv("TAVIX_ROW_PREFIX") or "s"

request = function()
  local id = prefix .. math.random(0, rows - 1)
  return wrk.format(nil, nil, nil,
    '{"table":"focus_sessions","action":"select","columns":"*","filters":[{"column":"id","op":"eq","value":"' ..
    id .. '"}],"limit":1}')
end

response = function(status, headers, body)
  if status ~= 200 then error("status " .. status .. ": " .. body) end
end
