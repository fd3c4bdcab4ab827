"""A short tour of what _brevla can do so far."""
import _brevla

print(f"_brevla {_brevla.__version__}")
print(f"exceptions: {_brevla.CorruptFileError.__mro__[:3]}")
