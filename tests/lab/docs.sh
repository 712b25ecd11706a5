# The docs' own commands and files, for the tests that run them as written.
#   doc_block FILE FIRSTLINE   prints the fenced block of FILE whose first line is FIRSTLINE
#                              (that line included, the fences not); nothing if there is none
doc_block() {
  awk -v first="$2" '
    /^```/ { if (inside) exit; fence = 1; next }
    fence && $0 == first { inside = 1 }
    { fence = 0 }
    inside { print }' "$1"
}
