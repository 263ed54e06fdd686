#!/usr/bin/env python3
# walk.py PID ARENAS_JSON [SYMBOLS_JSON]: for each allocator arena of a running process, its resident pages,
# the live bytes on them, the resident pages that hold nothing live (and how many of those lie inside large
# free chunks, where a trim would give them back, or in the top chunk), and the kinds of live block that keep
# the most pages resident. A block's kind is the symbol its first or second word points to (a vtable, an
# operation's completion function) or else its size. Run by walk.sh; reads /proc/PID/mem and pagemap (root).
#
# With WORDS_OUT=<file> it writes the words to look up as symbols instead of naming them.
import collections
import ctypes
import json
import mmap
import os
import struct
import sys

PAGE = 4096
HEAP_MAX = 64 << 20  # a non-main arena's heaps are aligned to this
PFN_MASK = (1 << 55) - 1

pid = int(sys.argv[1])
info = json.load(open(sys.argv[2]))
symbols = json.load(open(sys.argv[3])) if len(sys.argv) > 3 else {}
top_n = int(os.environ.get('TOPN', '8'))
mem = open(f'/proc/{pid}/mem', 'rb', buffering=0)
pagemap = open(f'/proc/{pid}/pagemap', 'rb', buffering=0)


def read(addr, n):
    mem.seek(addr)
    return mem.read(n)


def word(addr):
    return struct.unpack('<Q', read(addr, 8))[0]


