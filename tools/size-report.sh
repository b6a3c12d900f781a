#!/usr/bin/env bash
# Prints the flash and RAM use of a firmware image, by section; with --functions
# also the bytes of every function (and constant table) in flash, largest first.
#   size-report.sh IMAGE.elf               one summary line (printed by every link)
#   size-report.sh --functions IMAGE.elf   the summary, then one line per symbol
set -euo pipefail
functions=0
if [ "${1:-}" = "--functions" ]; then functions=1; shift; fi
elf=${1:?usage: size-report.sh [--functions] IMAGE.elf}
size=${SIZE:-arm-none-eabi-size}
nm=${NM:-arm-none-eabi-nm}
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
if [ "$functions" = 1 ]; then
  # Symbols in flash (0x08000000 to 0x087FFFFF) with a size, demangled: the
  # functions, the vector table and the constant tables the code reads (placed in
  # .text, so nm shows them like code). Padding between them is not listed.
  "$nm" -S -C -t d --size-sort -r "$elf" | awk '
    NF >= 4 && $3 ~ /^[tTrRwW]$/ {
      addr = $1 + 0
      if (addr < 134217728 || addr >= 142606336) next
      sz = $2 + 0
      name = $4; for (i = 5; i <= NF; i++) name = name " " $i
      printf "%6d  %s\n", sz, name
      total += sz
    }
    END { printf "%6d  total of the symbols above\n", total }'
fi
