-- wrk script of bench/api/write_faces.sh: one kind of write, again and again, on every connection.
--
--   wrk -t N -c N -s writes.lua URL -- MODE METHOD PATH BODY RUN PREFIX EXPECT [AUTHORIZATION]
--
-- MODE "plain" sends METHOD PATH with BODY (the headers come from wrk's -H). In PATH and BODY: "{n}" is a number
-- no other request of the run (RUN, a number of its own per run) or of another thread has, "{t}" the thread's
-- number (1..N), "{k}" the request's number in its thread (1, 2, ...), "{p}" PREFIX (a number the run is given,
-- e.g. its round) and "{u}" the uuid made of thread and turn ("00000000-%04d-4000-8000-%012d", for records
-- seeded with that uuid); "{T}" and "{K}" are the thread's and the turn's numbers as 4 and 6 digits. AUTHORIZATION,
-- filled alike, is sent as each request's authorization header in place of wrk's (a user a request).
-- MODE "lock" sends acquire and release pairs of the lock PATH .. "-{t}" under the scope's path METHOD (a lock of
-- its own per thread), BODY unused. MODE "mcplock" sends the same pairs as MCP tool calls, BODY being the scope's
-- arguments (e.g. '"team":"crew"').
-- EXPECT judges each answer: "2xx" (a status under 300), "3xx" (a redirect: a page's form that is refused is
-- shown again with 200) or "mcp" (200 and no tool error). What it refuses is counted and printed at the end as
-- "refused N", so that a case which stops writing (records run out, a form refused) is seen, not measured.
local made = 0
local threads = {}
function setup(thread)
   made = made + 1
   thread:set("id", made)
   table.insert(threads, thread)
end

function init(args)
   mode, method, path, body = args[1], args[2], args[3], args[4]
   run, prefix, expect = tonumber(args[5] or "0"), tonumber(args[6] or "0"), args[7] or "2xx"
   auth = args[8]
   turn = 0
   ticket = nil
   refused = 0
   math.randomseed(id * 7919 + os.time())
end

local function fill(text, n)
   local u = string.format("00000000-%04d-4000-8000-%012d", id, turn)
   return (text:gsub("{n}", tostring(n)):gsub("{t}", tostring(id)):gsub("{k}", tostring(turn))
      :gsub("{p}", tostring(prefix)):gsub("{u}", u):gsub("{T}", string.format("%04d", id))
      :gsub("{K}", string.format("%06d", turn)))
end

local function uuid()
   local function hex(k)
      local s = ""
      for _ = 1, k do s = s .. string.format("%x", math.random(0, 15)) end
      return s
   end
   return hex(8) .. "-" .. hex(4) .. "-4" .. hex(3) .. "-" .. string.format("%x", math.random(8, 11)) .. hex(3) .. "-" .. hex(12)
end

local function mcp(tool, arguments)
   return '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"' .. tool .. '","arguments":{' .. arguments .. '}}}'
end

function request()
   turn = turn + 1
   local n = run * 10000000 + id * 100000 + turn
   local name = path .. "-" .. id
   if mode == "lock" then
      if ticket then
         return wrk.format("DELETE", method .. "/locks/" .. name .. "/tickets/" .. ticket, nil, nil)
      end
      return wrk.format("POST", method .. "/locks/" .. name .. "/tickets", nil,
         '{"request_uuid":"' .. uuid() .. '","lease_seconds":30,"wait_seconds":0}')
   end
   if mode == "mcplock" then
      if ticket then
         return wrk.format("POST", method, nil,
            mcp("release_lock_ticket", body .. ',"lock_name":"' .. name .. '","ticket_uuid":"' .. ticket .. '"'))
      end
      return wrk.format("POST", method, nil,
         mcp("acquire_lock", body .. ',"lock_name":"' .. name .. '","request_uuid":"' .. uuid() .. '","lease_seconds":30,"wait_seconds":0'))
   end
   local headers = nil
   if auth and auth ~= "" then
      -- wrk sends the given headers alone: its own (-H) go along.
      headers = {}
      for k, v in pairs(wrk.headers) do headers[k] = v end
      headers["authorization"] = fill(auth, n)
   end
   return wrk.format(method, fill(path, n), headers, fill(body, n))
end

local function judged(status, text)
   if expect == "3xx" then return status >= 300 and status < 400 end
   if status >= 300 then return false end
   if expect == "mcp" then return not text:find('"isError":true', 1, true) end
   return true
end

function response(status, headers, text)
   if not judged(status, text) then refused = refused + 1 end
   if mode ~= "lock" and mode ~= "mcplock" then return end
   if ticket then
      ticket = nil
      return
   end
   -- The ticket's uuid is the answer's first (over MCP inside the tool's text, its quotes escaped). An acquire
   -- that holds no ticket is refused: the next request acquires again.
   local plain = text:gsub("\\", "")
   if plain:find('"status":"held"', 1, true) then ticket = plain:match('"uuid":"([0-9a-f-]+)"') end
   if not ticket then refused = refused + 1 end
end

function done(summary, latency, requests)
   local total = 0
   for _, thread in ipairs(threads) do total = total + thread:get("refused") end
   io.write(string.format("refused %d\n", total))
end
