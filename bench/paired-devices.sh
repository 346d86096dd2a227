# Sourced by the bench scripts that hold many signed-in WebSocket clients on one
# host. The host keeps at most 32 signed-in sockets a device, so the clients are
# spread over that many devices: paired as an earlier run would have left them
# (identity.json written into the host's data folder before it starts), then
# each given a session once the host listens. Uses /usr/bin/python3 and curl.
#
#   write_paired_devices DIR COUNT   makes DIR (0700) with COUNT devices; their
#                                    ids and tokens go to DIR/bench-devices
#   device_ws_paths PORT DIR         prints "--ws /ws?session=…" for each device
write_paired_devices() {
  mkdir -p -m 700 "$1"
  /usr/bin/python3 - "$1" "$2" <<'PY'
import hashlib, json, os, secrets, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
devices, lines = [], []
for i in range(count):
    device_id = "BE7C0000-0000-4000-8000-%012d" % (i + 1)
    token = secrets.token_urlsafe(32)
    devices.append({"id": device_id, "name": "Bench %d" % (i + 1), "kind": "tablet",
                    "tokenHash": hashlib.sha256(token.encode()).hexdigest(),
                    "createdAt": now, "lastSeen": now, "revoked": False})
    lines.append("%s %s\n" % (device_id, token))
def private(name, text):
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)
private("identity.json", json.dumps({"devices": devices, "serverId": "BE7C0000-0000-4000-8000-000000000000"}))
private("bench-devices", "".join(lines))
PY
}

device_ws_paths() {
  local id token session
  while read -r id token; do
    session="$(curl -sf -X POST "http://127.0.0.1:$1/api/session" \
      -d "{\"deviceId\":\"$id\",\"deviceToken\":\"$token\"}" |
      /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["session"])')"
    printf -- '--ws\n/ws?session=%s\n' "$session"
  done <"$2/bench-devices"
}
