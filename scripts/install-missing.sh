# SPDX-License-Identifier: MIT
# Sourced by the project's scripts: install_missing PACKAGE... installs the
# Debian packages given (none: nothing), as root or through sudo.
install_missing() {
    [ $# -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@"
}
