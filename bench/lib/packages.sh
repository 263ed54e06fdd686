# need_packages COMMAND[:PACKAGE] ...: installs, in one apt-get run, the Debian package of every command that is
# not on the PATH (the package is named like the command unless given). Sourced by the benchmark scripts.
need_packages() {
  local want=() item
  for item in "$@"; do
    command -v "${item%%:*}" >/dev/null || want+=("${item#*:}")
  done
  [ ${#want[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${want[@]}" >/dev/null
}
