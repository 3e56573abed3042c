# Prints the run block of the workflow step named "Install vmr": the lines indented deeper than its
# "run: |", with that indentation removed.
/^ *- name: Install vmr$/ { step = 1; next }
step && !inblock && /^ *run: \|$/ { inblock = 1; indent = index($0, "r") - 1; next }
inblock {
  if ($0 ~ /^ *$/) { blank = blank "\n"; next }
  match($0, /^ */)
  if (RLENGTH <= indent) exit
  printf "%s%s\n", blank, substr($0, indent + 3); blank = ""
}
