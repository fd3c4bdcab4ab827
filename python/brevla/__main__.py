"""`python -m brevla`: the brevla command."""
from .cli import main

main()
