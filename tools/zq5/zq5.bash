# SPDX-License-Identifier: Apache-2.0
# bash completion for zq5: the words come from "zq5 __complete", which reads the tool's own
# command tables, so they follow the installed zq5.
_zq5() {
  local cur="${COMP_WORDS[COMP_CWORD]}" words files=0
  words="$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" 2>/dev/null)" || return
  if grep -qx '__files__' <<<"$words"; then
    files=1
    words="$(grep -vx '__files__' <<<"$words")"
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  if ((files)); then
    compopt -o filenames 2>/dev/null
    local file
    while IFS= read -r file; do COMPREPLY+=("$file"); done < <(compgen -f -- "$cur")
  fi
}
complete -F _zq5 zq5
