#!/usr/bin/env bash
# Prints the flash and RAM use of a firmware image, by section.
set -euo pipefail
elf=${1:?usage: size-report.sh IMAGE.elf}
size=${SIZE:-arm-none-eabi-size}
[ -f "$elf" ] || { echo "size-report: no such image: $elf" >&2; exit 1; }
"$size" -A -d "$elf" | awk -v name="$(basename "$elf")" '
  $1 ~ /^\./ && $3 != "" {
    sec = $1; sz = $2; addr = $3
    if (sz == 0) next
    if (addr >= 134217728 && addr < 142606336) { flash += sz; fl[sec] = sz; order[++n] = sec }
    else if (addr >= 536870912 && addr < 553648128) { ram += sz; rm[sec] = sz; order[++n] = sec }
  }
  END {
    line = ""
    for (i = 1; i <= n; i++) { s = order[i]; line = line sprintf(" %s %d", s, (s in fl) ? fl[s] : rm[s]) }
    printf "%s: flash %d bytes, RAM %d bytes (%s )\n", name, flash + ((".data" in rm) ? rm[".data"] : 0), ram, line
  }'
