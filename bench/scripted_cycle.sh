#!/usr/bin/env bash
# The heartbeat cycle as an administrator might script it, for comparison
# with the agent: per cycle, `date` for the timestamp and one `curl` POSTing
# the heartbeat body, then a second `date` and `curl` answering the task that
# the reply carries. The bodies are the agent's, field for field.
#   scripted_cycle.sh BASE_URL CYCLES
# The device fields come from BENCH_DEVICE_ID, BENCH_HOSTNAME, BENCH_IP and
# BENCH_MAC. Exits 1 when a request fails or a reply carries no task.
set -u
url=$1
cycles=$2
curl_post=(curl --silent --show-error --fail --noproxy '*' -X POST
  -H 'Content-Type: application/json')

for ((cycle = 0; cycle < cycles; cycle++)); do
  timestamp=$(date '+%Y-%m-%d %H:%M:%S')
  body='{"client_version":"0.1.0","device_id":"'"$BENCH_DEVICE_ID"'","hostname":"'"$BENCH_HOSTNAME"'","ip":"'"$BENCH_IP"'","mac":"'"$BENCH_MAC"'","platform":"macos","timestamp":"'"$timestamp"'"}'
  reply=$("${curl_post[@]}" --data "$body" "$url/maker/veltra/terminalHeartbeat") || exit 1
  [[ $reply =~ \"task\":\{\"id\":([0-9]+) ]] || exit 1
  task_id=${BASH_REMATCH[1]}

  timestamp=$(date '+%Y-%m-%d %H:%M:%S')
  body='{"result":{"client_version":"0.1.0","note":"探测成功：macOS 客户端在线响应","received_at":"'"$timestamp"'","reply_at":"'"$timestamp"'"},"status":"success","task_id":'"$task_id"'}'
  "${curl_post[@]}" --output /dev/null --data "$body" "$url/maker/veltra/terminalReportTask" ||
    exit 1
done
