"""The `brevla` command: look into HIPO files (info, ls, dump), copy them filtered or re-compressed
(skim, convert) with a progress bar, and histogram a column (hist)."""
import functools
import os
import sys
import warnings

import click
import numpy as np
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn
from rich.progress import Progress as RichProgress
from rich.progress import SpinnerColumn, TextColumn, TimeElapsedColumn, TimeRemainingColumn
from rich.table import Table

import _brevla
import brevla
from brevla import _extras
from brevla._remote import FetchingChain, is_url
from brevla.reading import chain_of, incomplete_message

console = Console(highlight=False)


class CompressionName(click.ParamType):
    """A compression name, read by the writers' own reader of names."""
    name = "compression"

    def convert(self, value, param, ctx):
        try:
            _brevla.compression_name(value)
        except ValueError as error:
            self.fail(str(error), param, ctx)
        return value


class NumberOrName(click.ParamType):
    """A number from 0 to `top` (decimal, 0x or 0b), or a tag name."""

    def __init__(self, name, top, what):
        self.name, self.top, self.what = name, top, what

    def convert(self, value, param, ctx):
        try:
            number = int(value, 0)
        except ValueError:
            return value
        if not 0 <= number <= self.top:
            self.fail(f"{value} is not {self.what} (0..{self.top})", param, ctx)
        return number


def _reported(command):
    """The errors a user can cause (a missing file, a bad name) as one line and exit status 1,
    not a traceback."""
    @functools.wraps(command)
    def run(*args, **kwargs):
        try:
            return command(*args, **kwargs)
        except (brevla.BrevlaError, OSError, KeyError, ValueError,
                _extras.MissingExtra) as error:
            message = error.args[0] if isinstance(error, KeyError) and error.args else error
            raise click.ClickException(str(message)) from None
    return run


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(brevla.__version__, prog_name="brevla")
def cli():
    """Inspect, copy and plot HIPO files (CLAS12 event data)."""


class Progress(RichProgress):
    """Rich's progress bar, drawn narrower than the terminal by what the terminal echoes for
    Ctrl-C: on a full line the "^C" would wrap to the next one, and the bar's last drawing land
    there, below the bar it was to replace."""

    def get_renderable(self):
        return _Narrower(super().get_renderable(), len("^C"))


class _Narrower:
    """A renderable drawn `margin` columns narrower than it is given."""

    def __init__(self, renderable, margin):
        self.renderable, self.margin = renderable, margin

    def __rich_console__(self, console, options):
        yield from console.render(self.renderable,
                                  options.update_width(max(options.max_width - self.margin, 1)))


# A command stopped by Ctrl-C exits as a shell reports a process SIGINT stopped: 128 + 2.
INTERRUPTED = 130


def main():
    try:
        cli.main(prog_name="brevla", standalone_mode=False)
    except click.Abort:
        # Click makes Ctrl-C an Abort, after a new line.
        click.echo("interrupted", err=True)
        sys.exit(INTERRUPTED)
    except click.UsageError as error:
        # A bad option is one line that names it; `-h` shows the usage.
        click.echo(f"Error: {error.format_message()}", err=True)
        sys.exit(error.exit_code)
    except click.ClickException as error:
        error.show()
        sys.exit(error.exit_code)


