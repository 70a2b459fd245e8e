-- One authenticated point select per request: a focus session of the signed-in user by id.
-- The requests are made once; wrk counts any reply but 2xx/3xx as an error ("Non-2xx").
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TAVIX_TOKEN")
local rows = tonumber(os.getenv("TAVIX_ROWS") or "1000")
local prefix = os.getenv("TAVIX_ROW_PREFIX") or "s"
local requests = {}
-- Made once wrk has set the Host header, which an HTTP/1.1 request must carry.
function init(args)
  for i = 0, rows - 1 do
    requests[i + 1] = wrk.format(nil, nil, nil,
      '{"table":"focus_sessions","action":"select","columns":"*","filters":[{"column":"id","op":"eq","value":"' ..
      prefix .. i .. '"}],"limit":1}')
  end
end

request = function()
  return requests[math.random(1, rows)]
end
