# Independent delivery keys: sha256(event NUL canonical-json) with Python's
# own JSON writer. Reads one JSON text per argument, prints one key per line.
import hashlib
import json
import sys

event = sys.argv[1].encode()
for text in sys.argv[2:]:
    value = json.loads(text)
    canon = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    print(hashlib.sha256(event + b'\0' + canon.encode()).hexdigest())