# --- info ----------------------------------------------------------------------------------------
@cli.command()
@click.argument("files", nargs=-1, required=True)
@_reported
def info(files):
    """Events, records, sizes, compression and banks of each file (a file, a directory or a glob
    pattern), and whether other HIPO readers can read it."""
    with warnings.catch_warnings():
        # Files not finished, cut short, with a damaged trailer or bytes after it are told of
        # below the table.
        warnings.simplefilter("ignore", brevla.IncompleteFileWarning)
        paths = [path for source in files for path in brevla.open(source).files]
    folders = {p.rsplit("/", 1)[0] if is_url(p) else os.path.dirname(os.path.normpath(p))
               for p in paths}
    names = _short_names(paths)
    totals = [0, 0, 0, 0]
    rows, notes, own = [], [], []
    for path in paths:
        chain = chain_of(path)
        size = chain.file_size(0) if isinstance(chain, FetchingChain) else os.path.getsize(path)
        unpacked = sum(chain.record_decompressed_sizes())
        [compressions] = chain.file_compressions()
        row = [chain.num_entries, chain.record_count(), size, unpacked]
        totals = [t + v for t, v in zip(totals, row)]
        name = names[path]
        # A compression other HIPO readers cannot read (brevla's own layouts and codecs) is
        # marked: a mark in its row is a file they cannot read. A column of its own would not
        # fit beside the others in 80 columns.
        rows.append([name, f"{row[0]:,}", f"{row[1]:,}", _size(size), _size(unpacked),
                     ", ".join(code + ("" if outside else _OWN) for code, outside in compressions)
                     or "-", str(len(chain.keys()))])
        notes += [incomplete_message(name, *rest) for _, *rest in chain.incomplete_files()]
        own += [] if all(outside for _, outside in compressions) else [name]
    table = Table(title="HIPO files", caption=f"in {folders.pop()}" if len(folders) == 1 else None,
                  caption_justify="left")
    # A name is folded rather than cut, so that a narrow terminal or a pipe still gets it whole.
    # What the other columns leave of the terminal, the names taking no more than they need;
    # a compression is folded too, so that its mark is never lost to an ellipsis.
    widest = min(max((len(name) for row in rows for name in row[5].split(", ")), default=1), 16)
    room = max(8, console.width - 56 - widest)
    longest = max(map(len, names.values()), default=4)
    table.add_column("File", overflow="fold", min_width=min(longest, room), max_width=room)
    for column in ["Events", "Records", "Size", "Unpacked", "Compression", "Banks"]:
        compression = column == "Compression"
        table.add_column(column, justify="left" if compression else "right",
                         no_wrap=not compression, overflow="fold" if compression else "ellipsis",
                         min_width=widest if compression else None)
    for row in rows:
        table.add_row(*row)
    if len(paths) > 1:
        table.add_row(f"{len(paths)} files", f"{totals[0]:,}", f"{totals[1]:,}",
                      _size(totals[2]), _size(totals[3]), "", "", style="bold")
    console.print(table)
    # Other tools read such a file as empty, or fail on it: worth a line on how to share it.
    if own:
        console.print(f"{_OWN} a layout or codec of brevla's own: other HIPO readers cannot read "
                      f"{_listed(own)}; `brevla convert FILE COPY` writes a copy that they read.")
    else:
        console.print("Every HIPO reader reads " + ("this file." if len(paths) == 1 else
                                                    "these files."))
    for message in notes:
        console.print(f"[yellow]warning:[/yellow] {message}")


# The mark of a compression only brevla reads.
_OWN = "*"


def _listed(names, shown=3):
    """A few names, and how many more."""
    text = ", ".join(names[:shown])
    return text if len(names) <= shown else f"{text} and {len(names) - shown} more"


def _short_names(paths):
    """Each path by its last components, as few as tell the paths apart."""
    depth, names = 1, {}
    while paths:
        names = {p: os.path.join(*p.split(os.sep)[-depth:]) for p in paths}
        if len(set(names.values())) == len(names) or depth > max(p.count(os.sep) for p in paths):
            return names
        depth += 1
    return names


# --- ls ------------------------------------------------------------------------------------------
@cli.command()
@click.argument("file")
@_reported
def ls(file):
    """Banks with their identifiers, columns and types; tag names; user configuration."""
    f = brevla.open(file)
    types = f.typenames()
    ids = f.bank_ids
    table = Table(title=f"{file}: {f.num_entries:,} events")
    for column in ["Bank", "Group", "Item", "Column", "Type"]:
        table.add_column(column, justify="right" if column in ("Group", "Item") else "left")
    for bank in f.keys():
        group, item = ids[bank]
        for i, column in enumerate(f[bank].keys()):
            first = i == 0
            table.add_row(bank if first else "", str(group) if first else "",
                          str(item) if first else "", column, types[f"{bank}/{column}"],
                          end_section=i == len(f[bank].keys()) - 1)
    console.print(table)
    _pairs("Tag names", ["Name", "Bit"], [(k, str(v)) for k, v in f.tag_names.items()])
    _pairs("User configuration", ["Key", "Value"], list(f.config.items()))


