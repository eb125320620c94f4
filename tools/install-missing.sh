# SPDX-License-Identifier: MIT
# Sourced by the tools: install_missing COMMAND:PACKAGE ... installs, with
# apt, the Debian package of each command that is not on the PATH. An entry
# FILE:PACKAGE with a leading / checks for a file instead.
install_missing() {
  local entry need packages=()
  for entry in "$@"; do
    need=${entry%%:*}
    if [ "${need:0:1}" = / ]; then [ -e "$need" ] && continue
    else command -v "$need" >/dev/null 2>&1 && continue
    fi
    case " ${packages[*]} " in *" ${entry#*:} "*) ;; *) packages+=("${entry#*:}") ;; esac
  done
  [ ${#packages[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${packages[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${packages[@]}"
}
