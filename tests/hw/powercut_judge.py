#!/usr/bin/env python3
"""Judges one power cut from the two guest consoles of run_powercut.sh.

Boot 1 printed, with the guest's monotonic ms, every frame as it was completed and a heartbeat
every 100 ms; its last line dates the cut. Boot 2 printed the card as the cut left it (before),
the first frame of the next start, and the card after that start (after). The rules:
- the card is not read-only and the kernel logged no file-system error;
- every frame completed more than the loss window (SyncInterval + 500 ms) before the cut is on
  the card, byte for byte the clip frame it was (main directory and backup); in video mode at its
  place in its part, unless a newer lap of that part had begun;
- after the next start no frame file is empty, zero-filled, torn or foreign, and every AVI part
  is whole and plays to its end in ffprobe with all its frames;
- the next start went on after the newest durable frame: its first frame follows it by at most
  two parts (the interrupted part is skipped), so nothing durable was overwritten.
Prints one "POWERCUT ..." summary line (read by scripts/powercut-soak.sh) and exits 1 on a fault.
"""
import argparse
import os
import re
import subprocess
import sys

MARGIN_MS = 500

parser = argparse.ArgumentParser()
parser.add_argument('--fs', required=True)
parser.add_argument('--bus', required=True)
parser.add_argument('--cut', required=True)
parser.add_argument('--sync', default='-')
parser.add_argument('--fsck', type=int, default=0)
parser.add_argument('--parts', default='')
parser.add_argument('boot1')
parser.add_argument('boot2')
args = parser.parse_args()


def lines(path):
    text = open(path, errors='replace').read()
    whole = text.split('\n')
    return whole[:-1]  # the last piece lacks its newline: it may be cut short


def fields(line):
    return dict(kv.split('=', 1) for kv in line.split()[1:] if '=' in kv)


faults = []
frame_re = re.compile(r'^PC-FRAME t=(\d+) n=(\d+) clip=(-?\d+)$')
beat_re = re.compile(r'^PC-(?:BEAT|START) t=(\d+)$')
events, last_t, part_size, mode = [], 0, 50, 'frames'
for line in lines(args.boot1):
    m = frame_re.match(line)
    if m:
        events.append((int(m[1]), int(m[2]), int(m[3])))
        last_t = max(last_t, int(m[1]))
    elif beat_re.match(line):
        last_t = max(last_t, int(beat_re.match(line)[1]))
    elif line.startswith('PC-CONFIG'):
        f = fields(line)
        part_size, mode = int(f['part']), f['mode']
    elif line.startswith('PC-ERROR'):
        faults.append('boot 1: ' + line)
if not events:
    faults.append('boot 1 recorded no frame before the cut')

sync_ms = 1000 if args.sync in ('-', '') else int(args.sync)
window = sync_ms + MARGIN_MS
deadline = last_t - window
ring = max((n for _, n, _ in events), default=1)

# Laps: the ring went back to a lower number.
laps, lap, prev = [], 0, None
for t, n, c in events:
    if prev is not None and n < prev:
        lap += 1
    laps.append(lap)
    prev = n


def part_of(n):
    return n // part_size


def place_in_part(n):
    p = part_of(n)
    return n - p * part_size - (1 if p == 0 else 0)


# The card as boot 2 found it and left it.
files = {'before': {}, 'after': {}}
avis = {'before': {}, 'after': {}}
fs_errors, fs_notes, read_only, restart_first, ended = [], [], None, None, False
for line in lines(args.boot2):
    if line.startswith('PC-FS-LOG'):
        (fs_errors if re.search('error', line, re.I) else fs_notes).append(line[10:])
    elif line.startswith('PC-MOUNT'):
        read_only = fields(line)['ro'] == '1'
    elif line.startswith('PC-FILE'):
        f = fields(line)
        files[f['phase']][(f['dir'], int(f['n']))] = f
    elif line.startswith('PC-AVI'):
        f = fields(line)
        f['clips'] = [] if f['clips'] == '-' else [int(c) for c in f['clips'].split(',')]
        avis[f['phase']][(f['dir'], int(f['part']))] = f
    elif line.startswith('PC-RESTART'):
        restart_first = int(fields(line)['first'])
    elif line.startswith('PC-ERROR'):
        faults.append('boot 2: ' + line)
    elif line.startswith('PC-END'):
        ended = True
if not ended:
    faults.append('boot 2 did not finish its report')
if read_only is None:
    faults.append('boot 2: the card was not mounted')
elif read_only:
    faults.append('the card was mounted read-only at the next boot')
for e in fs_errors:
    faults.append('kernel: ' + e)


def on_card(dir_, i, phase='before'):
    """Whether event i's frame is on the card as it was completed."""
    t, n, c = events[i]
    if mode == 'frames':
        f = files[phase].get((dir_, n))
        return f is not None and f['state'] == 'ok' and (
            int(f['clip']) == c if c >= 0 else int(f['clip']) >= 0)
    a = avis[phase].get((dir_, part_of(n)))
    k = place_in_part(n)
    if a is None or k >= len(a['clips']):
        return False
    return a['clips'][k] == c if c >= 0 else a['clips'][k] >= 0


