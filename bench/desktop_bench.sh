#!/usr/bin/env bash
# Desktop shell figures under a virtual display (build first with scripts/build):
#  - the size of the built web UI (ui/dist): JavaScript and CSS, raw and gzip-compressed;
#  - the bridge round trip of a trivial command, p50 and p99 over 1,000 calls (kestro-shell-bench);
#  - the time from the launcher's process start to the page's first paint, as the launcher logs
#    it ("UI first paint after N ms"), over several starts of the launcher as shipped (the built
#    web UI) and of the placeholder-page build, alternately, with median and range of each;
#  - the resident memory of the launcher process after start, and with its web processes.
# Every start uses fresh temporary folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build}"
runs="${RUNS:-5}"
xvfb=("$root/tests/support/with_display.sh" dbus-run-session --)

echo "== built web UI (ui/dist)"
for kind in js css; do
  raw=0
  gz=0
  for f in "$root"/ui/dist/assets/*."$kind"; do
    [[ -f "$f" ]] || continue
    raw=$((raw + $(wc -c < "$f")))
    gz=$((gz + $(gzip -9 -c "$f" | wc -c)))
  done
  echo "$kind: $raw bytes, $gz bytes gzip"
done

echo "== bridge round trip"
# Each run has a runtime folder of its own, so the launcher's single-instance socket never meets
# a launcher that is already running.
runtime=$(mktemp -d)
XDG_RUNTIME_DIR="$runtime" "${xvfb[@]}" "$build/bench/kestro-shell-bench" 2>/dev/null
rm -rf "$runtime"

cat > "${TMPDIR:-/tmp}/kestro-start-probe.sh" <<'PROBE'
#!/usr/bin/env bash
# Starts the launcher, waits for its first paint, reports the paint time and memory, stops it.
set -euo pipefail
out="$SANDBOX/out.txt"
"$LAUNCHER" > "$out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q "UI first paint after" "$out" && break
  sleep 0.05
done
paint=$(grep -o "UI first paint after [0-9]* ms" "$out" | grep -o "[0-9]*" | head -1)
sleep 1  # let the page settle before reading memory
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
own=$(rss "$pid")
total=$own
for child in $(pgrep -P "$pid" || true); do total=$((total + $(rss "$child"))); done
kill -TERM "$pid"
wait "$pid" || true
echo "$paint $own $total"
PROBE
chmod +x "${TMPDIR:-/tmp}/kestro-start-probe.sh"

launchers=("kestro-launcher")
[[ -x "$build/src/kestro-launcher-placeholder" ]] && launchers+=("kestro-launcher-placeholder")
echo "== start to first paint, resident memory ($runs starts each, ${launchers[*]} alternately)"
declare -A paints
for i in $(seq 1 "$runs"); do
  # Alternate which one starts first in each round.
  order=("${launchers[@]}")
  if ((i % 2 == 0)); then order=($(printf '%s\n' "${launchers[@]}" | tac)); fi
  for exe in "${order[@]}"; do
    sandbox=$(mktemp -d)
    mkdir -m 700 "$sandbox/run"
    result=$(XDG_RUNTIME_DIR="$sandbox/run" HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/roaming" XDG_DATA_HOME="$sandbox/local" \
      KESTRO_LAUNCHER_CONFIG_DIR="$sandbox/config" KESTRO_LAUNCHER_DATA_DIR="$sandbox/data" KESTRO_LOG_DIR="$sandbox/logs" \
      SANDBOX="$sandbox" LAUNCHER="$build/src/$exe" \
      "${xvfb[@]}" "${TMPDIR:-/tmp}/kestro-start-probe.sh" 2>/dev/null | tail -1)
    rm -rf "$sandbox"
    read -r paint own total <<<"$result"
    echo "start $i $exe: first paint ${paint} ms, launcher ${own} KiB resident, with its web processes ${total} KiB"
    paints[$exe]+="$paint "
  done
done
for exe in "${launchers[@]}"; do
  sorted=$(printf '%s\n' ${paints[$exe]} | sort -n)
  median=$(awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' <<<"$sorted")
  echo "$exe first paint: median ${median} ms, range $(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted") ms"
done
