-- Sign-ins with a new random address each, as fast as the server answers (401 and 429 are expected).
wrk.method = "POST"
wrk.path = "/api/auth/sign-in/email"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"

request = function()
  return wrk.format(nil, nil, nil,
    '{"email":"r' .. math.random(1, 2000000000) .. '@example.org","password":"not the password 1"}')
end
