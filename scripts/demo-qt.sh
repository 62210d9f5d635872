# Sourced by the demo scripts that start Qt programs. Where the session has no
# runtime folder (XDG_RUNTIME_DIR), the programs get the demo's private one,
# so the toolkit does not warn that it picks one of its own; and the offscreen
# platform's notices, which no user can act on, are kept out of the demo's
# output.

# demo_qt_runtime FOLDER: FOLDER (made 0700) as the runtime folder, unless the
# session has one (a desktop's display may live there).
demo_qt_runtime() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
        mkdir -p -m 700 "$1"
        export XDG_RUNTIME_DIR=$1
    fi
}

# offscreen_quiet COMMAND...: runs COMMAND; its standard error without the
# offscreen platform's notices. Its exit status is the command's.
offscreen_quiet() {
    local status=0
    # Its standard error through the filter, its output where it was going; the
    # pipe ends when both have, so nothing of it comes after the demo's next line.
    { "$@" 2>&1 1>&3 3>&- |
        grep -v -x -F -e 'This plugin does not support propagateSizeHints()' >&2 ||
        status=${PIPESTATUS[0]}; } 3>&1
    return "$status"
}
