"""Writes a seed script's files: the folder is the script's one argument,
made when missing, and each file holds the bytes given under its name."""
import os
import sys


def write_seeds(seeds):
    """seeds maps a file name to its bytes."""
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def code_constant(source, name):
    """The value of an integer constant that the code states once, as
    `constexpr TYPE NAME = EXPRESSION;` in source (relative to the project):
    the seeds that sit at a reader's bound follow it there. EXPRESSION may
    use digit separators, integer suffixes, *, << and parentheses."""
    import re

    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(root, source)) as code:
        found = re.findall(r"constexpr [\w:]+ %s = ([^;]+);" % re.escape(name), code.read())
    if len(found) != 1:
        raise SystemExit("%s no longer holds one constant %s" % (source, name))
    expression = re.sub(r"(?<=\d)'(?=\d)", "", found[0])
    expression = re.sub(r"(?<=\d)[uUlL]+\b", "", expression)
    if not re.fullmatch(r"[\d\s*<()+]+", expression):
        raise SystemExit("%s: %s is not a plain integer expression" % (name, found[0]))
    return int(eval(expression))  # digits and operators alone, checked above
