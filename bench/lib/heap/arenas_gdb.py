# Run inside gdb attached to the process (libc's debugging symbols installed): writes to $ARENAS_OUT the
# allocator's arenas (address, top chunk, fast bins), the layout sizes the walk needs, and each thread's arena
# and cache.
import json
import os

import gdb

out = {}
first = gdb.parse_and_eval('&main_arena')
arenas = []
a = first
while True:
    st = a.dereference()
    arenas.append({'addr': int(a), 'top': int(st['top']), 'fastbins': [int(st['fastbinsY'][i]) for i in range(10)]})
    a = st['next']
    if int(a) == int(first):
        break
out['arenas'] = arenas
out['sbrk_base'] = int(gdb.parse_and_eval('(long)mp_.sbrk_base'))
out['sizeof_heap_info'] = int(gdb.parse_and_eval('sizeof(heap_info)'))
out['sizeof_mstate'] = int(gdb.parse_and_eval('sizeof(struct malloc_state)'))
threads = []
for t in gdb.selected_inferior().threads():
    t.switch()
    d = {'lwp': t.ptid[1], 'name': t.name}
    for k, e in (('arena', '(long)thread_arena'), ('tcache', '(long)tcache')):
        try:
            d[k] = int(gdb.parse_and_eval(e))
        except gdb.error:
            d[k] = None
    threads.append(d)
out['threads'] = threads
with open(os.environ['ARENAS_OUT'], 'w') as f:
    json.dump(out, f)