# Which events must have survived: completed before the window, and not replaced since (the same
# frame number later in frames mode; a newer lap of the same part in video mode).
newest_lap_of_part = {}
for i, (t, n, c) in enumerate(events):
    newest_lap_of_part[part_of(n)] = max(newest_lap_of_part.get(part_of(n), 0), laps[i])
last_of_number = {}
for i, (t, n, c) in enumerate(events):
    last_of_number[n] = i
lost = {'main': [], 'backup': []}
for i, (t, n, c) in enumerate(events):
    if t > deadline:
        continue
    if mode == 'frames' and last_of_number[n] != i:
        continue
    if mode == 'video' and laps[i] != newest_lap_of_part[part_of(n)]:
        continue
    for d in lost:
        if not on_card(d, i):
            lost[d].append(n)
for d, ns in lost.items():
    if ns:
        faults.append('%s: %d frames completed more than %d ms before the cut are lost or '
                      'wrong (frames %s)' % (d, len(ns), window, ', '.join(map(str, ns[:12]))))

# Damaged files after the next start.
damaged = []
for (d, n), f in sorted(files['after'].items()):
    if f['state'] != 'ok' or int(f['clip']) < 0:
        damaged.append('%s frame %d: %s, %s bytes, clip %s' % (d, n, f['state'], f['size'],
                                                               f['clip']))
for (d, p), a in sorted(avis['after'].items()):
    if a['tail'] != 'ok' or a['bad'] != '0' or a['finished'] != '1' or -1 in a['clips']:
        damaged.append('%s part %d: %s frames, %s bad, finished %s, tail %s, foreign %d' % (
            d, p, a['frames'], a['bad'], a['finished'], a['tail'], a['clips'].count(-1)))
if mode == 'video' and args.parts:
    for (d, p), a in sorted(avis['after'].items()):
        if d != 'main':
            continue
        path = os.path.join(args.parts, 'Part%010d.avi' % p)
        if not os.path.exists(path):
            damaged.append('main part %d: not copied out of the image' % p)
            continue
        probe = subprocess.run(
            ['ffprobe', '-v', 'error', '-count_frames', '-select_streams', 'v:0',
             '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', path],
            capture_output=True, text=True)
        counted = probe.stdout.strip()
        if probe.returncode != 0 or probe.stderr.strip() or counted != a['frames']:
            damaged.append('main part %d: ffprobe read %s of %s frames%s' % (
                p, counted or 'no', a['frames'],
                (': ' + probe.stderr.strip().splitlines()[0]) if probe.stderr.strip() else ''))
for d in damaged:
    faults.append('damaged after the next start: ' + d)

# Where the next start went on.
durable = None
for i in range(len(events) - 1, -1, -1):
    if on_card('main', i):
        durable = events[i][1]
        break


def first_new_frame():
    """The first frame of the next start: the replay starts the clip again, so of the frames
    that the start changed, the one holding the earliest clip frame. index.dat alone would say
    it late, as it follows the syncs."""
    changed = []
    if mode == 'frames':
        for (d, n), f in files['after'].items():
            before = files['before'].get((d, n))
            if d == 'main' and int(f['clip']) >= 0 and (before is None or
                                                         before['clip'] != f['clip']):
                changed.append((int(f['clip']), n))
    else:
        for (d, p), a in avis['after'].items():
            before = avis['before'].get((d, p))
            old = before['clips'] if before else []
            for k, c in enumerate(a['clips']):
                if d == 'main' and c >= 0 and (k >= len(old) or old[k] != c):
                    changed.append((c, p * part_size + k + (1 if p == 0 else 0)))
    return min(changed)[1] if changed else restart_first


restart_first = first_new_frame()
continued = 'unknown'
if restart_first is None or restart_first < 0:
    faults.append('the next start recorded no frame')
elif durable is not None:
    distance = (restart_first - durable) % ring
    continued = str(distance)
    if not 1 <= distance <= 2 * part_size:
        faults.append('the next start began at frame %d, %d frames after the newest durable '
                      'frame %d (ring of %d): durable frames were overwritten or skipped' % (
                          restart_first, distance, durable, ring))

cut_frame = events[-1][1] if events else -1
card = 'read-only' if read_only else ('fs-error' if fs_errors else 'clean')
print('POWERCUT fs=%s mode=%s bus=%s cut=%s sync=%s last_frame=%d durable=%s next=%s '
      'distance=%s lost=%d damaged=%d card=%s fsck=%d verdict=%s' % (
          args.fs, mode, args.bus, args.cut, args.sync, cut_frame, durable, restart_first,
          continued, len(lost['main']) + len(lost['backup']), len(damaged), card, args.fsck,
          'FAIL' if faults else 'PASS'))
for n in fs_notes:
    print('  kernel said: ' + n)
if args.fsck:
    print('  host fsck -n found something to repair (status %d)' % args.fsck)
for f in faults[:30]:
    print('  ' + f)
sys.exit(1 if faults else 0)
