"""What every benchmark that fills memory does before a timed step."""
import mmap
import os


def settle(fill):
    """Nothing dirty left to write back, and fill bytes (and 256 MB more)
    of memory just touched and freed. On a virtual machine whose host takes
    back the pages the guest frees, writing a gigabyte into fresh memory
    (page cache, a disc image) otherwise costs anything from 0.2 s to
    several seconds, after whatever freed memory before it."""
    os.sync()
    size = fill + (256 << 20)
    chunk = b"\1" * (1 << 20)
    memory = mmap.mmap(-1, size)
    for _ in range(size >> 20):
        memory.write(chunk)
    memory.close()
