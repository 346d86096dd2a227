#!/bin/sh
# A stand-in for the managed display's helper where no dummy X outputs exist.
# In $FAKE_SENDER_DIR it records its arguments (ostrevel-args), its process id
# (ostrevel-pid) and each input line (ostrevel-input), and its end
# (ostrevel-ended). ostrevel-mode chooses what it does: "exit3" (no spare
# output), "silent" (never says READY), else the first mode's ORIENTATION line
# and READY with the id in ostrevel-id (default 4242).
d="$FAKE_SENDER_DIR"
echo "$*" > "$d/ostrevel-args"
echo $$ > "$d/ostrevel-pid"
id=$(cat "$d/ostrevel-id" 2>/dev/null || echo 4242)
case "$(cat "$d/ostrevel-mode" 2>/dev/null)" in
  exit3) echo "Ostrevel: no spare output for the virtual display" >&2; echo ended > "$d/ostrevel-ended"; exit 3 ;;
  silent) ;;
  *) printf 'ORIENTATION landscape %s 1920 1080\nREADY %s\n' "$id" "$id" ;;
esac
while IFS= read -r line; do
  echo "$line" >> "$d/ostrevel-input"
  [ "$line" = quit ] && break
done
echo ended > "$d/ostrevel-ended"
