"""The optional extras (`pip install "brevla[dask]"`, ...) and the one-line error that says which
one a feature needs, raised where the feature is first used rather than as a bare "No module
named ..." from deep inside it."""
import importlib

# The modules each extra brings that brevla imports, as pyproject.toml's extras name them.
EXTRAS = {
    "dask": ("dask", "dask_awkward"),
    "plot": ("matplotlib", "hist", "mplhep"),
    "pandas": ("pandas",),
    "physics": ("vector",),
    "xrootd": ("fsspec", "fsspec_xrootd", "XRootD"),
    "http": ("fsspec", "aiohttp"),
    "s3": ("fsspec", "s3fs"),
    "remote": ("fsspec",),
}


class MissingExtra(ModuleNotFoundError):
    """A feature's extra is not installed; the message names it and how to install it."""


def require(extra, feature):
    """Imports the modules of `extra`, or raises MissingExtra saying that `feature` needs it."""
    for module in EXTRAS[extra]:
        try:
            importlib.import_module(module)
        except ModuleNotFoundError as error:
            missing = error.name or module
            raise MissingExtra(f'{feature} needs the "{extra}" extra, which is not installed '
                               f'({missing} is missing): pip install "brevla[{extra}]"',
                               name=missing) from None
