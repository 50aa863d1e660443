#!/usr/bin/env bash
# Runs the program ("$@") while ffmpeg records the window's area of the X screen, ten frames a
# second, into $ORVELO_FILM_DIR (00001.png, ...; frame n at about (n - 1) x 100 ms); the
# recording starts before the program. Area: $ORVELO_FILM_SIZE (WxH) at $ORVELO_FILM_AT (x,y).
# Exits with the program's exit code.
set -u
ffmpeg -nostdin -loglevel error -f x11grab -framerate 10 -video_size "$ORVELO_FILM_SIZE" -i "$DISPLAY+$ORVELO_FILM_AT" \
  "$ORVELO_FILM_DIR/%05d.png" &
rec=$!
for _ in $(seq 50); do [ -e "$ORVELO_FILM_DIR/00001.png" ] && break; sleep 0.1; done
"$@"
rc=$?
kill -INT "$rec" 2>/dev/null
wait "$rec" 2>/dev/null
exit $rc
