# Run inside gdb attached to the process: names the words listed in $WORDS_IN (a JSON list of addresses) as
# symbols, into $SYMBOLS_OUT.
import json
import os

import gdb

out = {}
for w in json.load(open(os.environ['WORDS_IN'])):
    s = gdb.execute(f'info symbol {w:#x}', to_string=True).strip()
    if not s.startswith('No symbol'):
        out[str(w)] = s.split(' in section ')[0]
json.dump(out, open(os.environ['SYMBOLS_OUT'], 'w'))
