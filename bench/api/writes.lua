-- wrk script of bench/api/write_faces.sh: one kind of write, again and again, on every connection.
--
--   wrk -t N -c N -s writes.lua URL -- MODE METHOD PATH BODY RUN PREFIX
--
-- MODE "plain" sends METHOD PATH with BODY (the headers come from wrk's -H); "{n}" in PATH and BODY is a
-- number no other request of the run (RUN, a number of its own per run) or of another thread has, "{t}" the
-- thread's number (1..N), "{k}" the request's number in its thread (1, 2, ...) and "{p}" PREFIX (a word the run
-- is given, e.g. its client count: names made for each thread and turn ahead of the run). MODE "lock" sends acquire and release pairs of the lock PATH .. "-{t}" under the
-- scope's path METHOD (a lock of its own per thread), BODY unused.
local made = 0
function setup(thread)
   made = made + 1
   thread:set("id", made)
end

function init(args)
   mode, method, path, body, run, prefix = args[1], args[2], args[3], args[4], tonumber(args[5] or "0"), args[6] or ""
   turn = 0
   ticket = nil
   math.randomseed(id * 7919 + os.time())
end

local function fill(text, n)
   return (text:gsub("{n}", tostring(n)):gsub("{t}", tostring(id)):gsub("{k}", tostring(turn)):gsub("{p}", prefix))
end

local function uuid()
   local function hex(k)
      local s = ""
      for _ = 1, k do s = s .. string.format("%x", math.random(0, 15)) end
      return s
   end
   return hex(8) .. "-" .. hex(4) .. "-4" .. hex(3) .. "-" .. string.format("%x", math.random(8, 11)) .. hex(3) .. "-" .. hex(12)
end

function request()
   turn = turn + 1
   local n = run * 10000000 + id * 100000 + turn
   if mode == "lock" then
      local name = path .. "-" .. id
      if ticket then
         return wrk.format("DELETE", method .. "/locks/" .. name .. "/tickets/" .. ticket, nil, nil)
      end
      return wrk.format("POST", method .. "/locks/" .. name .. "/tickets", nil,
         '{"request_uuid":"' .. uuid() .. '","lease_seconds":30,"wait_seconds":0}')
   end
   return wrk.format(method, fill(path, n), nil, fill(body, n))
end

function response(status, headers, text)
   if mode ~= "lock" then return end
   if ticket then
      ticket = nil
   elseif status == 201 then
      ticket = text:match('"uuid":"([0-9a-f-]+)"')
   end
end
