# Shell pieces the whole-program benchmarks share; source it. A script sets
# `out` (the folder of its logs) and the array `pids` (what its clean-up
# ends) before calling these.

# Waits up to $2 s for the extended regular expression $1 in file $3.
wait_for() {
    local deadline=$((SECONDS + $2))
    until grep -Eq "$1" "$3" 2>/dev/null; do
        ((SECONDS < deadline)) || { echo "${0##*/}: no '$1' in $3 after $2 s" >&2; return 1; }
        sleep 0.1
    done
}

# Starts a virtual X server (1280x1050) on a display nobody uses and exports
# DISPLAY; its process is xvfb_pid, and joins pids.
start_xvfb() {
    local display=99
    while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
    export DISPLAY=:$display
    Xvfb ":$display" -screen 0 1280x1050x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
}
