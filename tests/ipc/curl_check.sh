#!/usr/bin/env bash
# The control interface as curl sees it. Run by curl_test.cpp against a server it started, or by
# hand against a running service:
#
#   PORT_FILE=/var/lib/quillmere-dravlin/ipc.port TOKEN_FILE=/var/lib/quillmere-dravlin/ipc.token \
#     bash tests/ipc/curl_check.sh
#
# Optional settings: EXPECT_PORT (the port the server must have chosen), TOKEN_MODE and
# TOKEN_GROUP (the token file's mode and group), SHARED_TOKEN_FILE with SHARED_MODE and
# SHARED_GROUP (a second token file to judge), TEST_ROUTES=1 when the server carries the test
# routes /test/echo (JSON body), /test/optional (optional JSON body) and /test/slow (outlives its
# time limit). Prints one line per check; exits 1 when any check failed.
set -u

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
expect_eq() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected [$3], got [$2]"; fi; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

port=$(cat "$PORT_FILE")
token=$(cat "$TOKEN_FILE")
base="http://127.0.0.1:$port"

# Status of one request; the body goes to $work/body, the headers to $work/headers. The limit is
# one only an answer that never comes reaches.
call() {
  curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 60 "$@"
}
header() { grep -i "^$1:" "$work/headers" | head -n 1 | cut -d' ' -f2- | tr -d '\r'; }
body() { cat "$work/body"; }

# The port file: decimal digits only, no line break.
if [ -n "${EXPECT_PORT:-}" ]; then expect_eq "port file names the fallback port" "$port" "$EXPECT_PORT"; fi
expect_eq "port file has no line break" "$(wc -c <"$PORT_FILE")" "${#port}"
expect_eq "port file mode" "$(stat -c %a "$PORT_FILE")" "644"
if [ -n "${TOKEN_MODE:-}" ]; then
  expect_eq "token file mode and group" "$(stat -c '%a %G' "$TOKEN_FILE")" "$TOKEN_MODE $TOKEN_GROUP"
fi
if [ -n "${SHARED_TOKEN_FILE:-}" ]; then
  expect_eq "shared token file mode and group" "$(stat -c '%a %G' "$SHARED_TOKEN_FILE")" "$SHARED_MODE $SHARED_GROUP"
fi

# The token check.
expect_eq "401 without token" "$(call "$base/status/summary")" "401"
expect_eq "401 body" "$(body)" '{"error":"unauthorized"}'
expect_eq "401 with a wrong token" "$(call -H "x-ipc-token: ${token}0" "$base/status/summary")" "401"
expect_eq "401 when the first of two headers is wrong" \
  "$(call -H "x-ipc-token: wrong" -H "x-ipc-token: $token" "$base/status/summary")" "401"
expect_eq "200 with the token" "$(call -H "x-ipc-token: $token" "$base/status/summary")" "200"

# /health and the route table.
expect_eq "/health with a query needs no token" "$(call "$base/health?x=1")" "200"
expect_eq "/health body" "$(body | cut -c1-36)" '{"status":"ok","version":"1.7.0","up'
expect_eq "POST /health is 405" "$(call -X POST "$base/health")" "405"
expect_eq "unknown path with token is 404" "$(call -H "x-ipc-token: $token" "$base/no/such")" "404"
expect_eq "unknown path without token is 401" "$(call "$base/no/such")" "401"

# Cross-origin preflight.
status=$(call -X OPTIONS -H "Origin: http://localhost:1420" -H "Access-Control-Request-Method: GET" \
  -H "Access-Control-Request-Headers: x-ipc-token" "$base/series")
expect_eq "preflight from the development server" "$status $(header access-control-allow-origin)" \
  "200 http://localhost:1420"
expect_eq "preflight allowed methods" "$(header access-control-allow-methods)" "GET,POST,DELETE,OPTIONS"
expect_eq "preflight allowed headers" "$(header access-control-allow-headers)" "content-type,x-ipc-token"
status=$(call -X OPTIONS -H "Origin: http://localhost:5173" -H "Access-Control-Request-Method: GET" "$base/series")
expect_eq "preflight from another origin" "$status [$(header access-control-allow-origin)]" "200 []"
status=$(call -H "Origin: tauri://localhost" "$base/series")
expect_eq "401 carries the allow-origin header" "$status $(header access-control-allow-origin)" "401 tauri://localhost"

# The HTTP layer's answers.
expect_eq "400 for a query that does not decode" \
  "$(call -H "x-ipc-token: $token" "$base/series?limit=abc")" "400"
expect_eq "400 query text" "$(body)" "Failed to deserialize query string: invalid digit found in string"

if [ "${TEST_ROUTES:-0}" = 1 ]; then
  head -c 3000000 /dev/zero | tr '\0' ' ' >"$work/3mb"
  expect_eq "413 for 3 MB" "$(call -H "x-ipc-token: $token" -H "Content-Type: application/json" \
    --data-binary @"$work/3mb" "$base/test/echo")" "413"
  expect_eq "413 text" "$(body)" "Failed to buffer the request body: length limit exceeded"
  expect_eq "413 for 3 MB in chunks" "$(call -H "x-ipc-token: $token" -H "Content-Type: application/json" \
    -H "Transfer-Encoding: chunked" --data-binary @"$work/3mb" "$base/test/echo")" "413"
  expect_eq "415 without a JSON content type" "$(call -H "x-ipc-token: $token" -H "Content-Type: text/plain" \
    --data-binary '{}' "$base/test/echo")" "415"
  expect_eq "415 text" "$(body)" 'Expected request with `Content-Type: application/json`'
  expect_eq "422 for the wrong shape" "$(call -H "x-ipc-token: $token" -H "Content-Type: application/json" \
    --data-binary '[1]' "$base/test/echo")" "422"
  expect_eq "400 for malformed JSON" "$(call -H "x-ipc-token: $token" -H "Content-Type: application/json" \
    --data-binary '{"a":' "$base/test/echo")" "400"
  expect_eq "400 text" "$(body | cut -c1-41)" "Failed to parse the request body as JSON:"
  expect_eq "a POST without a body is answered at once" "$(call -X POST -H "x-ipc-token: $token" \
    "$base/test/optional")" "200"
  expect_eq "408 from a route that outlives its limit" "$(call -H "x-ipc-token: $token" "$base/test/slow")" "408"
  expect_eq "408 has no body" "$(wc -c <"$work/body")" "0"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
