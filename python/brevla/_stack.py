"""Where a warning of the package points: at the user's line that led to it, not at the line of
brevla that raised it. The path from a user's line to a warning runs through brevla and, for a
lazy array, through the libraries that call back into brevla's buffers when a computation first
touches them (Awkward, NumPy, vector), so frames of those are passed over too."""
import sys

# Top-level packages whose frames lie between a user's line and a warning of brevla.
_PASSED_OVER = ("brevla", "awkward", "numpy", "vector")


def user_stacklevel():
    """The `stacklevel` that makes `warnings.warn`, called by the caller of this function, name
    the first frame outside brevla and the array libraries: the user's. Where every frame is
    theirs (a thread of their own), the caller's line."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and _passed_over(frame):
        frame = frame.f_back
        level += 1
    return 1 if frame is None else level


def _passed_over(frame):
    module = frame.f_globals.get("__name__", "")
    return module.partition(".")[0] in _PASSED_OVER