def _pairs(title, headers, rows):
    if not rows:
        console.print(f"{title}: none")
        return
    table = Table(title=title)
    for header in headers:
        table.add_column(header)
    for row in rows:
        table.add_row(*row)
    console.print(table)


# --- dump ----------------------------------------------------------------------------------------
@cli.command()
@click.argument("file")
@click.argument("banks", nargs=-1)
@click.option("-n", "--events", "count", default=3, show_default=True, type=click.IntRange(1),
              help="Events to show.")
@click.option("-s", "--start", default=0, show_default=True, type=click.IntRange(0),
              help="First event.")
@click.option("--max-rows", default=20, show_default=True, type=click.IntRange(1),
              help="Rows shown per bank.")
@_reported
def dump(file, banks, count, start, max_rows):
    """The banks (all, or those named) of a few events, as tables."""
    f = brevla.open(file)
    if start >= f.num_entries:
        raise click.BadParameter(f"{start} is past the last event (the file has "
                                 f"{f.num_entries:,})", param_hint="'-s' / '--start'")
    stop = min(start + count, f.num_entries)
    data = f.arrays(list(banks) or None, entry_start=start, entry_stop=stop, library="np")
    tags = f.event_tags(start, stop) if stop > start else []
    for k in range(stop - start):
        console.rule(f"event {start + k}  tag 0x{int(tags[k]):08x}")
        shown = 0
        for bank, (offsets, columns) in data.items():
            first, last = int(offsets[k]), int(offsets[k + 1])
            if first == last:
                continue
            shown += 1
            rows = range(first, min(last, first + max_rows))
            cells = {column: [_value(values[row]) for row in rows]
                     for column, values in columns.items()}
            title = f"{bank} ({last - first} rows)"
            # Each column as wide as its name or widest value, with the table's borders.
            width = sum(max([len(c)] + [len(v) for v in vs]) + 3 for c, vs in cells.items()) + 1
            if width <= console.width:
                table = Table(title=title, title_justify="left")
                for column in columns:
                    table.add_column(column, justify="right", no_wrap=True)
                for i in range(len(rows)):
                    table.add_row(*[values[i] for values in cells.values()])
                if last - first > max_rows:
                    table.add_row(*["..."] * len(columns))
                console.print(table)
            else:
                # Wider than the terminal: one line per value, nothing cut.
                console.print(f"[bold]{title}[/bold]")
                for i, row in enumerate(rows):
                    console.print(f"  row {row - first}")
                    for column, values in cells.items():
                        console.print(f"    {column} = {values[i]}", soft_wrap=True)
                if last - first > max_rows:
                    console.print("  ...")
        if not shown:
            console.print("no rows in the banks asked")


def _value(value):
    """A value as NumPy writes it: the shortest digits that read back as the same number."""
    if isinstance(value, np.ndarray):
        return "[" + ", ".join(_value(v) for v in value) + "]"
    return str(value)


# --- skim and convert ----------------------------------------------------------------------------
def _copy_options(default_compression):
    def decorate(command):
        for option in reversed([
            click.option("-r", "--require", multiple=True, metavar="BANK",
                         help="Keep events holding this bank (repeatable: all of them)."),
            click.option("-t", "--tag", multiple=True, metavar="TAG",
                         type=NumberOrName("tag", 0xFFFFFFFF, "a 32-bit tag"),
                         help="Keep events whose tag is this value, or the tag of this name's "
                              "bit alone (repeatable: any of them)."),
            click.option("-a", "--any-tag", multiple=True, metavar="BIT",
                         type=NumberOrName("bit", 31, "a tag bit"),
                         help="Keep events whose tag has this bit, by number or name "
                              "(repeatable: any of them)."),
            click.option("-k", "--keep", multiple=True, metavar="BANK",
                         help="Write only this bank (repeatable); every bank by default. "
                              "Events are kept even when none of their banks is."),
            click.option("-c", "--compression", type=CompressionName(),
                         default=default_compression, show_default=True,
                         help="Codec and record layout of the output: \"<codec>[+<layout>]\" "
                              "as the writers take it. lz4 is read by every HIPO reader; "
                              "lz4+percolumn makes a fast analysis copy that only brevla "
                              "reads."),
        ]):
            command = option(command)
        return command
    return decorate


