-- wrk script of the load test: each request is one of a headset's everyday calls, chosen at
-- random: ping, a folder listing, a thumbnail, a playback-position post, a 1 MiB range of a
-- video. LOAD_ROOT names the root; LOAD_CLIPS the number of clips "clip1.mp4".. in it; the
-- streamed video is "big.mp4" of LOAD_BIG_SIZE bytes.
local root = os.getenv("LOAD_ROOT") or "load"
local clips = tonumber(os.getenv("LOAD_CLIPS") or "4")
local bigSize = tonumber(os.getenv("LOAD_BIG_SIZE") or "67108864")
local chunk = 1048576
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

function init(args)
  math.randomseed(os.time() + 7919 * (id or 0))
end

local function clip()
  return "clip" .. math.random(1, clips) .. ".mp4"
end

function request()
  local pick = math.random(1, 100)
  if pick <= 25 then
    return wrk.format("GET", "/api/ping")
  elseif pick <= 45 then
    return wrk.format("GET", "/api/list?root=" .. root)
  elseif pick <= 60 then
    return wrk.format("GET", "/api/thumb?root=" .. root .. "&path=" .. clip())
  elseif pick <= 75 then
    local body = string.format(
      '{"root":"%s","path":"%s","progressMs":%d,"durationMs":2000}',
      root, clip(), math.random(10000, 1900000))
    return wrk.format("POST", "/api/progress", { ["Content-Type"] = "application/json" }, body)
  else
    local start = math.random(0, math.floor(bigSize / chunk) - 1) * chunk
    return wrk.format("GET", "/api/media?root=" .. root .. "&path=big.mp4",
      { ["Range"] = "bytes=" .. start .. "-" .. (start + chunk - 1) })
  end
end
