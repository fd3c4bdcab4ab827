"""A tour of what a physicist does with _brevla: write HIPO files from NumPy arrays, open them as
one chain, read columns, filter by bank and tag, read chosen events and the tag column, skim to
another layout with new tags and tag names, patch a tag in place, and decorate with a new bank."""
import pathlib
import tempfile

import numpy as np

import _brevla

SAMPLES = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "samples"
PARTICLE = [("pid", "I"), ("px", "F"), ("py", "F"), ("pz", "F"), ("charge", "B")]
TRACK = [("sector", "B"), ("chi2", "F"), ("cov", "F#3")]
MB = 1e6


def jagged(rng, events, most):
    """Row offsets for `events` events of 0 to `most` rows each."""
    return np.concatenate([[0], np.cumsum(rng.integers(0, most + 1, events))]).astype(np.int64)


def particles(rng, events):
    offsets = jagged(rng, events, 6)
    n = int(offsets[-1])
    columns = [("pid", rng.choice(np.array([11, 211, -211, 2212, 22], np.int32), n)),
               ("px", rng.normal(0, 0.6, n).astype(np.float32)),
               ("py", rng.normal(0, 0.6, n).astype(np.float32)),
               ("pz", rng.exponential(2.0, n).astype(np.float32)),
               ("charge", rng.choice(np.array([-1, 0, 1], np.int8), n))]
    return ("REC::Particle", offsets, columns)


def tracks(rng, events):
    offsets = jagged(rng, events, 3)
    n = int(offsets[-1])
    return ("REC::Track", offsets, [("sector", rng.integers(1, 7, n).astype(np.int8)),
                                    ("chi2", rng.chisquare(4, n).astype(np.float32)),
                                    ("cov", rng.normal(0, 1, 3 * n).astype(np.float32))])


def any_per_event(offsets, mask):
    """Whether each event has a row where `mask` holds."""
    events = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    return np.bincount(events, weights=mask, minlength=len(offsets) - 1) > 0


def rows_of(offsets, values, entry, width=1):
    return values[width * offsets[entry]:width * offsets[entry + 1]]


work = pathlib.Path(tempfile.mkdtemp(prefix="brevla-demo-"))
rng = np.random.default_rng(12)
print(f"_brevla {_brevla.__version__}; files go to {work}\n")

# 1. Three run files from arrays: 20,000 events each, every fourth thousand without tracks.
#    Tag bit 0 marks events with an electron.
for run in range(3):
    writer = _brevla.Writer(str(work / f"run{run}.hipo"))  # per-column LZ4 HC by default
    writer.add_schema("REC::Particle", PARTICLE, group=300)
    writer.add_schema("REC::Track", TRACK, group=300)
    writer.add_config("run", str(5000 + run))
    for batch in range(20):
        banks = [particles(rng, 1000)]
        if batch % 4 != 3:
            banks.append(tracks(rng, 1000))
        _, offsets, [(_, pid), *_] = banks[0]
        writer.extend(banks, tags=any_per_event(offsets, pid == 11).astype(np.uint32))
    summary = writer.close()
    print(f"wrote run{run}.hipo: {summary['events']} events in {summary['records']} record(s), "
          f"{summary['bytes'] / MB:.2f} MB")

# 2. All runs as one chain, from a glob pattern.
chain = _brevla.Chain(str(work / "run*.hipo"))
print(f"\nchain: {chain.file_count} files, {len(chain)} events, banks {chain.keys()}")
print(f"  REC::Track/cov is {chain.typenames()['REC::Track/cov']}; "
      f"configuration of the first file {dict(chain.user_config())}")

# 3. Two columns of one bank, into NumPy, on every core.
[(_, offsets, [(_, px, _), (_, py, _)])] = chain.read_columns([("REC::Particle", ["px", "py"])])
pt = np.hypot(px, py)
print(f"\nREC::Particle px, py: {len(offsets) - 1} events, {offsets[-1]} particles, "
      f"{px.dtype}; mean pt {pt.mean():.3f} GeV")

# 4. Filters: events with a track, and events tagged with an electron (bit 0).
with_tracks = chain.filtered(require=["REC::Track"])
electrons = chain.filtered(event_tag_any=1)
[(_, offsets, [(_, chi2, _)])] = with_tracks.read_columns([("REC::Track", ["chi2"])])
print(f"events with REC::Track: {len(offsets) - 1}; mean chi2 {chi2.mean():.2f}")
print(f"events tagged 'electron': {len(electrons.event_tags())}")

# 5. Chosen events, in the caller's order, and the tag column.
entries = [59999, 3, 20000, 3]
[(_, offsets, [(_, pid, _)])] = chain.read_columns_at([("REC::Particle", ["pid"])], entries)
print(f"\npid of events {entries}: "
      f"{[rows_of(offsets, pid, i).tolist() for i in range(len(entries))]}")
tags = chain.event_tags()
print(f"tag column: {tags.dtype}, {len(tags)} entries, {int(tags.sum())} with bit 0")

# 6. Skim the events with tracks into one standard LZ4 file, with new tags and named tag bits:
#    bit 1 marks events whose tracks all have chi2 < 6.
[(_, offsets, [(_, chi2, _)])] = with_tracks.read_columns([("REC::Track", ["chi2"])])
good = ~any_per_event(offsets, chi2 >= 6)
new_tags = with_tracks.event_tags() | (good.astype(np.uint32) << 1)
skim = work / "tracks_lz4.hipo"
summary = with_tracks.skim(str(skim), "lz4", tags=new_tags,
                           tag_names=[("electron", 0), ("good_tracks", 1)])
skimmed = _brevla.Chain(str(skim))
print(f"\nskim to {skim.name}: {summary['events']} events in {summary['records']} records, "
      f"{summary['bytes'] / MB:.2f} MB; tag names {dict(skimmed.tag_names())}")
print(f"  events with good tracks: {len(skimmed.filtered(event_tag_any=2).event_tags())}")

# 7. An uncompressed copy has its tags patched in place.
plain = work / "electrons_none.hipo"
electrons.skim(str(plain), "none")
copy = _brevla.Chain(str(plain))
copy.set_event_tag(0, 0xABC)
copy.set_event_tags([(1, 7), (2, 9)])
print(f"\npatched tags of {plain.name} in place: {copy.event_tags()[:4].tolist()} ...")

# 8. Decorate: every event of the skim again, plus a new bank computed from its columns.
[(_, offsets, [(_, px, _), (_, py, _)])] = skimmed.read_columns([("REC::Particle", ["px", "py"])])
decorated = work / "tracks_decorated.hipo"
writer = _brevla.Writer(str(decorated), source=str(skim))
writer.add_schema("ANA::Kinematics", [("pt", "F")], group=400)
writer.extend([("ANA::Kinematics", offsets, [("pt", np.hypot(px, py))])])
writer.close()
result = _brevla.Chain(str(decorated))
[(_, _, [(_, pt, _)])] = result.read_columns([("ANA::Kinematics", ["pt"])])
print(f"decorated {decorated.name}: banks {result.keys()}, {len(pt)} pt values, "
      f"tags kept: {bool((result.event_tags() == skimmed.event_tags()).all())}")

# 9. Files written by the Java library read the same way.
if SAMPLES.is_dir():
    print()
    for path in sorted(SAMPLES.glob("*.hipo")):
        sample = _brevla.Chain(str(path))
        print(f"sample {path.name}: {len(sample)} events, banks {sample.keys()}")