@cli.command()
@click.argument("src")
@click.argument("dst")
@_copy_options("lz4")
@_reported
def skim(src, dst, require, tag, any_tag, keep, compression):
    """Copies the events of SRC (a file, directory or glob pattern) that pass the filters into
    DST, with all their banks or those kept."""
    _copy(src, dst, require, tag, any_tag, keep, compression)


@cli.command()
@click.argument("src")
@click.argument("dst")
@_copy_options("lz4")
@_reported
def convert(src, dst, require, tag, any_tag, keep, compression):
    """Writes SRC again as DST with another compression or record layout (filters as in skim)."""
    _copy(src, dst, require, tag, any_tag, keep, compression)


def _copy(src, dst, require, tag, any_tag, keep, compression):
    f = brevla.open(src)
    filtered = bool(require or tag or any_tag)
    view = f.filter(require=list(require) or None, event_tag=list(tag) or None,
                    any_tag=list(any_tag) or None) if filtered else f
    # A view's length comes from event headers and record directories: the bar knows its end.
    total = len(view)
    try:
        with Progress(SpinnerColumn(), TextColumn("[bold]{task.description}"), BarColumn(),
                      MofNCompleteColumn(), TextColumn("events"), TimeElapsedColumn(),
                      TimeRemainingColumn(), console=console) as bar:
            task = bar.add_task(f"{'skim' if filtered else 'copy'} → {dst}", total=total)
            result = view.skim(dst, compression=compression, banks=list(keep) or None,
                               progress=lambda events: bar.update(task, completed=events))
            bar.update(task, completed=result["events"], total=result["events"])
    except KeyboardInterrupt:
        # A copy stopped short removes what it wrote; one that had finished leaves its file.
        click.echo("interrupted" + ("" if os.path.exists(dst) else f": {dst} was not written"),
                   err=True)
        sys.exit(INTERRUPTED)
    kept = f"{result['events']:,} of {f.num_entries:,} events" if filtered \
        else f"{result['events']:,} events"
    console.print(f"{dst}: {kept}, {result['records']:,} records, {_size(result['bytes'])} "
                  f"({compression})")


# --- hist ----------------------------------------------------------------------------------------
@cli.command()
@click.argument("file")
@click.argument("key", metavar="BANK/COLUMN")
@click.option("-o", "--output", default="hist.png", show_default=True,
              help="Image to write (png, pdf, svg).")
@click.option("-b", "--bins", default=100, show_default=True, type=click.IntRange(1))
@click.option("--range", "value_range", nargs=2, type=float, default=None,
              metavar="LOW HIGH", help="Histogram range; the values' extent by default.")
@click.option("--log", is_flag=True, help="Logarithmic count axis.")
@click.option("-r", "--require", multiple=True, metavar="BANK",
              help="Only events holding this bank.")
