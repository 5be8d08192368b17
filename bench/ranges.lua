-- wrk script: every request asks for a random 1 MiB byte range of the file, aligned to 1 MiB.
-- The file size comes from BENCH_FILE_SIZE (default 2 GiB).
local size = tonumber(os.getenv("BENCH_FILE_SIZE") or "2147483648")
local chunk = 1048576
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  math.randomseed(os.time() + 7919 * (id or 0))
end

function request()
  local start = math.random(0, math.floor(size / chunk) - 1) * chunk
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + chunk - 1) })
end
