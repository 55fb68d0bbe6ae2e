#!/usr/bin/env bash
# /api/latest while 200 clients export every reading of the database as CSV at
# once (bench/export_load.py), on the realistic database of api_bench.sh: its
# latency alone, with exporters that wait as the server's 429 asks, with
# exporters that ask again at once, and with as many clients asking for a small
# answer at once.
#
# usage: export_bench.sh [sensor program]   (default: build/sensor/sensor)
# environment: SENSORS, DAYS, INTERVAL (see gen_api_db.sh), EXPORTS (200), PHASE_SECONDS
#   (20 per phase), PORT (a free one), KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
# shellcheck source=bench/site.sh
source "$here/site.sh"
port=${PORT:-$(free_port)}

# shellcheck source=bench/api_site.sh
source "$here/api_site.sh"
api_site_begin "$sensor" export-bench
api_site "$sensor" "$dir" "$port"

# Every stored day: the readings of the last days and the rollups' hours before them.
first=$(sqlite3 "$dir/data.db" "SELECT date(min(timestamp)) FROM sensor_data")
last=$(sqlite3 "$dir/data.db" "SELECT date('now', 'localtime')")
/usr/bin/python3 "$here/export_load.py" "$port" bench:bench "$first" "$last" \
  "${EXPORTS:-200}" "${SENSORS:-20}" "${PHASE_SECONDS:-20}"
