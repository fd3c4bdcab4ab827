import _brevla


def test_version_and_exception_hierarchy():
    assert _brevla.__version__ == "0.9.0"
    assert issubclass(_brevla.BrevlaError, Exception)
    assert issubclass(_brevla.CorruptFileError, _brevla.BrevlaError)
    assert _brevla.BrevlaError.__module__ == "_brevla"
    assert _brevla.BrevlaError.__name__ == "BrevlaError"
    assert _brevla.CorruptFileError.__qualname__ == "CorruptFileError"
    assert _brevla.BrevlaError.__doc__ == "Base class for every brevla error."
    assert _brevla.CorruptFileError.__doc__ == (
        "A HIPO file or record was malformed, truncated, or failed to decompress."
    )
    assert _brevla.__doc__ == ""
