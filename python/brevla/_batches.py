"""Cutting a chain into batches of whole records, for iteration and for Dask partitions."""
from ._sizes import parse_step


def record_batches(chain, step_size, first, last, split_files=False):
    """(file index, start, stop) global event ranges within [first, last), each as many whole
    records as fit in `step_size` (decompressed bytes, or events), or one record alone where it
    is larger; with `split_files`, a batch never spans two files."""
    by_bytes, step = parse_step(step_size)
    spans = chain.record_spans()
    sizes = chain.record_decompressed_sizes() if by_bytes else None
    batch, amount = None, 0  # [file, start, stop) being gathered, and its amount
    for i, (file, _, span_start, count) in enumerate(spans):
        begin, end = max(span_start, first), min(span_start + count, last)
        if begin >= end:
            continue
        size = sizes[i] if by_bytes else end - begin
        if batch is not None and (amount + size > step or (split_files and batch[0] != file)):
            yield tuple(batch)
            batch = None
        if batch is None:
            batch, amount = [file, begin, end], 0
        batch[2] = end
        amount += size
    if batch is not None:
        yield tuple(batch)
