# Sourced by the demo scripts: starts a simulated line of Nxxx sensors on a
# pseudo-terminal, published as a COM port in the folder $VELKOR_PORTS_DIR.
# sim_line_start BUILD CONFIG LOG sets sim_pid, sim_com (the port number) and
# sim_served (how many devices the simulator serves); sim_line_stop ends it.
sim_pid=""
sim_com=""
sim_served=""

sim_line_start() {
    local build=$1 config=$2 log=$3
    "$build/sim/nxxx-line-sim" --config "$config" > "$log" 2>&1 &
    sim_pid=$!
    # The simulator prints its port once the link is in place.
    for _ in $(seq 1 100); do
        grep -q ' -> ' "$log" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$log"; return 1; }
        sleep 0.05
    done
    head -n 1 "$log"
    sim_com=$(sed -n 's/^COM\([0-9]*\) -> .*/\1/p' "$log" | head -n 1)
    sim_served=$(sed -n 's/.*; \([0-9]*\) devices,.*/\1/p' "$log" | head -n 1)
    [ -n "$sim_com" ] && [ -n "$sim_served" ] || { cat "$log"; return 1; }
}

sim_line_stop() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
