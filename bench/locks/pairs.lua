-- wrk script: acquire+release pairs of named locks over the REST API, one pair after another on every
-- connection. Run with as many threads as connections (-t N -c N), so that each thread drives one client:
--
--   wrk -t N -c N -d 10s -s bench/locks/pairs.lua URL -- PREFIX TOKEN_STEM distinct|contended
--
-- PREFIX is the scope's path (/api/v1/teams/bench-team); thread i authenticates with the API token
-- TOKEN_STEM followed by i zero-padded to 22 digits, a user of its own who may manage the scope's locks.
-- distinct: thread i works on lock "bench-i"; contended: all on "bench-shared", and a busy answer (the lock
-- held by another client, 409) is counted and the acquisition asked again at once. "lock service is busy"
-- answers (503) are counted apart; a release that gets one is asked again.
local threads = {}
local made = 0

function setup(thread)
   made = made + 1
   thread:set("id", made)
   table.insert(threads, thread)
end

function init(args)
   prefix = args[1] or "/api/v1/teams/bench-team"
   local token = (args[2] or "benchtoken") .. string.format("%022d", id)
   local mode = args[3] or "distinct"
   lockname = mode == "contended" and "bench-shared" or ("bench-" .. id)
   headers = { ["authorization"] = "Bearer " .. token, ["content-type"] = "application/json" }
   math.randomseed(id * 7919 + os.time())
   pairs_done, busy, service_busy, other = 0, 0, 0, 0
   ticket = nil
end

local function hex(n)
   local s = ""
   for _ = 1, n do s = s .. string.format("%x", math.random(0, 15)) end
   return s
end

local function uuid()
   return hex(8) .. "-" .. hex(4) .. "-4" .. hex(3) .. "-" .. string.format("%x", math.random(8, 11)) .. hex(3)
      .. "-" .. hex(12)
end

function request()
   if ticket then
      return wrk.format("DELETE", prefix .. "/locks/" .. lockname .. "/tickets/" .. ticket, headers)
   end
   local body = '{"request_uuid":"' .. uuid() .. '","lease_seconds":30,"wait_seconds":0}'
   return wrk.format("POST", prefix .. "/locks/" .. lockname .. "/tickets", headers, body)
end

function response(status, hdrs, body)
   if status == 503 then
      service_busy = service_busy + 1
   elseif ticket then
      if status == 204 or status == 200 then pairs_done = pairs_done + 1 else other = other + 1 end
      ticket = nil
   elseif status == 201 then
      ticket = body:match('"uuid":"([0-9a-f-]+)"')
      if not ticket then other = other + 1 end
   elseif status == 409 then
      busy = busy + 1
   else
      other = other + 1
   end
end

function done(summary, latency, requests)
   local p, b, sb, o = 0, 0, 0, 0
   for _, t in ipairs(threads) do
      p = p + t:get("pairs_done")
      b = b + t:get("busy")
      sb = sb + t:get("service_busy")
      o = o + t:get("other")
   end
   local secs = summary.duration / 1e6
   io.write(string.format("pairs/s=%.1f busy/s=%.1f service-busy=%d other=%d p50-ms=%.2f p99-ms=%.2f pairs=%d\n",
      p / secs, b / secs, sb, o, latency:percentile(50) / 1000, latency:percentile(99) / 1000, p))
end
