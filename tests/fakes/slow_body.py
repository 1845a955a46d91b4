"""A body sent slowly but steadily, as by a slow server that never goes
quiet: small pieces, one about every 0.2 s, spread over the whole time."""

import time


def write_steadily(wfile, data, seconds):
    """Writes `data` to `wfile` over `seconds`; the headers must have gone."""
    wfile.flush()
    size = max(1, len(data) // max(1, int(seconds / 0.2)))
    parts = [data[i:i + size] for i in range(0, len(data), size)]
    for part in parts:
        time.sleep(seconds / len(parts))
        wfile.write(part)
        wfile.flush()