@_reported
def hist(file, key, output, bins, value_range, log, require):
    """Histograms one column of FILE into an image; an array column is histogrammed over all
    its values, or one component with BANK/COLUMN[i]."""
    _extras.require("plot", "brevla hist")
    import hist as hist_lib
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if value_range is not None and not value_range[0] < value_range[1]:
        raise click.BadParameter(f"LOW must be below HIGH, not {value_range[0]:g} and "
                                 f"{value_range[1]:g}", param_hint="'--range'")
    f = brevla.open(file)
    if require:
        f = f.filter(require=list(require))
    column, component = _component(key)
    if "/" not in column:
        raise click.BadParameter(f"expected BANK/COLUMN, not {key!r}", param_hint="BANK/COLUMN")
    bank, name = column.rsplit("/", 1)

    def batches():
        for offsets, columns in f[bank].iterate(name, library="np"):
            values = columns[name]
            if component is not None:
                if values.ndim != 2 or not 0 <= component < values.shape[1]:
                    raise click.BadParameter(f"{column} has no component {component}",
                                             param_hint="BANK/COLUMN")
                values = values[:, component]
            yield np.asarray(values, dtype=np.float64).ravel()

    integers = f[column].typename.startswith(("int", "uint"))
    if value_range is None:
        low, high = np.inf, -np.inf
        for values in batches():
            finite = values[np.isfinite(values)]
            if len(finite):
                low, high = min(low, finite.min()), max(high, finite.max())
        if low > high:
            raise click.ClickException(f"{key} has no finite values to histogram")
        if integers:
            # Bins of whole numbers of values, each centred on its integers: no comb of empty
            # bins between them.
            low, high = low - 0.5, high + 0.5
            width = max(1, int(np.ceil((high - low) / bins)))
            bins = int(np.ceil((high - low) / width))
            high = low + bins * width
        else:
            if low == high:
                low, high = low - 0.5, high + 0.5
            # The upper edge is excluded: widened a little, so that the largest value is counted.
            high += (high - low) * 1e-6
        value_range = (low, high)
    h = hist_lib.Hist.new.Reg(bins, *value_range, name=name, label=key).Double()
    count, total, squares = 0, 0.0, 0.0
    for values in batches():
        h.fill(values)
        inside = values[(values >= value_range[0]) & (values < value_range[1])]
        count += len(inside)
        total += float(inside.sum())
        squares += float(np.square(inside).sum())
    width = (value_range[1] - value_range[0]) / bins
    figure, axes = plt.subplots(figsize=(7, 4.5))
    axes.stairs(h.values(), h.axes[0].edges, fill=True, alpha=0.6)
    axes.set_xlabel(key)
    axes.set_ylabel(f"entries / {width:.4g}")
    cuts = f" — events with {', '.join(require)}" if require else ""
    axes.set_title(f"{os.path.basename(file)}{cuts}")
    mean = total / count if count else float("nan")
    std = np.sqrt(max(squares / count - mean * mean, 0.0)) if count else float("nan")
    axes.text(0.98, 0.97, f"entries {count:,}\nmean {mean:.6g}\nstd {std:.6g}",
              transform=axes.transAxes, ha="right", va="top", family="monospace",
              bbox=dict(boxstyle="round", facecolor="white", alpha=0.8))
    if log:
        axes.set_yscale("log")
    # Room above the highest bin for the box, so that it never hides a bin.
    # On a log axis, the smallest filled bin is shown too.
    counts = h.values()
    peak = float(counts.max())
    if peak > 0:
        bottom = float(counts[counts > 0].min()) / 2 if log else 0.0
        axes.set_ylim(bottom, peak * (peak / bottom) ** 0.4 if log else peak * 1.4)
    figure.tight_layout()
    figure.savefig(output)
    plt.close(figure)
    flow = h.view(flow=True)
    console.print(f"{output}: {key}, {int(h.sum()):,} in range, {int(flow[0]):,} below, "
                  f"{int(flow[-1]):,} above, {bins} bins over [{_number(value_range[0])}, "
                  f"{_number(value_range[1])})")


def _number(x):
    """A number with all the digits that tell it apart: 1000000000000.5, not 1e+12."""
    return f"{x:.15g}" if abs(x) < 1e15 else f"{x:.6e}"


def _component(key):
    """ "bank/col[2]" -> ("bank/col", 2); "bank/col" -> ("bank/col", None)."""
    if key.endswith("]") and "[" in key:
        column, _, index = key[:-1].rpartition("[")
        if index.isdigit():
            return column, int(index)
    return key, None


def _size(n):
    for unit in ["B", "kB", "MB", "GB", "TB"]:
        if n < 1000 or unit == "TB":
            return f"{n:,.0f} {unit}" if unit == "B" else f"{n:,.1f} {unit}"
        n /= 1000
