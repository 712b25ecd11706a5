# systemd's judgement of our units, for the shell tests.
#   unit_copy SRC DEST BIN        copies a unit with /usr/bin/vell-ducto replaced by BIN
#   unit_verify UNITPATH MANDIR   `systemd-analyze verify` of the unit (and its drop-ins beside
#                                 it), with man:vell-ducto(1) looked up in MANDIR; prints what
#                                 systemd said and fails when it refused the unit or said
#                                 anything about ours (the host's own units are not ours to judge)
unit_copy() {
  sed "s|/usr/bin/vell-ducto|$3|" "$1" > "$2"
}

unit_verify() {
  local out status
  out=$(cd "$(dirname "$1")" && MANPATH=$2 SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$1" 2>&1)
  status=$?
  if [ "$status" != 0 ] || grep -q "vell-ducto" <<<"$out"; then
    echo "$out"
    return 1
  fi
}