# Reading a page that is not resident through /proc/PID/mem maps the shared zero page there, which pagemap
# then shows present: such pages are not counted.
def zero_pfn():
    m = mmap.mmap(-1, PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    _ = m[0]
    at = ctypes.addressof(ctypes.c_char.from_buffer(m))
    with open('/proc/self/pagemap', 'rb') as f:
        f.seek(at // PAGE * 8)
        return struct.unpack('<Q', f.read(8))[0] & PFN_MASK


ZERO = zero_pfn()


def resident(start, end):
    n = (end - start) // PAGE
    pagemap.seek(start // PAGE * 8)
    raw = pagemap.read(n * 8)
    out = []
    for i in range(n):
        e = struct.unpack_from('<Q', raw, i * 8)[0]
        out.append(bool((e >> 63) & 1) and (e & PFN_MASK) != ZERO)
    return out


maps = []
for line in open(f'/proc/{pid}/maps'):
    p = line.split()
    lo, hi = (int(x, 16) for x in p[0].split('-'))
    maps.append((lo, hi, p[1], p[5] if len(p) > 5 else ''))


def in_image(v):
    for lo, hi, perm, path in maps:
        if lo <= v < hi:
            return path.startswith('/') and 'w' not in perm
    return False


# Blocks in the threads' own caches and in the fast bins look in use to the chunk walk: they are free.
cached = set()


def follow(head):
    p, n = head, 0
    while p and n < 100000:
        cached.add(p)
        n += 1
        try:
            nxt = word(p)
        except OSError:
            break
        p = (p >> 12) ^ nxt  # the list's pointers are mangled with their own address


for t in info['threads']:
    tc = t.get('tcache')
    if not tc:
        continue
    try:
        raw = read(tc, 128 + 64 * 8)
    except OSError:
        continue
    for i in range(64):
        e = struct.unpack_from('<Q', raw, 128 + i * 8)[0]
        if e:
            follow(e)
for a in info['arenas']:
    for h in a['fastbins']:
        if h:
            follow(h + 16)

threads_of = collections.defaultdict(list)
for t in info['threads']:
    threads_of[t.get('arena')].append(f"{t['name']}:{t['lwp']}")
main = info['arenas'][0]['addr']


def heaps_of(a):
    """(start, end, first chunk) of each heap of arena `a`."""
    if a['addr'] == main:
        top = a['top']
        base = (info['sbrk_base'] + 15) & ~15
        return [(base, top + (word(top + 8) & ~7), base)]
    out = []
    h = a['top'] & ~(HEAP_MAX - 1)
    while h:
        try:
            _, prev, size = struct.unpack('<QQQ', read(h, 24))
        except (OSError, struct.error):
            print(f'    (heap {h:#x} unreadable)')
            break
        first = h + info['sizeof_heap_info']
        if first == a['addr']:  # the arena's first heap holds the arena itself after its header
            first = a['addr'] + info['sizeof_mstate']
            if (first + 16) & 15:
                first += 16 - ((first + 16) & 15)
        out.append((h, h + size, first))
        h = prev
    return out


def kind(data, size):
    for i, tag in ((0, 'w0'), (8, 'w1')):
        if len(data) >= i + 8:
            w = struct.unpack_from('<Q', data, i)[0]
            if in_image(w):
                return f'{tag}={symbols.get(str(w), hex(w))}'
    return f'size={size}'


words = set()
totals = collections.Counter()
for a in info['arenas']:
    count, size_of, pins = collections.Counter(), collections.Counter(), collections.Counter()
    res_pages = live_pages = live = empty = in_free = in_top = span = 0
    for hs, he, first in heaps_of(a):
        res = resident(hs & ~(PAGE - 1), (he + PAGE - 1) & ~(PAGE - 1))  # before any read of the heap
        data = read(hs, he - hs)
        kinds = [None] * len(res)
        free_inside = [False] * len(res)
        top_pages = [False] * len(res)
        p = first
        while p + 16 <= he:
            csize = struct.unpack_from('<Q', data, p - hs + 8)[0] & ~7
            if csize == 0:
                break
            if p == a['top']:
                for pg in range((p - hs) // PAGE + 1, len(res)):
                    top_pages[pg] = True
                break
            nxt = p + csize
            if nxt + 16 > he:
                break
            used = struct.unpack_from('<Q', data, nxt - hs + 8)[0] & 1
            user = p + 16
            if used and user not in cached:
                head = data[user - hs:user - hs + 16]
                k = kind(head, csize)
                for i in (0, 8):
                    w = struct.unpack_from('<Q', head, i)[0]
                    if in_image(w):
                        words.add(w)
                count[k] += 1
                size_of[k] += csize
                live += csize
                for pg in range((p - hs) // PAGE, (nxt - 1 - hs) // PAGE + 1):
                    if pg < len(kinds):
                        kinds[pg] = kinds[pg] or collections.Counter()
                        kinds[pg][k] += 1
            elif not used and user not in cached and csize >= 3 * PAGE:
                for pg in range((p - hs) // PAGE + 1, (nxt - hs) // PAGE - 1):
                    free_inside[pg] = True
            p = nxt
        for i, r in enumerate(res):
            if not r:
                continue
            res_pages += 1
            if kinds[i]:
                live_pages += 1
                n = sum(kinds[i].values())
                for k, v in kinds[i].items():
                    pins[k] += v / n  # a page held by several kinds is shared among them
            else:
                empty += 1
                in_free += free_inside[i]
                in_top += top_pages[i]
        span += he - hs
    names = ','.join(threads_of.get(a['addr'], []))[:80]
    print(f"arena {a['addr']:#x} [{names}] heap {span >> 20} MiB, resident {res_pages * 4} KiB, with live blocks "
          f"{live_pages * 4} KiB, live {live >> 10} KiB; resident with nothing live {empty * 4} KiB (inside large free "
          f"chunks {in_free * 4} KiB, in the top chunk {in_top * 4} KiB)")
    for v, k in sorted(((v, k) for k, v in pins.items()), reverse=True)[:top_n]:
        print(f"    holds {v * 4:9.0f} KiB: {count[k]:7d} x {k[:110]} ({size_of[k] >> 10} KiB)")
    totals['resident'] += res_pages * 4
    totals['live'] += live >> 10
print(f"all arenas: resident {totals['resident'] >> 10} MiB, live {totals['live'] >> 10} MiB")
if os.environ.get('WORDS_OUT'):
    json.dump(sorted(words), open(os.environ['WORDS_OUT'], 'w'))
