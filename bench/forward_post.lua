-- wrk script of forward_bench.sh: POSTs one SOAP body again and again.
-- Arguments (after "--"): BODY_FILE SOAP_ACTION [MARKER]
-- With MARKER, an answer of status 200 that does not contain it counts as wrong (a RESULT
-- document instead of the echoed payload); done() prints one line for the driver.

local marker = nil
wrong = 0  -- global: done() reads it through thread:get
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local f = assert(io.open(args[1], "rb"))
  wrk.body = f:read("*a")
  f:close()
  wrk.method = "POST"
  wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
  wrk.headers["SOAPAction"] = '"' .. args[2] .. '"'
  if args[3] and args[3] ~= "" then marker = args[3] end
end

if os.getenv("BENCH_CHECK_BODIES") == "1" then
  function response(status, headers, body)
    if status == 200 and marker and not string.find(body, marker, 1, true) then
      wrong = wrong + 1
    end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + (t:get("wrong") or 0) end
  io.write(string.format("BENCH rps=%.1f p50=%.2f p90=%.2f p99=%.2f non2xx=%d sockerr=%d wrong=%d n=%d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    e.status, e.connect + e.read + e.write + e.timeout, bad, summary.requests))
end
