"""The conditions of a filtered view, and how they narrow when a view is filtered again.

The native `Chain.filtered` replaces a chain's conditions. A view filtered again must keep only
the events that pass both filters, so the package keeps each view's conditions and gives the
native filter their intersection."""
from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Conditions:
    """`require`: bank names, all needed; `event_tag` / `record_tag`: accepted values, None for
    any; `any_masks`: bit masks the tag must share a bit with, each of them."""
    require: tuple = ()
    event_tag: frozenset | None = None
    record_tag: frozenset | None = None
    any_masks: tuple = ()

    def narrowed(self, other):
        """The conditions an event passes when it passes both `self` and `other`."""
        require = self.require + tuple(b for b in other.require if b not in self.require)
        masks = self.any_masks + other.any_masks
        event_tag = _both(self.event_tag, other.event_tag)
        if event_tag is not None:
            # Listed tags settle the mask tests at once.
            event_tag = frozenset(t for t in event_tag if all(t & m for m in masks))
            masks = ()
        # A mask that holds another is implied by it.
        masks = tuple(sorted({m for m in masks if not any(o != m and o & ~m == 0
                                                          for o in masks)}))
        return Conditions(require, event_tag, _both(self.record_tag, other.record_tag), masks)

    def native(self):
        """Keyword arguments of the native `Chain.filtered`."""
        if self.event_tag == frozenset() or self.record_tag == frozenset():
            # Nothing is accepted: tag 0 with a bit of 1 is a test no event passes.
            return dict(require=list(self.require) or None, event_tag=[0], event_tag_any=1)
        return dict(require=list(self.require) or None,
                    event_tag=None if self.event_tag is None else sorted(self.event_tag),
                    record_tag=None if self.record_tag is None else sorted(self.record_tag),
                    event_tag_any=list(self.any_masks) or None)


def _both(first, second):
    if first is None:
        return second
    if second is None:
        return first
    return first & second
