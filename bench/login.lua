-- wrk script of bench/api-load.sh: POST /login with valid credentials, thread t of wrk's four
-- cycling through the registered users t, t+4, t+8, ... (bench_http_<i> / bench-pass-<i>).
local users, threads = tonumber(os.getenv("LOGIN_USERS") or "32"), 0  -- LOGIN_USERS=1: all as one user, as h2load

function setup(thread)
  thread:set("cursor", threads)
  threads = threads + 1
end

function request()
  local i = cursor % users
  cursor = cursor + 4
  return wrk.format("POST", "/login", {["Content-Type"] = "application/x-www-form-urlencoded"},
    "account=bench_http_" .. i .. "&password=bench-pass-" .. i)
end
